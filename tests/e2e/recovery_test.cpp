// No issued serial number lost: the built binary is killed or its database
// taken away between an archived answer and its commit, and a later run (or
// `snstock --recover`) stores that batch exactly once. Real processes only:
// the binary, the SQL Server stand-in (killed and restarted on its port with
// its data), the serial-number service simulator.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/value.h"
#include "db/database.h"
#include "journal/journal.h"
#include "replenish/run_lock.h"
#include "replenish/stop.h"
#include "sim_support.h"
#include "e2e_support.h"
#include "test_support.h"

namespace snstock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::count;
using testing::TempDir;
using testing::waitFor;

constexpr const char* kGtin = "06901234567892";
constexpr const char* kPrefix = "6901234";
constexpr const char* kUser = "snstock";
constexpr const char* kPassword = "Rec0very;Pass";



std::vector<std::string> serialsIn(const std::string& answer) {
  static const std::regex serial("<SerialNo>([^<]*)</SerialNo>");
  std::vector<std::string> out;
  for (std::sregex_iterator it(answer.begin(), answer.end(), serial), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

// A serial-number answer as the service sends it.
std::string answerWith(const std::vector<std::string>& serials) {
  std::string list;
  for (const std::string& s : serials) list += "<SerialNo>" + s + "</SerialNo>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><S:Envelope "
         "xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\"><S:Body><ns2:serialNumbersResponse "
         "xmlns:ns2=\"urn:tracelink:soap\"><SNResponse><RandomizedNumberList>" +
         list + "</RandomizedNumberList></SNResponse></ns2:serialNumbersResponse></S:Body></S:Envelope>";
}

std::vector<std::string> sgtins(int from, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::string("01") + kGtin + "21" + std::to_string(900000 + from + i));
  return out;
}

// The stand-in as a process of the test's own: killed with any signal and
// started again on the same port with the same data.
class Database {
 public:
  explicit Database(bool logStatements = true) : log_(logStatements) {
    port_ = testing::freePort();
    start(true);
  }
  void start(bool init = false) {
    std::vector<std::string> argv{testing::standinBinary().string(),
                                  "--listen", "127.0.0.1:" + std::to_string(port_),
                                  "--database", (dir_ / "stock.db").string(),
                                  "--user", kUser, "--password", kPassword};
    if (init) {
      argv.push_back("--init");
      argv.push_back(testing::schemaFile().string());
    }
    if (log_) argv.push_back("--log");
    // TLS with the certificate the tests' CA signed, as every stand-in of the suites.
    const testing::StandinCertificates& certs = testing::standinCertificates();
    for (const auto& a : {std::string("--tls-cert"), certs.cert.string(), std::string("--tls-key"), certs.key.string()})
      argv.push_back(a);
    // The port may linger for a moment after a kill.
    for (int attempt = 0; attempt < 50; ++attempt) {
      child_ = std::make_unique<Child>(argv, dir_ / "standin.log");
      if (testing::waitForPort(port_, 10s)) return;
      child_.reset();
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the stand-in did not come up";
  }
  void kill(int sig) {
    ::kill(child_->pid(), sig);
    if (sig == SIGKILL) {
      child_->wait(10s);
      child_.reset();
    }
  }
  bool up() const { return child_ != nullptr; }
  int port() const { return port_; }
  // Runs `sql` (SQLite's own, such as a trigger that refuses inserts) on the
  // stand-in's data beside the running stand-in.
  void alter(const std::string& sql) {
    std::string out;
    ASSERT_EQ(testing::run({"/usr/bin/sqlite3", (dir_ / "stock.db").string(), sql}, out), 0) << out;
  }
  std::string log() const { return testing::readFile(dir_ / "standin.log"); }
  testing::DatabaseLogin login() const {
    return {.port = port_, .user = kUser, .password = kPassword, .name = "stock"};
  }

 private:
  TempDir dir_;
  bool log_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

class Recovery : public testing::EndToEndTest {
 protected:
  void SetUp() override { SetUpWith(true); }
  void SetUpWith(bool logStatements) {
    server_ = std::make_unique<Database>(logStatements);
    reconnect();
  }
  void reconnect() { connect(server_->login(), {{"loginTimeout", "5s"}, {"queryTimeout", "60s"}}); }

  void addProduct(int level = 1, const std::string& gtin = kGtin) {
    addCompany(kPrefix);
    EndToEndTest::addProduct("P-100", testing::oneRule(gtin, level), 1);
  }

  // `apply` adds keys to the [apply] table (pauseSeconds among them
  // replaces the 0 of the tests).
  void writeConfig(int threshold, int batchSize = 300, const std::string& apply = "",
                   const std::string& queryTimeout = "30s") {
    EndToEndTest::writeConfig({.threshold = "threshold = " + std::to_string(threshold),
                               .pause = apply.find("pauseSeconds") == std::string::npos ? "pauseSeconds = 0" : "",
                               .apply = apply,
                               .levels = "1 = " + std::to_string(batchSize) + "\n",
                               .databaseTable = "database",
                               .database = "loginTimeout = \"5s\"\nqueryTimeout = \"" + queryTimeout + "\"\n"});
  }

  // Runs the binary to its end with `args`; returns its exit status.
  int run(const std::vector<std::string>& args, std::string& out) {
    const int status = EndToEndTest::run(args, out);
    EXPECT_EQ(out.find(kPassword), std::string::npos) << "database password in the output";
    return status;
  }

  fs::path pending() const { return work_ / "doc" / "request" / "pending"; }
  fs::path failed() const { return work_ / "doc" / "request" / "failed"; }
  // Markers in a journal folder; a writer's temporary file (one killed
  // while writing leaves it behind) is none.
  static size_t filesIn(const fs::path& dir) {
    if (!fs::exists(dir)) return 0;
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
      n += e.is_regular_file() && !e.path().filename().string().starts_with(".") ? 1 : 0;
    return n;
  }
  // Every archived answer: path (as stored in SNFile) to its serial numbers.
  std::map<std::string, std::vector<std::string>> archives() const {
    std::map<std::string, std::vector<std::string>> out;
    const fs::path root = work_ / "doc" / "request";
    if (!fs::exists(root)) return out;
    for (const auto& month : fs::directory_iterator(root)) {
      const std::string name = month.path().filename().string();
      if (name == "pending" || name == "failed" || !month.is_directory()) continue;
      for (const auto& f : fs::directory_iterator(month.path()))
        out["doc/request/" + name + "/" + f.path().filename().string()] =
            serialsIn(testing::readFile(f.path()));
    }
    return out;
  }
  // Journals an answer as the service does once it has archived one.
  std::string journaled(const std::string& name, const std::string& body) {
    const std::string archive = "doc/request/202401/" + name;
    testing::writeFile(work_ / archive, body);
    journal::Journal j(work_ / "doc" / "request");
    Error error;
    j.add(journal::Batch{.archivePath = archive, .resCode = kGtin, .type = 0, .batchSize = 300,
                         .plantId = 7, .productCode = "P-100"},
          error);
    EXPECT_FALSE(error) << error.text();
    return archive;
  }

  // Each stored batch is whole and its rows are the numbers of its answer.
  void expectStoredOnceAsArchived(const std::string& archive, const std::vector<std::string>& serials) {
    db::Rows rec = db_->getAll("select * from sn_record where SNFile = ?", {archive});
    ASSERT_FALSE(rec.error) << rec.error.text();
    ASSERT_EQ(rec.rows.size(), 1u) << archive;
    const db::Record& r = rec.rows[0];
    EXPECT_EQ(r["plantId"].readInt(), 7);
    EXPECT_EQ(r["resCode"].readText(), kGtin);
    EXPECT_EQ(r["amount"].readInt(), static_cast<int32_t>(serials.size()));
    EXPECT_EQ(r["freeAmount"].readInt(), static_cast<int32_t>(serials.size()));
    db::Rows codes = db_->getAll("select code, snCode from sn_code where fileID = ? order by id",
                                 {r["id"].readInt()});
    ASSERT_FALSE(codes.error);
    std::vector<std::string> stored;
    for (const db::Record& c : codes.rows) {
      stored.push_back(c["code"].readText());
      EXPECT_EQ(c["snCode"].readText(), stored.back().substr(18));
    }
    EXPECT_EQ(stored, serials) << archive;
  }

  std::unique_ptr<Database> server_;  // a process the tests kill and start again
};

// Holds the service's store lock from a transaction of the test's own, so a
// batch that reaches its transaction waits there, uncommitted.
class StoreBlocker {
 public:
  explicit StoreBlocker(db::Database& db) {
    done_ = std::async(std::launch::async, [&db, this] {
      return db.transaction([this](db::Tx& tx) {
        db::Row r = tx.getOne(
            "DECLARE @r INT; EXEC @r = sp_getapplock @Resource = N'snstock.batch-store', "
            "@LockMode = N'Exclusive', @LockOwner = N'Transaction', @LockTimeout = 1000; "
            "SELECT @r AS lockResult");
        held_ = !r.error && r.row && r["lockResult"].readInt() >= 0;
        holding_.set_value();
        release_.get_future().wait_for(60s);
        return Error::of("released");  // roll back: nothing of ours stays
      });
    });
    holding_.get_future().wait_for(30s);
  }
  ~StoreBlocker() { release(); }
  bool held() const { return held_; }
  void release() {
    if (!released_.exchange(true)) release_.set_value();
    if (done_.valid()) done_.wait();
  }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> released_{false};
  std::promise<void> holding_;
  std::promise<void> release_;
  std::future<Error> done_;
};

// Killed between the archived answer and the commit, whether waiting for the
// transaction or in the middle of its inserts: the next run stores the batch,
// once, from the archive.
class KilledRun : public Recovery, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledRun, TheNextRunStoresTheBatchOnce) {
  const bool midInsert = GetParam();
  startSimulator();
  addProduct();
  writeConfig(2000, 2000);  // one batch of 2000

  std::unique_ptr<StoreBlocker> blocker;
  if (!midInsert) {
    blocker = std::make_unique<StoreBlocker>(*db_);
    ASSERT_TRUE(blocker->held());
  }
  Child service(testing::serviceCommand({"--once"}), work_ / "killed.log", work_.path());
  ASSERT_TRUE(waitFor([&] { return filesIn(pending()) == 1; }, 60s))
      << testing::readFile(work_ / "killed.log");
  if (midInsert) {
    ASSERT_TRUE(waitFor(
        [&] { return server_->log().find("INSERT INTO sn_code") != std::string::npos; }, 60s));
    server_->kill(SIGSTOP);
  } else {
    std::this_thread::sleep_for(300ms);  // well inside its wait for the lock
  }
  ::kill(service.pid(), SIGKILL);
  EXPECT_EQ(service.wait(10s), 128 + SIGKILL);
  if (midInsert) server_->kill(SIGCONT);
  if (blocker) blocker->release();

  // Nothing of the batch is in the database; its answer and marker are on disk.
  EXPECT_EQ(scalar("select count(*) as n from sn_record"), 0);
  const auto answers = archives();
  ASSERT_EQ(answers.size(), 1u);
  const std::string archive = answers.begin()->first;
  ASSERT_EQ(answers.begin()->second.size(), 2000u);

  // The next run stores it before looking at the stock, which is then full.
  std::string out;
  run({"--once"}, out);
  EXPECT_EQ(count(out, "码申请:恢复写入成功,文件名:" + archive + ",数量:2000 "), 1u) << out;
  EXPECT_NE(out.find("码申请:条码可用量大于阈值;GTIN/SSCC:" + std::string(kGtin) +
                     ",可用量:2000,阈值:2000 "),
            std::string::npos)
      << out;
  EXPECT_EQ(filesIn(pending()), 0u);
  expectStoredOnceAsArchived(archive, answers.begin()->second);

  // And never again.
  EXPECT_EQ(run({"--recover"}, out), 0) << out;
  EXPECT_EQ(out.find("恢复写入成功"), std::string::npos) << out;
  EXPECT_EQ(scalar("select count(*) as n from sn_record"), 1);
  EXPECT_EQ(scalar("select count(*) as n from sn_code"), 2000);
}

INSTANTIATE_TEST_SUITE_P(Recovery, KilledRun, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "StalledMidInsert" : "WaitingForItsTransaction";
                         });

TEST_F(Recovery, ABatchWhoseDatabaseWentAwayIsStoredWhenItIsBack) {
  startSimulator();
  addProduct();
  writeConfig(300);
  auto blocker = std::make_unique<StoreBlocker>(*db_);
  ASSERT_TRUE(blocker->held());
  Child service(testing::serviceCommand({"--once"}), work_ / "down.log", work_.path());
  ASSERT_TRUE(waitFor([&] { return filesIn(pending()) == 1; }, 60s));
  std::this_thread::sleep_for(300ms);
  server_->kill(SIGKILL);  // the database goes while the batch waits for it
  blocker.reset();
  db_.reset();
  EXPECT_NE(service.wait(60s), -1);
  const std::string down = testing::readFile(work_ / "down.log");
  EXPECT_NE(down.find("码申请:写入失败,RESCODE:" + std::string(kGtin)), std::string::npos) << down;
  EXPECT_EQ(filesIn(pending()), 1u) << "a passing failure keeps the answer pending";
  EXPECT_EQ(filesIn(failed()), 0u);

  // While the database is still down, --recover leaves it pending and says so.
  std::string out;
  EXPECT_EQ(run({"--recover"}, out), 3) << out;
  EXPECT_NE(out.find("snstock: recovery: 0 batches stored (0 serial numbers), 0 already stored, "
                     "0 moved to failed/, 1 left pending"),
            std::string::npos) << out;

  server_->start();
  reconnect();
  EXPECT_EQ(run({"--recover"}, out), 0) << out;
  EXPECT_NE(out.find("snstock: recovery: 1 batch stored (300 serial numbers)"), std::string::npos) << out;
  const auto answers = archives();
  ASSERT_EQ(answers.size(), 1u);
  expectStoredOnceAsArchived(answers.begin()->first, answers.begin()->second);
}

TEST_F(Recovery, ACommittedBatchWhoseMarkerWasLeftBehindIsNotStoredAgain) {
  startSimulator();
  addProduct();
  writeConfig(300);
  std::string out;
  run({"--once"}, out);
  ASSERT_EQ(scalar("select count(*) as n from sn_record"), 1) << out;
  EXPECT_EQ(filesIn(pending()), 0u) << "a committed batch keeps no marker";

  // Killed after the commit and before the marker went: the marker is back.
  const std::string archive = archives().begin()->first;
  journal::Journal j(work_ / "doc" / "request");
  Error error;
  j.add(journal::Batch{.archivePath = archive, .resCode = kGtin, .type = 0, .batchSize = 300,
                       .plantId = 7, .productCode = "P-100"},
        error);
  ASSERT_FALSE(error);

  EXPECT_EQ(run({"--recover"}, out), 0) << out;
  EXPECT_NE(out.find("0 batches stored (0 serial numbers), 1 already stored"), std::string::npos) << out;
  EXPECT_EQ(filesIn(pending()), 0u);
  EXPECT_EQ(scalar("select count(*) as n from sn_record"), 1);
  EXPECT_EQ(scalar("select count(*) as n from sn_code"), 300);
}

// Answers that can never be stored as they are move to failed/ with their
// reason, once; the answers after them are still recovered, and archives
// without a marker are never read.
TEST_F(Recovery, AnAnswerThatCanNeverBeStoredMovesAsideAndTheRestAreRecovered) {
  const std::string unreadable = journaled("20240101000001.xml", "<not xml");
  std::vector<std::string> tooShort = sgtins(0, 3);
  tooShort[1] = "0123";
  const std::string shortOne = journaled("20240101000002.xml", answerWith(tooShort));
  const std::string good = journaled("20240101000003.xml", answerWith(sgtins(100, 50)));
  // Another program's file, and an answer of an older version of the
  // service: no marker, never read.
  testing::writeFile(work_ / "doc/request/202401/20240101000004.xml", answerWith(sgtins(200, 5)));
  writeConfig(1);  // no product: the run itself asks for nothing

  std::string out;
  // Status 3: the answers moved to failed/ need a person.
  EXPECT_EQ(run({"--recover"}, out), 3) << out;
  EXPECT_EQ(count(out, "码申请:应答无法写入,已移至failed目录,文件名:" + unreadable + ",原因:"), 1u) << out;
  EXPECT_EQ(count(out, "码申请:应答无法写入,已移至failed目录,文件名:" + shortOne + ",原因:serial number too short"), 1u) << out;
  EXPECT_EQ(count(out, "码申请:恢复写入成功,文件名:" + good + ",数量:50 "), 1u) << out;
  EXPECT_NE(out.find("1 batch stored (50 serial numbers), 0 already stored, 2 moved to failed/, 0 left pending"),
            std::string::npos) << out;

  EXPECT_EQ(filesIn(pending()), 0u);
  EXPECT_EQ(filesIn(failed()), 2u);
  const std::string reason = testing::readFile(failed() / "20240101000002.json");
  EXPECT_NE(reason.find("\"reason\": \"serial number too short"), std::string::npos) << reason;
  EXPECT_EQ(scalar("select count(*) as n from sn_record"), 1);
  expectStoredOnceAsArchived(good, sgtins(100, 50));

  // A later run logs nothing more about them.
  run({"--once"}, out);
  EXPECT_EQ(out.find("已移至failed目录"), std::string::npos) << out;
  EXPECT_EQ(scalar("select count(*) as n from sn_record"), 1);
}

TEST_F(Recovery, AnAnswerRefusedDuringTheRunMovesAsideWithItsReason) {
  struct Case {
    std::vector<std::string> simArgs;
    std::string reason;
  } cases[] = {
      // An answer without serial numbers (an exception) leaves no marker:
      // see AnAnswerWithoutNumbersLeavesNoMarkerAndTheOtherRulesAreServed.
      {{"--short-serial"}, "serial number too short"},
  };
  addProduct();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.simArgs.back());
    fs::remove_all(work_ / "doc");
    startSimulator(c.simArgs);
    writeConfig(300);
    std::string out;
    run({"--once"}, out);
    EXPECT_EQ(count(out, "已移至failed目录"), 1u) << out;
    EXPECT_NE(out.find(",原因:" + c.reason), std::string::npos) << out;
    EXPECT_EQ(filesIn(pending()), 0u);
    ASSERT_EQ(filesIn(failed()), 1u);
    const std::string marker = testing::readFile(fs::directory_iterator(failed())->path());
    EXPECT_NE(marker.find("\"plantId\": 7"), std::string::npos) << marker;
    EXPECT_NE(marker.find(c.reason), std::string::npos) << marker;
    EXPECT_EQ(scalar("select count(*) as n from sn_record"), 0);
    sim_.reset();
  }
}

