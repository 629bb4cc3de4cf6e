// Every durable file step failing on purpose (a full disk, a refused sync,
// a rename that does not happen), through the FileSystem seam: what a new
// file, the journal, the archive, the kept answers and the metrics file are
// left with. No root and no small disk needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "faulty_file_system.h"
#include "journal/journal.h"
#include "log/logger.h"
#include "metrics/publish.h"
#include "platform/file_io.h"
#include "replenish/recovery.h"
#include "soap/archive.h"
#include "test_support.h"

namespace snstock {
namespace {

namespace fs = std::filesystem;
using testing::namesIn;
using testing::FaultyFileSystem;
using testing::FileStep;

std::string diskFull() { return platform::systemErrorText(testing::kDiskFull); }

journal::Batch batch(const std::string& archive) {
  return journal::Batch{.archivePath = archive,
                        .resCode = "06901234567892",
                        .type = 1,
                        .batchSize = 500,
                        .plantId = 7,
                        .productCode = "P-100"};
}

struct StepCase {
  FileStep step;
  const char* name;  // the step as the error names it
};

// A new file that fails after its creation is removed again: nothing of it
// stays under its name, and the error names the step.
TEST(FileFaults, ANewFileThatFailsAfterItsCreationLeavesNothing) {
  for (const StepCase c : {StepCase{FileStep::Write, "write"}, StepCase{FileStep::Sync, "fsync"},
                           StepCase{FileStep::Close, "close"}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    FaultyFileSystem faults;
    faults.failAt(c.step);
    const std::string path = (dir / "answer.xml").string();
    bool created = false;
    const platform::FileFault fault = platform::createFile(path, "<answer/>", [&] { created = true; });
    ASSERT_TRUE(fault);
    EXPECT_TRUE(created);
    EXPECT_EQ(fault.error(path).text(), std::string(c.name) + " " + path + ": " + diskFull());
    EXPECT_TRUE(namesIn(dir.path()).empty());
  }
}

// A marker that cannot be written whole is not there at all: no marker, no
// temporary file, and the error says which step failed.
TEST(FileFaults, AMarkerThatCannotBeWrittenIsNotThereAtAll) {
  for (const StepCase c : {StepCase{FileStep::MakeFolders, "mkdir"}, StepCase{FileStep::Create, "open"},
                           StepCase{FileStep::Write, "write"}, StepCase{FileStep::Sync, "fsync"},
                           StepCase{FileStep::Publish, "link"}, StepCase{FileStep::SyncFolder, "fsync"}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const journal::Journal journal(dir / "doc" / "request");
    FaultyFileSystem faults;
    faults.failAt(c.step);
    Error error;
    journal.add(batch(""), error);
    ASSERT_TRUE(error);
    EXPECT_NE(error.text().find(c.name), std::string::npos) << error.text();
    EXPECT_NE(error.text().find(diskFull()), std::string::npos) << error.text();
    if (c.step == FileStep::SyncFolder) {
      // Published but not known to last a power cut: the caller sends no
      // request, and recovery removes a marker without an answer.
      EXPECT_LE(namesIn(journal.pendingDir()).size(), 1u);
    } else {
      EXPECT_TRUE(namesIn(journal.pendingDir()).empty());
    }
  }
}

// A marker rewritten for another archive name, or moved to failed/, stays
// as it was when a step fails: the journal never holds half a marker.
TEST(FileFaults, AMarkerThatCannotBeRewrittenKeepsItsLastWholeState) {
  testing::TempDir dir;
  const journal::Journal journal(dir / "doc" / "request");
  Error error;
  const fs::path marker = journal.add(batch("doc/request/202401/20240101000000.xml"), error);
  ASSERT_FALSE(error) << error.text();
  const std::string before = testing::readFile(marker);
  for (const FileStep step : {FileStep::Write, FileStep::Sync, FileStep::Replace}) {
    FaultyFileSystem faults;
    faults.failAt(step);
    EXPECT_TRUE(journal.update(marker, batch("doc/request/202401/20240101000000-1.xml")));
    EXPECT_EQ(testing::readFile(marker), before);
    EXPECT_EQ(namesIn(journal.pendingDir()), std::vector<std::string>{marker.filename().string()});
  }
  {
    FaultyFileSystem faults;
    faults.failAt(FileStep::Write);
    EXPECT_TRUE(journal.fail(journal::Journal::read(marker), "cannot be stored"));
    EXPECT_EQ(testing::readFile(marker), before) << "still pending, for the next recovery";
    EXPECT_TRUE(namesIn(journal.failedDir()).empty());
  }
}

// An answer that cannot be kept beside the journal leaves nothing in kept/.
TEST(FileFaults, AKeptAnswerThatCannotBeWrittenLeavesNothing) {
  for (const FileStep step : {FileStep::Write, FileStep::Publish, FileStep::SyncFolder}) {
    testing::TempDir dir;
    const journal::Journal journal(dir / "doc" / "request");
    Error error;
    const fs::path marker = journal.add(batch(""), error);
    ASSERT_FALSE(error) << error.text();
    FaultyFileSystem faults;
    faults.failAt(step);
    const std::string kept = journal.keep(marker, "<answer/>", error);
    EXPECT_TRUE(error);
    EXPECT_TRUE(kept.empty()) << kept;
    if (step != FileStep::SyncFolder) {
      EXPECT_TRUE(namesIn(dir / "doc" / "request" / "kept").empty());
    }
  }
}

// An answer that reached the host but not its month's folder: the run keeps
// it beside the journal for recovery; when that fails too, its marker moves
// to failed/ naming the numbers the service issued, so that nothing is lost
// without a word.
TEST(FileFaults, AnAnswerThatCannotBeArchivedIsKeptOrItsNumbersNamed) {
  const auto kept = std::make_shared<testing::KeptLog>();
  log::setDefaultLoggerForTesting(kept);
  const std::string answer =
      "<?xml version=\"1.0\"?><S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\"><S:Body>"
      "<ns2:serialNumbersResponse xmlns:ns2=\"urn:tracelink:soap\"><SNResponse><RandomizedNumberList>"
      "<SerialNo>010690123456789221900001</SerialNo><SerialNo>010690123456789221900002</SerialNo>"
      "</RandomizedNumberList></SNResponse></ns2:serialNumbersResponse></S:Body></S:Envelope>";
  db::Record product;
  product.set("plantId", db::ColumnValue(int64_t{7}));
  product.set("productCode", db::ColumnValue(std::string("P-100")));
  const Rescode rule{.GTIN = "06901234567892", .Level = 1, .Type = 0, .Threshold = 0, .Prefix = ""};
  SoapResult unarchived;
  unarchived.error = Error::of("open doc/request/202401/20240102030405.xml: disk full", ErrorKind::LocalWrite);
  unarchived.unarchived = answer;

  for (const bool keepFails : {false, true}) {
    SCOPED_TRACE(keepFails ? "kept/ cannot be written either" : "kept");
    testing::TempDir dir;
    const journal::Journal journal(dir / "doc" / "request");
    JournaledAnswer run(product, rule, "06901234567892", 2, journal);
    ASSERT_FALSE(run.requested());
    FaultyFileSystem faults;
    if (keepFails) faults.failAt(FileStep::Publish);
    run.refused(unarchived);
    EXPECT_EQ(run.writeError().kind(), ErrorKind::LocalWrite) << "the run asks for nothing more";
    const journal::Listing pending = journal.listPending();
    const journal::Listing failed = journal.listFailed();
    if (!keepFails) {
      ASSERT_EQ(pending.entries.size(), 1u);
      const std::string path = pending.entries[0].marker.batch.archivePath;
      EXPECT_EQ(path.rfind("doc/request/kept/", 0), 0u) << path;
      EXPECT_EQ(testing::readFile(dir / path), answer);
      EXPECT_TRUE(failed.entries.empty());
    } else {
      EXPECT_TRUE(pending.entries.empty());
      ASSERT_EQ(failed.entries.size(), 1u);
      const std::string marker = testing::readFile(failed.entries[0].marker.file);
      EXPECT_NE(marker.find("2 serial numbers issued and not kept: first 010690123456789221900001, last "
                            "010690123456789221900002"),
                std::string::npos)
          << marker;
      EXPECT_TRUE(testing::namesIn(dir / "doc" / "request" / "kept").empty());
    }
  }
  log::setDefaultLoggerForTesting(nullptr);
}

// The archive: an answer that cannot be written whole is not in the
// archive, and a disk without room for the next answer is said before it is
// asked for.
class ArchiveFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(previous_); }

  testing::TempDir dir_;
  fs::path previous_;
  const platform::LocalTime when_{.year = 2024, .month = 1, .day = 2, .hour = 3, .minute = 4, .second = 5};
};

TEST_F(ArchiveFaults, AnAnswerThatCannotBeWrittenWholeIsNotArchived) {
  for (const StepCase c : {StepCase{FileStep::MakeFolders, "mkdir"}, StepCase{FileStep::Write, "write"},
                           StepCase{FileStep::Sync, "fsync"}, StepCase{FileStep::SyncFolder, "fsync"}}) {
    SCOPED_TRACE(c.name);
    FaultyFileSystem faults;
    faults.failAt(c.step);
    std::vector<std::string> announced;
    const soap::ArchiveResult r =
        soap::writeArchive("<answer/>", when_, [&](const std::string& p) { announced.push_back(p); });
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.path.empty());
    EXPECT_NE(r.error.text().find(c.name), std::string::npos) << r.error.text();
    EXPECT_TRUE(namesIn("doc/request/202401").empty());
  }
}

TEST_F(ArchiveFaults, ADiskWithoutRoomForTheAnswerIsSaidBeforeTheRequest) {
  FaultyFileSystem faults;
  faults.freeBytes(1024 * 1024);
  EXPECT_FALSE(soap::archiveReady(when_, 300 * 128, 512 * 1024));
  const Error full = soap::archiveReady(when_, 300 * 128, 1024 * 1024);
  ASSERT_TRUE(full);
  EXPECT_EQ(full.kind(), ErrorKind::LocalWrite);
  EXPECT_NE(full.text().find("1024 KiB free, an answer needs up to 38 KiB and 1024 KiB are kept in reserve"),
            std::string::npos)
      << full.text();
  faults.failAt(FileStep::Create);
  EXPECT_TRUE(soap::archiveReady(when_, 1, 0)) << "a folder that takes no new file";
  EXPECT_TRUE(namesIn("doc/request/202401").empty());
}

// The metrics file: the collector finds the last whole text or the new one.
TEST(FileFaults, TheMetricsFileIsReplacedWholeOrNotAtAll) {
  testing::TempDir dir;
  const std::string path = (dir / "snstock.prom").string();
  ASSERT_FALSE(metrics::writeTextfile(path, "old\n"));
  for (const FileStep step : {FileStep::Write, FileStep::Sync, FileStep::Replace}) {
    FaultyFileSystem faults;
    faults.failAt(step);
    EXPECT_TRUE(metrics::writeTextfile(path, "new\n"));
    EXPECT_EQ(testing::readFile(path), "old\n");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"snstock.prom"});
  }
  FaultyFileSystem faults;
  ASSERT_FALSE(metrics::writeTextfile(path, "new\n"));
  EXPECT_EQ(faults.calls(FileStep::Sync), 1) << "synced before it replaces the old text";
  EXPECT_EQ(faults.calls(FileStep::SyncFolder), 1);
}

}  // namespace
}  // namespace snstock
