// Forecast mode against two fixed thresholds on a generated trace (50 codes,
// 8 weeks: rates from 40 a day to 400 a minute, shifts and weekends, and in
// each half bursts at twice the usual peak and the service ten times slower
// for an hour and down for two; a product retired 25 days in). Every policy
// runs the whole trace; the figures count weeks 5 to 8 only, so weeks 1 to 4
// are all the forecast knows. The replay runs as the service does: one run
// at a time, the codes in order, one request after the other. The
// baselines:
//   (a) the one apply.threshold a plant would set: the smallest with which
//       no code runs dry at its usual rates (weeks 1 to 4, no burst, the
//       service at its usual answer time);
//   (b) a fixed threshold per code, tuned in hindsight on weeks 1 to 4 as
//       they were: each code's smallest alone, then raised by what it lacked
//       beside the others until none runs dry.
// Prints each policy's figures and the ratios forecast / (a) and forecast /
// (b); goals: 0 stock-out minutes, average held <= 0.5 x (a) and <= 1.0 x
// (b), requests <= 1.05 x (a), numbers left with the retired product <= 0.5
// x (a). It also prints two floors that no policy goes below: what bridging
// two hours without the service at a moment nobody foresees takes, and what
// whole batches leave with the retired product. BM_Simulate times one
// forecast replay of the whole trace.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

// Weeks 1 to 4 of `trace`.
Trace firstHalf(const Trace& trace) {
  Trace t = trace;
  t.steps = trace.steps / 2;
  for (Trace::Code& c : t.codes) c.use.resize(t.steps);
  return t;
}

SimResult replay(const Trace& trace, const SimService& service, int32_t one, std::vector<int32_t> perCode = {}) {
  SimSettings s = base(trace);
  s.scoreFrom = trace.start;
  s.policy.fallback = one;
  s.thresholds = std::move(perCode);
  return simulate(trace, service, s);
}

// The smallest threshold with which `clean` holds.
template <typename Clean>
int32_t smallest(Clean clean) {
  int32_t lo = 0, hi = 1;
  while (!clean(hi)) hi *= 2;
  while (lo + 1 < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    (clean(mid) ? hi : lo) = mid;
  }
  return hi;
}

// (a): the smallest one threshold with which no code runs dry over weeks 1
// to 4 at their usual rates (no burst), the service at its usual answer
// time.
int32_t oneThreshold(const Generated& g) {
  const Trace first = firstHalf(g.usual);
  SimService usual;
  usual.leadSeconds = g.service.leadSeconds;
  return smallest([&](int32_t t) { return replay(first, usual, t).notServed == 0; });
}

// (b): per code, tuned in hindsight on weeks 1 to 4 as they were: first the
// smallest with which the code alone never runs dry, then, since the run
// serves the codes one after the other, each code that still runs dry
// beside the others raised by what it lacked, until none does.
std::vector<int32_t> perCodeThresholds(const Generated& g) {
  const Trace first = firstHalf(g.trace);
  std::vector<int32_t> out;
  for (size_t i = 0; i < first.codes.size(); ++i) {
    const Trace alone = slice(first, i, first.steps);
    out.push_back(smallest([&](int32_t t) { return replay(alone, g.service, t).notServed == 0; }));
  }
  for (int round = 0; round < 50; ++round) {
    const SimResult r = replay(first, g.service, 0, out);
    if (r.notServed == 0) return out;
    for (size_t i = 0; i < out.size(); ++i) out[i] += static_cast<int32_t>(r.notServedByCode[i]);
  }
  std::fprintf(stderr, "(b) still runs dry in weeks 1-4 after 50 rounds\n");
  return out;
}

void print(const char* name, const SimResult& r) {
  std::printf("%-40s stock-out min %9.1f  not served %9lld  avg held %10.0f  requests %7lld  retired/idle %7lld\n",
              name, r.stockoutMinutes, static_cast<long long>(r.notServed), r.averageHeld,
              static_cast<long long>(r.requests), static_cast<long long>(r.idleHeld));
}

