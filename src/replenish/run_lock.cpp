#include "replenish/run_lock.h"

#include <fmt/format.h>

#include "messages/message.h"

namespace snstock {

namespace {

// sp_getapplock's return code as a result row. A time-out above 0 matters:
// some servers (Babelfish) answer -999 instead of -1 to a held lock when
// told not to wait at all.
constexpr std::string_view kTake =
    "DECLARE @result int; EXEC @result = sp_getapplock @Resource = ?, @LockMode = 'Exclusive', "
    "@LockOwner = 'Session', @LockTimeout = ?; SELECT @result AS result";
constexpr std::string_view kMode = "SELECT APPLOCK_MODE('public', ?, 'Session') AS mode";
constexpr std::string_view kGiveBack =
    "DECLARE @result int; EXEC @result = sp_releaseapplock @Resource = ?, @LockOwner = 'Session'; "
    "SELECT @result AS result";

}  // namespace

RunLock RunLock::take(db::Database& database, std::chrono::milliseconds wait) {
  auto failed = [](Error e) {
    logMsg("APLY_LOCK_ERR", "err", e.text());
    return RunLock(State::Failed, std::move(e), nullptr);
  };
  Error error;
  std::unique_ptr<db::Session> session = database.session(error);
  if (!session) return RunLock(State::Unreachable, std::move(error), nullptr);

  const int64_t waitMs = wait.count() < 1 ? 1 : wait.count();
  db::Row answer = session->getOne(kTake, {std::string(kRunLockResource), waitMs});
  if (answer.error) return failed(answer.error);
  if (!answer.row || answer["result"].isNull())
    return failed(Error::of("sp_getapplock gave no return code"));
  const int32_t code = answer["result"].readInt();
  if (code >= 0) return RunLock(State::Held, Error(), std::move(session));
  if (code == -1) {
    logMsg("APLY_LOCK_BUSY", "info", kRunLockResource);
    return RunLock(State::Busy, Error::of("another instance holds the lock"), nullptr);
  }
  return failed(Error::of(fmt::format("sp_getapplock refused the request ({})", code)));
}

Error RunLock::check() {
  if (!session_) return error_ ? error_ : Error::of("the run lock is not held");
  db::Row answer = session_->getOne(kMode, {std::string(kRunLockResource)});
  if (answer.error)
    return answer.error.withText("the run lock's session cannot be asked: " + answer.error.text());
  const std::string mode = answer.row ? answer["mode"].readText() : std::string();
  if (mode == "Exclusive") return {};
  return Error::of(fmt::format("the server says this session holds {} on {}",
                               mode.empty() ? "nothing" : mode, kRunLockResource));
}

RunLock::~RunLock() {
  if (!session_) return;
  // Closing the connection gives the lock back as well; asking first keeps
  // the server from holding it until it notices the closed connection.
  session_->getOne(kGiveBack, {std::string(kRunLockResource)});
}

}  // namespace snstock
