/*
 * Turns successive free-amount readings into consumption per 5-minute slot and per hour, and draws
 * rates, lead times and run gaps from the result. observe() compares a reading with what the last
 * one left, lets spread() lay the difference over slots and hours, then drops what is too old or
 * too much. rates() divides those buckets by the time measured, while leadSeconds() and
 * runInterval() work on the lists fed by addLeadTime() and noteRun(). Readings of a code have to
 * come in time order, and both bucket vectors stay sorted by start, which the lookups rely on and
 * decode() checks.
 */
#include "consumption/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/clock.h"

namespace snstock::consumption {

namespace {

int64_t floorTo(int64_t t, int64_t unit) {
  const int64_t q = t / unit;
  // Division truncates towards zero, so a negative time needs one unit less: -1 with unit 300
  // gives q = 0, then -300.
  return (q * unit > t ? q - 1 : q) * unit;
}

// Finds the hour holding `t` by binary search, or inserts an empty one at its sorted place. An
// insertion may move the vector's elements, so the reference holds only until the next one.
HourBucket& hourOf(CodeHistory& c, int64_t t) {
  const int64_t start = floorTo(t, kHourSeconds);
  auto it = std::lower_bound(c.hours.begin(), c.hours.end(), start,
                             [](const HourBucket& b, int64_t s) { return b.start < s; });
  if (it != c.hours.end() && it->start == start) return *it;
  return *c.hours.insert(it, HourBucket{start, 0, 0, 0, 0});
}

Slot& slotOf(CodeHistory& c, int64_t t) {
  const int64_t start = floorTo(t, kSlotSeconds);
  auto it = std::lower_bound(c.slots.begin(), c.slots.end(), start,
                             [](const Slot& s, int64_t v) { return s.start < v; });
  if (it != c.slots.end() && it->start == start) return *it;
  return *c.slots.insert(it, Slot{start, 0});
}

// Spreads `amount` over (from, to] in proportion to the time each 5-minute
// slot covers: a reading after a long gap says how much went, not when.
void spread(CodeHistory& c, int64_t amount, int64_t from, int64_t to) {
  if (amount <= 0) return;
  // Two readings in the same second still need a length above 0 to divide by, so the amount goes
  // to the second before `to`.
  if (to <= from) from = to - 1;
  const int64_t length = to - from;
  int64_t given = 0;
  for (int64_t start = floorTo(from, kSlotSeconds); start < to; start += kSlotSeconds) {
    const int64_t covered = std::min(to, start + kSlotSeconds) - from;
    // Rounds the running total rather than each share, so the parts add up to `amount`. 10 over
    // (200, 800] covers 100, 400 and 600 seconds by the end of its three slots, giving totals of
    // 2, 7 and 10 and parts of 2, 5 and 3.
    const int64_t upTo = static_cast<int64_t>(
        std::llround(static_cast<double>(amount) * static_cast<double>(covered) / static_cast<double>(length)));
    const int64_t part = std::min(amount, upTo) - given;
    if (part <= 0) continue;
    given += part;
    Slot& slot = slotOf(c, start);
    slot.consumed += part;
    HourBucket& hour = hourOf(c, start);
    hour.consumed += part;
    // Compares the slot's whole total, not this part, since several readings can fill one slot.
    // The hour keeps the peak after prune() has dropped the slot.
    hour.peakSlot = std::max(hour.peakSlot, slot.consumed);
  }
}

// Keeps the current bucket and a full window before it, up to 13 slots and 169 hours, because the
// windows in rates() begin in the middle of a bucket.
void prune(CodeHistory& c, int64_t now) {
  const int64_t slotsFrom = floorTo(now, kSlotSeconds) - kHourSeconds;
  std::erase_if(c.slots, [&](const Slot& s) { return s.start < slotsFrom; });
  const int64_t hoursFrom = floorTo(now, kHourSeconds) - kWeekSeconds;
  std::erase_if(c.hours, [&](const HourBucket& b) { return b.start < hoursFrom; });
}

// The least recently read codes go when there are too many.
// `keep` (the code just read) stays whatever its age.
void bound(History& h, const History::Key& keep) {
  while (h.codes.size() > kMaxCodes) {
    // At most one code is `keep`, so with more than kMaxCodes entries there is another to erase
    // and `oldest` does not stay at end().
    auto oldest = h.codes.end();
    for (auto it = h.codes.begin(); it != h.codes.end(); ++it)
      if (it->first != keep && (oldest == h.codes.end() || it->second.lastAt < oldest->second.lastAt)) oldest = it;
    h.codes.erase(oldest);
  }
}

std::string isoUtc(int64_t t) {
  using namespace std::chrono;
  const sys_seconds at{seconds(t)};
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss hms{at - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

}  // namespace

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(platform::clock().now().time_since_epoch()).count();
}

std::optional<int64_t> observe(History& h, const Reading& r) {
  auto [it, fresh] = h.codes.try_emplace({r.code, r.type});
  CodeHistory& c = it->second;
  std::optional<int64_t> consumed;
  if (fresh) {
    c.code = r.code;
    c.type = r.type;
    c.since = r.at;
  } else if (r.at < c.lastAt) {
    return std::nullopt;  // a clock set back: the newer reading stands
  } else if (r.at - c.lastAt > kMaxGapSeconds) {
    c.since = r.at;  // too long unread: measure afresh
  } else {
    // If the last run read 100 and stored 50, lastFree is 150; reading 120 now means 30 were
    // consumed.
    consumed = std::max<int64_t>(0, c.lastFree - r.free);
    c.consumedTotal += *consumed;
    spread(c, *consumed, c.lastAt, r.at);
  }
  // The hour of the reading gets a bucket even when nothing was consumed, so the CSV shows its
  // free amount. Within an hour `stored` adds up, while `free` is overwritten by the latest
  // reading.
  HourBucket& hour = hourOf(c, r.at);
  hour.stored += r.stored;
  hour.free = r.free;
  c.lastAt = r.at;
  c.lastFree = r.free + r.stored;
  prune(c, r.at);
  // Erasing other map entries leaves `it` and `c` valid, and the code just read is exempt.
  bound(h, it->first);
  return consumed;
}

void addLeadTime(History& h, int32_t ms) {
  h.leadMs.push_back(std::max(0, ms));
  if (h.leadMs.size() > kLeadSamples) h.leadMs.erase(h.leadMs.begin(), h.leadMs.end() - kLeadSamples);
}

void noteRun(History& h, int64_t at) {
  // A gap across the setback would be negative, so the list starts again and runInterval() is 0
  // until the next run.
  if (!h.runs.empty() && at < h.runs.back()) h.runs.clear();  // the clock went back
  h.runs.push_back(at);
  if (h.runs.size() > kRunTimes) h.runs.erase(h.runs.begin(), h.runs.end() - kRunTimes);
}

Rates rates(const CodeHistory& c, int64_t now) {
  Rates r;
  // Each window is divided by the time really measured when that is shorter: 60 consumed in the
  // first 1800 seconds is 60/1800 per second, not 60/3600. The minimum of 1 keeps the divisor
  // positive when `now` is not after `since`.
  const int64_t measured = std::max<int64_t>(1, now - c.since);
  auto over = [&](int64_t window, auto sum) {
    return static_cast<double>(sum(now - window)) / static_cast<double>(std::min(window, measured));
  };
  r.lastHour = over(kHourSeconds, [&](int64_t from) {
    int64_t n = 0;
    // A slot reaching into the window counts whole, so a rate can come out slightly high. At now =
    // 3700 the window starts at 100, and the slot from 0 to 300 counts in full.
    for (const Slot& s : c.slots) n += s.start + kSlotSeconds > from ? s.consumed : 0;
    return n;
  });
  auto hoursFrom = [&](int64_t from) {
    int64_t n = 0;
    for (const HourBucket& b : c.hours) n += b.start + kHourSeconds > from ? b.consumed : 0;
    return n;
  };
  r.lastDay = over(kDaySeconds, hoursFrom);
  r.lastWeek = over(kWeekSeconds, hoursFrom);
  int64_t peak = 0;
  for (const HourBucket& b : c.hours)
    if (b.start + kHourSeconds > now - kWeekSeconds) peak = std::max(peak, b.peakSlot);
  r.peak = static_cast<double>(peak) / static_cast<double>(std::min(kSlotSeconds, measured));
  // A code measured for less than 5 minutes has no full window yet.
  r.peak = std::max({r.peak, r.lastHour});
  return r;
}

double leadSeconds(const History& h, double percent) {
  if (h.leadMs.empty()) return 0;
  // Sorts a copy: addLeadTime() drops from the front and needs the order of arrival.
  std::vector<int32_t> sorted = h.leadMs;
  std::sort(sorted.begin(), sorted.end());
  const double p = std::clamp(percent, 0.0, 100.0);
  // With 10 samples, the 95th percentile is rank ceil(9.5) = 10, the slowest answer. A percentile
  // of 0 would give rank 0, which the clamp raises to 1.
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  rank = std::clamp<size_t>(rank, 1, sorted.size());
  return sorted[rank - 1] / 1000.0;
}

int64_t runInterval(const History& h) {
  int64_t longest = 0;
  for (size_t i = 1; i < h.runs.size(); ++i) longest = std::max(longest, h.runs[i] - h.runs[i - 1]);
  // One long stop, say three days without a run, counts as a day at most.
  return std::min(longest, kDaySeconds);
}

std::string encode(const History& h) {
  nlohmann::json codes = nlohmann::json::array();
  for (const auto& [key, c] : h.codes) {
    nlohmann::json slots = nlohmann::json::array();
    // Buckets are written as plain arrays without names. decode() reads them by position, so the
    // order of the values here and there must change together.
    for (const Slot& s : c.slots) slots.push_back({s.start, s.consumed});
    nlohmann::json hours = nlohmann::json::array();
    for (const HourBucket& b : c.hours) hours.push_back({b.start, b.consumed, b.stored, b.free, b.peakSlot});
    codes.push_back({{"code", c.code},
                     {"type", c.type},
                     {"since", c.since},
                     {"lastAt", c.lastAt},
                     {"lastFree", c.lastFree},
                     {"consumedTotal", c.consumedTotal},
                     {"slots", std::move(slots)},
                     {"hours", std::move(hours)}});
  }
  const nlohmann::json j = {{"version", 1}, {"codes", std::move(codes)}, {"leadMs", h.leadMs}, {"runs", h.runs}};
  return j.dump() + "\n";
}

// Fills a local history and moves it to `out` only at the end, so a failure halfway leaves nothing
// behind. Parse errors, absent keys and wrong types arrive as exceptions and become permanent
// errors.
Error decode(std::string_view text, History& out) {
  out = {};
  History h;
  try {
    const nlohmann::json j = nlohmann::json::parse(text);
    if (!j.is_object() || j.at("version").get<int>() != 1) return Error::permanent("not a history of version 1");
    auto number = [](const nlohmann::json& v) {
      // get<int64_t>() would silently cut 1.5 down to 1.
      if (!v.is_number_integer()) throw std::invalid_argument("not a whole number");
      return v.get<int64_t>();
    };
    for (const nlohmann::json& e : j.at("codes")) {
      CodeHistory c;
      c.code = e.at("code").get<std::string>();
      c.type = static_cast<int32_t>(number(e.at("type")));
      c.since = number(e.at("since"));
      c.lastAt = number(e.at("lastAt"));
      c.lastFree = number(e.at("lastFree"));
      c.consumedTotal = number(e.at("consumedTotal"));
      for (const nlohmann::json& s : e.at("slots")) c.slots.push_back({number(s.at(0)), number(s.at(1))});
      for (const nlohmann::json& b : e.at("hours"))
        c.hours.push_back({number(b.at(0)), number(b.at(1)), number(b.at(2)), number(b.at(3)), number(b.at(4))});
      // Strictly increasing starts, as observe() keeps them.
      auto ordered = [](const auto& v) {
        return std::adjacent_find(v.begin(), v.end(),
                                  [](const auto& a, const auto& b) { return a.start >= b.start; }) == v.end();
      };
      // Equal or falling starts would break the binary searches in hourOf() and slotOf(). The
      // limits, 24 slots and 170 hours, lie above what prune() leaves.
      if (c.code.empty() || !ordered(c.slots) || !ordered(c.hours) ||
          c.slots.size() > 2 * kHourSeconds / kSlotSeconds || c.hours.size() > kWeekSeconds / kHourSeconds + 2)
        return Error::permanent("code " + c.code + ": buckets out of order or too many");
      History::Key key{c.code, c.type};
      if (!h.codes.emplace(std::move(key), std::move(c)).second) return Error::permanent("a code appears twice");
    }
    for (const nlohmann::json& v : j.at("leadMs"))
      h.leadMs.push_back(static_cast<int32_t>(std::clamp<int64_t>(number(v), 0, INT32_MAX)));
    for (const nlohmann::json& v : j.at("runs")) h.runs.push_back(number(v));
    if (h.codes.size() > kMaxCodes || h.leadMs.size() > kLeadSamples || h.runs.size() > kRunTimes)
      return Error::permanent("more entries than a history holds");
  } catch (const std::exception& e) {
    return Error::permanent(e.what());
  }
  out = std::move(h);
  return {};
}

std::string csvField(std::string_view text) {
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (char ch : text) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return quoted + "\"";
}

std::string csv(const History& h) {
  struct Row {
    int64_t time;
    const CodeHistory* code;
    const HourBucket* bucket;
  };
  std::vector<Row> rows;
  for (const auto& [key, c] : h.codes)
    for (const HourBucket& b : c.hours) rows.push_back({b.start, &c, &b});
  // Being stable, the sort leaves rows of the same hour in the map's order, by code and then type.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.time < b.time; });
  std::string out = "time,code,type,free,consumed,stored\n";
  for (const Row& r : rows) {
    fmt::format_to(std::back_inserter(out), "{},{},{},{},{},{}\n", isoUtc(r.time), csvField(r.code->code),
                   r.code->type, r.bucket->free, r.bucket->consumed, r.bucket->stored);
  }
  return out;
}

}  // namespace snstock::consumption
