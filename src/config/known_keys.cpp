// The keys the service knows. Keys under apply are matched exactly (the
// service reads them by exact path); keys of the database and logger
// sections loosely (letter case and punctuation ignored), as the service
// reads those.
#include "config/known_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/convert.h"

namespace snstock::config {

namespace {

using Names = std::vector<std::string_view>;

// These are views of string literals, so names taken from the lists stay valid after a list is
// gone. "level" and "info" get branches of their own in checkApply, but are listed here so that a
// misspelling such as "levels" finds its suggestion.
const Names kApplyKeys = {"threshold",       "level",           "info",
                          "pauseSeconds",    "stopWaitSeconds", "mode",
                          "forecastFloor",   "forecastCeiling", "forecastMarginMinutes",
                          "forecastMinMinutes", "forecastPercentile", "forecastOutageMinutes"};
const Names kInfoKeys = {"Sender", "Receiver", "ENVIRONMENT"};
const Names kMetricsKeys = {"textfile", "listen"};
const Names kEnvironmentKeys = {"SoapUrl",     "SoapUser",           "SoapPass",   "SoapConnectTimeout",
                                "SoapTimeout", "SoapMaxAnswerBytes", "SoapCaFile", "SoapPassFile",
                                "SoapAllowPlainHttp"};
// The node keys of the access layer, those it honours and those it accepts.
const Names kNodeKeys = {"type",        "link",         "LinkInfo",     "host",      "port",
                         "user",        "pass",         "passFile",     "name",         "driver",    "debug",
                         "maxIdle",     "maxOpen",      "maxLifeTime",  "loginTimeout", "queryTimeout",
                         "encrypt",     "trustServerCertificate",       "caFile",
                         "ctxStrict",   "role",         "weight",       "prefix",    "dryRun",
                         "charset",     "timezone",     "createdAt",    "updatedAt", "deletedAt",
                         "timeMaintainDisabled", "execTimeout", "tranTimeout"};
// The settings of a logger (the `logger` section, or the statement trace).
const Names kLoggerKeys = {"path",          "file",       "level",           "stdout",
                           "stdoutPrint",   "header",     "headerPrint",     "prefix",
                           "flags",         "stSkip",     "stStatus",        "stFilter",
                           "ctxKeys",       "levelPrefixes", "rotateSize",   "rotateExpire",
                           "rotateBackupLimit", "rotateBackupExpire", "rotateBackupCompress",
                           "rotateCheckInterval", "writerColorEnable", "language"};

// Counts the single-character insertions, deletions and replacements that turn `a` into `b`,
// keeping one row of the usual table instead of all of it. "threshhold" against "threshold" gives
// 1.
size_t distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is saved before it is overwritten, because the next column needs it as its
      // diagonal.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known name closest to `name` (letter case and punctuation ignored),
// when it is close enough to be a likely typo.
std::string_view nearest(std::string_view name, const Names& known) {
  const std::string n = looseKey(name);
  std::string_view best;
  size_t bestDistance = std::string::npos;
  for (std::string_view k : known) {
    const size_t d = distance(n, looseKey(k));
    // Strictly smaller, so on a tie the name listed first wins.
    if (d < bestDistance) {
      bestDistance = d;
      best = k;
    }
  }
  // Two edits are allowed for short names and a third of the length from nine characters on: 10 /
  // 3 = 3 for "threshhold". With an empty list the distance is still npos, so nothing is
  // suggested.
  const size_t allowed = std::max<size_t>(2, n.size() / 3);
  return bestDistance <= allowed ? best : std::string_view();
}

bool knownExactly(std::string_view name, const Names& known) {
  return std::find(known.begin(), known.end(), name) != known.end();
}

bool knownLoosely(std::string_view name, const Names& known) {
  const std::string n = looseKey(name);
  return std::any_of(known.begin(), known.end(), [&](std::string_view k) { return looseKey(k) == n; });
}

// Words the findings and appends them to the caller's vector, which has to outlive it. The
// findings keep the order in which the checks make them.
class Collector {
 public:
  explicit Collector(std::vector<UnknownKey>& out) : out_(out) {}

  // `prefix` is the dotted path up to the key, its final dot included, and goes in front of both
  // the key and the suggestion. `exact` changes only the wording of the message.
  void unknown(const std::string& prefix, std::string_view key, const Names& known, bool exact) {
    UnknownKey u{prefix + std::string(key), {}, {}};
    u.text = "unknown key " + u.path;
    if (std::string_view near = nearest(key, known); !near.empty()) {
      u.near = prefix + std::string(near);
      // The names differ in letter case or punctuation alone, as "Threshold" does from
      // "threshold", so the message says why the key was not taken.
      if (exact && looseKey(near) == looseKey(key))
        u.text += fmt::format(" (keys here are case-sensitive: did you mean {}?)", u.near);
      else
        u.text += fmt::format(" (did you mean {}?)", u.near);
    }
    out_.push_back(std::move(u));
  }

  // Keys of a table matched loosely against `known`.
  void loose(const std::string& prefix, const Table& t, const Names& known) {
    for (const auto& [key, value] : t)
      if (!knownLoosely(key, known)) unknown(prefix, key, known, false);
  }