// The other host of a standby pair names its answers as this one does, to
// the second: its batch under the same archive name is not ours, and ours
// is stored; ours stored once is found by its numbers, whatever its name.
TEST_F(Recovery, AnAnswerIsKnownByItsNumbersNotByItsArchiveName) {
  const std::string archive = journaled("20240101000005.xml", answerWith(sgtins(0, 40)));
  exec("INSERT INTO sn_record(dataID, plantId, resCode, typeFlag, amount, freeAmount, SNFile) "
       "VALUES(0, 8, ?, 0, 2, 2, ?)",
       {std::string(kGtin), archive});
  for (const std::string& code : sgtins(500, 2))
    exec("INSERT INTO sn_code(dataID, resCode, fileID, code, snCode) VALUES(0, ?, 1, ?, ?)",
         {std::string(kGtin), code, code.substr(18)});
  writeConfig(1);
  std::string out;
  EXPECT_EQ(run({"--recover"}, out), 0) << out;
  EXPECT_NE(out.find("1 batch stored (40 serial numbers), 0 already stored"), std::string::npos) << out;
  EXPECT_EQ(scalar("select count(*) as n from sn_code"), 42);

  // Its marker back under another name (the answer archived twice).
  journaled("20240101000006.xml", answerWith(sgtins(0, 40)));
  EXPECT_EQ(run({"--recover"}, out), 0) << out;
  EXPECT_NE(out.find("0 batches stored (0 serial numbers), 1 already stored"), std::string::npos) << out;
  EXPECT_EQ(scalar("select count(*) as n from sn_record"), 2);
}

