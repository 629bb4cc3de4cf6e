/*
 * Works out what the next run would request and prints it as a table or as JSON. planReport takes
 * the journal view, the configuration, a database handle and the consumption history, then hands a
 * ReportWalk to walkProducts. The walk's callbacks fill one ReportPlan: products() first forecasts
 * what the pending answers will add, and stock() then builds a row per rule on top of that
 * forecast. State kept between rows (the threshold's origin, the numbers planned so far per
 * resCode, the forecasts) makes the order of the rows matter. The writers take the finished plan
 * but still read the journal's archive for what is not stored and for the refusal state.
 */
#include "operator/report.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "common/convert.h"
#include "config/reader.h"
#include "consumption/forecast.h"
#include "consumption/store.h"
#include "operator/inspect.h"
#include "replenish/plan.h"
#include "replenish/walk.h"
#include "soap/answer_reader.h"
#include "replenish/store_gate.h"
#include "common/path.h"

namespace snstock {

namespace {

// Characters, not bytes: product codes may be Chinese.
size_t width(const std::string& s) {
  // In UTF-8 the bytes after a character's first have the form 10xxxxxx, so masking with 0xC0
  // gives 0x80 for them and they are skipped: a Chinese character of three bytes counts as one.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The comparison comes before the subtraction because both are unsigned: with s wider than w, w -
// width(s) would wrap round to a huge length.
std::string pad(const std::string& s, size_t w) { return s + std::string(w > width(s) ? w - width(s) : 0, ' '); }

// 120 free with 300 pending and 50 planned by earlier rules reads "120 (+300 pending, +50
// earlier)". The test is on pendingAnswers, not on pending, so that an answer whose numbers are
// unknown still shows, as "+? pending".
std::string freeText(const ReportRow& r) {
  std::vector<std::string> added;
  if (r.pendingAnswers) added.push_back(r.pending ? fmt::format("+{} pending", r.pending) : "+? pending");
  if (r.plannedBefore) added.push_back(fmt::format("+{} earlier", r.plannedBefore));
  if (added.empty()) return std::to_string(r.freeAmount);
  return fmt::format("{} ({})", r.freeAmount, fmt::join(added, ", "));
}

// "2d3h", "3h12m", "12m", "40s"; "-" for never.
std::string duration(double seconds) {
  if (seconds < 0) return "-";
  // Fractions are cut off and only the two largest units are shown: 95000 s is one day with 8600 s
  // left, which gives "1d2h" and drops the minutes.
  const auto s = static_cast<int64_t>(seconds);
  if (s >= 86400) return fmt::format("{}d{}h", s / 86400, s % 86400 / 3600);
  if (s >= 3600) return fmt::format("{}h{}m", s / 3600, s % 3600 / 60);
  if (s >= 60) return fmt::format("{}m", s / 60);
  return fmt::format("{}s", s);
}

// Rounds to one decimal by way of tenths: 12.34 becomes 123.4, then 123, then 12.3.
std::string rate(double perHour) { return formatNumber(std::round(perHour * 10) / 10); }

// One line on the journal under the table.
std::string journalText(const ReportPlan& plan) {
  const inspect::JournalView& v = plan.journal;
  const PendingForecast& p = plan.pending;
  // A folder that cannot be listed ends the text here, since the counts below would rest on an
  // incomplete listing.
  if (v.error) return "journal: " + v.error.text();
  if (!v.exists) return "journal: none yet: no answer was ever received in this working directory";
  std::string s = p.answers == 0
                      ? std::string("journal: nothing pending")
                      : fmt::format("journal: {} answer(s) pending with {} serial numbers, which the next run "
                                    "stores before it reads the stock (counted above)",
                                    p.answers, p.serials);
  // Each part below appears only when its count is not zero. These markers are also part of
  // p.answers, so the parts break that figure down and do not add to it.
  if (p.withoutNumbers) s += fmt::format("; {} request(s) sent without an archived answer (numbers unknown)", p.withoutNumbers);
  if (p.alreadyStored) s += fmt::format("; {} already stored (not counted)", p.alreadyStored);
  if (p.unreadable) s += fmt::format("; {} that cannot be read (they store nothing)", p.unreadable);
  if (!v.failedEntries.empty()) s += fmt::format("; {} failed answer(s) need a person", v.failedEntries.size());
  if (!v.pendingEntries.empty() || !v.failedEntries.empty()) s += "\nnot stored: " + inspect::unstored(v).text();
  // Read from the archive folder at the time of writing, not taken from the plan, so it tells the
  // state at output time. writeJson does the same.
  if (const StoreRefusal r = StoreGate::read(v.archive); r.active())
    s += fmt::format("\nthe database refuses batches ({} refused, the latest: {}): runs ask for nothing until a "
                     "test write passes",
                     r.refusals, r.error ? r.error.text() : r.reason);
  return s;
}

void writeTable(std::ostream& out, const ReportPlan& plan) {
  out << inspect::foldersText(plan.journal) << '\n';
  if (plan.rows.empty()) {
    out << "no product has estate 3: a run now would request nothing\n" << journalText(plan) << '\n';
    return;
  }
  // Each row built below must have as many cells as this heading, in the same order: the width
  // loop indexes every row by the heading's columns. A new column needs a cell in both push_back
  // calls.
  const std::vector<std::string> head = {"product", "rule", "resCode", "free", "threshold", "from",
                                         "level", "batch size", "batches", "used/h (hour, day)", "peak/h",
                                         "runs out (now, peak)", "forecast", "note"};
  std::vector<std::vector<std::string>> cells;
  for (const ReportRow& r : plan.rows) {
    // Rule 0 stands for a product whose rules were not walked, so only its code and the note mean
    // anything.
    if (r.rule == 0) {
      cells.push_back({r.productCode, "-", "-", "-", "-", "-", "-", "-", "0", "-", "-", "-", "-", r.note});
      continue;
    }
    cells.push_back({r.productCode, std::to_string(r.rule), r.resCode.empty() ? "(empty)" : r.resCode,
                     freeText(r), std::to_string(r.threshold),
                     r.carried ? "carried from " + r.thresholdFrom : r.thresholdFrom, std::to_string(r.level),
                     // A rule that requests nothing has no batch size to show:
                     // it is at the threshold, or its note says none is set.
                     r.batches > 0 ? std::to_string(r.batchSize) : "-", std::to_string(r.batches),
                     r.measured ? rate(r.perHourLastHour) + ", " + rate(r.perHourLastDay) : "-",
                     r.measured ? rate(r.perHourPeak) : "-",
                     r.measured ? duration(r.runoutNow) + ", " + duration(r.runoutPeak) : "-",
                     r.forecastThreshold ? std::to_string(r.forecastThreshold) : "-", r.note});
  }
  // Widths need the heading and all cells first, which is why the rows are collected as text
  // before the first line is printed.
  std::vector<size_t> widths(head.size());
  for (size_t c = 0; c < head.size(); ++c) {
    widths[c] = width(head[c]);
    for (const auto& row : cells) widths[c] = std::max(widths[c], width(row[c]));
  }
  auto line = [&](const std::vector<std::string>& row) {
    std::string s;
    // The last column gets no padding, and the loop after this strips the blanks left when the
    // note is empty, so lines do not end in spaces.
    for (size_t c = 0; c < row.size(); ++c) s += c + 1 == row.size() ? row[c] : pad(row[c], widths[c]) + "  ";
    while (!s.empty() && s.back() == ' ') s.pop_back();
    out << s << '\n';
  };
  line(head);
  for (const auto& row : cells) line(row);
  int64_t batches = 0, numbers = 0;
  for (const ReportRow& r : plan.rows) {
    batches += r.batches;
    // Widened before the multiplication: 100000 batches of 50000 are 5000000000 numbers, more than
    // 32 bits hold.
    numbers += static_cast<int64_t>(r.batches) * r.batchSize;
  }
  out << fmt::format("apply.threshold = {}; a run now would request {} batch(es), {} serial numbers\n",
                     plan.configuredThreshold, batches, numbers);
  out << (plan.forecastMode ? "apply.mode = forecast: codes with enough history use the forecast's threshold\n"
                            : "apply.mode = threshold: the forecast column is shown, not used\n");
  if (!plan.historyError.empty()) out << "consumption history: " << plan.historyError << '\n';
  out << journalText(plan) << '\n';
}

void writeJson(std::ostream& out, const ReportPlan& plan) {
  nlohmann::json rows = nlohmann::json::array();
  int64_t batches = 0, numbers = 0;
  for (const ReportRow& r : plan.rows) {
    batches += r.batches;
    numbers += static_cast<int64_t>(r.batches) * r.batchSize;
    nlohmann::json j = {{"productCode", r.productCode}, {"rule", r.rule}, {"note", r.note}};
    // Only rows of a real rule carry the stock, threshold and consumption keys. A reader of the
    // JSON must look at "rule" first; productCode, rule, note and batches are there in both cases.
    if (r.rule > 0) {
      j.update({{"resCode", r.resCode},
                {"freeAmount", r.freeAmount},
                {"pendingSerialNumbers", r.pending},
                {"pendingAnswers", r.pendingAnswers},
                {"plannedBefore", r.plannedBefore},
                {"threshold", r.threshold},
                {"thresholdFrom", r.thresholdFrom},
                {"thresholdCarried", r.carried},
                {"level", r.level},
                {"batchSize", r.batchSize},
                {"batches", r.batches}});
      // The last three start as null and are set only when known, so the plan's markers for "no
      // value" (-1 for a runout, 0 for the forecast threshold) do not reach the JSON as numbers. A
      // runout of 0 is a real value and is written.
      nlohmann::json c = {{"measured", r.measured},
                          {"perHourLastHour", r.perHourLastHour},
                          {"perHourLastDay", r.perHourLastDay},
                          {"perHourPeak", r.perHourPeak},
                          {"runoutSecondsNow", nullptr},
                          {"runoutSecondsPeak", nullptr},
                          {"forecastThreshold", nullptr}};
      if (r.runoutNow >= 0) c["runoutSecondsNow"] = r.runoutNow;
      if (r.runoutPeak >= 0) c["runoutSecondsPeak"] = r.runoutPeak;
      if (r.forecastThreshold) c["forecastThreshold"] = r.forecastThreshold;
      j["consumption"] = std::move(c);
    } else {
      j["batches"] = 0;
    }
    rows.push_back(std::move(j));
  }
  const inspect::JournalView& v = plan.journal;
  const PendingForecast& p = plan.pending;
  nlohmann::json journal = {
      {"archiveFolder", pathText(v.archive)},
      {"pendingFolder", pathText(v.pending)},
      {"failedFolder", pathText(v.failed)},
      {"found", v.exists},
      {"pending",
       {{"answers", p.answers},
        {"serialNumbers", p.serials},
        {"withoutNumbers", p.withoutNumbers},
        {"alreadyStored", p.alreadyStored},
        {"unreadable", p.unreadable},
        {"oldestSeconds", inspect::oldestAge(v.pendingEntries)}}},
      {"failed", {{"answers", v.failedEntries.size()}, {"oldestSeconds", inspect::oldestAge(v.failedEntries)}}}};
  if (v.error) journal["error"] = v.error.text();
  // This count can differ from pending.serialNumbers above: a request without an archived answer
  // adds the numbers it asked for here, but nothing to the forecast.
  const inspect::Unstored u = inspect::unstored(v);
  journal["notStored"] = {{"serialNumbers", u.numbers()}, {"pending", u.pending},
                          {"pendingSerialNumbers", u.pendingNumbers}, {"kept", u.kept},
                          {"failed", u.failed}, {"failedSerialNumbers", u.failedNumbers},
                          {"oldestSeconds", u.oldestSeconds}};
  const StoreRefusal refusal = StoreGate::read(v.archive);
  journal["storeRefused"] = refusal.active()
                                ? nlohmann::json{{"refusals", refusal.refusals}, {"reason", refusal.reason}}
                                : nlohmann::json(nullptr);
  nlohmann::json history = {{"file", consumption::kHistoryFile}};
  if (!plan.historyError.empty()) history["error"] = plan.historyError;
  nlohmann::json doc = {{"configuredThreshold", plan.configuredThreshold},
                        {"mode", plan.forecastMode ? "forecast" : "threshold"},
                        {"consumptionHistory", std::move(history)},
                        {"rows", std::move(rows)},
                        {"batches", batches},
                        {"serialNumbers", numbers},
                        {"journal", std::move(journal)}};
  out << doc.dump(2) << '\n';
}

}  // namespace

// Each marker adds one to answers and then takes one way out: unreadable, without numbers, already
// stored, or counted with its serials. Two answers of 300 and 200 numbers and one request without
// an answer, all for the same resCode, give that code 500 serials, 3 answers and 1 withoutNumbers.
PendingForecast forecastPending(const std::vector<inspect::JournalEntry>& pending,
                                const std::function<bool(const std::string&)>& stored) {
  PendingForecast f;
  for (const inspect::JournalEntry& e : pending) {
    ++f.answers;
    const journal::Batch& b = e.marker.batch;
    // Tested before any field of the batch is used, since a marker that could not be read has no
    // batch to rely on.
    if (e.marker.error) {
      ++f.unreadable;
      continue;
    }
    if (b.archivePath.empty()) {  // the request went out; its answer never reached the archive
      ++f.withoutNumbers;
      // The code gets an entry although no serials are added, so that its row can say that
      // something is pending.
      ++f.codes[b.resCode].answers;
      ++f.codes[b.resCode].withoutNumbers;
      continue;
    }
    std::string answer;
    if (inspect::readFile(toPath(b.archivePath), answer)) {
      ++f.unreadable;
      continue;
    }
    const soap::AnswerReading read = soap::readAnswer(answer);
    if (read.error) {
      ++f.unreadable;
      continue;
    }
    // Serial numbers are issued once: the first one stored means the batch was.
    if (!read.serials.empty() && stored(read.serials.front())) {
      // Leaves f.codes alone: recovery stores nothing more for this answer, so it must not raise
      // the stock a row sees.
      ++f.alreadyStored;
      continue;
    }
    // An answer that reads without error but holds no numbers gets here too; it counts as an
    // answer with 0 serials.
    const auto n = static_cast<int64_t>(read.serials.size());
    f.serials += n;
    f.codes[b.resCode].serials += n;
    ++f.codes[b.resCode].answers;
  }
  return f;
}

namespace {

// What --report does at each step of the run's walk: a row for each rule (or
// for a product whose rules are not walked), with the pending answers and
// the batches of earlier rules counted in.
class ReportWalk final : public WalkVisitor {
 public:
  // Keeps references only: the plan, database, configuration and history must outlive the walk.
  ReportWalk(ReportPlan& plan, db::Database& database, const config::Value& config,
             const consumption::History& history)
      : plan_(plan), database_(database), config_(config), history_(history) {}

