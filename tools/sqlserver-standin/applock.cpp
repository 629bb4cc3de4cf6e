/*
 * Grants, counts and releases named locks kept in one in-memory table, making a request wait while
 * another session's modes conflict with it. Waiters block on a condition variable, and are woken
 * when a whole grant disappears, be it by a single release or by the bulk release at the end of a
 * transaction or session. One mutex guards the table and the session counter. A resource has an
 * entry only while somebody holds it, so code that empties a grant list also removes the entry.
 */
#include "applock.h"

#include <algorithm>

#include "util.h"

namespace standin {

namespace {

// SQL Server's compatibility of a requested mode with a held one.
bool compatible(AppLocks::Mode requested, uint8_t heldModes) {
  // The held modes are a bit set, so one bit outside `allowed` is enough to refuse. Update (2)
  // allows 4 | 1 = 5: a holder with Shared and IntentShared (5) passes, one with Shared and Update
  // (3) leaves bit 2 and fails.
  uint8_t allowed = 0;
  switch (requested) {
    case AppLocks::IntentShared:
      allowed = AppLocks::IntentShared | AppLocks::IntentExclusive | AppLocks::Shared | AppLocks::Update;
      break;
    case AppLocks::IntentExclusive:
      allowed = AppLocks::IntentShared | AppLocks::IntentExclusive;
      break;
    case AppLocks::Shared:
      allowed = AppLocks::IntentShared | AppLocks::Shared | AppLocks::Update;
      break;
    case AppLocks::Update:
      allowed = AppLocks::IntentShared | AppLocks::Shared;
      break;
    case AppLocks::Exclusive:
      allowed = 0;
      break;
  }
  return (heldModes & ~allowed) == 0;
}

bool sameOwner(const AppLocks::Owner& a, const AppLocks::Owner& b) {
  return a.session == b.session && a.transaction == b.transaction;
}

}  // namespace

std::optional<AppLocks::Mode> AppLocks::modeNamed(std::string_view name) {
  std::string n = lower(trim(std::string(name)));
  if (n == "shared") return Shared;
  if (n == "update") return Update;
  if (n == "intentshared") return IntentShared;
  if (n == "intentexclusive") return IntentExclusive;
  if (n == "exclusive") return Exclusive;
  return std::nullopt;
}

// Numbers start at 1, so 0 is not given to the first caller.
uint64_t AppLocks::newSession() {
  std::lock_guard lock(mu_);
  return ++nextSession_;
}

// Reads the grants without locking, so the caller must hold mu_. Ownership is compared by session
// alone: a lock of session 5 itself does not block a request by a transaction of session 5, though
// the two are kept as separate grants. An empty list is grantable.
bool AppLocks::grantable(const std::vector<Grant>& grants, Mode mode, uint64_t session) const {
  return std::all_of(grants.begin(), grants.end(), [&](const Grant& g) {
    return g.owner.session == session || compatible(mode, g.modes);
  });
}

int AppLocks::acquire(const std::string& resource, Mode mode, Owner owner,
                      std::optional<std::chrono::milliseconds> timeout, const std::function<bool()>& stop) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  std::unique_lock lock(mu_);
  bool waited = false;
  while (!grantable(held_[resource], mode, owner.session)) {
    // Checked only after the grant test, so a timeout of 0 still takes a free resource and
    // otherwise returns -1 without waiting.
    if (timeout && Clock::now() >= deadline) {
      if (held_[resource].empty()) held_.erase(resource);
      return -1;
    }
    // The lock is re-checked on every release; the short slice bounds how
    // late an attention or a closed connection is noticed.
    auto slice = Clock::now() + std::chrono::milliseconds(20);
    changed_.wait_until(lock, std::min(slice, deadline));
    waited = true;
    // `stop` runs with mu_ held, so it must not call back into this object: the mutex is not
    // recursive.
    if (stop && stop()) {
      // The wait gave up mu_, so the last holder may have left and its entry gone; this lookup
      // would then put an empty one back.
      if (held_[resource].empty()) held_.erase(resource);
      return -2;
    }
  }
  auto& grants = held_[resource];
  auto it = std::find_if(grants.begin(), grants.end(), [&](const Grant& g) { return sameOwner(g.owner, owner); });
  if (it == grants.end()) grants.push_back({owner, static_cast<uint8_t>(mode), 1});
  else {
    // Asking for Shared and then Exclusive leaves modes 1 | 16 = 17 with a count of 2.
    it->modes = static_cast<uint8_t>(it->modes | mode);
    ++it->count;
  }
  return waited ? 1 : 0;
}

bool AppLocks::release(const std::string& resource, Owner owner) {
  std::lock_guard lock(mu_);
  auto r = held_.find(resource);
  if (r == held_.end()) return false;
  auto& grants = r->second;
  auto it = std::find_if(grants.begin(), grants.end(), [&](const Grant& g) { return sameOwner(g.owner, owner); });
  if (it == grants.end()) return false;
  // Modes are not narrowed while the count is above zero, so waiters have nothing new to test
  // until the grant itself goes.
  if (--it->count == 0) {
    grants.erase(it);
    if (grants.empty()) held_.erase(r);
    changed_.notify_all();
  }
  return true;
}

std::string AppLocks::modeOf(const std::string& resource, Owner owner) {
  std::lock_guard lock(mu_);
  auto r = held_.find(resource);
  if (r == held_.end()) return "NoLock";
  auto it = std::find_if(r->second.begin(), r->second.end(), [&](const Grant& g) { return sameOwner(g.owner, owner); });
  if (it == r->second.end()) return "NoLock";
  // Tried from strongest to weakest, so modes 3 (Shared and Update) answer "Update". The first
  // element spells out std::pair because the list's type is deduced from it.
  for (auto [mode, name] : {std::pair{Exclusive, "Exclusive"}, {Update, "Update"}, {Shared, "Shared"},
                            {IntentExclusive, "IntentExclusive"}, {IntentShared, "IntentShared"}})
    if (it->modes & mode) return name;
  return "NoLock";
}

// `match` runs under mu_ and must not lock again. Waiters are woken once, after all resources have
// been swept.
void AppLocks::dropIf(const std::function<bool(const Grant&)>& match) {
  std::lock_guard lock(mu_);
  bool any = false;
  for (auto r = held_.begin(); r != held_.end();) {
    auto& grants = r->second;
    auto end = std::remove_if(grants.begin(), grants.end(), match);
    any = any || end != grants.end();
    grants.erase(end, grants.end());
    r = grants.empty() ? held_.erase(r) : std::next(r);
  }
  if (any) changed_.notify_all();
}

void AppLocks::releaseTransaction(uint64_t session, uint64_t transaction) {
  // Transaction 0 marks locks owned by the session itself; without this return they would be
  // dropped here.
  if (transaction == 0) return;
  dropIf([&](const Grant& g) { return g.owner.session == session && g.owner.transaction == transaction; });
}

void AppLocks::releaseSession(uint64_t session) {
  dropIf([&](const Grant& g) { return g.owner.session == session; });
}

}  // namespace standin
