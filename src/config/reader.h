// The configuration reader: finds the configuration file, parses it into a
// tree by its extension (TOML, YAML, JSON, INI, XML), caches the tree, drops
// it on every change of the file, and answers reads by dotted key path.
//
// Reads never fail towards the caller: trouble with the file shows as absent
// values (0, empty text, no section) and as reports through the Reporter.
//
// Thread-safety: all methods may be called from any thread. The cached tree
// and the search list sit behind read-write locks; a read with a cached tree
// touches no file, and two reads that meet a missing tree load it once. The
// file watch's thread only drops the cached tree. The process-wide reader is
// created at its first use; tests construct their own Readers, and destroying
// a Reader stops its watch thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/value.h"

namespace snstock::config {

// Where the reader's own reports go. The log module plugs in a reporter with
// the service's line layout; the default writes a plain line to stdout.
// A reporter is called from whichever thread reads; it must not use the
// configuration reader itself (the reader may be in the middle of being
// created when it reports).
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void error(const std::string& message) = 0;
  virtual void critical(const std::string& message) = 0;
};

// Start-up settings, fixed when the reader is created.
struct Options {
  std::string fileName = "config.toml";          // file-name override
  std::optional<std::filesystem::path> directory;  // directory override
  bool reports = true;                            // false: reporter is never called
  // Search folders when no directory override is given (defaults: the
  // working directory, the executable's directory, then the installation's
  // folder, platform::installedConfigFolder()).
  std::vector<std::filesystem::path> searchDirectories;
  bool watch = true;  // watch the file and drop the cached tree on change
  // A running service: once a tree has been read, a file that cannot be
  // found, read or parsed any more leaves the last tree read successfully in
  // force instead of no tree at all, without a report at every read; the
  // file is taken again as soon as it reads. keptLastGood() says why.
  bool keepLastGood = false;
};

// The tree as the reader has it, with the file it was read from; without a
// tree, why, in the system's or the parser's own words (the callers that
// tell an operator about it word the rest themselves).
struct Loaded {
  std::shared_ptr<const Value> tree;
  std::optional<std::filesystem::path> path;  // where the file was found
  enum class Trouble { None, NotFound, Unreadable, Unparsable } trouble = Trouble::None;
  std::string reason;  // for Unreadable and Unparsable
  std::string fix{};   // Unreadable for want of access: what the file needs
};

class Reader {
 public:
  // Fixes the file name and the search list; reports a bad directory
  // override at once. A null `reporter` means plain lines on stdout.
  Reader(Options options, std::shared_ptr<Reporter> reporter);
  // Stops the watch thread.
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // A number truncated toward zero, a boolean 1 or 0, a text read as
  // parseIntLoose reads it, a table or list 0; beyond the 32-bit range the
  // nearest bound. 0 when nothing is found or no file can be loaded.
  int32_t readInt(std::string_view key);
  // A text unchanged, a number in its shortest decimal notation without
  // exponent, a boolean "true"/"false", a table or list as JSON text. Empty
  // when nothing is found or no file can be loaded.
  std::string readText(std::string_view key);
  // The table at `key` ("." for the whole tree), or nullptr.
  std::shared_ptr<const Value> readSection(std::string_view key);
  // The top-level section `name`, matched exactly or else loosely (case and
  // non-alphanumerics ignored); nullptr when absent.
  std::shared_ptr<const Value> readTopSection(std::string_view name);
  // Whether the configuration file can be found now; reports nothing.
  bool fileAvailable();
  // Why no configuration can be had now: the file is not found (the text
  // names the folders searched), cannot be read (the system's error) or
  // cannot be parsed (the parser's message with path and line), followed by
  // the likely fix where there is one (--config-dir; the user, owner and
  // mode the file needs). No error when it loads. The reason itself is not
  // reported: the caller says it.
  Error loadError();
  // The tree that reads use now, loaded when there is none; reports only
  // trouble with watching the file.
  Loaded load();
  // With Options::keepLastGood: why reads use the last tree read
  // successfully rather than the file as it stands now ("Cannot parse
  // configuration file \"<path>\": <the parser's words>", or the file not
  // found or not readable), looked at afresh; empty while the file reads,
  // and always without keepLastGood.
  std::string keptLastGood();
  // Where the configuration file is found now (the path the next load would
  // read), or nullopt; reports nothing.
  std::optional<std::filesystem::path> filePath() const;

  // The file name fixed at creation and the search list, for tests and help.
  const std::string& fileName() const;
  std::vector<std::filesystem::path> searchList() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The configuration file names tried in a folder, in this order, when the
// configured name is not found there; the first is the default name.
std::span<const char* const> fileNames();

// The start-up settings as the environment gives them:
//   SNSTOCK_CONFIG_FILE     file name (instead of "config.toml")
//   SNSTOCK_CONFIG_DIR      the one folder to search
//   SNSTOCK_CONFIG_REPORTS  "off" (also "0", "false", "no"; any letter case)
//                           silences the reader's reports
// Empty variables count as not set. The entry point overlays its command-line
// options on this and passes the result to setProcessOptions.
Options optionsFromEnvironment();

// Settings for the process-wide reader; takes effect only before its first
// use (main calls it with the command line and environment). Without a call,
// the process-wide reader takes optionsFromEnvironment().
void setProcessOptions(Options options);
// The reporter for the process-wide reader; takes effect only before its
// first use.
void setProcessReporter(std::shared_ptr<Reporter> reporter);
// The process-wide reader, created at first use.
Reader& reader();
// Replaces the process-wide reader (tests only; nullptr drops it so the next
// use creates one from the process options again).
void setReaderForTesting(std::unique_ptr<Reader> r);

// A key of `tree` read as Reader::readInt and Reader::readText read it.
int32_t readInt(const Value& tree, std::string_view key);
std::string readText(const Value& tree, std::string_view key);

// Shorthands on the process-wide reader.
inline int32_t readInt(std::string_view key) { return reader().readInt(key); }
inline std::string readText(std::string_view key) { return reader().readText(key); }

}  // namespace snstock::config
