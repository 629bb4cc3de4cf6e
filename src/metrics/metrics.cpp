/*
 * Counts runs, service requests, log entries and stock in prometheus-cpp families and publishes
 * them when a run ends, as a text file, through a listener, or both. attach() connects it: logMsg
 * then calls logEntry(), and the run observer calls runStarted() and runEnded(). All of them work
 * on one Registry, made at first use, whose mutex guards the maps of log counters and of stock per
 * code. runEnded() brings the counters and gauges up to date before it publishes, because
 * exposition() writes whatever they hold at that moment.
 */
#include "metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "journal/journal.h"
#include "messages/message.h"
#include "metrics/journal_figures.h"
#include "replenish/store_gate.h"
#include "metrics/publish.h"

namespace snstock::metrics {

namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// runsBy is as long as this list and is indexed by the enumerator's value. A new RunOutcome has to
// be added here as well, and the values have to stay below the length of the list, or runEnded()
// would index past the array or find a null counter.
constexpr RunOutcome kOutcomes[] = {RunOutcome::Stored, RunOutcome::NothingToDo, RunOutcome::Failed,
                                    RunOutcome::LockBusy, RunOutcome::Stopped};

// Runs last from a fraction of a second (nothing to do) to minutes (many
// batches, each followed by the pause).
const Histogram::BucketBoundaries kDurationBuckets = {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600};

// The stock families: name and help.
struct FamilyText {
  const char* name;
  const char* help;
};
// These texts serve twice: the families are registered with them, and exposition() prints them
// itself for the text file. It prints the help without escaping, so a backslash or a line feed
// must not appear in it.
constexpr FamilyText kStockFree = {
    "snstock_stock_free", "Free serial numbers of a code (sum of sn_record.freeAmount) as the last run left them"};
constexpr FamilyText kStockThreshold = {"snstock_stock_threshold", "Threshold in force for a code in the last run"};
constexpr FamilyText kStockShortRuns = {"snstock_stock_short_runs",
                                        "Runs in a row that left a code below its threshold"};
constexpr FamilyText kStockRunout = {"snstock_stock_runout_seconds",
                                     "Seconds until a code runs out at its peak rate of the last week (+Inf: no use)"};
constexpr FamilyText kStockConsumed = {"snstock_stock_consumed_total",
                                       "Serial numbers of a code used between the runs of this process"};
// Answers come within a second normally; a slow service takes minutes.
const Histogram::BucketBoundaries kLeadBuckets = {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};

// `text` with backslash and line feed escaped, and with `quote`, the double quote too.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  // A raw line feed would end the sample's line and a raw quote would end the label value: a"b
  // becomes a\"b. Going byte by byte is sound for UTF-8, since the bytes of a multi-byte character
  // are all 0x80 or above and match none of the three.
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"' && quote) out += "\\\"";
    else out += c;
  }
}

// The series of one code and type. The pointers belong to the families in stockRegistry and are
// filled in together by updateStock(); a null `free` marks an entry whose series are not made yet.
// Family::Remove ends the life of what they point to, so an entry must leave the map along with
// its series.
struct Stock {
  std::string labels;  // {code="…",type="…"} as the text format writes them
  Gauge* free = nullptr;
  Gauge* threshold = nullptr;
  Gauge* shortRuns = nullptr;
  Gauge* runout = nullptr;
  Counter* consumed = nullptr;
  bool seen = false;  // read by the run being ended
};

