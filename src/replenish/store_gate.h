// StoreGate: whether the database keeps what the serial-number service
// issues. Every request makes the service issue numbers it never issues
// again, so once the database has refused a batch for good (a constraint, a
// column the service does not fill) runs stop asking until it would take
// one again, across runs and processes alike (`--once` as much as the
// service): the refusal is recorded in doc/request/store-refused.json.
//
// While the record stands, a run's first request waits for a probe: the
// inserts of a batch of one placeholder serial number, for the code about to
// be asked for, in a transaction that is always rolled back. The probe
// failing holds the run back. The probe passing lets the request go; should
// the batch still be refused (the probe could not see the cause), later
// probes wait 1, 2, 4 ... at most 60 minutes after the last refusal. The
// first batch stored ends the record.
//
// Thread-safety: one object per run, used by its flow of control; the file
// is written whole (replaceDurably), so readers in other processes see the
// old record or the new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "db/database.h"
#include "replenish/rescode.h"

namespace snstock {

// The record as it lies; `refusals` is 0 when there is none.
struct StoreRefusal {
  int32_t refusals = 0;  // batches refused for good since the last one stored
  int64_t sinceNs = 0;   // the first of them, wall clock
  int64_t lastNs = 0;    // the latest refusal
  std::string reason;    // the database's words for the latest refusal or probe
  Error error;           // the record is there and cannot be read

  bool active() const { return refusals > 0; }
  // When the next probe may run: at once for a first refusal, else 1, 2, 4
  // ... 60 minutes after the latest.
  int64_t probeNotBeforeNs() const;
};

class StoreGate {
 public:
  explicit StoreGate(std::filesystem::path requestDir = "doc/request");

  static std::filesystem::path file(const std::filesystem::path& requestDir = "doc/request");
  static StoreRefusal read(const std::filesystem::path& requestDir = "doc/request");

  struct Hold {
    const char* key;  // the catalogue key the run stops with
    Error why;
  };
  // Before each request of a run: nothing while no refusal is recorded or
  // once this run's probe has passed; otherwise the probe (or the wait
  // before it) with the code about to be asked for, and a Hold when the run
  // must not ask.
  std::optional<Hold> check(db::Database& database, const db::Record& product, const Rescode& rule,
                            const std::string& resCode);
  // A batch was refused for good: recorded (a failure to write the record
  // is returned; the run stops either way).
  Error refused(const Error& why);
  // A batch was stored: the record ends (logged once).
  void stored();

 private:
  std::filesystem::path requestDir_;
  bool open_ = false;        // no record, or this run's probe passed
  bool recorded_ = false;    // a record was seen or written: a stored batch ends it
  std::optional<Hold> held_;  // the run may not ask, and why
};

}  // namespace snstock
