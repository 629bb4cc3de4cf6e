// Checkxml on large serial-number answers beside a bare libxml2 tree parse of
// the same bytes. Each iteration is one round that times both, in turns, so
// that both see the same state of a shared, noisy machine; the best round of
// each gives the ratio (ratio_to_bare: at or below 1 means reading an answer
// costs no more than parsing it into a tree).
//
// Rounds are timed in the thread's CPU time, so that other processes on the
// machine do not count, and the heap is kept rather than handed back to the
// operating system between rounds: otherwise whichever side runs after the
// other's memory was returned pays the page faults of getting it back, and
// the ratio says more about the order of the calls than about either.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <malloc.h>

#include <algorithm>
#include <limits>
#include <string>

#include "bench_timing.h"
#include "soap/soap.h"

namespace {

using snstock::bench::threadCpuSeconds;

std::string answerWith(int64_t count) {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\"><S:Body>"
      "<ns2:serialNumbersResponse xmlns:ns2=\"urn:tracelink:soap\"><SNResponse>"
      "<RandomizedNumberList>";
  for (int64_t i = 0; i < count; ++i) {
    doc += "<SerialNo>0101234567890128211" + std::to_string(1000000000000 + i) + "</SerialNo>";
  }
  doc += "</RandomizedNumberList></SNResponse></ns2:serialNumbersResponse></S:Body></S:Envelope>";
  return doc;
}

void bareParse(const std::string& doc) {
  xmlDoc* d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, "UTF-8",
                            XML_PARSE_NONET);
  benchmark::DoNotOptimize(d);
  xmlFreeDoc(d);
}

template <class F>
double timed(F&& f) {
  const double t0 = threadCpuSeconds();
  f();
  return threadCpuSeconds() - t0;
}

// One iteration = one round: a bare parse and a Checkxml call, in
// alternating order.
void BM_CheckxmlVsBareParse(benchmark::State& state) {
  const std::string doc = answerWith(state.range(0));
  const auto expected = static_cast<size_t>(state.range(0));
  double bestBare = std::numeric_limits<double>::max();
  double bestCheck = std::numeric_limits<double>::max();
  bool checkFirst = false;
  for (auto _ : state) {
    auto check = [&] {
      snstock::CheckResult r = snstock::Checkxml(doc, true);
      if (r.error || r.serials.size() != expected) state.SkipWithError("unexpected result");
      benchmark::DoNotOptimize(r);
    };
    double c = 0;
    double b = 0;
    if (checkFirst) {
      c = timed(check);
      b = timed([&] { bareParse(doc); });
    } else {
      b = timed([&] { bareParse(doc); });
      c = timed(check);
    }
    checkFirst = !checkFirst;
    bestBare = std::min(bestBare, b);
    bestCheck = std::min(bestCheck, c);
  }
  state.counters["bare_best_ms"] = bestBare * 1e3;
  state.counters["checkxml_best_ms"] = bestCheck * 1e3;
  state.counters["ratio_to_bare"] = bestCheck / bestBare;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()) * 2);
}

BENCHMARK(BM_CheckxmlVsBareParse)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