// Every family of the service, made at first use and kept for the process.
struct Registry {
  // Members are initialised in the order they are declared, and the initialisers below register
  // with the two registries, so both must stay first. They are shared pointers because the
  // listener is handed them too.
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  // The stock families in a registry of their own: the text file writes
  // them from `stock` below, without collecting a thousand series.
  std::shared_ptr<prometheus::Registry> stockRegistry = std::make_shared<prometheus::Registry>();
  Family<Gauge>& stockFree = stockFamily(kStockFree);
  Family<Gauge>& stockThreshold = stockFamily(kStockThreshold);
  Family<Gauge>& stockShortRuns = stockFamily(kStockShortRuns);
  Family<Gauge>& stockRunout = stockFamily(kStockRunout);
  Family<Counter>& stockConsumed =
      prometheus::BuildCounter().Name(kStockConsumed.name).Help(kStockConsumed.help).Register(*stockRegistry);
  Histogram& leadTime = prometheus::BuildHistogram()
                            .Name("snstock_lead_time_seconds")
                            .Help("How long the serial-number service took to answer a request")
                            .Register(*registry)
                            .Add({}, kLeadBuckets);
  Gauge& lastStart = prometheus::BuildGauge()
                         .Name("snstock_run_last_start_timestamp_seconds")
                         .Help("When the last run started")
                         .Register(*registry)
                         .Add({});
  Gauge& lastSuccess = prometheus::BuildGauge()
                           .Name("snstock_run_last_success_timestamp_seconds")
                           .Help("When the last successful run (stored, or nothing to do) ended")
                           .Register(*registry)
                           .Add({});
  Histogram& duration = prometheus::BuildHistogram()
                            .Name("snstock_run_duration_seconds")
                            .Help("How long runs take")
                            .Register(*registry)
                            .Add({}, kDurationBuckets);
  Family<Counter>& runs =
      prometheus::BuildCounter().Name("snstock_runs_total").Help("Runs by how they ended").Register(*registry);
  Family<Counter>& requests = prometheus::BuildCounter()
                                  .Name("snstock_requests_total")
                                  .Help("Requests to the serial-number service by outcome")
                                  .Register(*registry);
  Counter& batches = prometheus::BuildCounter()
                         .Name("snstock_batches_stored_total")
                         .Help("Batches committed by runs")
                         .Register(*registry)
                         .Add({});
  Counter& serials = prometheus::BuildCounter()
                         .Name("snstock_serial_numbers_stored_total")
                         .Help("Serial numbers in the batches committed by runs")
                         .Register(*registry)
                         .Add({});
  // Starts without any series: logEntry() adds one when a key and level first occur together.
  // Until then serialize() leaves the family out.
  Family<Counter>& logEntries = prometheus::BuildCounter()
                                    .Name("snstock_log_entries_total")
                                    .Help("Log entries by catalogue key and level")
                                    .Register(*registry);
  Gauge& journalPending = prometheus::BuildGauge()
                              .Name("snstock_journal_pending")
                              .Help("Answers received but not yet stored (doc/request/pending)")
                              .Register(*registry)
                              .Add({});
  Gauge& journalFailed = prometheus::BuildGauge()
                             .Name("snstock_journal_failed")
                             .Help("Answers set aside for a person (doc/request/failed)")
                             .Register(*registry)
                             .Add({});
  Gauge& journalOldest = prometheus::BuildGauge()
                             .Name("snstock_journal_pending_oldest_age_seconds")
                             .Help("Age of the oldest pending answer; 0 when none")
                             .Register(*registry)
                             .Add({});
  Gauge& journalFailedOldest = prometheus::BuildGauge()
                                   .Name("snstock_journal_failed_oldest_age_seconds")
                                   .Help("Age of the oldest record in doc/request/failed; 0 when none")
                                   .Register(*registry)
                                   .Add({});
  Counter& serialsAsked = prometheus::BuildCounter()
                              .Name("snstock_serial_numbers_requested_total")
                              .Help("Serial numbers asked for by the requests that were answered")
                              .Register(*registry)
                              .Add({});
  Counter& serialsReceived = prometheus::BuildCounter()
                                 .Name("snstock_serial_numbers_received_total")
                                 .Help("Serial numbers the answers held")
                                 .Register(*registry)
                                 .Add({});
  Counter& shortAnswers = prometheus::BuildCounter()
                              .Name("snstock_short_answers_total")
                              .Help("Answers that held fewer serial numbers than asked for")
                              .Register(*registry)
                              .Add({});
  Gauge& storeRefused = prometheus::BuildGauge()
                            .Name("snstock_store_refused")
                            .Help("1 while the database refuses batches and runs ask for nothing (doc/request/"
                                  "store-refused.json), else 0")
                            .Register(*registry)
                            .Add({});

