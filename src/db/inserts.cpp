/*
 * Turns column maps and row sets into INSERT text with `?` marks, plus the parameters in the order
 * of those marks; nothing is sent from here. Both forms let place() decide which key feeds which
 * column. insertStatement() then writes a single row, while RowsInsert works out head, tail and
 * shared parameters once in its constructor, and chunk() puts a slice of the rows between them. A
 * change to the order of the marks must change the order of the parameters too.
 */
#include "db/inserts.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/convert.h"
#include "platform/clock.h"

namespace snstock::db {

namespace {

// SQL Server takes at most 1,000 rows in one VALUES list and 2,100
// parameters in one request, two of which are sp_executesql's own
// (the statement and its declaration).
constexpr size_t kMaxRowsPerStatement = 1000;
constexpr size_t kMaxParametersPerStatement = 2100 - 2;
static_assert(kRowsPerStatement >= 1 && kRowsPerStatement <= kMaxRowsPerStatement);
// The rows a shortened statement shows in the trace and in errors.
constexpr size_t kRowsShown = 3;

bool isTimeColumn(std::string_view column) {
  std::string k = looseKey(column);
  return k == "createdat" || k == "createat" || k == "updatedat" || k == "updateat";
}

// Each column that receives a value, in column order, with the index of its
// key (kNow: the current time).
constexpr int kNow = -1;
// `column` points into the list given to place(), so that list must outlive the result.
struct Placed {
  const std::string* column;
  int key;
};

std::vector<Placed> place(const std::vector<std::string>& cols, const std::vector<std::string_view>& keys) {
  constexpr int kFree = -2;
  std::vector<int> byColumn(cols.size(), kFree);
  std::vector<bool> used(keys.size(), false);
  // Exact names go first, so that a loosely matching key cannot take a column another key names
  // exactly. A column goes to the first key that claims it.
  for (size_t k = 0; k < keys.size(); ++k)
    for (size_t c = 0; c < cols.size(); ++c)
      if (byColumn[c] == kFree && keys[k] == cols[c]) {
        byColumn[c] = static_cast<int>(k);
        used[k] = true;
        break;
      }
  for (size_t k = 0; k < keys.size(); ++k) {
    if (used[k]) continue;
    const std::string loose = looseKey(keys[k]);
    for (size_t c = 0; c < cols.size(); ++c)
      if (byColumn[c] == kFree && loose == looseKey(cols[c])) {
        byColumn[c] = static_cast<int>(k);
        break;
      }
  }
  std::vector<Placed> out;
  for (size_t c = 0; c < cols.size(); ++c) {
    // Tested before the key: a value supplied for a time column is dropped in favour of the clock.
    if (isTimeColumn(cols[c])) out.push_back({&cols[c], kNow});
    else if (byColumn[c] >= 0) out.push_back({&cols[c], byColumn[c]});
  }
  return out;
}

Param localNow() {
  platform::LocalTime t = platform::clock().localNow();
  return Param(fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                           t.minute, t.second));
}

}  // namespace

std::pair<std::string, Params> insertStatement(const TableColumns& table, const ColumnMap& values) {
  std::vector<std::string_view> keys;
  std::vector<const Param*> byKey;
  for (const auto& [key, value] : values) {
    keys.push_back(key);
    byKey.push_back(&value);
  }
  // Read once, so that several time columns of the row get the same second.
  const Param now = localNow();
  std::string names, marks;
  Params params;
  for (const Placed& p : place(table.columns, keys)) {
    if (!names.empty()) {
      names += ",";
      marks += ",";
    }
    names += *p.column;
    marks += "?";
    params.push_back(p.key == kNow ? now : *byKey[static_cast<size_t>(p.key)]);
  }
  return {fmt::format("INSERT INTO {}({}) VALUES({}) ", table.table, names, marks), std::move(params)};
}

