// The journal of pending answers on a real folder: markers appear whole,
// never replace one another, come back oldest first, and move to failed/
// with their reason; anything that is not a marker of ours is refused for
// good rather than guessed at.
#include "journal/journal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "metrics/journal_figures.h"
#include "operator/inspect.h"
#include "test_clock.h"
#include "test_support.h"

namespace snstock {
namespace {

namespace fs = std::filesystem;
using testing::namesIn;
using journal::Batch;
using journal::Journal;
using journal::Marker;

Batch batch(const std::string& archive, int32_t plantId = 7) {
  return Batch{.archivePath = archive,
               .resCode = "06901234567892",
               .type = 1,
               .batchSize = 500,
               .plantId = plantId,
               .productCode = "P-100"};
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::setClockForTesting(clock_); }
  void TearDown() override { platform::setClockForTesting(nullptr); }
  void at(int seconds) {
    clock_->set(platform::WallTime(std::chrono::seconds(1'700'000'000 + seconds)));
  }

  testing::TempDir dir_;
  Journal journal_{dir_ / "doc" / "request"};
  std::shared_ptr<testing::TestClock> clock_ = std::make_shared<testing::TestClock>();
};

TEST_F(JournalTest, AMarkerHoldsTheWholeBatchAndIsNamedAfterItsArchive) {
  at(0);
  Error error;
  const fs::path file = journal_.add(batch("doc/request/202311/20231114221320.xml"), error);
  ASSERT_FALSE(error) << error.text();
  EXPECT_EQ(file, journal_.pendingDir() / "20231114221320.json");
  // Nothing else is left in the folder: no temporary file.
  EXPECT_EQ(namesIn(journal_.pendingDir()), std::vector<std::string>{"20231114221320.json"});

  const Marker m = Journal::read(file);
  ASSERT_FALSE(m.error) << m.error.text();
  EXPECT_EQ(m.batch, batch("doc/request/202311/20231114221320.xml"));
  EXPECT_EQ(m.journaledNs, 1'700'000'000LL * 1'000'000'000LL);
}

// Journaled under the name the archive was about to take, the marker
// follows the answer when the archive had to take another.
TEST_F(JournalTest, AMarkerFollowsItsAnswerToAnotherArchiveName) {
  Error error;
  const fs::path file = journal_.add(batch("doc/request/202311/20231114221320.xml"), error);
  ASSERT_FALSE(error);
  ASSERT_FALSE(journal_.update(file, batch("doc/request/202311/20231114221320-1.xml")));
  EXPECT_EQ(namesIn(journal_.pendingDir()), std::vector<std::string>{"20231114221320.json"});
  EXPECT_EQ(Journal::read(file).batch.archivePath, "doc/request/202311/20231114221320-1.xml");
}

TEST_F(JournalTest, PendingMarkersComeOldestFirstAndNeverReplaceOneAnother) {
  // Journaled out of name order; and two answers with the same archive name
  // (archives of two working folders) both stay.
  at(30);
  Error error;
  journal_.add(batch("doc/request/202311/a.xml", 1), error);
  at(10);
  journal_.add(batch("doc/request/202311/b.xml", 2), error);
  at(20);
  journal_.add(batch("doc/request/202312/a.xml", 3), error);
  ASSERT_FALSE(error) << error.text();

  const std::vector<Marker> pending = journal_.pending(error);
  ASSERT_FALSE(error);
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].batch.plantId, 2);
  EXPECT_EQ(pending[1].batch.plantId, 3);
  EXPECT_EQ(pending[2].batch.plantId, 1);
  EXPECT_NE(pending[1].file, pending[2].file);
}

TEST_F(JournalTest, NoFolderIsAnEmptyJournalAndRemovingTwiceIsFine) {
  Error error;
  EXPECT_TRUE(journal_.pending(error).empty());
  EXPECT_FALSE(error);

  const fs::path file = journal_.add(batch("doc/request/202311/x.xml"), error);
  ASSERT_FALSE(error);
  EXPECT_FALSE(journal_.remove(file));
  EXPECT_FALSE(journal_.remove(file));  // another process settled it first
  EXPECT_TRUE(journal_.pending(error).empty());
}

TEST_F(JournalTest, AFailedMarkerMovesAsideWithItsReason) {
  Error error;
  journal_.add(batch("doc/request/202311/x.xml"), error);
  journal_.add(batch("doc/request/202311/y.xml"), error);
  std::vector<Marker> pending = journal_.pending(error);
  ASSERT_EQ(pending.size(), 2u);

  ASSERT_FALSE(journal_.fail(pending[0], "XML PARSE ERROR"));
  EXPECT_EQ(namesIn(journal_.pendingDir()), std::vector<std::string>{"y.json"});
  EXPECT_EQ(namesIn(journal_.failedDir()), std::vector<std::string>{"x.json"});
  const std::string failed = testing::readFile(journal_.failedDir() / "x.json");
  EXPECT_NE(failed.find("\"reason\": \"XML PARSE ERROR\""), std::string::npos) << failed;
  // Still a whole marker: put back into pending/, it is recovered again.
  const Marker back = journal::decode(failed);
  ASSERT_FALSE(back.error) << back.error.text();
  EXPECT_EQ(back.batch, pending[0].batch);
}

// The first failure names the cause; a retry that fails otherwise (the
// refusal's body read as an answer) must not hide it. Both ways an earlier
// failure can meet a new one: the marker put back into pending/ by hand, and
// a copy of it still in failed/.
TEST_F(JournalTest, AnAnswerThatFailedBeforeKeepsItsFirstReason) {
  for (const bool copiedBack : {false, true}) {
    SCOPED_TRACE(copiedBack ? "copied back" : "moved back");
    testing::TempDir dir;
    const Journal journal(dir / "doc" / "request");
    Error error;
    at(0);
    journal.add(batch("doc/request/202311/x.xml"), error);
    ASSERT_FALSE(error) << error.text();
    at(10);
    ASSERT_FALSE(journal.fail(journal.pending(error).at(0), "HTTP 401 Unauthorized"));
    const fs::path failed = journal.failedDir() / "x.json";
    const std::string first = testing::readFile(failed);
    if (copiedBack) fs::copy_file(failed, journal.pendingDir() / "x.json");
    else fs::rename(failed, journal.pendingDir() / "x.json");

    at(500);
    const std::vector<Marker> again = journal.pending(error);
    ASSERT_EQ(again.size(), 1u);
    ASSERT_FALSE(again[0].error) << again[0].error.text();
    ASSERT_FALSE(journal.fail(again[0], "XML PARSE ERROR"));
    EXPECT_TRUE(namesIn(journal.pendingDir()).empty());
    EXPECT_EQ(testing::readFile(failed), first);
  }
  // Another answer of the same name is not an earlier failure of this one:
  // it gets a record of its own.
  Error error;
  journal_.add(batch("doc/request/202311/x.xml"), error);
  ASSERT_FALSE(journal_.fail(journal_.pending(error).at(0), "HTTP 401 Unauthorized"));
  journal_.add(batch("doc/request/202312/x.xml"), error);
  ASSERT_FALSE(journal_.fail(journal_.pending(error).at(0), "XML PARSE ERROR"));
  EXPECT_NE(testing::readFile(journal_.failedDir() / "x.json").find("HTTP 401 Unauthorized"), std::string::npos);
  const std::string failed = testing::readFile(journal_.failedDir() / "x~1.json");
  EXPECT_NE(failed.find("\"reason\": \"XML PARSE ERROR\""), std::string::npos) << failed;
}

// Six requests of one second refused one after the other: their markers
// take the same name in pending/ in turn (each is free again once the one
// before moved aside), and each leaves a record of its own. A fail() killed
// after its record was written and before the marker went is done again by
// the next recovery without a second record.
TEST_F(JournalTest, EveryRefusalKeepsARecordOfItsOwn) {
  at(0);
  Error error;
  fs::path name;
  for (int i = 0; i < 6; ++i) {
    Batch b = batch("");
    b.batchSize = 100 + i;
    const fs::path file = journal_.add(b, error);
    ASSERT_FALSE(error) << error.text();
    if (i == 0) name = file.filename();
    EXPECT_EQ(file.filename(), name);
    ASSERT_FALSE(journal_.fail(Journal::read(file), "refused " + std::to_string(i)));
  }
  const std::vector<std::string> names = namesIn(journal_.failedDir());
  ASSERT_EQ(names.size(), 6u);
  std::set<int32_t> sizes;
  for (const std::string& name : names) sizes.insert(Journal::read(journal_.failedDir() / name).batch.batchSize);
  EXPECT_EQ(sizes, (std::set<int32_t>{100, 101, 102, 103, 104, 105}));

  // Killed inside fail(): the record is there and so is the marker.
  const fs::path file = journal_.add(batch(""), error);
  const std::string marker = testing::readFile(file);
  ASSERT_FALSE(journal_.fail(Journal::read(file), "refused"));
  const fs::path recordFile = journal_.failedDir() / (name.stem().string() + "~6.json");
  const std::string record = testing::readFile(recordFile);
  ASSERT_FALSE(record.empty());
  testing::writeFile(file, marker);
  at(60);
  ASSERT_FALSE(journal_.fail(journal_.pending(error).at(0), "refused again"));
  EXPECT_EQ(namesIn(journal_.failedDir()).size(), 7u);
  EXPECT_TRUE(namesIn(journal_.pendingDir()).empty());
  EXPECT_EQ(testing::readFile(recordFile), record);
}

TEST_F(JournalTest, WhatIsNotOurMarkerIsRefusedForGood) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not json", "archive=doc/request/1.xml"},
      {"a list", "[1,2]"},
      {"no archive", R"({"resCode":"1","type":0,"batchSize":1,"plantId":1})"},
      {"archive elsewhere",
       R"({"archive":"/etc/passwd","resCode":"1","type":0,"batchSize":1,"plantId":1})"},
      {"archive climbing out",
       R"({"archive":"doc/request/../../x.xml","resCode":"1","type":0,"batchSize":1,"plantId":1})"},
      {"archive is the root", R"({"archive":"doc/request/","resCode":"1","type":0,"batchSize":1,"plantId":1})"},
      {"type as text",
       R"({"archive":"doc/request/1.xml","resCode":"1","type":"0","batchSize":1,"plantId":1})"},
      {"plantId beyond 32 bits",
       R"({"archive":"doc/request/1.xml","resCode":"1","type":0,"batchSize":1,"plantId":4294967296})"},
      {"no resCode", R"({"archive":"doc/request/1.xml","type":0,"batchSize":1,"plantId":1})"},
  };
  for (const Case& c : cases) {
    const Marker m = journal::decode(c.text);
    EXPECT_TRUE(m.error.isPermanent()) << c.name;
  }
  // The smallest marker that is ours.
  const Marker ok = journal::decode(
      R"({"archive":"doc/request/1.xml","resCode":"1","type":-1,"batchSize":0,"plantId":-5})");
  EXPECT_FALSE(ok.error) << ok.error.text();
  EXPECT_EQ(ok.batch.plantId, -5);
}