  // The series of every outcome, found once: Family::Add checks the label
  // names each time it is called.
  Counter* runsBy[std::size(kOutcomes)] = {};
  // These use `requests`, so they must stay declared after it. Made here, both outcomes show as 0
  // before the first request.
  Counter* answered = &requests.Add({{"outcome", "answered"}});
  Counter* refused = &requests.Add({{"outcome", "failed"}});

  std::mutex mu;  // guards the maps below
  // From catalogue key and level name to the counter for that pair. Nothing is ever erased, so a
  // counter found here stays valid after the mutex is released.
  std::map<std::pair<std::string, std::string>, Counter*> logCounters;
  // By code and type: the same code under two types has two entries and two sets of series.
  std::map<std::pair<std::string, int32_t>, Stock> stock;

  Family<Gauge>& stockFamily(const FamilyText& f) {
    return prometheus::BuildGauge().Name(f.name).Help(f.help).Register(*stockRegistry);
  }

  Registry() {
    prometheus::BuildGauge()
        .Name("snstock_build_info")
        .Help("The running build; always 1")
        .Register(*registry)
        .Add({{"version", SNSTOCK_VERSION}})
        .Set(1);
    // Every outcome is shown from the start, so that rates see the first one.
    for (RunOutcome o : kOutcomes)
      runsBy[static_cast<size_t>(o)] = &runs.Add({{"outcome", std::string(outcomeName(o))}});
  }

  // The stock as the run left it; a run that read no stock (it failed
  // before, or another instance ran) leaves the last figures standing.
  void updateStock(const RunSummary& run) {
    if (run.stock.empty()) return;
    // Held for the whole update. exposition() reads through the pointers of `stock` under the same
    // mutex, so it cannot meet a gauge that is being removed below.
    std::lock_guard lock(mu);
    for (auto& [key, s] : stock) s.seen = false;
    for (const RunSummary::CodeStock& c : run.stock) {
      Stock& s = stock[{c.code, c.type}];
      // A key new to the map gets a default Stock from operator[], and its series are made here,
      // once; later runs only set values through the stored pointers.
      if (!s.free) {
        const prometheus::Labels labels = {{"code", c.code}, {"type", std::to_string(c.type)}};
        // For code A1 and type 2 this gives {code="A1",type="2"} followed by a space, so that
        // exposition() can write name, labels and value one after the other. The doubled brace in
        // the format is fmt's way to write a single one.
        s.labels = "{code=\"";
        appendEscaped(s.labels, c.code, true);
        s.labels += fmt::format("\",type=\"{}\"}} ", c.type);
        s.free = &stockFree.Add(labels);
        s.threshold = &stockThreshold.Add(labels);
        s.shortRuns = &stockShortRuns.Add(labels);
        s.runout = &stockRunout.Add(labels);
        s.consumed = &stockConsumed.Add(labels);
      }
      s.seen = true;
      s.free->Set(static_cast<double>(c.free));
      s.threshold->Set(c.threshold);
      // The gauge itself holds the count between runs. With a threshold of 100, runs that leave
      // 40, 70 and 100 free set it to 1, 2 and 0: a stock equal to the threshold is not short.
      s.shortRuns->Set(c.free < c.threshold ? s.shortRuns->Value() + 1 : 0);
      s.runout->Set(c.runoutSeconds);
      // A counter may only grow, so a zero or negative figure leaves it as it is.
      if (c.consumed > 0) s.consumed->Increment(static_cast<double>(c.consumed));
    }
    // A code no run reads any more (its product left estate 3) is dropped.
    for (auto it = stock.begin(); it != stock.end();) {
      if (it->second.seen) {
        ++it;
        continue;
      }
      // All five series go before the entry that holds their pointers. If the code is read again
      // later, it gets new series, and its short runs and consumption start from 0.
      stockFree.Remove(it->second.free);
      stockThreshold.Remove(it->second.threshold);
      stockShortRuns.Remove(it->second.shortRuns);
      stockRunout.Remove(it->second.runout);
      stockConsumed.Remove(it->second.consumed);
      it = stock.erase(it);
    }
  }
};