  // Must come before the first stock(), which looks its resCode up in plan_.pending. On failure
  // the text in plan_.error makes runReport print it and return 1.
  bool products(const db::Rows& products) override {
    if (products.error) {
      plan_.error = "the active products could not be read: " + inspect::oneLine(products.error.text());
      return false;
    }
    // A run stores the pending answers before it reads the stock.
    plan_.pending = forecastPending(plan_.journal.pendingEntries, [&](const std::string& serial) {
      // A failed query counts as not stored, so the answer's numbers stay in the forecast.
      db::Row found = database_.getOne("select top 1 1 as found from sn_code where code = ?", {serial});
      return !found.error && found.row;
    });
    return true;
  }

  // Hands the walk its starting threshold and keeps the same value for the report's closing lines.
  int32_t threshold() override {
    return plan_.configuredThreshold = config::readInt(config_, "apply.threshold");
  }

  // Adds a row only when the rules cannot be walked, with the first reason that applies; for other
  // products stock() adds the rows. The product's row keeps rule at 0, which the writers test for.
  bool productRead(const WalkProduct& p) override {
    ReportRow product;
    product.productCode = p.productCode;
    if (p.rules.error) product.note = "packageRules do not decode: " + p.rules.error.text();
    else if (p.company.error) product.note = "company query failed: " + inspect::oneLine(p.company.error.text());
    else if (!p.company.row) product.note = fmt::format("company {} not found", p.companyId);
    else if (p.rules.rules.empty()) product.note = "no rules";
    if (!product.note.empty()) plan_.rows.push_back(std::move(product));
    return true;
  }