// Keeps a reference to `rows`, which must outlive this object. The time is read here, so all
// chunks carry the same one.
RowsInsert::RowsInsert(const TableColumns& table, const ColumnMap& shared, const RowSet& rows) : set_(rows) {
  std::vector<std::string_view> keys;
  Params sharedValues;
  for (const auto& [key, value] : shared) {
    keys.push_back(key);
    sharedValues.push_back(value);
  }
  // Shared keys come first, so an index below sharedValues.size() means a shared value, and a
  // shared key wins a column over a row key of the same name. With 2 shared keys, key 3 is row
  // column 1.
  for (const auto& column : set_.columns) keys.push_back(column);

  const Param now = localNow();
  std::string names, select, aliases = "n";
  for (const Placed& p : place(table.columns, keys)) {
    if (!names.empty()) {
      names += ",";
      select += ",";
    }
    names += *p.column;
    if (p.key == kNow || static_cast<size_t>(p.key) < sharedValues.size()) {
      select += "?";
      sharedParams_.push_back(p.key == kNow ? now : sharedValues[static_cast<size_t>(p.key)]);
    } else {
      rowKeys_.push_back(static_cast<size_t>(p.key) - sharedValues.size());
      select += fmt::format("v.c{}", rowKeys_.size());
      aliases += fmt::format(",c{}", rowKeys_.size());
    }
  }
  if (sharedParams_.size() + rowKeys_.size() > kMaxParametersPerStatement) {
    error_ = Error::of(fmt::format("insert into {}: {} columns are more than one request takes", table.table,
                                   sharedParams_.size() + rowKeys_.size()));
    return;
  }
  // The check above keeps the quotient at 1 or more. With 2 shared values and 12 per row, 2096 /
  // 12 gives 174 rows; with 10 per row it gives 209, cut to 200.
  perStatement_ = std::min(kRowsPerStatement, rowKeys_.empty() ? kRowsPerStatement
                                                                : (kMaxParametersPerStatement - sharedParams_.size()) /
                                                                      rowKeys_.size());
  head_ = fmt::format("INSERT INTO {}({}) SELECT {} FROM (VALUES ", table.table, names, select);
  tail_ = fmt::format(") v({}) ORDER BY v.n", aliases);
  // The statement's head as the trace shows it, the same for every chunk.
  headTraced_ = prepare(head_, sharedParams_).traced;
}

// Rounds up: 450 rows at 200 per statement make 3 chunks. No rows, or an error, make none.
size_t RowsInsert::chunks() const {
  return error_ ? 0 : (set_.rows.size() + perStatement_ - 1) / perStatement_;
}

std::string RowsInsert::rowsText(size_t first, size_t count, Params& params) const {
  std::string text;
  for (size_t r = 0; r < count; ++r) {
    text += r ? ",(" : "(";
    // Numbering restarts at 1 in each chunk, as it only orders rows within one statement.
    text += std::to_string(r + 1);
    for (size_t k : rowKeys_) {
      text += ",?";
      params.push_back(set_.rows[first + r][k]);
    }
    text += ")";
  }
  return text;
}

// `i` must be below chunks(), or the unsigned subtraction for `count` wraps.
Prepared RowsInsert::chunk(size_t i) const {
  const size_t first = i * perStatement_;
  const size_t count = std::min(perStatement_, set_.rows.size() - first);
  // Shared values lead because their marks stand in the SELECT, ahead of the VALUES list.
  Params params = sharedParams_;
  const std::string text = head_ + rowsText(first, count, params) + tail_;
  Prepared p = prepare(text, params);
  if (count > kRowsShown) {
    Params shownParams;
    const std::string shown = rowsText(first, kRowsShown, shownParams);
    // Only the traced text is shortened; the text and parameters to send stay whole. A 200-row
    // chunk shows 3 rows, then "197 more rows" and "[200 rows]".
    p.traced = headTraced_ + prepare(shown, shownParams).traced + fmt::format(",… {} more rows", count - kRowsShown) +
               tail_ + fmt::format(" [{} rows]", count);
  }
  return p;
}

}  // namespace snstock::db
