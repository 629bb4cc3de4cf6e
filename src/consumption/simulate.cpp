/*
 * Replays recorded or made-up consumption against a stock that runs refill, and scores what went
 * unserved and what lay idle. readTrace() lays CSV lines on an even time grid, and generateTrace()
 * makes such a grid together with a service that has slow and down periods. simulate() walks the
 * grid run by run: arrivals and consumption first, then the score, then the run's requests. In
 * forecast mode it feeds its own History through observe(), addLeadTime() and noteRun(), and takes
 * thresholds from RunForecasts. Within a run the codes go in the trace's order, since every
 * request delays the ones after it.
 */
#include "consumption/simulate.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <random>

namespace snstock::consumption {

namespace {

// A code without demand for this long before the trace's end has its remaining stock counted as
// idle.
constexpr int64_t kIdleSeconds = 30 * kDaySeconds;

// Takes the text only if all of it is a number. `out` may be written even on false: "2023-11"
// leaves 2023 there.
bool parseInt(std::string_view s, int64_t& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// "2023-11-14T22:00:00Z" or whole seconds.
bool parseTime(std::string_view s, int64_t& out) {
  if (parseInt(s, out)) return true;
  int64_t y, mo, d, h, mi, se;
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z')
    return false;
  if (!parseInt(s.substr(0, 4), y) || !parseInt(s.substr(5, 2), mo) || !parseInt(s.substr(8, 2), d) ||
      !parseInt(s.substr(11, 2), h) || !parseInt(s.substr(14, 2), mi) || !parseInt(s.substr(17, 2), se))
    return false;
  using namespace std::chrono;
  const year_month_day ymd{year(static_cast<int>(y)), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() turns down days that don't exist, such as 30 February.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return false;
  out = sys_days(ymd).time_since_epoch().count() * kDaySeconds + h * 3600 + mi * 60 + se;
  return true;
}

// The fields of one CSV line; a quoted field may hold commas and "".
std::vector<std::string> fields(std::string_view line) {
  // Starts with one empty field, so n commas outside quotes give n + 1 fields: "a,,b" has three,
  // the middle one empty.
  std::vector<std::string> out(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') out.back() += '"', ++i;
      else if (c == '"') quoted = false;
      else out.back() += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

}  // namespace

Error readTrace(std::string_view csv, Trace& out) {
  out = {};
  struct Row {
    int64_t time, free, consumed;
  };
  // The map sets the order of the trace's codes, by code and then type, whatever the order of the
  // lines.
  std::map<std::pair<std::string, int32_t>, std::vector<Row>> byCode;
  size_t lineNo = 0;
  while (!csv.empty()) {
    const size_t nl = csv.find('\n');
    std::string_view line = csv.substr(0, nl);
    csv = nl == std::string_view::npos ? std::string_view() : csv.substr(nl + 1);
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || (lineNo == 1 && line.starts_with("time,"))) continue;
    const std::vector<std::string> f = fields(line);
    int64_t time, type, free, consumed;
    // The sixth column, stored, must be there but its content is not read.
    if (f.size() != 6 || f[1].empty() || !parseTime(f[0], time) || !parseInt(f[2], type) || !parseInt(f[3], free) ||
        !parseInt(f[4], consumed) || consumed < 0)
      return Error::permanent(fmt::format("line {}: not time,code,type,free,consumed,stored", lineNo));
    byCode[{f[1], static_cast<int32_t>(type)}].push_back({time, free, consumed});
  }
  if (byCode.empty()) return Error::permanent("no consumption in the trace");
  int64_t first = INT64_MAX, last = INT64_MIN, step = INT64_MAX;
  for (auto& [key, rows] : byCode) {
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.time < b.time; });
    for (size_t i = 0; i < rows.size(); ++i) {
      first = std::min(first, rows[i].time);
      last = std::max(last, rows[i].time);
      // The grid's step is the smallest gap between two lines of one code. Equal times are passed
      // over, as a step of 0 would be divided by below. Lines at 0, 3600 and 10800 give a step of
      // 3600 and 4 steps.
      if (i > 0 && rows[i].time > rows[i - 1].time) step = std::min(step, rows[i].time - rows[i - 1].time);
    }
  }
  if (step == INT64_MAX) step = kHourSeconds;  // one line per code: an hour, as the export writes
  // Every code gets a counter for every step, so this bounds the memory: 100 codes may have about
  // 500,000 steps.
  if ((last - first) / step > 50'000'000 / static_cast<int64_t>(byCode.size()))
    return Error::permanent("the trace is too long for its step");
  out.start = first;
  out.step = step;
  out.steps = static_cast<size_t>((last - first) / step + 1);
  for (auto& [key, rows] : byCode) {
    Trace::Code c{key.first, key.second, rows.front().free, std::vector<int64_t>(out.steps, 0)};
    // A line between two grid points falls to the earlier one, lines on the same point add up, and
    // steps without a line stay 0.
    for (const Row& r : rows) c.use[static_cast<size_t>((r.time - first) / step)] += r.consumed;
    out.codes.push_back(std::move(c));
  }
  return {};
}

// Leaves out steps without consumption, except the first and last, from which readTrace() gets the
// start and the end. The free amount stands only in the first step's lines, the ones it is read
// back from.
std::string writeTrace(const Trace& trace) {
  std::string out = "time,code,type,free,consumed,stored\n";
  for (size_t k = 0; k < trace.steps; ++k)
    for (const Trace::Code& c : trace.codes)
      if (c.use[k] > 0 || k == 0 || k + 1 == trace.steps)
        fmt::format_to(std::back_inserter(out), "{},{},{},{},{},0\n", trace.start + static_cast<int64_t>(k) * trace.step,
                       csvField(c.code), c.type, k == 0 ? c.free : 0, c.use[k]);
  return out;
}

SimResult simulate(const Trace& trace, const SimService& service, const SimSettings& s) {
  SimResult r;
  const size_t n = trace.codes.size();
  r.notServedByCode.assign(n, 0);
  const int64_t end = trace.start + static_cast<int64_t>(trace.steps) * trace.step;
  const int64_t every = std::max<int64_t>(1, s.runEvery);
  const int32_t batch = std::max(1, s.policy.batchSize);
  auto fixed = [&](size_t i) { return i < s.thresholds.size() ? s.thresholds[i] : s.policy.fallback; };

  std::vector<int64_t> stock(n), delivered(n, 0), lastUse(n, trace.start);
  std::vector<std::deque<std::pair<int64_t, int64_t>>> inflight(n);  // arrival, numbers
  // A code whose trace gives no opening stock starts one batch above its fixed threshold: 150 for
  // a threshold of 100 and a batch of 50.
  for (size_t i = 0; i < n; ++i)
    stock[i] = trace.codes[i].free > 0 ? trace.codes[i].free : static_cast<int64_t>(fixed(i)) + batch;
  History history;
  double heldSum = 0;
  int64_t scoredRuns = 0;
  int64_t busyUntil = 0;  // the run under way ends then

  for (int64_t t = trace.start + every; t <= end; t += every) {
    const bool scored = t > s.scoreFrom;
    // The lines between the last run and this one.
    const int64_t from = t - every;
    const auto k = static_cast<size_t>((from - trace.start) / trace.step);
    const int64_t offset = from - trace.start - static_cast<int64_t>(k) * trace.step;
    for (size_t i = 0; i < n; ++i) {
      // Arrivals are queued in time order, because a run starts only once the last has ended, so
      // looking at the front is enough. They are booked before the interval's demand and can serve
      // all of it.
      while (!inflight[i].empty() && inflight[i].front().first <= t) {
        stock[i] += inflight[i].front().second;
        delivered[i] += inflight[i].front().second;
        inflight[i].pop_front();
      }
      const int64_t use = k < trace.steps ? trace.codes[i].use[k] : 0;
      // Takes the difference of two rounded running totals, so nothing is lost to rounding. For 7
      // used in a 300-second step and a run every 60 seconds, the shares are 1, 1, 2, 1 and 2,
      // where rounding each alone would give 5 in all.
      const int64_t demand = use * std::min(trace.step, offset + every) / trace.step - use * offset / trace.step;
      if (demand <= 0) continue;
      lastUse[i] = t;
      const int64_t served = std::min(stock[i], demand);
      stock[i] -= served;
      // Unserved demand is not carried over to the next interval. The interval counts as a
      // stockout in proportion: with 4 of 10 served in 60 seconds, 0.6 minutes.
      if (scored && served < demand) {
        r.notServed += demand - served;
        r.notServedByCode[i] += demand - served;
        r.stockoutMinutes += static_cast<double>(every) * static_cast<double>(demand - served) /
                             static_cast<double>(demand) / 60.0;
      }
    }

    if (scored) {
      for (size_t i = 0; i < n; ++i) heldSum += static_cast<double>(stock[i]);
      ++scoredRuns;
    }

    // The run, unless the last one is still going: the codes in order, one
    // request at a time, each answer after the service's answer time of
    // the moment and the pause after each stored batch. A failed request
    // ends the code's batches at once, without a pause.
    if (t < busyUntil) continue;
    RunForecasts forecasts(history);
    int64_t at = t;
    for (size_t i = 0; i < n; ++i) {
      const Trace::Code& c = trace.codes[i];
      int32_t threshold = fixed(i);
      // Splitting the stock this way makes observe() find the true use. With 100 at the last
      // reading, then 50 delivered and 30 used, the stock is 120; it is passed as 70 free and 50
      // stored, so 100 - 70 = 30 were consumed and 120 are left.
      if (s.forecast) {
        // The run read stock[i]; `delivered` came after the last reading.
        observe(history, {c.code, c.type, t, stock[i] - delivered[i], delivered[i]});
        // Cleared only when a reading is taken, so deliveries during skipped runs wait for the
        // next one.
        delivered[i] = 0;
        const auto it = history.codes.find({c.code, c.type});
        threshold = forecasts.next(it == history.codes.end() ? nullptr : &it->second, s.policy, t, stock[i]).threshold;
      }
      if (stock[i] >= threshold) continue;
      // Rounds up to whole batches: a threshold of 300 with 120 in stock and batches of 100 asks
      // for 2.
      const auto batches = static_cast<int64_t>(std::ceil(static_cast<double>(threshold - stock[i]) / batch));
      for (int64_t b = 1; b <= batches; ++b) {
        double lead = service.leadSeconds;
        bool down = false;
        // The moment the request is sent decides, with `to` excluded. Where windows overlap, the
        // last in the list wins.
        for (const ServiceWindow& w : service.windows)
          if (at >= w.from && at < w.to) {
            lead = service.leadSeconds * w.factor;
            down = w.down;
          }
        at += static_cast<int64_t>(std::ceil(lead));
        // Failed requests count too, and have already used up their answer time.
        r.requests += scored ? 1 : 0;
        if (down) break;
        inflight[i].emplace_back(at, batch);
        if (s.forecast) addLeadTime(history, static_cast<int32_t>(lead * 1000));
        at += s.policy.pauseSeconds;
      }
    }
    busyUntil = at;
    // Noted after the codes, so the run's own forecasts see gaps between earlier runs only.
    // Skipped runs are not noted: with a run every 60 seconds and one that takes 150, the next gap
    // is 180.
    if (s.forecast) noteRun(history, t);
  }
  r.averageHeld = scoredRuns ? heldSum / static_cast<double>(scoredRuns) : 0;
  for (size_t i = 0; i < n; ++i)
    if (end - lastUse[i] >= kIdleSeconds) {
      r.idleHeld += stock[i];
      for (const auto& [at, numbers] : inflight[i]) r.idleHeld += numbers;
    }
  return r;
}

Trace slice(const Trace& trace, size_t code, size_t steps) {
  Trace t;
  t.start = trace.start;
  t.step = trace.step;
  t.steps = std::min(steps, trace.steps);
  Trace::Code c = trace.codes[code];
  c.use.resize(t.steps);
  t.codes.push_back(std::move(c));
  return t;
}

// The random draws come from one generator in a fixed order, so adding, dropping or moving one
// changes everything generated after it.
Generated generateTrace(int codes, int weeks, uint32_t seed) {
  Generated g;
  Trace& t = g.trace;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  t.start = 1'704'067'200;  // Monday 2024-01-01 00:00 UTC
  t.step = kSlotSeconds;
  t.steps = static_cast<size_t>(weeks) * static_cast<size_t>(kWeekSeconds / t.step);
  // Halves are whole weeks, so both begin on a Monday; of 5 weeks the second half gets 3.
  const int64_t half = t.start + static_cast<int64_t>(weeks / 2) * kWeekSeconds;
  // Copied once the grid is set and before any code is added: `usual` is to hold the same codes
  // without their bursts.
  g.usual = t;
  g.retired = static_cast<size_t>(codes / 2);
  const int64_t retiredAt = t.start + 25 * kDaySeconds;
  const double slowest = std::log(40.0 / 1440), fastest = std::log(400.0);
  for (int i = 0; i < codes; ++i) {
    Trace::Code c;
    // Peaks run from 40 a day for the first code to 400 a minute for the last; the divisor of at
    // least 1 covers a single code.
    c.code = fmt::format("0690{:010d}", 1000 + i);
    // Per minute at the usual peak, spread evenly on a log scale.
    const double peak = std::exp(slowest + (fastest - slowest) * i / std::max(1, codes - 1));
    const bool roundTheClock = i % 3 == 0;
    // Bursts at twice the peak: two of 15 minutes in each half, on a
    // weekday between 08:00 and 20:00.
    std::vector<int64_t> bursts;
    const auto days = static_cast<double>((half - t.start) / kDaySeconds);
    for (const int64_t from : {t.start, half}) {
      for (int b = 0; b < 2; ++b) {
        int64_t day = static_cast<int64_t>(unit(rng) * days);
        // Saturday and Sunday, 5 and 6, become Thursday and Friday.
        if (day % 7 >= 5) day -= 2;
        bursts.push_back(from + day * kDaySeconds + 8 * kHourSeconds +
                         static_cast<int64_t>(unit(rng) * 12) * kHourSeconds);
      }
    }
    c.use.resize(t.steps);
    Trace::Code usual = c;
    double carry = unit(rng), usualCarry = carry;
    for (size_t k = 0; k < t.steps; ++k) {
      const int64_t at = t.start + static_cast<int64_t>(k) * t.step;
      const int64_t inDay = (at - t.start) % kDaySeconds;
      const int64_t day = (at - t.start) / kDaySeconds % 7;  // 0 = Monday
      const bool working = roundTheClock || (day < 5 && inDay >= 6 * kHourSeconds && inDay < 22 * kHourSeconds);
      if (!working || (static_cast<size_t>(i) == g.retired && at >= retiredAt)) continue;
      const double usualRate = peak * (0.6 + 0.4 * unit(rng));  // per minute
      double rate = usualRate;
      for (int64_t b : bursts)
        if (at >= b && at < b + 15 * 60) rate = 2 * peak;
      // Carries the fraction on to the next step, so slow codes still consume whole numbers at the
      // right rate: 0.5 a minute is 2.5 a step, giving 2, then 3.
      const auto use = [&](double perMinute, double& left) {
        left += perMinute * static_cast<double>(t.step) / 60.0;
        const auto whole = static_cast<int64_t>(left);
        left -= static_cast<double>(whole);
        return whole;
      };
      c.use[k] = use(rate, carry);
      usual.use[k] = use(usualRate, usualCarry);
    }
    t.codes.push_back(std::move(c));
    g.usual.codes.push_back(std::move(usual));
  }
  g.service.leadSeconds = 1;
  // In each half, Tuesday 10:00 of its first week: ten times slower for an
  // hour; Wednesday 09:00 a week later, with every line at work: down for
  // two.
  for (const int64_t from : {t.start, half}) {
    const int64_t slow = from + kDaySeconds + 10 * kHourSeconds;
    const int64_t downAt = from + kWeekSeconds + 2 * kDaySeconds + 9 * kHourSeconds;
    g.service.windows.push_back({slow, slow + kHourSeconds, 10, false});
    // Factor 1: a request in this window fails after the usual answer time.
    g.service.windows.push_back({downAt, downAt + 2 * kHourSeconds, 1, true});
  }
  return g;
}

}  // namespace snstock::consumption