// `--recover` beside a run (here or on the other host) cannot tell an answer
// still being received from one never archived: a young marker whose
// answer cannot be read stays pending, and says why. Readable answers are
// stored all the same. Once no run holds the lock, the unreadable one is
// judged.
TEST_F(Recovery, BesideARunAYoungUnreadableAnswerStaysPending) {
  const std::string writing = journaled("20240101000007.xml", "<?xml version=\"1.0\"?><S:Envelope");
  const std::string whole = journaled("20240101000008.xml", answerWith(sgtins(0, 30)));
  writeConfig(1);
  std::string out;
  {
    const RunLock held = RunLock::take(*db_);  // a run at work
    ASSERT_TRUE(held.held());
    EXPECT_EQ(run({"--recover"}, out), 3) << out;
  }
  EXPECT_NE(out.find("1 batch stored (30 serial numbers), 0 already stored, 0 moved to failed/, "
                     "1 left pending (1 of them too recent to judge: a run may still be receiving them)"),
            std::string::npos) << out;
  EXPECT_EQ(out.find("已移至failed目录"), std::string::npos) << out;
  EXPECT_EQ(filesIn(pending()), 1u);
  expectStoredOnceAsArchived(whole, sgtins(0, 30));

  run({"--recover"}, out);
  EXPECT_EQ(count(out, "码申请:应答无法写入,已移至failed目录,文件名:" + writing + ",原因:"), 1u) << out;
  EXPECT_EQ(filesIn(failed()), 1u);
}

TEST_F(Recovery, TwoRecoveriesAtOnceStoreEachBatchOnce) {
  std::map<std::string, std::vector<std::string>> batches;
  for (int i = 0; i < 8; ++i) {
    const std::vector<std::string> serials = sgtins(i * 1000, 400);
    batches[journaled("2024010100001" + std::to_string(i) + ".xml", answerWith(serials))] = serials;
  }
  addProduct();
  writeConfig(1);
  Child first(testing::serviceCommand({"--recover"}), work_ / "first.log", work_.path());
  Child second(testing::serviceCommand({"--recover"}), work_ / "second.log", work_.path());
  EXPECT_EQ(first.wait(120s), 0) << testing::readFile(work_ / "first.log");
  EXPECT_EQ(second.wait(120s), 0) << testing::readFile(work_ / "second.log");
  const std::string out = testing::readFile(work_ / "first.log") + testing::readFile(work_ / "second.log");
  EXPECT_EQ(count(out, "码申请:恢复写入成功"), batches.size()) << out;
  EXPECT_EQ(filesIn(pending()), 0u);
  for (const auto& [archive, serials] : batches) expectStoredOnceAsArchived(archive, serials);
  EXPECT_EQ(scalar("select count(*) as n from sn_code"), 8 * 400);
}

// Random SIGKILLs of the service or of its database during runs of several
// batches; afterwards one recovery pass. Whatever reached the archive whole
// is stored, once, in whole batches. Each fault waits for a random step of
// the run (its start, the n-th request, archived answer or store), then a
// random moment more, so the faults spread over the run however fast the
// machine is.
// Thousands of inserts: no statement log.
class RecoveryUnlogged : public Recovery {
 protected:
  void SetUp() override { SetUpWith(false); }
};