  // Compares what the run would see, not the bare free amount, with the threshold: 100 free, 300
  // pending and 200 from earlier rules make 600, so a threshold of 500 requests nothing.
  void stock(const WalkRule& w, const db::Row& stock) override {
    ReportRow r;
    r.productCode = w.product.productCode;
    r.rule = w.number;
    r.level = w.rule.Level;
    // from_ is not cleared between rules or products. If rule 2 of A sets a threshold, a later
    // rule that sets none shows "carried from rule 2 of A" until another rule sets its own.
    if (w.setsThreshold) from_ = fmt::format("rule {} of {}", r.rule, r.productCode);
    r.threshold = w.threshold;
    r.carried = !from_.empty() && !w.setsThreshold;
    r.thresholdFrom = from_.empty() ? "apply.threshold" : r.carried ? from_ : "this rule";
    r.resCode = w.resCode;
    // The row is kept with 0 batches and adds nothing to planned_, so the totals and later rows
    // are unaffected.
    if (stock.error) {
      r.note = "free amount query failed: " + inspect::oneLine(stock.error.text());
      plan_.rows.push_back(std::move(r));
      return;
    }
    r.freeAmount = stock["freeAmount"].readInt();
    // Placed after freeAmount, which the forecast needs, and before the comparison below, because
    // forecast mode replaces r.threshold.
    consume(r, w);
    PendingForecast::Code waiting;
    // Looked up with find, so a code with nothing pending leaves the map unchanged and waiting
    // stays at zeros.
    if (auto it = plan_.pending.codes.find(r.resCode); it != plan_.pending.codes.end()) waiting = it->second;
    r.pending = saturate32(waiting.serials);
    r.pendingAnswers = waiting.answers;
    r.plannedBefore = saturate32(planned_[r.resCode]);
    // Summed in 64 bits before narrowing: 2000000000 free and 300000000 pending would not fit in
    // 32 bits.
    const int32_t seen = saturate32(static_cast<int64_t>(r.freeAmount) + waiting.serials + r.plannedBefore);
    if (seen >= r.threshold) {
      r.note = r.pendingAnswers ? fmt::format("stock at or above the threshold once the {} pending answer(s) "
                                              "are stored, which the next run does first",
                                              r.pendingAnswers)
                                : "stock at or above the threshold";
    } else {
      // Read only when stock is short; otherwise batchSize stays 0 and the table shows "-".
      r.batchSize = config::readInt(config_, levelKey(w.rule.Level));
      r.batches = batchCount(r.threshold, seen, r.batchSize);
      if (r.batchSize <= 0)
        r.note = fmt::format("no batch size: {} is not set or not positive", levelKey(w.rule.Level));
      else if (r.pendingAnswers)
        r.note = fmt::format("after the {} pending answer(s), which the next run stores first", r.pendingAnswers);
      // Two batches of 500 add 1000 here, and the next rule with this resCode then sees 1000 more
      // in stock.
      planned_[r.resCode] += static_cast<int64_t>(r.batches) * r.batchSize;
    }
    // Appended, not assigned, since the note may already hold the reason found above.
    if (waiting.withoutNumbers)
      r.note += fmt::format("{}{} request(s) sent without an archived answer: numbers unknown, not counted",
                            r.note.empty() ? "" : "; ", waiting.withoutNumbers);
    plan_.rows.push_back(std::move(r));
  }

