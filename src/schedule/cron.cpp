/*
 * Turns the text of a cron pattern into one 64-bit set per field and tests times against those
 * sets. parse() splits the text at blanks and each field at commas, and readItem() adds each
 * item's values to the field's set. The first fault found ends the parse with an error, so later
 * queries are plain bit tests.
 */
#include "schedule/cron.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace snstock::schedule {
namespace {

struct FieldRange {
  const char* name;
  int low;
  int high;
};

// Indexed by the same number as CronField and sets_, so the order of the rows must follow the
// enum.
constexpr FieldRange kRanges[kCronFields] = {
    {"second", 0, 59},       {"minute", 0, 59}, {"hour", 0, 23},
    {"day of month", 1, 31}, {"month", 1, 12},  {"day of week", 0, 6},
};

// Empty parts are kept: "1,,2" gives "1", "" and "2", and an empty text gives one empty part. This
// is how doubled blanks and stray commas come to be noticed.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// A plain decimal number: digits only, no sign, no blanks.
std::optional<int> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts a leading minus and stops quietly at the first character that is no digit,
  // so "-5" and "5x" need these checks; a number too large for int shows in ec.
  if (ec != std::errc() || end != s.data() + s.size() || s.front() == '-' || s.front() == '+') {
    return std::nullopt;
  }
  return v;
}

// Adds the values of one list item to `set`; returns what is wrong, or "".
std::string readItem(std::string_view item, const FieldRange& range, uint64_t& set) {
  if (item.empty()) return "empty list item";
  std::string_view rangePart = item;
  int step = 1;
  if (size_t slash = item.find('/'); slash != std::string_view::npos) {
    rangePart = item.substr(0, slash);
    std::string_view stepText = item.substr(slash + 1);
    auto n = number(stepText);
    if (!n) return fmt::format("\"{}\": step \"{}\" is not a number", item, stepText);
    // With a step of 0 the loop below would never advance.
    if (*n < 1) return fmt::format("\"{}\": step must be at least 1", item);
    step = *n;
  }
  int first = range.low;
  int last = range.high;
  if (rangePart == "*") {
    // the whole range
  } else if (size_t dash = rangePart.find('-'); dash != std::string_view::npos) {
    // The split is at the first dash, so "-5" has an empty left side and "1-2-3" leaves "2-3" on
    // the right; both are refused.
    auto a = number(rangePart.substr(0, dash));
    auto b = number(rangePart.substr(dash + 1));
    if (!a || !b) return fmt::format("\"{}\": a range is two numbers joined by \"-\"", item);
    first = *a;
    last = *b;
    if (first > last) return fmt::format("\"{}\": range runs backwards", item);
  } else {
    auto a = number(rangePart);
    if (!a) return fmt::format("\"{}\" is not a number, a range, \"*\" or \"*/n\"", item);
    // "a/n" is not a form we read: the step belongs to "*" or a range.
    if (item.find('/') != std::string_view::npos) {
      return fmt::format("\"{}\": a step needs \"*\" or a range before it", item);
    }
    first = last = *a;
  }
  // Checked before any bit is set, which keeps the shift below within 0 to 59.
  if (first < range.low || last > range.high) {
    return fmt::format("\"{}\" lies outside {}-{}", item, range.low, range.high);
  }
  // The step counts from the start of the range, not from zero: "10-30/15" sets 10 and 25, and
  // stops there because only 5 remain.
  for (int v = first; v <= last; v += step) {
    set |= uint64_t{1} << v;
    if (last - v < step) break;  // keeps v + step from overflowing
  }
  return "";
}

}  // namespace

CronPattern::Parsed CronPattern::parse(std::string_view text) {
  Parsed out;
  auto fail = [&](const std::string& why) {
    // Drops the fields read so far; the empty pattern has no bit set and so matches no time.
    out.pattern = CronPattern{};
    out.error = Error::of(fmt::format("invalid cron pattern \"{}\": {}", text, why));
    return out;
  };
  auto fields = split(text, ' ');
  if (fields.size() != kCronFields) {
    return fail(fmt::format(
        "needs six fields separated by single blanks (second minute hour day-of-month month "
        "day-of-week), found {}",
        fields.size()));
  }
  for (int f = 0; f < kCronFields; ++f) {
    const FieldRange& range = kRanges[f];
    if (fields[f].empty()) return fail(fmt::format("{} field is empty", range.name));
    // Items are or-ed together, so overlaps and repeats such as "1-5,3" do no harm.
    uint64_t set = 0;
    for (std::string_view item : split(fields[f], ',')) {
      std::string why = readItem(item, range, set);
      if (!why.empty()) return fail(fmt::format("{} field: {}", range.name, why));
    }
    // Each field is checked on its own: "0 0 0 31 2 *" is accepted although no such date comes.
    out.pattern.sets_[f] = set;
  }
  out.pattern.text_ = std::string(text);
  return out;
}

bool CronPattern::allows(CronField field, int value) const {
  // A shift by a negative count or by 64 and more is undefined, so such values are answered here.
  if (value < 0 || value > 63) return false;
  return (sets_[static_cast<int>(field)] >> value) & 1;
}

std::vector<int> CronPattern::values(CronField field) const {
  std::vector<int> out;
  for (int v = 0; v < 64; ++v) {
    if (allows(field, v)) out.push_back(v);
  }
  return out;
}

// "0 0 0 13 * 5" matches midnight only on a 13th that is also a Friday.
bool CronPattern::matches(const platform::LocalTime& t) const {
  return allows(CronField::Second, t.second) && allows(CronField::Minute, t.minute) &&
         allows(CronField::Hour, t.hour) && allows(CronField::DayOfMonth, t.day) &&
         allows(CronField::Month, t.month) && allows(CronField::DayOfWeek, t.weekday);
}

}  // namespace snstock::schedule
