// Forecast mode against two fixed thresholds on a generated trace (50 codes,
// 8 weeks: rates from 40 a day to 400 a minute, shifts and weekends, bursts
// at twice the usual peak, a product retired 25 days in, the service ten
// times slower for an hour and down for two, all in weeks 5 to 8). Every
// policy runs the whole trace; the figures count weeks 5 to 8 only, so weeks
// 1 to 4 are all the forecast knows. The baselines:
//   (a) the one apply.threshold a plant would set: the smallest with no
//       stock-out at the usual peak of any code (weeks 1 to 4);
//   (b) a fixed threshold per code, the smallest with no stock-out in weeks
//       1 to 4, tuned in hindsight.
// Prints each policy's figures and the ratios forecast / (a) and forecast /
// (b); goals: 0 stock-out minutes, average held <= 0.5 x (a) and <= 1.0 x
// (b), requests <= 1.05 x (a), numbers left with the retired product <= 0.5
// x (a). BM_Simulate times one forecast replay of the whole trace.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "consumption/simulate.h"

namespace {

using namespace snstock::consumption;

constexpr int kCodes = 50;
constexpr int kWeeks = 8;
constexpr int32_t kBatch = 1000;

SimSettings base(const Trace& trace) {
  SimSettings s;
  s.runEvery = 30;
  s.policy.batchSize = kBatch;
  s.policy.pauseSeconds = 15;
  s.policy.floor = 1;
  s.policy.ceiling = 300000;
  s.policy.minHistorySeconds = kDaySeconds;
  s.scoreFrom = trace.start + static_cast<int64_t>(trace.steps / 2) * trace.step;
  return s;
}

// The smallest fixed threshold with no stock-out over the first half.
int32_t tuned(const Generated& g, size_t code) {
  const Trace first = slice(g.trace, code, g.trace.steps / 2);
  SimService usual;
  usual.leadSeconds = g.service.leadSeconds;
  SimSettings s = base(first);
  s.scoreFrom = first.start;
  int32_t lo = 0, hi = 1;
  auto clean = [&](int32_t t) {
    s.policy.fallback = t;
    return simulate(first, usual, s).stockoutMinutes == 0;
  };
  while (!clean(hi)) hi *= 2;
  while (lo + 1 < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    (clean(mid) ? hi : lo) = mid;
  }
  return hi;
}

void print(const char* name, const SimResult& r) {
  std::printf("%-28s stock-out min %9.1f  not served %9lld  avg held %10.0f  requests %7lld  retired/idle %7lld\n",
              name, r.stockoutMinutes, static_cast<long long>(r.notServed), r.averageHeld,
              static_cast<long long>(r.requests), static_cast<long long>(r.idleHeld));
}

double ratio(double a, double b) { return b > 0 ? a / b : (a > 0 ? INFINITY : 0); }

void BM_Simulate(benchmark::State& state) {
  const Generated g = generateTrace(kCodes, kWeeks, 7);
  SimSettings s = base(g.trace);
  s.forecast = true;
  for (auto _ : state) benchmark::DoNotOptimize(simulate(g.trace, g.service, s));
}
BENCHMARK(BM_Simulate)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const Generated g = generateTrace(kCodes, kWeeks, 7);

  std::vector<int32_t> perCode;
  int32_t global = 0;
  for (size_t i = 0; i < g.trace.codes.size(); ++i) {
    perCode.push_back(tuned(g, i));
    global = std::max(global, perCode.back());
  }
  SimSettings s = base(g.trace);
  s.policy.fallback = global;
  const SimResult a = simulate(g.trace, g.service, s);
  s.thresholds = perCode;
  const SimResult b = simulate(g.trace, g.service, s);
  s.thresholds.clear();
  s.forecast = true;
  std::printf("%d codes, %d weeks, batches of %d, runs every 30 s, figures of weeks 5-8\n", kCodes, kWeeks, kBatch);
  print(fmt::format("(a) one threshold {}", global).c_str(), a);
  print("(b) per code, hindsight", b);
  for (int64_t margin : {0, 30, 150}) {
    s.policy.marginSeconds = margin * 60;
    const SimResult f = simulate(g.trace, g.service, s);
    print(fmt::format("forecast, margin {} min", margin).c_str(), f);
    std::printf("  ratios: held/(a) %.3f (goal <= 0.5)  held/(b) %.3f (<= 1.0)  requests/(a) %.3f (<= 1.05)  "
                "retired/(a) %.3f (<= 0.5)  stock-out minutes %.1f (goal 0)\n",
                ratio(f.averageHeld, a.averageHeld), ratio(f.averageHeld, b.averageHeld),
                ratio(static_cast<double>(f.requests), static_cast<double>(a.requests)),
                ratio(static_cast<double>(f.idleHeld), static_cast<double>(a.idleHeld)), f.stockoutMinutes);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
