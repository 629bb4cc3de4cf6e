// Checkxml on large serial-number answers beside a bare libxml2 parse of the
// same bytes: the ratio shows what our reading (namespace searches, child
// lookups, texts) costs on top of parsing.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <chrono>
#include <string>

#include "lib/applySoap/soap.h"

namespace {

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

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_BareParse(benchmark::State& state) {
  const std::string doc = answerWith(state.range(0));
  for (auto _ : state) bareParse(doc);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
}

void BM_Checkxml(benchmark::State& state) {
  const std::string doc = answerWith(state.range(0));

  // The bare parse of the same bytes, timed here so the ratio comes out of
  // one run.
  constexpr int kBareRounds = 5;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kBareRounds; ++i) bareParse(doc);
  const double bare = secondsSince(t0) / kBareRounds;

  double total = 0;
  for (auto _ : state) {
    auto t1 = std::chrono::steady_clock::now();
    snstock::CheckResult r = snstock::Checkxml(doc, true);
    total += secondsSince(t1);
    if (r.error || r.serials.size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("unexpected result");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  const double perCall = total / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["bare_parse_ms"] = bare * 1e3;
  state.counters["ratio_to_bare"] = perCall / bare;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
}

BENCHMARK(BM_BareParse)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Checkxml)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
