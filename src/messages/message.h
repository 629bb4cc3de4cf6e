// logMsg: the one way the service reports. The caller names a catalogue key,
// a severity word and the values for the text's placeholders; logMsg looks
// the key up in the fixed message catalogue, fills the values in printf
// style (%s a text, %d an integer) and writes the entry to the `default`
// logger at the level the severity word selects ("err", "noti", "warn";
// any other word is info), with the source location of the calling statement.
//
// With `[logger] language = "en"` the entry is the English text of the key
// instead, behind the key in brackets ("[APLY_GPROD_ERR] product query
// failed; …"), with the same placeholders and level.
//
// An unknown key writes nothing. The one failure that reaches the caller is
// a `logger` section that cannot be applied: the first call then throws
// log::SetupError (which ends the current run).
//
// Error entries are counted, so that whoever started a run can tell whether
// anything in it failed (errorEntryCount()); whoever keeps figures of every
// entry (the metrics) registers a counter of its own (setEntryCounter()), so
// the log looks up to nobody.
//
// Thread-safety: may be called from any thread.
#pragma once

#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "log/logger.h"

namespace snstock {

// A placeholder value as logMsg hands it on: texts are views of the
// caller's own strings, which live until logMsg returns, so nothing is
// copied on the way to the line.
using LogArg = std::variant<std::string_view, int64_t>;

// A catalogue key together with the location of the statement naming it.
struct MsgKey {
  MsgKey(const char* k, std::source_location l = std::source_location::current())
      : key(k), loc(l) {}
  MsgKey(std::string_view k, std::source_location l = std::source_location::current())
      : key(k), loc(l) {}
  std::string_view key;
  std::source_location loc;
};

// Only what views as text without a temporary of its own: a value that
// would first have to be converted to a string (a path) does not compile
// rather than leave a view of a string already gone.
template <class T>
  requires std::is_convertible_v<const T&, std::string_view>
inline LogArg toLogArg(const T& s) {
  return LogArg(std::in_place_index<0>, std::string_view(s));
}
inline LogArg toLogArg(int32_t v) { return LogArg(int64_t{v}); }
inline LogArg toLogArg(int64_t v) { return LogArg(v); }

// Called with the key and level of every entry logMsg writes (or would
// write, were the level enabled), from the caller's thread; nullptr counts
// nothing. The counter must not log.
using EntryCounter = void (*)(std::string_view key, log::Level level);
void setEntryCounter(EntryCounter counter);

void logMsgArgs(const MsgKey& key, std::string_view severity, std::span<const LogArg> args);

template <class... A>
void logMsg(const MsgKey& key, std::string_view severity, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    logMsgArgs(key, severity, {});
  } else {
    const LogArg list[] = {toLogArg(args)...};
    logMsgArgs(key, severity, list);
  }
}

// The catalogue text of `key`, or nullptr when the key is unknown.
const char* catalogueText(std::string_view key);

// The whole catalogue in its order: each key with its text and the English
// one that `[logger] language = "en"` writes instead (the guide's glossary
// is made from it).
struct CatalogueEntry {
  std::string_view key;
  const char* text;
  const char* english;
};
std::vector<CatalogueEntry> catalogueEntries();

// How many error entries (severity "err", known key) logMsg has taken since
// the process started, whether or not the logger's level lets them through:
// a failure counts even where the operator chose not to see it.
int64_t errorEntryCount();

}  // namespace snstock