 private:
  std::vector<UnknownKey>& out_;
};

// Accepts digits with at most one leading minus, so "1" and "-2" pass while "-" and "1a" do not.
bool isLevelName(std::string_view k) {
  if (!k.empty() && k.front() == '-') k.remove_prefix(1);
  return !k.empty() && std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One loosely matching key is enough, so a table whose keys are in the wrong letter case is still
// checked as an environment.
bool looksLikeEnvironment(const Value& v) {
  if (!v.isTable()) return false;
  return std::any_of(v.table().begin(), v.table().end(),
                     [](const auto& kv) { return knownLoosely(kv.first, kEnvironmentKeys); });
}

void checkApply(Collector& c, const Table& apply) {
  for (const auto& [key, value] : apply) {
    if (key == "level") {
      // Level names are numbers, not a fixed list, so the empty list passed here means that no
      // suggestion is made.
      if (value.isTable())
        for (const auto& [level, size] : value.table())
          if (!isLevelName(level)) c.unknown("apply.level.", level, {}, true);
      continue;
    }
    if (key == "info") {
      if (value.isTable())
        for (const auto& [k, v] : value.table())
          if (!knownExactly(k, kInfoKeys)) c.unknown("apply.info.", k, kInfoKeys, true);
      continue;
    }
    if (knownExactly(key, kApplyKeys)) continue;
    // Environments have names of the file's own choosing and are told by their contents. With
    // "soapurl" in it, apply.PROD is taken as one, and that key is reported with SoapUrl as the
    // suggestion. A table without such a key is reported itself, under its own name.
    if (looksLikeEnvironment(value)) {
      for (const auto& [k, v] : value.table())
        if (!knownExactly(k, kEnvironmentKeys)) c.unknown("apply." + key + ".", k, kEnvironmentKeys, true);
      continue;
    }
    c.unknown("apply.", key, kApplyKeys, true);
  }
}

Names concat(const Names& a, const Names& b) {
  Names all = a;
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

void checkDatabase(Collector& c, const std::string& name, const Table& db) {
  // Scalars directly in the section may be node settings or logger settings, so both lists are
  // allowed and searched for suggestions.
  const Names scalars = concat(kNodeKeys, kLoggerKeys);
  for (const auto& [key, value] : db) {
    const std::string prefix = name + ".";
    if (value.isTable()) {
      // A table under any other name is a group, and its name is not checked, only the keys in it.
      if (looseKey(key) == "logger") c.loose(prefix + key + ".", value.table(), kLoggerKeys);
      else c.loose(prefix + key + ".", value.table(), kNodeKeys);  // a group of one node
    } else if (value.isList()) {
      // List positions, from 0, become part of the path: a bad key in the second node of group
      // "main" is shown under "database.main.1.". Elements that are not tables are passed over.
      for (size_t i = 0; i < value.list().size(); ++i)
        if (value.list()[i].isTable())
          c.loose(fmt::format("{}{}.{}.", prefix, key, i), value.list()[i].table(), kNodeKeys);
    } else if (!knownLoosely(key, scalars)) {
      c.unknown(prefix, key, scalars, false);
    }
  }
}

void checkLogger(Collector& c, const std::string& name, const Table& logger) {
  for (const auto& [key, value] : logger) {
    // A "default" table holds the same settings one level down. Other tables have to match a
    // setting's name or are reported.
    if (value.isTable() && looseKey(key) == "default") {
      c.loose(name + "." + key + ".", value.table(), kLoggerKeys);
    } else if (!knownLoosely(key, kLoggerKeys)) {
      c.unknown(name + ".", key, kLoggerKeys, false);
    }
  }
}

void checkMetrics(Collector& c, const std::string& name, const Table& metrics) {
  for (const auto& [key, value] : metrics)
    if (!knownExactly(key, kMetricsKeys)) c.unknown(name + ".", key, kMetricsKeys, true);
}

}  // namespace

std::vector<UnknownKey> unknownKeys(const Value& tree) {
  std::vector<UnknownKey> out;
  if (!tree.isTable()) return out;
  Collector c(out);
  for (const auto& [key, value] : tree.table()) {
    // "apply" must be spelled exactly, so "Apply" drops to the last branch and is reported as a
    // case mistake. The other sections are found loosely and pass on their name as written, so
    // that paths match the file.
    if (key == "apply" && value.isTable()) checkApply(c, value.table());
    else if (looseKey(key) == "database" && value.isTable()) checkDatabase(c, key, value.table());
    else if (looseKey(key) == "logger" && value.isTable()) checkLogger(c, key, value.table());
    else if (looseKey(key) == "metrics" && value.isTable()) checkMetrics(c, key, value.table());
    else c.unknown("", key, {"apply", "database", "logger", "metrics"}, true);
  }
  return out;
}

std::vector<UnknownKey> unknownApplyKeys(const Value& tree) {
  std::vector<UnknownKey> out;
  // Looks up "apply" by its exact name; without such a table the result is empty.
  const Value* apply = tree.isTable() ? tree.find("apply") : nullptr;
  if (apply && apply->isTable()) {
    Collector c(out);
    checkApply(c, apply->table());
  }
  return out;
}

std::string likelyMisspelling(const Value& tree, std::string_view path) {
  for (const UnknownKey& u : unknownKeys(tree)) {
    // Keys without a suggestion cannot point at `path`, and an empty `near` would otherwise count
    // as a prefix of it.
    if (u.near.empty()) continue;
    // The key itself, or a table on its way (apply.levels for apply.level.1).
    if (u.near == path || (path.starts_with(u.near) && path.size() > u.near.size() && path[u.near.size()] == '.'))
      return u.path;
  }
  return {};
}

}  // namespace snstock::config