Registry& registry() {
  static Registry r;  // never destroyed before the process ends: leaked on purpose
  return r;
}

// The names become values of the `level` label, so changing one starts a new series and leaves the
// old one standing still.
std::string_view levelName(log::Level level) {
  switch (level) {
    case log::Level::Debug: return "debug";
    case log::Level::Info: return "info";
    case log::Level::Notice: return "notice";
    case log::Level::Warning: return "warning";
    case log::Level::Error: return "error";
    case log::Level::Critical: return "critical";
  }
  return "info";
}

double secondsSinceEpoch(platform::WallTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Off until serveListener(true) is called; while it is off, runEnded() passes an empty address
// even if the configuration names one.
std::atomic<bool> gServeListener{false};

// The text format (0.0.4) of the collected families, as prometheus-cpp's
// TextSerializer writes it for the listener, but formatted straight into
// one buffer: the serializer's stream insertions cost a run over a thousand
// codes about 2% of its time, at every run.
void appendValue(std::string& out, double v) {
  // fmt would write nan and inf, where the text format has NaN, +Inf and -Inf. Infinity does
  // occur: it is the upper bound of a histogram's last bucket, and the runout of a code that is
  // not used.
  if (std::isnan(v)) out += "NaN";
  else if (std::isinf(v)) out += v > 0 ? "+Inf" : "-Inf";
  else fmt::format_to(std::back_inserter(out), "{:.16g}", v);  // as the listener writes it, digit for digit
}

// `name` and `suffix`, the labels of `metric` and an extra one (`le`), and
// the value.
void appendSample(std::string& out, const prometheus::MetricFamily& family, const prometheus::ClientMetric& metric,
                  std::string_view suffix, double value, const double* le = nullptr) {
  out += family.name;
  out += suffix;
  if (!metric.label.empty() || le) {
    // The separator opens the brace for the first label and is a comma from then on, so `le` fits
    // in whether or not labels came before it: {le="0.5"} alone, {a="b",le="0.5"} after one. With
    // neither, the condition above keeps the braces out altogether.
    char sep = '{';
    for (const prometheus::ClientMetric::Label& l : metric.label) {
      out += sep;
      out += l.name;
      out += "=\"";
      appendEscaped(out, l.value, true);
      out += '"';
      sep = ',';
    }
    if (le) {
      out += sep;
      out += "le=\"";
      appendValue(out, *le);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  appendValue(out, value);
  out += '\n';
}

std::string_view typeName(prometheus::MetricType type) {
  switch (type) {
    case prometheus::MetricType::Counter: return "counter";
    case prometheus::MetricType::Gauge: return "gauge";
    case prometheus::MetricType::Histogram: return "histogram";
    case prometheus::MetricType::Summary: return "summary";
    case prometheus::MetricType::Untyped: break;
  }
  return "untyped";
}

void serialize(std::string& out, const std::vector<prometheus::MetricFamily>& families) {
  for (const prometheus::MetricFamily& family : families) {
    // A family without series would give HELP and TYPE lines with no sample after them.
    if (family.metric.empty()) continue;
    out += "# HELP ";
    out += family.name;
    out += ' ';
    appendEscaped(out, family.help, false);
    out += "\n# TYPE ";
    out += family.name;
    out += ' ';
    out += typeName(family.type);
    out += '\n';
    for (const prometheus::ClientMetric& m : family.metric) {
      switch (family.type) {
        case prometheus::MetricType::Counter: appendSample(out, family, m, "", m.counter.value); break;
        case prometheus::MetricType::Gauge: appendSample(out, family, m, "", m.gauge.value); break;
        case prometheus::MetricType::Untyped: appendSample(out, family, m, "", m.untyped.value); break;
        case prometheus::MetricType::Summary:  // the service keeps none
          appendSample(out, family, m, "_count", static_cast<double>(m.summary.sample_count));
          appendSample(out, family, m, "_sum", m.summary.sample_sum);
          break;
        case prometheus::MetricType::Histogram:
          appendSample(out, family, m, "_count", static_cast<double>(m.histogram.sample_count));
          appendSample(out, family, m, "_sum", m.histogram.sample_sum);
          // The counts are cumulative already, as Collect() delivers them, and must not be added
          // up again. After runs of 0.2 and 3 seconds, the bucket le="0.25" holds 1 and le="5"
          // holds 2.
          for (const auto& b : m.histogram.bucket)
            appendSample(out, family, m, "_bucket", static_cast<double>(b.cumulative_count), &b.upper_bound);
          break;
      }
    }
  }
}

}  // namespace

std::string_view outcomeName(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Stored: return "stored";
    case RunOutcome::NothingToDo: return "nothing_to_do";
    case RunOutcome::Failed: return "failed";
    case RunOutcome::LockBusy: return "lock_busy";
    case RunOutcome::Stopped: return "stopped";
  }
  return "failed";
}

RunOutcome outcomeOf(const RunSummary& run, bool threw) {
  // The first match decides, so the order is the rule. A run that stored 3 batches and had 1
  // failure counts as failed, and one that was stopped counts as stopped whatever it had stored.
  // Only the last two results move the time of the last success.
  if (threw) return RunOutcome::Failed;
  if (run.lockBusy) return RunOutcome::LockBusy;
  if (run.stopped) return RunOutcome::Stopped;
  if (run.failed > 0) return RunOutcome::Failed;
  if (run.batches > 0) return RunOutcome::Stored;
  return RunOutcome::NothingToDo;
}

void logEntry(std::string_view key, log::Level level) {
  Registry& r = registry();
  // The pointer is copied out under the mutex and incremented after it is released: the lock
  // protects the map, while a prometheus-cpp counter can be incremented from several threads at
  // once.
  Counter* counter;
  {
    std::lock_guard lock(r.mu);
    // operator[] puts a null pointer in for a pair not seen before, and the next line replaces it
    // with a new series. Later entries of the pair skip Family::Add and its label checks.
    Counter*& c = r.logCounters[{std::string(key), std::string(levelName(level))}];
    if (!c) c = &r.logEntries.Add({{"key", std::string(key)}, {"level", std::string(levelName(level))}});
    counter = c;
  }
  counter->Increment();
}

void attach() {
  // From here on logEntry() runs inside logMsg, on the thread that logs. Nothing it calls may log,
  // or it would call itself again.
  setEntryCounter(logEntry);
  setRunObserver({.started = runStarted, .ended = runEnded});
}

void runStarted(platform::WallTime at) noexcept {
  try {
    registry().lastStart.Set(secondsSinceEpoch(at));
  } catch (...) {
    // The figures never end a run.
  }
}

void runEnded(const RunSummary& run, bool threw, platform::WallTime startedAt,
              std::chrono::nanoseconds took) noexcept {
  try {
    Registry& r = registry();
    const RunOutcome outcome = outcomeOf(run, threw);
    r.runsBy[static_cast<size_t>(outcome)]->Increment();
    r.duration.Observe(std::chrono::duration<double>(took).count());
    // The time of success is when the run ended, so the duration is added to the start. It is
    // first cast to the wall clock's own unit, which may be coarser than nanoseconds.
    if (outcome == RunOutcome::Stored || outcome == RunOutcome::NothingToDo)
      r.lastSuccess.Set(secondsSinceEpoch(startedAt + std::chrono::duration_cast<platform::Duration>(took)));
    // `requests` includes the failed ones: 5 requests with 2 failed add 3 to "answered" and 2 to
    // "failed".
    r.answered->Increment(run.requests - run.requestsFailed);
    r.refused->Increment(run.requestsFailed);
    r.batches.Increment(run.batches);
    r.serials.Increment(static_cast<double>(run.serials));
    r.serialsAsked.Increment(static_cast<double>(run.serialsAsked));
    r.serialsReceived.Increment(static_cast<double>(run.serialsReceived));
    r.shortAnswers.Increment(run.shortAnswers);
    r.updateStock(run);
    // Milliseconds to the seconds the buckets are in: 250 becomes 0.25 and falls in the bucket
    // le="0.25", as upper bounds are inclusive.
    for (int32_t ms : run.answerMs) r.leadTime.Observe(ms / 1000.0);

    const Settings settings = currentSettings(threw);
    // Everything above is counted even when nothing is published, so a file or listener configured
    // later shows the totals since the process started. The folders below are read only when there
    // is somewhere to publish to.
    if (settings.textfile.empty() && settings.listen.empty()) {
      publishListener({}, {});  // stops one a changed configuration no longer asks for
      return;
    }
    const JournalFigures j = journalFigures(journal::Journal(), platform::clock().now());
    // These gauges describe the state at the end of the run and have to be set before exposition()
    // is called, since it collects their current values.
    r.journalPending.Set(static_cast<double>(j.pending));
    r.journalFailed.Set(static_cast<double>(j.failed));
    r.journalOldest.Set(j.oldestPendingAgeSeconds);
    r.journalFailedOldest.Set(j.oldestFailedAgeSeconds);
    r.storeRefused.Set(StoreGate::read().active() ? 1 : 0);
    if (!settings.textfile.empty()) publishTextfile(settings.textfile, exposition());
    // The listener needs both registries, as the stock series are only in the second. The text
    // file gets the same stock from exposition().
    publishListener(gServeListener ? settings.listen : std::string(), {r.registry, r.stockRegistry});
  } catch (...) {
    // The figures never end a run.
  }
}

void serveListener(bool on) { gServeListener = on; }

std::string exposition() {
  Registry& r = registry();
  std::string out;
  // Collect() copies the values out before the mutex is taken; this part needs no lock of ours, as
  // it does not touch the maps.
  serialize(out, r.registry->Collect());
  std::lock_guard lock(r.mu);
  if (r.stock.empty()) return out;
  // Five series per code at roughly 64 bytes a line, so 1000 codes reserve 320000 bytes. It is
  // only an estimate; the string still grows if the lines are longer.
  out.reserve(out.size() + r.stock.size() * 5 * 64);
  // Each text is paired with the Stock member that holds its gauge, so one loop writes all four
  // families, each with its samples together under its own header, as the format requires.
  for (const auto& [f, gauge] : {std::pair{kStockFree, &Stock::free}, std::pair{kStockThreshold, &Stock::threshold},
                                 std::pair{kStockShortRuns, &Stock::shortRuns},
                                 std::pair{kStockRunout, &Stock::runout}}) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} gauge\n", f.name, f.help, f.name);
    for (const auto& [key, s] : r.stock) {
      out += f.name;
      out += s.labels;
      appendValue(out, (s.*gauge)->Value());
      out += '\n';
    }
  }
  // Consumption is written apart from the loop above because its member points to a Counter, not a
  // Gauge, and its TYPE line differs.
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} counter\n", kStockConsumed.name,
                 kStockConsumed.help, kStockConsumed.name);
  for (const auto& [key, s] : r.stock) {
    out += kStockConsumed.name;
    out += s.labels;
    appendValue(out, s.consumed->Value());
    out += '\n';
  }
  return out;
}

}  // namespace snstock::metrics