TEST_F(RecoveryUnlogged, RandomKillsLoseNothingAndStoreNothingTwice) {
  startSimulator();
  addProduct();
  writeConfig(100'000'000, 100);  // every run asks for batch after batch

  const char* seedText = std::getenv("SNSTOCK_KILL_SEED");
  const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10))
                                 : std::random_device{}();
  std::mt19937 rng(seed);
  const std::vector<std::string> steps{"", "码申请:开始请求", "码申请:请求成功,写入本地文件成功",
                                       "码申请:开始写入", "码申请:恢复写入成功"};
  std::uniform_int_distribution<size_t> step(0, steps.size() - 1);
  std::uniform_int_distribution<size_t> nth(1, 2);
  std::uniform_int_distribution<int> jitterMs(0, 150);
  std::uniform_int_distribution<int> downMs(0, 300);
  std::bernoulli_distribution killDatabase(0.3);
  // Bounded: 50 faults, or fewer on a machine too busy to make them within
  // the budget (SNSTOCK_KILL_SECONDS, default 50).
  constexpr int kFaults = 50;
  const char* budgetText = std::getenv("SNSTOCK_KILL_SECONDS");
  const auto kBudget = std::chrono::seconds(budgetText ? std::strtol(budgetText, nullptr, 10) : 50);
  int faults = 0, serviceKills = 0, databaseKills = 0;

  const auto started = std::chrono::steady_clock::now();
  for (; faults < kFaults && std::chrono::steady_clock::now() - started < kBudget; ++faults) {
    const fs::path log = work_ / ("run-" + std::to_string(faults) + ".log");
    Child service(testing::serviceCommand({"--once"}), log, work_.path());
    const std::string& text = steps[step(rng)];
    const size_t times = text == steps.back() ? 1 : nth(rng);
    if (!text.empty()) {
      waitFor([&] { return count(testing::readFile(log), text) >= times; }, 15s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(jitterMs(rng)));
    if (killDatabase(rng)) {
      ++databaseKills;
      server_->kill(SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(downMs(rng)));
      server_->start();
      // The run goes on against the restarted database; it is cut short
      // when it has not ended on its own.
      if (service.wait(300ms) == -1) ::kill(service.pid(), SIGKILL);
    } else {
      ++serviceKills;
      ::kill(service.pid(), SIGKILL);
    }
    service.wait(30s);
  }
  const auto faulted = std::chrono::steady_clock::now() - started;

  std::string out;
  // 3 only when this pass moved an answer to failed/ (one that a kill kept
  // from reaching the archive), which then needs a person.
  const int status = run({"--recover"}, out);
  EXPECT_EQ(status, out.find(" 0 moved to failed/") == std::string::npos ? 3 : 0) << out;
  EXPECT_EQ(filesIn(pending()), 0u);

  reconnect();
  db::Rows codes = db_->getAll("select code, fileID from sn_code");
  db::Rows records = db_->getAll("select id, amount, SNFile from sn_record");
  ASSERT_FALSE(codes.error) << codes.error.text();
  ASSERT_FALSE(records.error) << records.error.text();

  std::map<std::string, int> storedTimes;
  std::map<int32_t, int> rowsPerBatch;
  for (const db::Record& c : codes.rows) {
    ++storedTimes[c["code"].readText()];
    ++rowsPerBatch[c["fileID"].readInt()];
  }
  // An answer is archived when its file holds it whole; a kill while it was
  // being written leaves less, which nobody can store.
  std::map<std::string, std::vector<std::string>> archived;
  size_t cutShort = 0;
  for (auto& [file, serials] : archives()) {
    if (testing::readFile(work_ / file).ends_with("</S:Envelope>")) {
      archived[file] = serials;
    } else {
      ++cutShort;
    }
  }
  std::map<std::string, int> batchesPerFile;
  size_t partial = 0;
  for (const db::Record& r : records.rows) {
    const std::string file = r["SNFile"].readText();
    ++batchesPerFile[file];
    const auto answer = archived.find(file);
    if (answer == archived.end() || rowsPerBatch[r["id"].readInt()] != r["amount"].readInt() ||
        static_cast<size_t>(r["amount"].readInt()) != answer->second.size())
      ++partial;
  }
  size_t numbers = 0, lost = 0, duplicated = 0, filesTwice = 0;
  for (const auto& [file, serials] : archived) {
    numbers += serials.size();
    for (const std::string& s : serials) lost += storedTimes.count(s) ? 0 : 1;
  }
  for (const auto& [code, times] : storedTimes) duplicated += static_cast<size_t>(times - 1);
  for (const auto& [file, times] : batchesPerFile) filesTwice += times > 1 ? 1 : 0;
  // Only answers that never reached the archive whole may have moved aside.
  // Archive names go by the second: an answer that a kill kept from its
  // file leaves the name to the next answer of that second, which is then
  // stored as its own. So a marker in failed/ is wrong only when the answer
  // its file holds is not stored.
  size_t failedWhole = 0;
  const size_t failedMarkers = filesIn(failed());
  if (failedMarkers) {
    for (const auto& e : fs::directory_iterator(failed())) {
      if (e.path().filename().string().starts_with(".")) continue;
      const std::string text = testing::readFile(e.path());
      const journal::Marker m = journal::decode(text);
      const auto answer = archived.find(m.batch.archivePath);
      if (answer != archived.end() &&
          std::any_of(answer->second.begin(), answer->second.end(),
                      [&](const std::string& serial) { return storedTimes.count(serial) == 0; }))
        ++failedWhole;
      std::cout << "in failed/: " << text;
    }
  }

  const std::string figures = fmt::format(
      "seed {}: {} faults ({} of the service, {} of the database) in {} ms; {} answers archived "
      "whole holding {} serial numbers; {} stored after recovery; {} lost, {} duplicated, {} "
      "partial batches, {} archives stored twice; {} answers cut short by a kill while being "
      "archived, {} markers in failed/",
      seed, faults, serviceKills, databaseKills,
      std::chrono::duration_cast<std::chrono::milliseconds>(faulted).count(), archived.size(),
      numbers, storedTimes.size(), lost, duplicated, partial, filesTwice, cutShort, failedMarkers);
  std::cout << figures << std::endl;
  RecordProperty("figures", figures);
  EXPECT_GE(faults, 10) << figures;  // 50 on an idle machine
  EXPECT_GT(numbers, 0u) << figures;
  EXPECT_EQ(lost, 0u) << figures;
  EXPECT_EQ(duplicated, 0u) << figures;
  EXPECT_EQ(partial, 0u) << figures;
  EXPECT_EQ(filesTwice, 0u) << figures;
  EXPECT_EQ(storedTimes.size(), numbers) << figures;
  EXPECT_EQ(failedWhole, 0u) << figures;
}

// --- a run asks only while it can keep the answer --------------------------

class RunGuard : public Recovery {
 protected:
  // Three rules whose stock is empty, one product.
  void addThreeRules() {
    exec("INSERT INTO basic_company(companyPrefix, name) VALUES(?, N'demo')", {std::string(kPrefix)});
    std::string rules = "[";
    for (const char* gtin : kGtins)
      rules += std::string(rules.size() > 1 ? "," : "") + "{\"GTIN\":\"" + gtin + "\",\"Level\":1}";
    exec("INSERT INTO basic_product(productCode, packageRules, companyId, plantId, estate) "
         "VALUES(N'P-100', ?, 1, 7, 3)",
         {rules + "]"});
  }
  // A simulator of its own in `mode`, no archive, no journal, no requests.
  void startAfresh(const char* mode) {
    sim_.reset();
    fs::remove_all(work_ / "doc");
    fs::remove(work_ / "sim.log");
    startSimulator({"--mode", mode});
    writeConfig(300);
  }
  // Requests the simulator answered so far.
  size_t requests() const { return count(testing::readFile(work_ / "sim.log"), " user="); }
  // Every number in an archived answer (month folders and kept/) is stored
  // once, in a batch of its own answer; nothing waits in pending/.
  void expectEveryIssuedNumberStored() {
    std::map<std::string, std::vector<std::string>> answers = archives();
    const fs::path kept = work_ / "doc/request/kept";
    if (fs::exists(kept))
      for (const auto& f : fs::directory_iterator(kept))
        answers["doc/request/kept/" + f.path().filename().string()] = serialsIn(testing::readFile(f.path()));
    int64_t numbers = 0;
    for (const auto& [file, serials] : answers) {
      if (serials.empty()) continue;  // a refusal, a fault: nothing issued
      numbers += static_cast<int64_t>(serials.size());
      db::Rows rec = db_->getAll("select id from sn_record where SNFile = ?", {file});
      ASSERT_FALSE(rec.error) << rec.error.text();
      ASSERT_EQ(rec.rows.size(), 1u) << file << " is not stored";
      EXPECT_EQ(scalar("select count(*) as n from sn_code where fileID = ?", {rec.rows[0]["id"].readInt()}),
                static_cast<int64_t>(serials.size())) << file;
    }
    EXPECT_EQ(scalar("select count(*) as n from sn_code"), numbers);
    EXPECT_EQ(filesIn(pending()), 0u);
  }
  static constexpr const char* kGtins[] = {kGtin, "06901234567809", "06901234567816"};
};

