// The soak: the real replenishment run, in this process, N times in a row
// (pauses 0) against the SQL Server stand-in and the serial-number service
// simulator over HTTPS, as the service makes it every half minute for
// weeks. What it measures is what a long-lived service must not do: grow.
// Between run 100 (everything the first runs set up, such as the pool's
// connection, the log file and libcurl, is in place by then) and run N it
// reports the growth of
//   - resident memory (VmRSS in /proc/self/status),
//   - private memory written (Private_Dirty in /proc/self/smaps_rollup),
//   - open descriptors (entries of /proc/self/fd),
//   - threads (Threads in /proc/self/status).
// Goals: under 1 MiB of either memory, no descriptor, no thread.
//
// Three products keep three codes (two GTINs and an SSCC prefix) at a
// threshold of 200 with batches of 100. Every tenth run the packaging lines
// are played by using up one code's free numbers, so that run requests two
// batches, archives both answers, journals and stores them: the request,
// archive, journal and store path runs in a fifth of the runs, the "nothing
// to do" path in the rest.
//
//   build/bench/bench_soak [RUNS]     (default 10000)
//
// The stand-in and the simulator are processes of their own; only this
// process is measured. Not part of the test suites: it is run by hand.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_db.h"
#include "bench_timing.h"
#include "config/reader.h"
#include "db/database.h"
#include "metrics/metrics.h"
#include "replenish/apply.h"
#include "replenish/run_summary.h"
#include "sim_support.h"
#include "test_support.h"

namespace {

using namespace snstock;
namespace fs = std::filesystem;

constexpr int kSampleAt = 100;
constexpr int kConsumeEvery = 10;
const char* const kCodes[] = {"06901234567892", "06901234567908", "6901234"};

struct Sample {
  int64_t rssKiB = 0, privateDirtyKiB = 0, fds = 0, threads = 0;
};

// The value of `key` (a line "key:   1234 kB") in a /proc file.
int64_t procField(const char* file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::strtoll(line.c_str() + key.size() + 1, nullptr, 10);
  return -1;
}

Sample sample() {
  Sample s;
  s.rssKiB = procField("/proc/self/status", "VmRSS");
  s.threads = procField("/proc/self/status", "Threads");
  s.privateDirtyKiB = procField("/proc/self/smaps_rollup", "Private_Dirty");
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++s.fds;
  --s.fds;  // the iterator's own descriptor
  return s;
}

std::string line(int run, const Sample& s) {
  return fmt::format("run {:>6}: RSS {:>7} KiB, private dirty {:>7} KiB, {:>3} descriptors, {:>2} threads", run,
                     s.rssKiB, s.privateDirtyKiB, s.fds, s.threads);
}

}  // namespace

