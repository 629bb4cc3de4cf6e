/*
 * Loads the history by sorting a failed read into absent, unreadable or damaged, and saves it
 * through one fixed temporary name per path, so two saves to the same path must not overlap.
 */
#include "consumption/store.h"

#include <filesystem>

#include "platform/file_io.h"

namespace snstock::consumption {

Loaded loadHistory(const std::string& path, int64_t now, bool setAside) {
  Loaded out;
  std::string text;
  const platform::FileFault read =
      platform::readWholeFile(path, text, {.maxBytes = kMaxHistoryBytes, .regularOnly = true});
  if (read.missing()) return out;
  if (read && read.kind == platform::FileFault::Kind::system) {
    out.damaged = read.error(path);
    out.unreadable = true;
    return out;
  }
  // Any other read fault counts as damage, just like text that decode rejects; decode runs only
  // after a clean read.
  Error e = read ? read.error(path) : decode(text, out.history);
  if (!e) return out;
  out.damaged = Error::permanent("history " + path + " is damaged: " + e.text());
  if (!setAside) return out;
  const std::string aside = path + ".damaged-" + std::to_string(now);
  if (const platform::FileFault moved = platform::replaceFile(path, aside)) {
    out.damaged = Error::permanent(out.damaged.text() + "; " + moved.error(path).text());
    return out;
  }
  out.setAsideAs = aside;
  return out;
}

Error saveHistory(const std::string& path, const History& history) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // A bare name such as h.json has no parent path, so no folder is made or synced.
  if (!folder.empty())
    if (Error e = platform::makeFolders(folder)) return e;
  const std::string tmp = path + ".tmp";
  platform::removeFile(tmp);  // left by a run that ended before its rename
  if (const platform::FileFault f = platform::createFile(tmp, encode(history))) return f.error(tmp);
  if (const platform::FileFault f = platform::replaceFile(tmp, path)) {
    platform::removeFile(tmp);
    return f.error(path);
  }
  // The rename is already done: an error here means the new history is in place but might not
  // survive a power loss.
  return folder.empty() ? Error() : platform::syncFolder(folder);
}

}  // namespace snstock::consumption