 private:
  ReportPlan& plan_;
  db::Database& database_;
  // The consumption figures of the row's code, and in forecast mode its
  // threshold as a run would work it out.
  void consume(ReportRow& r, const WalkRule& w) {
    // History is kept per resCode and rule type together. Without an entry the row stays
    // unmeasured and keeps its threshold, in forecast mode too.
    const auto it = history_.codes.find({r.resCode, w.rule.Type});
    if (it == history_.codes.end()) return;
    // The text is read first to tell an unset pause, which means 15, from one set to 0.
    const int64_t pause =
        config::readText(config_, "apply.pauseSeconds").empty() ? 15 : config::readInt(config_, "apply.pauseSeconds");
    const consumption::Policy policy = consumption::policyFromConfig(
        r.threshold, config::readInt(config_, levelKey(w.rule.Level)), pause, &config_);
    const consumption::Forecast f =
        forecasts_.next(&it->second, policy, consumption::nowSeconds(), r.freeAmount);
    r.measured = true;
    // The rates are per second: 0.05 becomes 180 an hour.
    r.perHourLastHour = f.rates.lastHour * 3600;
    r.perHourLastDay = f.rates.lastDay * 3600;
    r.perHourPeak = f.rates.peak * 3600;
    r.runoutNow = f.runoutNow.value_or(-1);
    r.runoutPeak = f.runoutPeak.value_or(-1);
    if (!f.fromHistory) return;
    r.forecastThreshold = f.threshold;
    if (!plan_.forecastMode) return;
    // from_ stays as it is, so a later rule without enough history still names the rule its
    // threshold came from. carried is cleared, or the table would print "carried from forecast".
    r.threshold = f.threshold;
    r.thresholdFrom = "forecast";
    r.carried = false;
  }