// A local fault before the first request: nothing is asked for, and the
// run says why; once the fault is cleared the next run serves every rule.
TEST_F(RunGuard, AnArchiveFolderThatCannotBeWrittenStopsTheRunBeforeItAsks) {
  startSimulator();
  addThreeRules();
  writeConfig(300);
  testing::writeFile(work_ / "doc" / "request", "not a folder");
  std::string out;
  run({"--once"}, out);
  EXPECT_EQ(requests(), 0u) << out;
  EXPECT_EQ(count(out, "码申请:应答无法保存,本次不再申请;原因:"), 1u) << out;
  EXPECT_EQ(out.find("码申请:开始请求"), std::string::npos) << out;

  fs::remove(work_ / "doc" / "request");
  // Nothing was asked for, so nothing was journaled either.
  EXPECT_EQ(run({"--recover"}, out), 1) << out;
  EXPECT_EQ(count(out, "no journal here"), 1u) << out;
  run({"--once"}, out);
  EXPECT_EQ(requests(), 3u) << out;
  expectEveryIssuedNumberStored();
}

// A real small file system under doc/request: the run asks only while the
// answer still fits, then stops; nothing issued is lost.
TEST_F(RunGuard, AFullDiskStopsTheRunBeforeAnAnswerCannotBeKept) {
  const fs::path archive = work_ / "doc" / "request";
  fs::create_directories(archive);
  std::string mountOut;
  if (testing::run({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=40k", "tmpfs", archive.string()}, mountOut) != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root or a mount namespace): " << mountOut;
  struct Unmount {
    fs::path at;
    ~Unmount() {
      std::string o;
      testing::run({"/usr/bin/umount", "-l", at.string()}, o);
    }
  } unmount{archive};
  startSimulator();
  addThreeRules();
  writeConfig(1000, 100, "archiveReserveKiB = 0\n");  // 10 batches of 100 per rule
  std::string out;
  run({"--once"}, out);
  EXPECT_EQ(count(out, "码申请:应答无法保存,本次不再申请;原因:"), 1u) << out;
  EXPECT_EQ(out.find("写入本地文件失败"), std::string::npos) << out;
  const size_t asked = requests();
  EXPECT_GT(asked, 0u);
  EXPECT_LT(asked, 30u);
  EXPECT_EQ(static_cast<size_t>(scalar("select count(*) as n from sn_record")), asked) << out;
  expectEveryIssuedNumberStored();
  EXPECT_EQ(filesIn(failed()), 0u);
}

// Refused credentials: one request per run, said once, no marker left.
TEST_F(RunGuard, RefusedCredentialsMakeOneRequestPerRun) {
  struct Case {
    const char* mode;
    const char* status;
  } cases[] = {{"empty401", "HTTP 401"}, {"forbidden", "HTTP 403"}};
  addThreeRules();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    startAfresh(c.mode);
    for (int runNo = 1; runNo <= 2; ++runNo) {
      std::string out;
      run({"--once"}, out);
      EXPECT_EQ(requests(), static_cast<size_t>(runNo)) << out;
      EXPECT_EQ(count(out, "码申请:服务器拒绝登录凭据,本次不再申请"), 1u) << out;
      EXPECT_NE(out.find(c.status), std::string::npos) << out;
      EXPECT_EQ(out.find("请求成功"), std::string::npos) << out;
      EXPECT_NE(out.find(std::string("码申请:服务器返回HTTP状态") + (c.status + 5)), std::string::npos) << out;
    }
    EXPECT_EQ(filesIn(pending()), 0u);
    EXPECT_EQ(filesIn(failed()), 0u);
  }
}

// Answers without serial numbers fail their rule only: every rule is still
// asked, and no marker stays behind.
TEST_F(RunGuard, AnAnswerWithoutNumbersLeavesNoMarkerAndTheOtherRulesAreServed) {
  struct Case {
    const char* mode;
    std::string logged;
  } cases[] = {
      {"gateway", "HTTP 502; the answer cannot be read: "},
      {"fault", "Simulated fault"},
      {"exception", "RFID-9999"},
  };
  addThreeRules();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    startAfresh(c.mode);
    std::string out;
    run({"--once"}, out);
    EXPECT_EQ(requests(), 3u) << out;
    // Once per rule in the log; the closing lines name the last one too.
    EXPECT_EQ(count(out.substr(0, out.find("snstock: run ended")), c.logged), 3u) << out;
    EXPECT_NE(out.find("snstock: runs fail until this is put right: the serial-number service gave no serial "
                       "numbers to any of the run's 3 requests: "),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("本次不再申请"), std::string::npos) << out;
    EXPECT_EQ(filesIn(pending()), 0u);
    EXPECT_EQ(filesIn(failed()), 0u);
    EXPECT_EQ(archives().size(), 3u) << "each answer is still archived";
    if (std::string(c.mode) == "gateway") {
      // The status and the page's first bytes, on one line.
      EXPECT_NE(out.find("it begins: <html>  <head><title>502 Bad Gateway</title>"), std::string::npos) << out;
      EXPECT_EQ(out.find("请求成功"), std::string::npos) << out;
    }
  }
}

// A batch that cannot be stored for a passing reason stays pending, and the
// run asks for nothing more; the next recovery stores it.
TEST_F(RunGuard, ABatchLeftPendingStopsTheRun) {
  startSimulator();
  addThreeRules();
  writeConfig(300, 300, "", "2s");
  auto blocker = std::make_unique<StoreBlocker>(*db_);
  ASSERT_TRUE(blocker->held());
  std::string out;
  run({"--once"}, out);
  EXPECT_EQ(requests(), 1u) << out;
  EXPECT_EQ(count(out, "码申请:本次不再申请,下次运行先恢复;原因:"), 1u) << out;
  EXPECT_EQ(filesIn(pending()), 1u);
  blocker.reset();
  EXPECT_EQ(run({"--recover"}, out), 0) << out;
  expectEveryIssuedNumberStored();
}

// The run lock's session is lost between two batches (the server restarted):
// the run notices before its next request and stops.
TEST_F(RunGuard, ALostRunLockStopsTheRunBeforeItsNextRequest) {
  startSimulator();
  addThreeRules();
  writeConfig(300, 300, "pauseSeconds = 3\n");
  Child service(testing::serviceCommand({"--once"}), work_ / "lost.log", work_.path());
  ASSERT_TRUE(waitFor([&] { return count(testing::readFile(work_ / "lost.log"), "码申请:写入成功") == 1; }, 60s))
      << testing::readFile(work_ / "lost.log");
  server_->kill(SIGKILL);
  server_->start();
  EXPECT_EQ(service.wait(60s), 3) << "the run ends with a failure";
  const std::string out = testing::readFile(work_ / "lost.log");
  EXPECT_EQ(requests(), 1u) << out;
  EXPECT_EQ(count(out, "码申请:数据库申请锁已丢失,本次不再申请;原因:"), 1u) << out;
  reconnect();
  expectEveryIssuedNumberStored();
}

// The database cannot be reached: the run's first error is the product
// query's, as it always was; the lock's is not logged.
TEST_F(RunGuard, AnUnreachableDatabaseIsReportedByTheProductQuery) {
  startSimulator();
  addThreeRules();
  writeConfig(300);
  server_->kill(SIGKILL);
  std::string out;
  run({"--once"}, out);
  const size_t firstError = out.find("[ERRO]");
  ASSERT_NE(firstError, std::string::npos) << out;
  const std::string firstLine = out.substr(firstError, out.find('\n', firstError) - firstError);
  EXPECT_NE(firstLine.find("码申请:获取产品信息失败;"), std::string::npos) << out;
  EXPECT_NE(out.find("select * from basic_product where estate = 3"), std::string::npos) << out;
  EXPECT_EQ(out.find("获取数据库申请锁失败"), std::string::npos) << out;
  EXPECT_EQ(requests(), 0u);
}

// Killed while its request was under way: the marker written before the
// request moves to failed/, saying that numbers may have been issued.
TEST_F(RunGuard, ARunKilledDuringItsRequestLeavesARecordInFailed) {
  startSimulator({"--delay-ms", "3000"});
  addThreeRules();
  writeConfig(300);
  Child service(testing::serviceCommand({"--once"}), work_ / "killed.log", work_.path());
  ASSERT_TRUE(waitFor([&] { return filesIn(pending()) == 1; }, 60s));
  ::kill(service.pid(), SIGKILL);
  service.wait(10s);
  EXPECT_TRUE(archives().empty());
  std::string out;
  run({"--recover"}, out);
  EXPECT_EQ(count(out, "已移至failed目录"), 1u) << out;
  ASSERT_EQ(filesIn(failed()), 1u);
  const std::string marker = testing::readFile(fs::directory_iterator(failed())->path());
  EXPECT_NE(marker.find("serial numbers may have been issued and not kept"), std::string::npos) << marker;
  EXPECT_NE(marker.find("\"archive\": \"\""), std::string::npos) << marker;
  EXPECT_EQ(filesIn(pending()), 0u);
}

// The month's folder is taken away while the answer is on its way: the
// answer is kept beside the journal, the run stops, and recovery stores it.
TEST_F(RunGuard, AnAnswerThatCannotBeArchivedIsKeptAndRecovered) {
  startSimulator({"--delay-ms", "2000"});
  addThreeRules();
  writeConfig(300);
  Child service(testing::serviceCommand({"--once"}), work_ / "kept.log", work_.path());
  ASSERT_TRUE(waitFor([&] { return filesIn(pending()) == 1; }, 60s));
  for (const auto& month : fs::directory_iterator(work_ / "doc" / "request")) {
    const std::string name = month.path().filename().string();
    if (name == "pending") continue;
    fs::remove_all(month.path());
    testing::writeFile(month.path(), "in the way");
  }
  EXPECT_EQ(service.wait(60s), 3) << "the run ends with a failure";
  std::string out = testing::readFile(work_ / "kept.log");
  EXPECT_EQ(requests(), 1u) << out;
  EXPECT_EQ(count(out, "码申请:请求成功,写入本地文件失败,错误:"), 1u) << out;
  EXPECT_EQ(count(out, "码申请:应答已另存,下次运行时恢复写入,文件名:doc/request/kept/"), 1u) << out;
  EXPECT_EQ(filesIn(pending()), 1u);

  EXPECT_EQ(run({"--recover"}, out), 0) << out;
  EXPECT_EQ(count(out, "码申请:恢复写入成功,文件名:doc/request/kept/"), 1u) << out;
  EXPECT_EQ(scalar("select count(*) as n from sn_code"), 300);
  expectEveryIssuedNumberStored();
}

// A stop from outside while an answer is on its way: the request is let
// finish, its batch stored, and nothing more is asked for; the process ends
// cleanly, and a later `--recover` finds every issued number stored.
TEST_F(RunGuard, AStopDuringARequestLetsItsBatchBeStored) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  addThreeRules();
  for (const Case& c : {Case{"--once", {"--once"}}, Case{"service", {}}}) {
    SCOPED_TRACE(c.name);
    sim_.reset();
    fs::remove_all(work_ / "doc");
    fs::remove(work_ / "sim.log");
    startSimulator({"--delay-ms", "3000"});
    writeConfig(300);
    const fs::path log = work_ / (std::string(c.name) + ".log");
    Child service(testing::serviceCommand(c.args), log, work_.path());
    // The service's first run starts at the next second 0 or 30.
    ASSERT_TRUE(waitFor([&] { return filesIn(pending()) == 1; }, 60s)) << testing::readFile(log);
    std::this_thread::sleep_for(1s);  // well into the request
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.wait(75s), 0) << testing::readFile(log);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    const std::string out = testing::readFile(log);
    EXPECT_EQ(requests(), 1u) << out;
    EXPECT_EQ(count(out, "码申请:收到停止请求,不再开始新的申请;等待:the request in flight"), 1u) << out;
    EXPECT_EQ(count(out, "码申请:停止完成,用时"), 1u) << out;
    EXPECT_EQ(count(out, "结果:the run finished its batch"), 1u) << out;
    EXPECT_EQ(count(out, "码申请:写入成功"), 1u) << out;
    if (c.args.size() == 1) {
      EXPECT_EQ(count(out, "snstock: run stopped by a stop request: "), 1u) << out;
    }
    std::string recovered;
    EXPECT_EQ(run({"--recover"}, recovered), 0) << recovered;
    const int64_t stored = scalar("select count(*) as n from sn_code");
    std::cout << "[stop] " << c.name << ": SIGTERM during a request: " << requests() * 300 << " issued, "
              << stored << " stored, " << filesIn(failed()) << " in failed/, " << took.count()
              << " ms from signal to exit\n";
    EXPECT_EQ(filesIn(failed()), 0u);
    expectEveryIssuedNumberStored();
    exec("delete from sn_code");
    exec("delete from sn_record");
  }
}

