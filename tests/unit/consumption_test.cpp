// The consumption history: what a code consumed between two readings, the
// rates and the peak, the bounds of what is kept, the file (a damaged one is
// set aside), the CSV, the forecast's threshold, and the replay of a trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "consumption/forecast.h"
#include "consumption/history.h"
#include "consumption/simulate.h"
#include "consumption/store.h"
#include "test_support.h"

namespace snstock {
namespace {

using namespace consumption;

constexpr int64_t kT0 = 1'700'000'000 - 1'700'000'000 % kHourSeconds;  // an hour's start

Reading at(int64_t t, int64_t free, int64_t stored = 0, const char* code = "06901234567892") {
  return Reading{code, 0, t, free, stored};
}

TEST(ConsumptionHistory, ConsumedIsWhatTheLastRunLeftPlusStoredSinceLessFreeNow) {
  struct Case {
    const char* what;
    Reading before;
    Reading now;
    std::optional<int64_t> consumed;
  } cases[] = {
      {"a plain drop", at(kT0, 1000), at(kT0 + 30, 900), 100},
      {"the last run stored 500 after its reading", at(kT0, 100, 500), at(kT0 + 30, 550), 50},
      {"stock grew without this service: never below 0", at(kT0, 100), at(kT0 + 30, 400), 0},
      {"nothing used", at(kT0, 100), at(kT0 + 30, 100), 0},
      {"a reading older than the last (clock set back)", at(kT0, 100), at(kT0 - 30, 50), std::nullopt},
      {"unread for longer than a week", at(kT0, 100), at(kT0 + kWeekSeconds + 1, 50), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    History h;
    EXPECT_EQ(observe(h, c.before), std::nullopt) << "a code seen for the first time has no figure";
    EXPECT_EQ(observe(h, c.now), c.consumed);
    EXPECT_EQ(h.codes.begin()->second.consumedTotal, c.consumed.value_or(0));
  }
}

TEST(ConsumptionHistory, RatesOverTheHourDayAndWeekAndThePeakOverFiveMinutes) {
  History h;
  // Two days at 10 a minute, read every 30 s, with one burst of 600 more
  // in the last hour's first 5 minutes of the first day.
  int64_t free = 10'000'000;
  observe(h, at(kT0, free));
  const int64_t burstAt = kT0 + 10 * kHourSeconds;
  for (int64_t t = kT0 + 30; t <= kT0 + 2 * kDaySeconds; t += 30) {
    free -= 5;
    if (t > burstAt && t <= burstAt + kSlotSeconds) free -= 60;
    observe(h, at(t, free));
  }
  const CodeHistory& c = h.codes.begin()->second;
  const Rates r = rates(c, kT0 + 2 * kDaySeconds);
  EXPECT_NEAR(r.lastHour * 60, 10, 0.01);
  EXPECT_NEAR(r.lastDay * 60, 10, 0.01);
  EXPECT_NEAR(r.lastWeek * 60, (2 * kDaySeconds / 60 * 10 + 600) / (2.0 * kDaySeconds / 60), 0.01)
      << "a week not yet full is divided by the time measured";
  EXPECT_NEAR(r.peak * kSlotSeconds, 50 + 600, 1) << "the burst's 5 minutes";
  EXPECT_EQ(c.consumedTotal, 2 * kDaySeconds / 60 * 10 + 600);
}

TEST(ConsumptionHistory, AGapIsSpreadOverItsSlotsNotPiledIntoOne) {
  History h;
  observe(h, at(kT0, 10'000));
  observe(h, at(kT0 + kHourSeconds, 10'000 - 1200));  // the service was stopped for an hour
  const Rates r = rates(h.codes.begin()->second, kT0 + kHourSeconds);
  EXPECT_NEAR(r.peak * kSlotSeconds, 100, 1);
  EXPECT_NEAR(r.lastHour * kHourSeconds, 1200, 1);
}

TEST(ConsumptionHistory, StaysBoundedPerCodeAndInCodes) {
  History h;
  // Nine days of runs every 30 s, 7 used and 7 stored each time.
  observe(h, at(kT0, 900'000, 7));
  for (int64_t t = kT0 + 30; t <= kT0 + 9 * kDaySeconds; t += 30) observe(h, at(t, 900'000, 7));
  const CodeHistory& c = h.codes.begin()->second;
  EXPECT_LE(c.slots.size(), static_cast<size_t>(kHourSeconds / kSlotSeconds + 1));
  EXPECT_LE(c.hours.size(), static_cast<size_t>(kWeekSeconds / kHourSeconds + 1));
  for (int i = 0; i < 400; ++i) addLeadTime(h, i);
  for (int i = 0; i < 40; ++i) noteRun(h, kT0 + i);
  EXPECT_EQ(h.leadMs.size(), kLeadSamples);
  EXPECT_EQ(h.leadMs.front(), 400 - static_cast<int>(kLeadSamples)) << "the newest answer times stay";
  EXPECT_EQ(h.runs.size(), kRunTimes);
  EXPECT_LT(encode(h).size(), 8u * 1024) << "a busy code's week";

  for (size_t i = 0; i <= kMaxCodes; ++i) observe(h, at(kT0 + 10 * kDaySeconds + static_cast<int64_t>(i), 5, 0,
                                                     ("C" + std::to_string(i)).c_str()));
  EXPECT_EQ(h.codes.size(), kMaxCodes);
  EXPECT_EQ(h.codes.count({"06901234567892", 0}), 0u) << "the longest unread code goes first";
  EXPECT_EQ(h.codes.count({"C" + std::to_string(kMaxCodes), 0}), 1u);
}

TEST(ConsumptionHistory, LeadTimePercentileAndRunInterval) {
  History h;
  EXPECT_EQ(leadSeconds(h, 95), 0);
  for (int ms = 1000; ms <= 100'000; ms += 1000) addLeadTime(h, ms);
  EXPECT_DOUBLE_EQ(leadSeconds(h, 95), 95);
  EXPECT_DOUBLE_EQ(leadSeconds(h, 100), 100);
  for (int64_t t : {0, 30, 60, 150, 180}) noteRun(h, kT0 + t);
  EXPECT_EQ(runInterval(h), 90);
}

TEST(ConsumptionHistory, EncodesAndDecodesWholeAndRefusesWhatItCannotTake) {
  History h;
  observe(h, at(kT0, 1000));
  observe(h, at(kT0 + 400, 700, 300));
  observe(h, at(kT0 + 400, 700, 0, "PREFIX\"1"));
  addLeadTime(h, 800);
  noteRun(h, kT0 + 400);
  History back;
  ASSERT_FALSE(decode(encode(h), back));
  EXPECT_EQ(back, h);

  for (const char* bad : {"", "{", "[]", "{\"version\":2,\"codes\":[],\"leadMs\":[],\"runs\":[]}",
                          "{\"version\":1,\"codes\":[{\"code\":\"A\"}],\"leadMs\":[],\"runs\":[]}",
                          "{\"version\":1,\"codes\":[],\"leadMs\":[\"x\"],\"runs\":[]}"}) {
    SCOPED_TRACE(bad);
    History out = h;
    EXPECT_TRUE(decode(bad, out));
    EXPECT_TRUE(out.codes.empty());
  }
}

TEST(ConsumptionStore, ADamagedFileIsSetAsideAndAMissingOneIsEmpty) {
  testing::TempDir dir;
  const std::string file = (dir.path() / "doc/request/consumption.json").string();
  Loaded none = loadHistory(file, kT0, true);
  EXPECT_FALSE(none.damaged);
  EXPECT_TRUE(none.history.codes.empty());

  History h;
  observe(h, at(kT0, 1000));
  ASSERT_FALSE(saveHistory(file, h));
  EXPECT_EQ(loadHistory(file, kT0, true).history, h);
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

  testing::writeFile(file, "{\"version\":1,\"codes\":[");
  const Loaded read = loadHistory(file, kT0, false);
  EXPECT_TRUE(read.damaged);
  EXPECT_TRUE(std::filesystem::exists(file)) << "a reader leaves the file where it is";
  const Loaded damaged = loadHistory(file, kT0, true);
  EXPECT_NE(damaged.damaged.text().find("is damaged"), std::string::npos) << damaged.damaged.text();
  EXPECT_TRUE(damaged.history.codes.empty());
  EXPECT_EQ(damaged.setAsideAs, file + ".damaged-" + std::to_string(kT0));
  EXPECT_EQ(testing::readFile(damaged.setAsideAs), "{\"version\":1,\"codes\":[");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(ConsumptionHistory, CsvHasOneLinePerCodeAndHour) {
  History h;
  observe(h, at(kT0 + 3000, 1000));
  observe(h, at(kT0 + 3600 + 600, 400, 500));  // 600 over 1200 s, half of them in the first hour
  observe(h, at(kT0 + 3600, 90, 0, "A,B"));
  EXPECT_EQ(csv(h),
            "time,code,type,free,consumed,stored\n"
            "2023-11-14T22:00:00Z,06901234567892,0,1000,300,0\n"
            "2023-11-14T23:00:00Z,06901234567892,0,400,300,500\n"
            "2023-11-14T23:00:00Z,\"A,B\",0,90,0,0\n");
}

TEST(ConsumptionForecast, ThresholdCoversThePeakUntilABatchArrives) {
  History h;
  int64_t free = 1'000'000;
  observe(h, at(kT0, free));
  for (int64_t t = kT0 + 30; t <= kT0 + kDaySeconds; t += 30) observe(h, at(t, free -= 30));  // 1 a second
  for (int i = 0; i < 20; ++i) addLeadTime(h, 2000);
  for (int i = 0; i < 5; ++i) noteRun(h, kT0 + kDaySeconds - 120 + 30 * i);
  const int64_t now = kT0 + kDaySeconds;
  const CodeHistory* c = &h.codes.begin()->second;

  Policy p;
  p.fallback = 777;
  p.floor = 1;
  p.ceiling = 1'000'000;
  p.marginSeconds = 60;
  p.minHistorySeconds = kDaySeconds;
  p.pauseSeconds = 15;
  p.batchSize = 50;
  p.outageSeconds = 0;  // the outage's part: OutageCoverFollowsTheCodesOwnWeek
  // 1 a second over 2 s of lead and 15 s of pause per batch, 30 s to the
  // next run and 60 s of margin: 90 + 17 per batch beyond the first = 2
  // batches at first, then 3, settling at 3: 90 + 2×3 + 15×2 = 126.
  Forecast f = RunForecasts(h).next(c, p, now, 500);
  EXPECT_TRUE(f.fromHistory);
  EXPECT_EQ(f.threshold, 126);
  EXPECT_NEAR(*f.runoutNow, 500, 1);
  EXPECT_NEAR(*f.runoutPeak, 500, 1);

  struct Case {
    const char* what;
    void (*change)(Policy&);
    int32_t threshold;
    bool fromHistory;
  } cases[] = {
      {"a floor above the forecast", [](Policy& q) { q.floor = 1000; }, 1000, true},
      {"a ceiling below it", [](Policy& q) { q.ceiling = 100; }, 100, true},
      {"too little history: the fallback", [](Policy& q) { q.minHistorySeconds = kDaySeconds + 1; }, 777, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Policy q = p;
    k.change(q);
    f = RunForecasts(h).next(c, q, now, 500);
    EXPECT_EQ(f.threshold, k.threshold);
    EXPECT_EQ(f.fromHistory, k.fromHistory);
  }
  f = RunForecasts(h).next(nullptr, p, now, 500);
  EXPECT_EQ(f.threshold, 777) << "a code without history";
  EXPECT_FALSE(f.runoutPeak);
}

// A line at 1 a second from 06:00 to 22:00, idle at night, read every
// minute up to the moment asked about. Two hours without the service take
// what the code used in the same two hours a week ago: nothing at night, so
// the stock runs down when the line stops and is filled again before it
// starts; a code measured for less than a week takes its peak rate instead.
TEST(ConsumptionForecast, OutageCoverFollowsTheCodesOwnWeek) {
  const int64_t day0 = kT0 - kT0 % kDaySeconds;
  auto build = [&](int64_t until) {
    History h;
    int64_t free = 10'000'000;
    for (int64_t t = day0; t <= until; t += 60) {
      const int64_t hour = t % kDaySeconds / kHourSeconds;
      observe(h, at(t, free));
      if (hour >= 6 && hour < 22) free -= 60;
    }
    return h;
  };
  Policy p;
  p.floor = 1;
  p.ceiling = 1'000'000;
  p.marginSeconds = 0;
  p.minHistorySeconds = kDaySeconds;
  p.outageSeconds = 2 * kHourSeconds;
  struct Case {
    const char* what;
    int64_t day;  // since day0
    int64_t hour;
    int32_t threshold;
  } cases[] = {
      {"mid-shift: two hours of the line", 8, 12, 7200},
      {"an hour before the line stops", 8, 21, 3600},
      {"at night", 8, 2, 1},
      {"an hour before the line starts", 8, 5, 3600},
      {"less than a week measured: the peak over two hours, at night too", 2, 2, 7200},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const int64_t now = day0 + k.day * kDaySeconds + k.hour * kHourSeconds;
    const History h = build(now);
    const Forecast f = forecast(&h.codes.begin()->second, p, now, 0, Outlook{});
    EXPECT_TRUE(f.fromHistory);
    EXPECT_NEAR(f.threshold, k.threshold, 60);
  }

  // Once the service is back, the run fetches what every code used while it
  // was away one batch after the other, and the line goes on meanwhile: 72
  // batches of 100 with a 15 s pause each (no answer time measured yet) are
  // 1080 s more of the line.
  const int64_t now = day0 + 8 * kDaySeconds + 12 * kHourSeconds;
  const History h = build(now);
  p.batchSize = 100;
  p.pauseSeconds = 15;
  EXPECT_NEAR(RunForecasts(h).next(&h.codes.begin()->second, p, now, 0).threshold, 7200 + 1080, 60);
}

}  // namespace
}  // namespace snstock

namespace snstock {
namespace {

using namespace consumption;

TEST(ConsumptionTrace, ReadsTheExportAndItsOwnWriting) {
  History h;
  observe(h, {"A,1", 0, kT0, 1000, 0});
  observe(h, {"A,1", 0, kT0 + 2 * kHourSeconds, 400, 0});
  Trace t;
  ASSERT_FALSE(readTrace(csv(h), t));
  EXPECT_EQ(t.start, kT0);
  EXPECT_EQ(t.step, kHourSeconds);
  ASSERT_EQ(t.codes.size(), 1u);
  EXPECT_EQ(t.codes[0].code, "A,1");
  EXPECT_EQ(t.codes[0].free, 1000);
  EXPECT_EQ(t.codes[0].use, (std::vector<int64_t>{300, 300, 0}));

  Trace back;
  ASSERT_FALSE(readTrace(writeTrace(t), back));
  EXPECT_EQ(back.codes[0].use, t.codes[0].use);
  for (const char* bad : {"", "time,code,type,free,consumed,stored\n", "x,A,0,1,2,3\n", "1,A,0,1,-2,3\n",
                          "1,A,0,1,2\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(readTrace(bad, back));
  }
}

// One code using 10 a minute round the clock for four days, scored on the
// last two: a threshold below what a run's gap uses runs dry, the forecast
// does not, and while the service is down nothing arrives.
TEST(ConsumptionSimulate, ReplaysTheTraceWithThePolicyOfTheService) {
  Trace t;
  t.start = kT0;
  t.step = kSlotSeconds;
  t.steps = static_cast<size_t>(4 * kDaySeconds / kSlotSeconds);
  t.codes.push_back({"A", 0, 0, std::vector<int64_t>(t.steps, 50)});
  SimService service;
  service.leadSeconds = 1;
  SimSettings s;
  s.policy.batchSize = 100;
  s.policy.pauseSeconds = 15;
  s.policy.marginSeconds = 300;
  s.policy.outageSeconds = 0;
  s.policy.minHistorySeconds = kDaySeconds;
  s.scoreFrom = kT0 + 2 * kDaySeconds;

  s.policy.fallback = 0;  // never asks
  const SimResult dry = simulate(t, service, s);
  EXPECT_GT(dry.stockoutMinutes, 0);
  EXPECT_GT(dry.notServed, 0);

  s.forecast = true;
  const SimResult f = simulate(t, service, s);
  EXPECT_EQ(f.stockoutMinutes, 0);
  EXPECT_EQ(f.notServed, 0);
  EXPECT_GT(f.averageHeld, 50) << "five minutes of margin at 10 a minute";
  EXPECT_LT(f.averageHeld, 250);
  EXPECT_EQ(f.idleHeld, 0);

  // Down for an hour: five minutes of margin cannot cover it.
  service.windows = {{kT0 + 3 * kDaySeconds, kT0 + 3 * kDaySeconds + kHourSeconds, 1, true}};
  const SimResult down = simulate(t, service, s);
  EXPECT_GT(down.stockoutMinutes, 30);
  EXPECT_GT(down.requests, f.requests) << "a request each run while it is down";

  // Two hours without the service covered: the hour down is bridged.
  s.policy.outageSeconds = 2 * kHourSeconds;
  const SimResult bridged = simulate(t, service, s);
  EXPECT_EQ(bridged.stockoutMinutes, 0);
  EXPECT_GT(bridged.averageHeld, 1200) << "two hours at 10 a minute";
}

TEST(ConsumptionSimulate, GeneratedTraceHasWhatTheBenchmarkNeeds) {
  const Generated g = generateTrace(6, 8, 3);
  ASSERT_EQ(g.trace.codes.size(), 6u);
  EXPECT_EQ(g.trace.steps, static_cast<size_t>(8 * kWeekSeconds / kSlotSeconds));
  int64_t slowest = INT64_MAX, fastest = 0;
  for (const Trace::Code& c : g.trace.codes) {
    int64_t total = 0;
    for (int64_t u : c.use) total += u;
    slowest = std::min(slowest, total);
    fastest = std::max(fastest, total);
  }
  EXPECT_GT(fastest, 1000 * slowest) << "rates far apart";
  const std::vector<int64_t>& retired = g.trace.codes[g.retired].use;
  const auto from = static_cast<size_t>(25 * kDaySeconds / kSlotSeconds);
  EXPECT_EQ(std::count(retired.begin() + static_cast<std::ptrdiff_t>(from), retired.end(), 0),
            static_cast<std::ptrdiff_t>(retired.size() - from));
  // In each half the service is slow for an hour, then down for two.
  const int64_t half = g.trace.start + 4 * kWeekSeconds;
  ASSERT_EQ(g.service.windows.size(), 4u);
  for (size_t w = 0; w < 4; w += 2) {
    SCOPED_TRACE(w);
    EXPECT_EQ(g.service.windows[w].factor, 10);
    EXPECT_EQ(g.service.windows[w].to - g.service.windows[w].from, kHourSeconds);
    EXPECT_TRUE(g.service.windows[w + 1].down);
    EXPECT_EQ(g.service.windows[w + 1].to - g.service.windows[w + 1].from, 2 * kHourSeconds);
    EXPECT_EQ(g.service.windows[w].from < half, w == 0);
  }
  // The usual trace is the same lines without their bursts.
  ASSERT_EQ(g.usual.codes.size(), g.trace.codes.size());
  for (size_t i = 0; i < g.trace.codes.size(); ++i) {
    int64_t usual = 0, actual = 0;
    for (size_t k = 0; k < g.trace.steps; ++k) usual += g.usual.codes[i].use[k], actual += g.trace.codes[i].use[k];
    EXPECT_GE(actual, usual) << i;
    EXPECT_LT(actual, usual * 11 / 10) << i;
  }
}

}  // namespace
}  // namespace snstock