// The least any policy can hold on average and still bridge `seconds`
// without the service, starting at a moment it cannot foresee: at every
// run, the numbers all codes will use over the next `seconds`.
double bridgeBound(const Trace& t, int64_t scoreFrom, int64_t seconds) {
  std::vector<int64_t> total(t.steps + 1, 0);  // all codes' use before step k
  for (size_t k = 0; k < t.steps; ++k) {
    total[k + 1] = total[k];
    for (const Trace::Code& c : t.codes) total[k + 1] += c.use[k];
  }
  auto usedBefore = [&](int64_t at) {  // all use before `at`, the step it falls in prorated
    const int64_t off = std::clamp<int64_t>(at - t.start, 0, static_cast<int64_t>(t.steps) * t.step);
    const auto k = static_cast<size_t>(off / t.step);
    const double part = static_cast<double>(off % t.step) / static_cast<double>(t.step);
    return static_cast<double>(total[k]) + (k < t.steps ? part * static_cast<double>(total[k + 1] - total[k]) : 0);
  };
  const int64_t end = t.start + static_cast<int64_t>(t.steps) * t.step;
  double sum = 0;
  int64_t runs = 0;
  for (int64_t at = t.start + 30; at <= end; at += 30)
    if (at > scoreFrom) sum += usedBefore(at + seconds) - usedBefore(at), ++runs;
  return runs ? sum / static_cast<double>(runs) : 0;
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
  // Another trace of the same kind: the seed as the one argument left.
  const auto seed = static_cast<uint32_t>(argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 7);
  const Generated g = generateTrace(kCodes, kWeeks, seed);

  // (a) at the usual peak: no burst, the service at its usual answer time;
  // (b) on weeks 1 to 4 as they were, bursts and the service's absence
  // included.
  const int32_t global = oneThreshold(g);
  const std::vector<int32_t> perCode = perCodeThresholds(g);
  SimSettings s = base(g.trace);
  s.policy.fallback = global;
  const SimResult a = simulate(g.trace, g.service, s);
  s.thresholds = perCode;
  const SimResult b = simulate(g.trace, g.service, s);
  s.thresholds.clear();
  s.forecast = true;
  std::printf("%d codes, %d weeks (seed %u), batches of %d, runs every 30 s, figures of weeks 5-8\n", kCodes, kWeeks, seed,
              kBatch);
  print(fmt::format("(a) one threshold {}", global).c_str(), a);
  print("(b) per code, hindsight", b);
  const double bound = bridgeBound(g.trace, s.scoreFrom, 2 * kHourSeconds);
  std::printf("bridging 2 h at any moment takes at least %.0f held: %.3f x (a), %.3f x (b)\n", bound,
              ratio(bound, a.averageHeld), ratio(bound, b.averageHeld));
  // Batches come whole: a retired code that never ran dry is left with at
  // least what it started with less all it used, modulo the batch.
  int64_t used = 0;
  for (int64_t u : g.trace.codes[g.retired].use) used += u;
  const int64_t left = ((global + kBatch - used) % kBatch + kBatch) % kBatch;
  std::printf("the retired product, never run dry, is left with at least %lld: %.3f x (a)\n",
              static_cast<long long>(left), ratio(static_cast<double>(left), static_cast<double>(a.idleHeld)));
  struct Setting {
    int64_t marginMinutes, outageMinutes;
  };
  // Without cover for the service away; the shortest margin with no
  // stock-out; the defaults (15, 120); a wider margin.
  for (const Setting& k : std::initializer_list<Setting>{{0, 0}, {5, 120}, {10, 120}, {15, 120}}) {
    s.policy.marginSeconds = k.marginMinutes * 60;
    s.policy.outageSeconds = k.outageMinutes * 60;
    const SimResult f = simulate(g.trace, g.service, s);
    print(fmt::format("forecast, margin {} min, outage {} min", k.marginMinutes, k.outageMinutes).c_str(), f);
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