// A stop during the pause between batches ends the pause at once.
TEST_F(RunGuard, AStopDuringThePauseEndsTheRunAtOnce) {
  startSimulator();
  addThreeRules();
  writeConfig(300, 300, "pauseSeconds = 30\n");
  Child service(testing::serviceCommand({"--once"}), work_ / "pause.log", work_.path());
  ASSERT_TRUE(waitFor([&] { return count(testing::readFile(work_ / "pause.log"), "码申请:写入成功") == 1; }, 60s));
  std::this_thread::sleep_for(200ms);  // into the pause
  const auto signalled = std::chrono::steady_clock::now();
  ::kill(service.pid(), SIGTERM);
  EXPECT_EQ(service.wait(30s), 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
  const std::string out = testing::readFile(work_ / "pause.log");
  EXPECT_LT(took, 1s) << out;
  EXPECT_EQ(requests(), 1u) << out;
  EXPECT_EQ(count(out, "等待:the run under way to finish its batch"), 1u) << out;
  std::string recovered;
  EXPECT_EQ(run({"--recover"}, recovered), 0) << recovered;
  std::cout << "[stop] SIGTERM during the pause: " << requests() * 300 << " issued, "
            << scalar("select count(*) as n from sn_code") << " stored, " << filesIn(failed())
            << " in failed/, " << took.count() << " ms from signal to exit\n";
  EXPECT_EQ(filesIn(failed()), 0u);
  expectEveryIssuedNumberStored();
}

// A stop that can wait no longer cancels the request: its marker stays in
// pending/ with the reason, and recovery moves it to failed/ saying so.
// Ctrl-C twice ends the process at once, as a single one did before.
TEST_F(RunGuard, AStopPastItsLimitOrASecondOneLeavesTheMarkerPending) {
  startSimulator({"--delay-ms", "8000"});
  addThreeRules();
  for (const bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "Ctrl-C twice" : "past the limit");
    fs::remove_all(work_ / "doc");
    writeConfig(300, 300, "stopWaitSeconds = 1\n");
    const fs::path log = work_ / (twice ? "twice.log" : "limit.log");
    Child service(testing::serviceCommand({"--once"}), log, work_.path());
    ASSERT_TRUE(waitFor([&] { return filesIn(pending()) == 1; }, 60s)) << testing::readFile(log);
    std::this_thread::sleep_for(500ms);
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(service.pid(), SIGINT);
    if (twice) {
      std::this_thread::sleep_for(100ms);
      ::kill(service.pid(), SIGINT);
    }
    const int status = service.wait(30s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    const std::string out = testing::readFile(log);
    if (twice) {
      EXPECT_EQ(status, 128 + SIGINT) << out;
      EXPECT_LT(took, 1s);
    } else {
      EXPECT_EQ(status, 3) << "the cancelled request is the run's error\n" << out;
      EXPECT_LT(took, 1s + stop::kSettle) << out;
      EXPECT_EQ(count(out, "结果:cut short after 1 s: the request in flight was cancelled"), 1u) << out;
      EXPECT_EQ(count(out, "snstock: stop cut short after 1 s"), 1u) << out;
      ASSERT_EQ(filesIn(pending()), 1u);
      const std::string marker = testing::readFile(fs::directory_iterator(pending())->path());
      EXPECT_NE(marker.find("the request was cancelled: the process is stopping"), std::string::npos) << marker;
    }
    std::string recovered;
    run({"--recover"}, recovered);
    std::cout << "[stop] " << (twice ? "Ctrl-C twice" : "past stopWaitSeconds") << ": " << filesIn(failed())
              << " in failed/, " << scalar("select count(*) as n from sn_code") << " stored, " << took.count()
              << " ms from signal to exit\n";
    EXPECT_EQ(filesIn(pending()), 0u) << recovered;
    ASSERT_EQ(filesIn(failed()), 1u) << recovered;
    const std::string marker = testing::readFile(fs::directory_iterator(failed())->path());
    EXPECT_NE(marker.find("serial numbers may have been issued and not kept"), std::string::npos) << marker;
  }
}

// --- every request that may have issued numbers is accounted for ------------

// Refusals of the database as the stand-in gives them: a constraint the
// service's rows break (as a NOT NULL column it does not fill would), and an
// INSERT permission that was taken away.
constexpr const char* kRefuseForGood =
    "CREATE TRIGGER refuse BEFORE INSERT ON sn_code BEGIN SELECT RAISE(ABORT, 'standin_raise:515:Cannot "
    "insert the value NULL into column ''lineId'', table ''stock.dbo.sn_code''; column does not allow nulls. "
    "INSERT fails.'); END;";
constexpr const char* kRefuseForNow =
    "CREATE TRIGGER refuse BEFORE INSERT ON sn_code BEGIN SELECT RAISE(ABORT, 'standin_raise:229:The INSERT "
    "permission was denied on the object ''sn_code'', database ''stock'', schema ''dbo''.'); END;";

class Accounting : public RunGuard {
 protected:
  // What reached the service and may have made it issue numbers: every
  // request it logged but its refusals (a fault, a gateway's 502).
  size_t mayHaveIssued() const {
    const std::string log = testing::readFile(work_ / "sim.log");
    return count(log, " user=") - count(log, " fault\n") - count(log, " 502 (mode)\n");
  }
  size_t storedBatches() { return static_cast<size_t>(scalar("select count(*) as n from sn_record")); }
  size_t kept() const { return filesIn(work_ / "doc/request/kept"); }
  void config(const std::string& soap) {
    EndToEndTest::writeConfig({.threshold = "threshold = 1000",
                               .soap = soap,
                               .databaseTable = "database",
                               .database = "loginTimeout = \"5s\"\nqueryTimeout = \"30s\"\n"});
  }
};

// The fault matrix: for each way a request can go wrong, two runs with
// three codes short (four batches each), counted from outside. Whatever the
// service issued or may have issued is stored, waits in pending/ or kept/,
// or has a record of its own in failed/; a run asks no more after a fault
// the next request would meet as well; afterwards `--recover` leaves
// nothing that can be stored.
TEST_F(Accounting, EveryRequestThatMayHaveIssuedNumbersIsAccountedFor) {
  struct Case {
    const char* name;
    std::vector<std::string> sim;  // the simulator's options; {"none"}: no service at all
    std::string soap;              // further [apply.test] lines
    const char* refuse;            // a database refusal, or nullptr
    size_t firstRun, secondRun;    // requests that reach the service in each run
    size_t failedAfter, pendingAfter;  // records in failed/, markers in pending/ after both runs
    const char* logged;            // what the first run says
    int exitStatus;
  } cases[] = {
      {"connection refused", {"none"}, "", nullptr, 0, 0, 0, 0, "码申请:请求错误", 3},
      {"time-out after sending", {"--delay-ms", "2500"}, "SoapTimeout = 1\n", nullptr, 1, 1, 2, 0,
       "码申请:请求已发出但没有可用的应答", 3},
      {"closed after the request", {"--mode", "close"}, "", nullptr, 1, 1, 2, 0, "码申请:请求已发出但没有可用的应答", 3},
      {"answer too large", {}, "SoapMaxAnswerBytes = 2000\n", nullptr, 1, 1, 2, 0, "answer larger than 2000 bytes", 3},
      {"2xx answer that cannot be read", {"--mode", "garbage"}, "", nullptr, 1, 1, 2, 0,
       "码申请:请求已发出但没有可用的应答", 3},
      {"gateway time-out (504)", {"--mode", "gatewaytimeout"}, "", nullptr, 1, 1, 2, 0, "HTTP 504", 3},
      {"SOAP fault, status 500", {"--mode", "fault"}, "", nullptr, 3, 3, 0, 0, "Simulated fault", 3},
      {"gateway's 502", {"--mode", "gateway"}, "", nullptr, 3, 3, 0, 0, "HTTP 502", 3},
      {"empty answer", {"--deliver", "0"}, "", nullptr, 3, 3, 0, 0, "申请:300,收到:0", 3},
      {"short answer", {"--deliver", "120"}, "", nullptr, 3, 3, 0, 0, "申请:300,收到:120", 3},
      {"store refused for now (permission)", {}, "", kRefuseForNow, 1, 0, 0, 1, "码申请:本次不再申请,下次运行先恢复", 3},
      {"store refused for good (constraint)", {}, "", kRefuseForGood, 1, 0, 1, 0, "码申请:数据库拒绝写入批次", 3},
  };
  addThreeRules();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.reset();
    fs::remove_all(work_ / "doc");
    fs::remove(work_ / "sim.log");
    exec("DELETE FROM sn_code");
    exec("DELETE FROM sn_record");
    if (c.sim != std::vector<std::string>{"none"}) startSimulator(c.sim);
    config(c.soap);
    if (c.refuse) server_->alter(c.refuse);

    // A late answer is logged by the service once its delay is over.
    auto requestsBy = [&](size_t expected) {
      waitFor([&] { return requests() >= expected; }, 5s);
      return requests();
    };
    std::string out;
    EXPECT_EQ(run({"--once"}, out), c.exitStatus) << out;
    EXPECT_EQ(requestsBy(c.firstRun), c.firstRun) << out;
    EXPECT_NE(out.find(c.logged), std::string::npos) << out;
    std::string second;
    run({"--once"}, second);
    EXPECT_EQ(requestsBy(c.firstRun + c.secondRun), c.firstRun + c.secondRun) << second;

    // Counted from outside: issued or maybe issued = stored + kept + failed/.
    EXPECT_EQ(mayHaveIssued(), storedBatches() + filesIn(pending()) + kept() + filesIn(failed())) << out << second;
    EXPECT_EQ(filesIn(failed()), c.failedAfter) << out << second;
    EXPECT_EQ(filesIn(pending()), c.pendingAfter) << out << second;
    for (const auto& f : fs::exists(failed()) ? fs::directory_iterator(failed()) : fs::directory_iterator()) {
      const std::string record = testing::readFile(f.path());
      for (const char* field : {"\"resCode\"", "\"type\"", "\"batchSize\": 300", "\"journaled\"", "\"reason\""})
        EXPECT_NE(record.find(field), std::string::npos) << record;
    }

    // Mended, a recovery stores whatever can be stored.
    if (c.refuse) server_->alter("DROP TRIGGER refuse;");
    const size_t waiting = filesIn(pending());
    run({"--recover"}, out);
    EXPECT_EQ(filesIn(pending()), 0u) << out;
    EXPECT_NE(out.find(fmt::format("{} {} stored", waiting, waiting == 1 ? "batch" : "batches")), std::string::npos)
        << out;
    EXPECT_EQ(mayHaveIssued(), storedBatches() + kept() + filesIn(failed()));
  }
}

