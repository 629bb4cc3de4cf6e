// logMsg lines per second into a log file: written in the caller's thread
// (the default) and handed to the background writer (flag 1).
#include <benchmark/benchmark.h>

#include "config/value.h"
#include "lib/message/message.h"
#include "log/logger.h"
#include "test_support.h"

namespace {

using namespace snstock;

void logToFile(benchmark::State& state, int flags) {
  testing::TempDir dir;
  {
    config::Value settings(config::Table{
        {"path", dir.path().string()}, {"stdout", false}, {"flags", flags}});
    log::setDefaultLoggerForTesting(log::Logger::create("default", &settings));
    for (auto _ : state) {
      logMsg("APLY_INSERT_SUCCESS", "noti", "06901234567892", int32_t{500});
    }
    // The background writer finishes its queue before the logger goes.
    log::setDefaultLoggerForTesting(nullptr);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LogMsgToFileSync(benchmark::State& state) { logToFile(state, 40); }
void BM_LogMsgToFileBackground(benchmark::State& state) { logToFile(state, 41); }

BENCHMARK(BM_LogMsgToFileSync);
BENCHMARK(BM_LogMsgToFileBackground);

}  // namespace

BENCHMARK_MAIN();
