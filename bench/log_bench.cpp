// logMsg lines per second into a log file, beside spdlog writing the same
// line to a file of its own.
//
// BM_LogMsgVsSpdlog runs rounds of kRoundLines lines, in turns: logMsg (the
// default flags: written in the caller's thread, handed to the operating
// system before logMsg returns), spdlog with a flush after every line (the
// same guarantee) and spdlog buffered (lines a kill would lose). The best
// round of each gives lines/s and ratio_to_spdlog_flush (at or above 1 means
// logMsg keeps up with spdlog under the same guarantee). Rounds are timed in
// the thread's CPU time (user and system, so the write calls count), so that
// other processes on a shared machine do not.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include <chrono>
#include <functional>
#include <memory>

#include "bench_timing.h"
#include "config/value.h"
#include "messages/message.h"
#include "log/logger.h"
#include "test_support.h"

namespace {

using snstock::bench::threadCpuSeconds;

using namespace snstock;

constexpr int kRoundLines = 20000;

std::shared_ptr<log::Logger> fileLogger(const testing::TempDir& dir, int flags) {
  config::Value settings(
      config::Table{{"path", dir.path().string()}, {"stdout", false}, {"flags", flags}});
  return log::Logger::create("default", &settings);
}

void logToFile(benchmark::State& state, int flags) {
  testing::TempDir dir;
  log::setDefaultLoggerForTesting(fileLogger(dir, flags));
  for (auto _ : state) {
    logMsg("APLY_INSERT_SUCCESS", "noti", "06901234567892", int32_t{500});
  }
  // The background writer finishes its queue before the logger goes.
  log::setDefaultLoggerForTesting(nullptr);
  state.SetItemsProcessed(state.iterations());
}

void BM_LogMsgToFileSync(benchmark::State& state) { logToFile(state, 40); }
void BM_LogMsgToFileBackground(benchmark::State& state) { logToFile(state, 41); }

// An spdlog logger whose lines match logMsg's byte for byte apart from the
// time stamp's digits: the same layout, level tag, location and message. Its
// sink is the thread-safe one, as logMsg's writer is.
std::shared_ptr<spdlog::logger> spdlogTo(const std::string& file, bool flushEveryLine) {
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, true);
  auto logger = std::make_shared<spdlog::logger>("bench", sink);
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%e [NOTI] log_bench.cpp:70: %v ");
  logger->flush_on(flushEveryLine ? spdlog::level::trace : spdlog::level::off);
  return logger;
}

double linesPerSecond(const std::function<void()>& writeOne) {
  const double t0 = threadCpuSeconds();
  for (int i = 0; i < kRoundLines; ++i) writeOne();
  return kRoundLines / (threadCpuSeconds() - t0);
}

void BM_LogMsgVsSpdlog(benchmark::State& state) {
  testing::TempDir dir;
  log::setDefaultLoggerForTesting(fileLogger(dir, 40));
  auto flushed = spdlogTo((dir / "spdlog-flush.log").string(), true);
  auto buffered = spdlogTo((dir / "spdlog-buffered.log").string(), false);

  double ours = 0, spdFlush = 0, spdBuffered = 0;
  int turn = 0;
  for (auto _ : state) {
    auto runOurs = [&] {
      ours = std::max(ours, linesPerSecond([] {
        logMsg("APLY_INSERT_SUCCESS", "noti", "06901234567892", int32_t{500});
      }));
    };
    auto runFlush = [&] {
      spdFlush = std::max(spdFlush, linesPerSecond([&] {
        flushed->info("码申请:写入成功,RESCODE:{},数量:{}", "06901234567892", 500);
      }));
    };
    auto runBuffered = [&] {
      spdBuffered = std::max(spdBuffered, linesPerSecond([&] {
        buffered->info("码申请:写入成功,RESCODE:{},数量:{}", "06901234567892", 500);
      }));
    };
    // Each of the three goes first in turn.
    switch (turn++ % 3) {
      case 0: runOurs(); runFlush(); runBuffered(); break;
      case 1: runFlush(); runBuffered(); runOurs(); break;
      default: runBuffered(); runOurs(); runFlush(); break;
    }
  }
  buffered->flush();
  log::setDefaultLoggerForTesting(nullptr);
  state.counters["logmsg_lines_per_s"] = ours;
  state.counters["spdlog_flush_lines_per_s"] = spdFlush;
  state.counters["spdlog_buffered_lines_per_s"] = spdBuffered;
  state.counters["ratio_to_spdlog_flush"] = ours / spdFlush;
  state.counters["ratio_to_spdlog_buffered"] = ours / spdBuffered;
}

BENCHMARK(BM_LogMsgToFileSync);
BENCHMARK(BM_LogMsgToFileBackground);
BENCHMARK(BM_LogMsgVsSpdlog)->Iterations(15)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