// A database that refuses every batch for good: ten runs ask once in all,
// each later run tests a write instead and says why it asks for nothing;
// the blocked line names the refusal. Once the database takes batches
// again, the next run asks and stores, and the refusal is over.
TEST_F(Accounting, ADatabaseThatRefusesEveryBatchIsAskedOnce) {
  startSimulator();
  addThreeRules();
  config("");
  server_->alter(kRefuseForGood);
  for (int runNo = 1; runNo <= 10; ++runNo) {
    std::string out;
    EXPECT_EQ(run({"--once"}, out), 3) << out;
    if (runNo > 1) {
      EXPECT_EQ(count(out, "码申请:数据库测试写入失败,本次不申请"), 1u) << out;
    }
    EXPECT_NE(out.find("runs fail until this is put right: no serial numbers are requested: "), std::string::npos)
        << out;
  }
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(storedBatches(), 0u) << "the test writes are rolled back";
  EXPECT_TRUE(fs::exists(work_ / "doc/request/store-refused.json"));

  // The operator commands say so, and count the batch in failed/.
  std::string check;
  EXPECT_EQ(run({"--check"}, check), 1) << check;
  EXPECT_NE(check.find("refused 1 batch(es) for good"), std::string::npos) << check;
  EXPECT_NE(check.find("up to 300 serial numbers issued and not stored: 0 answer(s) pending (0, 0 kept), 1 "
                       "record(s) in failed/ (300)"),
            std::string::npos)
      << check;
  std::string report;
  EXPECT_EQ(run({"--report", "--json"}, report), 0) << report;
  const auto json =
      nlohmann::json::parse(report.substr(report.find('{'), report.rfind('}') + 1 - report.find('{')), nullptr, false);
  ASSERT_TRUE(json.is_object()) << report;
  EXPECT_EQ(json["journal"]["notStored"]["failedSerialNumbers"], 300) << report;
  EXPECT_EQ(json["journal"]["storeRefused"]["refusals"], 1) << report;

  server_->alter("DROP TRIGGER refuse;");
  const size_t before = requests();  // --check's own look at the service among them
  std::string out;
  EXPECT_EQ(run({"--once"}, out), 0) << out;
  EXPECT_EQ(count(out, "码申请:数据库测试写入成功,恢复申请"), 1u) << out;
  EXPECT_EQ(count(out, "码申请:数据库恢复写入"), 1u) << out;
  EXPECT_EQ(requests() - before, 12u) << out;
  EXPECT_FALSE(fs::exists(work_ / "doc/request/store-refused.json"));
}

