#include "replenish/config_step.h"

#include <fmt/format.h>

#include <mutex>

#include "config/known_keys.h"
#include "config/reader.h"
#include "messages/message.h"
#include "replenish/plan.h"

namespace snstock {

namespace {

// What was last said, so that a run every half minute does not say it
// again until it changes.
std::mutex gSaidMu;
std::string gKeptSaid;     // the trouble of the file last reported
std::string gUnknownSaid;  // the [apply] table last warned of, as JSON

// The likely fix of a missing `key`: the key in the file that looks like
// its misspelling, as --check suggests it.
std::string likelyFix(std::string_view key) {
  const config::Tree tree = config::reader().load().tree;
  const std::string near = tree ? config::likelyMisspelling(*tree, key) : std::string();
  if (!near.empty()) return fmt::format("the file has {} instead: did you mean {}?", near, key);
  return fmt::format("add {} to the configuration file", key);
}

void missing(RunTally& tally, const std::string& key, const std::string& reason) {
  logMsg("APLY_CONF_NOKEY", "err", key, reason);
  tally.blockedBy(fmt::format("{}: {}", key, reason));
}

}  // namespace

void lookAtConfiguration(RunTally& tally) {
  config::Reader& reader = config::reader();
  if (const std::string kept = reader.keptLastGood(); !kept.empty()) {
    bool say = false;
    {
      std::lock_guard lock(gSaidMu);
      say = gKeptSaid != kept;
      gKeptSaid = kept;
    }
    if (say) logMsg("APLY_CONF_KEPT", "err", kept);
    tally.blockedBy(kept + "; the configuration last read stays in force until the file reads again", true);
  } else {
    std::lock_guard lock(gSaidMu);
    gKeptSaid.clear();
  }

  const config::Tree tree = reader.load().tree;
  const config::Value* apply = tree ? tree->find("apply") : nullptr;
  const std::string applyText = apply ? apply->asText() : std::string();
  {
    std::lock_guard lock(gSaidMu);
    if (applyText == gUnknownSaid) return;
    gUnknownSaid = applyText;
  }
  if (!tree) return;
  std::string unknown;
  for (const config::UnknownKey& u : config::unknownApplyKeys(*tree)) {
    if (!unknown.empty()) unknown += "; ";
    unknown += u.text;
  }
  if (!unknown.empty()) logMsg("APLY_CONF_UNKNOWN", "warn", unknown);
}

void thresholdMissing(RunTally& tally) {
  missing(tally, "apply.threshold",
          "not in the configuration, so no code is replenished unless its packaging rule brings a Threshold of "
          "its own; " + likelyFix("apply.threshold"));
}

void batchSizeUnusable(RunTally& tally, const std::string& resCode, int32_t level) {
  const std::string key = levelKey(level);
  const std::string written = config::readText(key);
  const std::string reason =
      written.empty()
          ? fmt::format("not in the configuration, so {} gets no batch though it is short; {}", resCode,
                        likelyFix(key))
          : fmt::format("{} is no batch size (a positive number of serial numbers), so {} gets no batch though it "
                        "is short",
                        written, resCode);
  missing(tally, key, reason);
}

}  // namespace snstock
