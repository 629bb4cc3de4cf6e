// Application locks (sp_getapplock / sp_releaseapplock): named resources that
// every connection of the stand-in shares, in SQL Server's five modes, owned
// either by a session or by one transaction of a session. A request by an
// owner that already holds the resource counts up (each needs its release)
// and adds its mode to what that owner holds; only other sessions' locks can
// make a request wait.
//
// Thread-safety: every method may be called from any connection's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

class AppLocks {
 public:
  enum Mode : uint8_t { Shared = 1, Update = 2, IntentShared = 4, IntentExclusive = 8, Exclusive = 16 };
  // "Shared", "Update", … in any letter case; nullopt for anything else.
  static std::optional<Mode> modeNamed(std::string_view name);

  struct Owner {
    uint64_t session = 0;      // a number given by newSession()
    uint64_t transaction = 0;  // 0: the session itself owns the lock
  };

  // A number for a new connection, unique for the life of the process.
  uint64_t newSession();

  // Grants `mode` on `resource` to `owner`, waiting while another session
  // holds it in a mode that conflicts: at most `timeout` (nullopt: no limit),
  // and only as long as `stop` answers false (it is asked every few
  // milliseconds). 0 granted at once, 1 granted after waiting, -1 timed out,
  // -2 stopped.
  int acquire(const std::string& resource, Mode mode, Owner owner,
              std::optional<std::chrono::milliseconds> timeout, const std::function<bool()>& stop);
  // Gives one grant back; false when `owner` holds no grant of `resource`.
  bool release(const std::string& resource, Owner owner);
  // APPLOCK_MODE's answer: the mode `owner` holds on `resource` ("Exclusive",
  // "Update", … the strongest when several were asked for), or "NoLock".
  std::string modeOf(const std::string& resource, Owner owner);
  // Every lock of one transaction (its commit or rollback) …
  void releaseTransaction(uint64_t session, uint64_t transaction);
  // … or of the whole session, whatever owns them (the connection ended).
  void releaseSession(uint64_t session);

 private:
  struct Grant {
    Owner owner;
    uint8_t modes = 0;  // every mode asked for: the union is what is held
    int count = 0;
  };
  bool grantable(const std::vector<Grant>& grants, Mode mode, uint64_t session) const;
  void dropIf(const std::function<bool(const Grant&)>& match);

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<Grant>> held_;
  uint64_t nextSession_ = 0;
};

}  // namespace standin