// Answers checked against their request. More numbers than asked for are
// issued to us: all stored, and said. An answer whose numbers lie partly
// among those stored already stores its new ones. Numbers of another GTIN
// are never stored under the code asked for: they get a record in failed/.
TEST_F(Accounting, AnswersAreCheckedAgainstTheirRequest) {
  addProduct();
  startSimulator({"--deliver", "450"});
  EndToEndTest::writeConfig({.threshold = "threshold = 300",
                             .databaseTable = "database",
                             .database = "loginTimeout = \"5s\"\nqueryTimeout = \"30s\"\n"});
  std::string out;
  EXPECT_EQ(run({"--once"}, out), 3) << out;
  EXPECT_EQ(count(out, "码申请:应答的条码多于申请数量;RESCODE:06901234567892,申请:300,收到:450"), 1u) << out;
  EXPECT_NE(out.find("1 batch stored (450 serial numbers), 1 answer over its size, 0 failed"), std::string::npos)
      << out;
  EXPECT_EQ(scalar("select count(*) as n from sn_code"), 450);

  // 98 new numbers between two stored ones: the answer of an earlier batch
  // holds 100 numbers, this one its first, 98 new, and its last.
  std::vector<std::string> earlier = sgtins(0, 100);
  journaled("20240101000000.xml", answerWith(earlier));
  std::vector<std::string> mixed{earlier.front()};
  for (const std::string& s : sgtins(1000, 98)) mixed.push_back(s);
  mixed.push_back(earlier.back());
  EXPECT_EQ(run({"--recover"}, out), 0) << out;
  const std::string mixedArchive = journaled("20240101000100.xml", answerWith(mixed));
  EXPECT_EQ(run({"--recover"}, out), 0) << out;
  EXPECT_EQ(count(out, "码申请:应答中有条码已写入其他批次,只写入新的条码;RESCODE:06901234567892,已有:2,"), 1u) << out;
  EXPECT_EQ(scalar("select amount as n from sn_record where SNFile = ?", {mixedArchive}), 98);
  EXPECT_EQ(scalar("select count(*) as n from sn_code where code in (?, ?)", {mixed[1], mixed[98]}), 2);

  // A number of another GTIN among them.
  std::vector<std::string> foreign = sgtins(2000, 3);
  foreign[1] = "010690123456780921" "77";
  const std::string foreignArchive = journaled("20240101000200.xml", answerWith(foreign));
  EXPECT_EQ(run({"--recover"}, out), 3) << out;
  EXPECT_EQ(scalar("select count(*) as n from sn_code where code = ?", {foreign[1]}), 0);
  EXPECT_EQ(scalar("select amount as n from sn_record where SNFile = ?", {foreignArchive}), 2);
  ASSERT_EQ(filesIn(failed()), 1u) << out;
  const std::string record = testing::readFile(fs::directory_iterator(failed())->path());
  EXPECT_NE(record.find("1 serial number(s) of this answer (archive file " + foreignArchive +
                        ") belong to another GTIN or company prefix than 06901234567892"),
            std::string::npos)
      << record;
  EXPECT_EQ(filesIn(pending()), 0u);
}

// Six requests of one second that all end in failed/, the name of the first
// already taken there by an earlier record: each keeps a record of its own.
TEST_F(Accounting, SixRefusalsWithinOneSecondKeepSixRecords) {
  config("");
  journal::Journal j(work_ / "doc" / "request");
  Error error;
  std::vector<fs::path> markers;
  for (int i = 0; i < 6; ++i) {
    markers.push_back(j.add(journal::Batch{.archivePath = "", .resCode = kGtin, .type = 0, .batchSize = 100 + i, .plantId = 7,
                                           .productCode = "P-100"},
                            error));
    ASSERT_FALSE(error) << error.text();
  }
  fs::create_directories(failed());
  // An earlier request's record under the first one's name.
  std::string earlier = testing::readFile(markers[0]);
  earlier.replace(earlier.find("\"batchSize\": 100"), 16, "\"batchSize\": 999");
  testing::writeFile(failed() / markers[0].filename(), earlier);
  std::string out;
  EXPECT_EQ(run({"--recover"}, out), 3) << out;
  EXPECT_NE(out.find("6 moved to failed/"), std::string::npos) << out;
  EXPECT_EQ(filesIn(failed()), 7u) << out;
  EXPECT_EQ(filesIn(pending()), 0u) << out;
  std::set<std::string> sizes;
  for (const auto& f : fs::directory_iterator(failed())) {
    const std::string record = testing::readFile(f.path());
    sizes.insert(record.substr(record.find("\"batchSize\""), 17));
  }
  EXPECT_EQ(sizes.size(), 7u) << "each request has its record";
}

}  // namespace
}  // namespace snstock