TEST_F(JournalTest, AnUnreadableMarkerIsListedAndMovesAsideWithWhatItHeld) {
  fs::create_directories(journal_.pendingDir());
  testing::writeFile(journal_.pendingDir() / "broken.json", "{\"archive\": tru");
  // A writer's temporary file is not a marker; an old one is cleared away.
  testing::writeFile(journal_.pendingDir() / ".x.json.1.0.tmp", "{");
  testing::writeFile(journal_.pendingDir() / ".old.json.1.0.tmp", "{");
  fs::last_write_time(journal_.pendingDir() / ".old.json.1.0.tmp",
                      fs::file_time_type::clock::now() - std::chrono::hours(2));

  Error error;
  std::vector<Marker> pending = journal_.pending(error);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending[0].error.isPermanent());
  EXPECT_NE(pending[0].error.text().find("broken.json"), std::string::npos);
  EXPECT_EQ(namesIn(journal_.pendingDir()),
            (std::vector<std::string>{".x.json.1.0.tmp", "broken.json"}));

  ASSERT_FALSE(journal_.fail(pending[0], pending[0].error.text()));
  const std::string failed = testing::readFile(journal_.failedDir() / "broken.json");
  EXPECT_NE(failed.find(R"("marker": "{\"archive\": tru")"), std::string::npos) << failed;
}

// Recovery, --check/--report and the metrics list the journal alike: the
// same markers, oldest first (an unreadable one by its file's time), with the
// same oldest age; only recovery's own listing clears old temporary files.
TEST_F(JournalTest, EveryReaderListsTheSameMarkersOldestFirst) {
  at(100);
  Error error;
  journal_.add(batch("doc/request/202311/late.xml", 1), error);
  at(40);
  journal_.add(batch("doc/request/202311/early.xml", 2), error);
  ASSERT_FALSE(error) << error.text();
  const fs::path broken = journal_.pendingDir() / "broken.json";
  testing::writeFile(broken, "{");
  fs::last_write_time(broken, fs::file_time_type::clock::now() - std::chrono::hours(2));
  const fs::path stale = journal_.pendingDir() / ".old.json.1.0.tmp";
  testing::writeFile(stale, "{");
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));
  testing::writeFile(journal_.failedDir() / "set-aside.json", "{}");
  at(160);

  // The test clock stands in 2023; the broken marker's file time is real.
  const journal::Listing listing = journal_.listPending();
  ASSERT_FALSE(listing.error) << listing.error.text();
  ASSERT_EQ(listing.entries.size(), 3u);
  EXPECT_EQ(listing.entries[0].marker.batch.plantId, 2);
  EXPECT_EQ(listing.entries[1].marker.batch.plantId, 1);
  EXPECT_EQ(listing.entries[2].marker.file, broken);
  EXPECT_TRUE(listing.entries[2].marker.error);
  EXPECT_DOUBLE_EQ(listing.oldestAgeSeconds(platform::clock().now()), 120.0);
  EXPECT_EQ(journal_.listFailed().entries.size(), 1u);
  EXPECT_TRUE(fs::exists(stale)) << "a listing changes nothing";

  const metrics::JournalFigures figures = metrics::journalFigures(journal_, platform::clock().now());
  EXPECT_EQ(figures.pending, 3);
  EXPECT_EQ(figures.failed, 1);
  EXPECT_DOUBLE_EQ(figures.oldestPendingAgeSeconds, 120.0);
  const inspect::JournalView view = inspect::viewJournal(dir_ / "doc" / "request");
  ASSERT_EQ(view.pendingEntries.size(), 3u);
  EXPECT_EQ(view.pendingEntries[0].marker.batch.plantId, 2);
  EXPECT_EQ(view.pendingEntries[0].ageSeconds, 120);
  EXPECT_EQ(view.failedEntries.size(), 1u);

  const std::vector<Marker> pending = journal_.pending(error);
  ASSERT_FALSE(error) << error.text();
  ASSERT_EQ(pending.size(), 3u);
  for (size_t i = 0; i < pending.size(); ++i) EXPECT_EQ(pending[i].file, listing.entries[i].marker.file);
  EXPECT_FALSE(fs::exists(stale)) << "recovery clears what a dead writer left";
}

TEST_F(JournalTest, AMarkerCannotBeWrittenWhereTheFolderCannotBe) {
  // doc/request is a file: the marker fails with the file system's reason.
  testing::writeFile(dir_ / "doc" / "request", "not a folder");
  Error error;
  const fs::path file = journal_.add(batch("doc/request/202311/x.xml"), error);
  EXPECT_TRUE(error);
  EXPECT_FALSE(error.isPermanent());
  EXPECT_TRUE(file.empty());
}

TEST(ErrorKind, AWrapperKeepsItsCausesKind) {
  const Error p = Error::permanent("duplicate");
  EXPECT_TRUE(p.withText("duplicate, INSERT ...").isPermanent());
  EXPECT_FALSE(Error::of("link lost").isPermanent());
  EXPECT_FALSE(Error().isPermanent());
}

}  // namespace
}  // namespace snstock
