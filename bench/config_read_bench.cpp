// Reads with a cached tree cost a key lookup and a conversion, no file access:
// every batch and every request reads several keys.
#include <benchmark/benchmark.h>

#include "config/reader.h"
#include "test_support.h"

namespace {

using namespace snstock;

// A reader over a configuration file of its own in a temporary directory. `reader` is declared
// after `dir`, so it is destroyed before the directory.
struct Fixture {
  testing::TempDir dir;
  std::unique_ptr<config::Reader> reader;
  Fixture() {
    testing::writeFile(dir / "config.toml",
                       "[apply]\nthreshold = 100000\n[apply.level]\n1 = 10000\n[apply.info]\n"
                       "ENVIRONMENT = \"test\"\n[apply.test]\nSoapUrl = \"https://sn.example.com/soap\"\n");
    config::Options o;
    o.searchDirectories = {dir.path()};
    reader = std::make_unique<config::Reader>(o, nullptr);
  }
};

// The key has three parts, the last of them a number used as a name: entry 1 of [apply.level].
void BM_ReadIntCached(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.reader->readInt("apply.level.1"));
}
BENCHMARK(BM_ReadIntCached);

void BM_ReadTextCached(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.reader->readText("apply.test.SoapUrl"));
}
BENCHMARK(BM_ReadTextCached);

// Both threads run this function on one reader. Thread 0 builds it before its loop and destroys it
// after; the library holds all threads at the loop's start and end, so the other one never sees it
// unset or already gone.
void BM_ReadIntCachedContended(benchmark::State& state) {
  static Fixture* shared = nullptr;
  static std::unique_ptr<Fixture> owner;
  if (state.thread_index() == 0) {
    owner = std::make_unique<Fixture>();
    shared = owner.get();
  }
  for (auto _ : state) benchmark::DoNotOptimize(shared->reader->readInt("apply.threshold"));
  if (state.thread_index() == 0) owner.reset();
}
BENCHMARK(BM_ReadIntCachedContended)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