  const config::Value& config_;  // the tree the plan was made with
  const consumption::History& history_;
  // Built from history_, so it must stay declared after it: members are initialised in the order
  // of their declaration.
  consumption::RunForecasts forecasts_{history_};  // the rows in the run's order
  std::string from_;  // the rule whose threshold is in force; empty: apply.threshold
  // Spans products as well as rules: two products that share a resCode draw on the same stock.
  std::map<std::string, int64_t> planned_;  // resCode -> numbers earlier rules would store
};

}  // namespace

// On an early return the plan has no rows, which looks the same as having no active product, so
// callers must test error first.
ReportPlan planReport(const std::optional<std::filesystem::path>& configDir) {
  ReportPlan plan;
  plan.journal = inspect::viewJournal();
  inspect::ConfigFile file = inspect::loadConfig(config::reader(), configDir);
  // The searched folders are named only when no file was found; for a file that was found but gave
  // no tree, its own error says enough.
  if (!file.tree) {
    plan.error = "configuration: " + file.error.text() +
                 (file.path ? std::string() : "; searched: " + inspect::searchedText(file));
    return plan;
  }
  Error error;
  // Fails on unusable settings only, as nothing connects here; a server that cannot be reached
  // shows up when the products are read.
  std::unique_ptr<db::Database> database = inspect::openDatabase(*file.tree, error);
  if (!database) {
    plan.error = "database: " + error.text();
    return plan;
  }
  plan.forecastMode = consumption::forecastMode(file.tree.get());
  // Read only: a damaged file is the next run's to set aside.
  const consumption::Loaded history =
      consumption::loadHistory(consumption::kHistoryFile, consumption::nowSeconds(), false);
  // Not fatal: the rows are still built, and the writers show this text next to them.
  if (history.damaged) plan.historyError = history.damaged.text();
  ReportWalk walk(plan, *database, *file.tree, history.history);
  walkProducts(*database, walk);
  return plan;
}

// Failures that concern single rows are told in their notes and still give 0. When the plan has an
// error, nothing is written to out, not even empty JSON.
int runReport(std::ostream& out, std::ostream& err, bool json,
              const std::optional<std::filesystem::path>& configDir) {
  ReportPlan plan = planReport(configDir);
  if (!plan.error.empty()) {
    err << "snstock: " << plan.error << '\n';
    return 1;
  }
  if (json) writeJson(out, plan);
  else writeTable(out, plan);
  out.flush();
  return 0;
}

}  // namespace snstock