int main(int argc, char** argv) {
  metrics::attach();  // the service counts its log entries and runs
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (runs <= kSampleAt) {
    std::fprintf(stderr, "usage: bench_soak [RUNS]   (RUNS > %d, default 10000)\n", kSampleAt);
    return 2;
  }

  bench::Server server;
  testing::TempDir work, certs;
  if (const std::string failed = testing::makeCertificates(certs.path()); !failed.empty()) {
    std::fprintf(stderr, "%s\n", failed.c_str());
    return 1;
  }
  int simPort = 0;
  auto sim = testing::startSimulator(simPort, work / "sim.log",
                                     {"--tls-cert", (certs / "server.pem").string(), "--tls-key",
                                      (certs / "server.key").string()});
  if (!sim) {
    std::fprintf(stderr, "the simulator did not come up\n");
    return 1;
  }

  bench::BareOdbc db(server.connectionString());
  db.batch(fmt::format("INSERT INTO basic_company(companyPrefix) VALUES(N'{}')", kCodes[2]));
  const std::string company = db::toUtf8(db.batch("SELECT MAX(id) FROM basic_company")[0][0]);
  db.batch(fmt::format(
      "INSERT INTO basic_product(productCode, packageRules, companyId, plantId, estate) VALUES"
      "(N'P-1', N'[{{\"GTIN\":\"{0}\",\"Level\":1}}]', {2}, 1, 3),"
      "(N'P-2', N'[{{\"GTIN\":\"{1}\",\"Level\":1}},{{\"Level\":1,\"Type\":1}}]', {2}, 1, 3)",
      kCodes[0], kCodes[1], company));

  std::string node;
  for (const auto& [key, value] : server.node()) node += fmt::format("{} = \"{}\"\n", key, value.asText());
  testing::writeFile(
      work / "config.toml",
      fmt::format("[apply]\nthreshold = 200\npauseSeconds = 0\n[apply.level]\n1 = 100\n"
                  "[apply.info]\nSender = \"SNSTOCK\"\nReceiver = \"SIM\"\nENVIRONMENT = \"soak\"\n"
                  "[apply.soak]\nSoapUrl = \"https://127.0.0.1:{}/soap\"\nSoapUser = \"{}\"\nSoapPass = \"{}\"\n"
                  "SoapCaFile = \"{}\"\n[database.default]\n{}[logger]\nstdout = false\npath = \"{}\"\n",
                  simPort, testing::kSimUser, testing::kSimPassword, (certs / "ca.pem").string(), node,
                  (work / "log").string()));
  // The archive and the journal lie under the working directory, as in the
  // service.
  fs::current_path(work.path());
  config::Options options;
  options.searchDirectories = {work.path()};
  options.reports = false;
  config::setReaderForTesting(std::make_unique<config::Reader>(options, nullptr));

  Sample at100;
  int64_t batches = 0, serials = 0, failedRuns = 0;
  const auto start = std::chrono::steady_clock::now();
  auto mark = start;
  for (int run = 1; run <= runs; ++run) {
    if (run % kConsumeEvery == 0)
      db.batch(fmt::format("UPDATE sn_record SET freeAmount = 0 WHERE resCode = N'{}'",
                           kCodes[(run / kConsumeEvery) % 3]));
    Apply();
    const RunSummary summary = lastRunSummary();
    batches += summary.batches;
    serials += summary.serials;
    failedRuns += summary.failed > 0;
    if (run == kSampleAt) {
      at100 = sample();
      mark = std::chrono::steady_clock::now();
      std::printf("%s\n", line(run, at100).c_str());
    } else if (run % (runs / 10 > 0 ? runs / 10 : 1) == 0 || run == runs) {
      std::printf("%s\n", line(run, sample()).c_str());
    }
    std::fflush(stdout);
  }
  const double perRun = bench::since(mark) / (runs - kSampleAt);
  const Sample end = sample();

  const int64_t rss = end.rssKiB - at100.rssKiB, dirty = end.privateDirtyKiB - at100.privateDirtyKiB;
  const int64_t fds = end.fds - at100.fds, threads = end.threads - at100.threads;
  auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  std::printf(
      "%d runs in %.0f s (%.1f ms per run after run %d); %lld batches stored (%lld serial numbers), %lld runs "
      "with an error entry\n"
      "growth from run %d to run %d: RSS %+lld KiB, private dirty %+lld KiB (goal < 1024: %s, %s), "
      "descriptors %+lld (goal 0: %s), threads %+lld (goal 0: %s)\n",
      runs, bench::since(start), perRun * 1e3, kSampleAt, static_cast<long long>(batches),
      static_cast<long long>(serials), static_cast<long long>(failedRuns), kSampleAt, runs,
      static_cast<long long>(rss), static_cast<long long>(dirty), verdict(rss < 1024), verdict(dirty < 1024),
      static_cast<long long>(fds), verdict(fds <= 0), static_cast<long long>(threads), verdict(threads <= 0));

  fs::current_path(fs::temp_directory_path());
  db::resetForTesting();  // its connections end before the server
  return rss < 1024 && dirty < 1024 && fds <= 0 && threads <= 0 ? 0 : 1;
}
