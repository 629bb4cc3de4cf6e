/*
 * Two one-way flags, stopped and held, decide whether a run may request again. mayRequest() reads
 * them before its own checks, and the failure handlers set them through stop() or holdBack().
 * Nothing resets either flag, so the first stop or hold ends requesting for this guard's lifetime.
 */
#include "replenish/request_guard.h"

#include <atomic>

#include "config/reader.h"
#include "soap/archive.h"
#include "messages/message.h"
#include "platform/clock.h"

namespace snstock {

namespace {

constexpr uint64_t kBytesPerNumber = 128;
constexpr int32_t kDefaultReserveKiB = 1024;

std::atomic<bool> processStopping{false};

uint64_t reserveBytes() {
  if (config::readText("apply.archiveReserveKiB").empty()) return kDefaultReserveKiB * 1024ull;
  const int32_t kib = config::readInt("apply.archiveReserveKiB");
  // A negative setting reserves nothing. Widening before the multiplication keeps large KiB values
  // from overflowing 32 bits.
  return kib < 0 ? 0 : static_cast<uint64_t>(kib) * 1024;
}

}  // namespace

void RequestGuard::stop(const char* key, const Error& why) {
  // Only the first reason is logged. A held run can still be stopped, but holdBack() does nothing
  // after a stop.
  if (stopped_) return;
  stopped_ = true;
  logMsg(key, key == std::string_view("APLY_RUN_STOP") ? "warn" : "err", why.text());
}

void RequestGuard::stopAll() { processStopping.store(true); }

bool RequestGuard::allStopped() { return processStopping.load(); }

bool RequestGuard::mayRequest(int32_t batchSize) {
  if (stopped_ || held_) return false;
  if (allStopped()) {
    stop("APLY_RUN_STOP", Error::of("the service is stopping"));
    return false;
  }
  if (Error e = lock_.check()) {
    stop("APLY_LOCK_LOST", e);
    return false;
  }
  // A negative size counts as 0, since converted to unsigned it would demand an enormous amount of
  // room; 500 numbers ask for 64000 bytes.
  const uint64_t answer = static_cast<uint64_t>(batchSize < 0 ? 0 : batchSize) * kBytesPerNumber;
  if (Error e = soap::archiveReady(platform::clock().localNow(), answer, reserveBytes())) {
    stop("APLY_SOAP_NOROOM", e);
    return false;
  }
  return true;
}

void RequestGuard::requestFailed(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::Refused: stop("APLY_SOAP_AUTHERR", error); break;
    case ErrorKind::LocalWrite: stop("APLY_RUN_STOP", error); break;
    case ErrorKind::Unanswered: stop("APLY_SOAP_NOANSWER", error); break;
    // Neither flag changes here, so the run may go on requesting.
    default: break;  // the rule's own failure
  }
}

void RequestGuard::storeFailed(const Error& error) {
  if (!error) return;
  if (error.isPermanent()) holdBack("APLY_STORE_REFUSED", error);
  else stop("APLY_RUN_STOP", error);
}

void RequestGuard::holdBack(const char* key, const Error& why) {
  if (stopped_ || held_) return;
  held_ = true;
  heldReason_ = why.text();
  logMsg(key, "err", why.text());
}

void RequestGuard::localWriteFailed(const Error& error) {
  if (error) stop("APLY_RUN_STOP", error);
}

}  // namespace snstock
