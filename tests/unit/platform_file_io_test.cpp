// Whole-file reads, new files, publishing, durable folders and the log
// sink's append-only file on a real file system: each failure comes back
// with its step and the system's reason, or the limit it broke.
#include "platform/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/append_file.h"
#include "test_support.h"

namespace snstock {
namespace {

namespace fs = std::filesystem;
using platform::FileFault;
using platform::ReadFault;
using testing::readFile;

// Success is a fault that converts to false. `out` starts with other text to show that a read
// replaces the content instead of appending to it.
TEST(ReadWholeFile, ReadsAllOrSaysWhyNot) {
  testing::TempDir dir;
  const std::string big(200 * 1024, 'x');  // more than one read's buffer
  testing::writeFile(dir / "big", big);
  testing::writeFile(dir / "small", "abc");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  std::string out = "left over";
  EXPECT_FALSE(platform::readWholeFile((dir / "big").string(), out));
  EXPECT_EQ(out, big);

  struct Case {
    std::string name;
    platform::ReadLimits limits;
    std::string text;  // ReadFault::error's
  };
  const std::string d = dir.path().string();
  // An empty name makes the path the folder itself with a trailing slash. Opening a folder for
  // reading succeeds and the read then fails, which is why the step named is "read" and not
  // "open". Asking for regular files only must not change that text.
  const Case cases[] = {
      {"missing", {}, "open " + d + "/missing: No such file or directory"},
      {"", {}, "read " + d + "/: Is a directory"},
      {"", {.regularOnly = true}, "read " + d + "/: Is a directory"},
      {"small", {.maxBytes = 2}, d + "/small: larger than 2 bytes"},
      {"fifo", {.regularOnly = true}, d + "/fifo: not a regular file"},  // no writer: not waited for
  };
  for (const Case& c : cases) {
    const std::string path = d + "/" + c.name;
    const ReadFault fault = platform::readWholeFile(path, out, c.limits);
    ASSERT_TRUE(fault) << path;
    // The fault is given the path when its text is built, so the caller decides which name the
    // message shows.
    EXPECT_EQ(fault.error(path).text(), c.text);
    EXPECT_EQ(fault.missing(), c.name == "missing") << path;
  }
  // The limit is inclusive: the 3 bytes of "abc" pass with maxBytes 3, while 2 was refused above.
  EXPECT_FALSE(platform::readWholeFile((dir / "small").string(), out, {.maxBytes = 3}));
  EXPECT_EQ(out, "abc");
}

TEST(MakeFolders, MakesTheMissingPartsOnlyAndNamesThePartThatFails) {
  testing::TempDir dir;
  const std::string nested = (dir / "a" / "b" / "c").string();
  EXPECT_FALSE(platform::makeFolders(nested));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_FALSE(platform::makeFolders(nested)) << "already there is fine";

  testing::writeFile(dir / "file", "not a folder");
  const Error e = platform::makeFolders((dir / "file" / "sub").string());
  EXPECT_EQ(e.text(), "mkdir " + (dir / "file" / "sub").string() + ": Not a directory");
  EXPECT_FALSE(e.isPermanent());
  // mkdir(2) answers "File exists" for a name taken by a folder or by a file alike. makeFolders
  // has to tell them apart: the folder above was a success, the file here is an error with its own
  // reason.
  EXPECT_EQ(platform::makeFolders((dir / "file").string()).text(),
            "mkdir " + (dir / "file").string() + ": Not a directory");
}

TEST(CreateFile, TakesOnlyAFreeNameAndTellsATakenOneApart) {
  testing::TempDir dir;
  const std::string path = (dir / "answer.xml").string();
  // The seed differs from the empty string expected below, so a callback that never ran cannot
  // pass for one that saw an empty file.
  std::string seenAtCreation = "not called";
  EXPECT_FALSE(platform::createFile(path, "<a/>\n", [&] { seenAtCreation = readFile(path); }));
  EXPECT_EQ(seenAtCreation, "") << "told once the name is taken, before the body is written";
  EXPECT_EQ(readFile(path), "<a/>\n");

  bool called = false;
  // A taken name fails before the callback, so a caller may treat the callback as proof that the
  // file is its own.
  const FileFault taken = platform::createFile(path, "other", [&] { called = true; });
  EXPECT_TRUE(taken.exists());
  EXPECT_FALSE(called);
  EXPECT_EQ(taken.error(path).text(), "open " + path + ": File exists");
  EXPECT_EQ(readFile(path), "<a/>\n") << "the file there is left as it was";

  const std::string noFolder = (dir / "none" / "x").string();
  const FileFault missing = platform::createFile(noFolder, "x");
  EXPECT_TRUE(missing.missing());
  EXPECT_FALSE(missing.exists());
  EXPECT_EQ(missing.reason(), "No such file or directory");
}

// The step is a hard link, which fails when the target name exists, where a rename would silently
// replace the file. On success the temporary name is gone as well; on failure it stays.
TEST(PublishFile, NeverReplacesAndLeavesNothingBehind) {
  testing::TempDir dir;
  struct Case {
    bool targetTaken;
  };
  for (const Case c : {Case{false}, Case{true}}) {
    const std::string from = (dir / ".m.tmp").string(), to = (dir / "m.json").string();
    // Clears the m.json published by the round before; removing a name that is not there is no
    // error. The temporary name must be free too, since createFile refuses a taken one.
    fs::remove(to);
    if (c.targetTaken) testing::writeFile(to, "earlier");
    ASSERT_FALSE(platform::createFile(from, "new"));
    const FileFault fault = platform::publishFile(from, to);
    EXPECT_EQ(fault.exists(), c.targetTaken);
    EXPECT_EQ(readFile(to), c.targetTaken ? "earlier" : "new");
    EXPECT_EQ(fs::exists(from), c.targetTaken) << "the caller decides what becomes of it";
    if (c.targetTaken) {
      EXPECT_EQ(fault.error(to).text(), "link " + to + ": File exists");
      EXPECT_FALSE(platform::removeFile(from));
    }
  }
  EXPECT_FALSE(platform::syncFolder(dir.path().string()));
}

TEST(ReplaceAndRemoveFile, ReplaceInOneStepAndRemoveTellsAMissingFile) {
  testing::TempDir dir;
  const std::string a = (dir / "a").string(), b = (dir / "b").string();
  testing::writeFile(a, "new");
  testing::writeFile(b, "old");
  EXPECT_FALSE(platform::replaceFile(a, b));
  EXPECT_EQ(readFile(b), "new");
  EXPECT_FALSE(fs::exists(a));
  // The source is what is missing, as the first replace moved it away; the text names `b` only
  // because that is the path passed to error().
  EXPECT_EQ(platform::replaceFile(a, b).error(b).text(), "rename " + b + ": No such file or directory");

  EXPECT_FALSE(platform::removeFile(b));
  const FileFault gone = platform::removeFile(b);
  EXPECT_TRUE(gone.missing());
  EXPECT_EQ(gone.error(b).text(), "unlink " + b + ": No such file or directory");
}

TEST(FreeSpace, OfTheFolderOrWhyNot) {
  testing::TempDir dir;
  uint64_t bytes = 0;
  EXPECT_FALSE(platform::freeSpace(dir.path().string(), bytes));
  EXPECT_GT(bytes, 0u);
  const std::string missing = (dir / "missing").string();
  // The failure comes back in the Error, not as a size of 0, so `bytes` means something only after
  // success.
  EXPECT_EQ(platform::freeSpace(missing, bytes).text(), "statvfs " + missing + ": No such file or directory");
}

// The log sink notices a file moved away under it by the identity of the
// file at the name, which must differ from the open one's after a rename.
TEST(AppendFile, AppendsAndItsIdentityTellsARenamedFileFromANewOne) {
  testing::TempDir dir;
  const std::string log = (dir / "app.log").string(), moved = (dir / "app.1.log").string();
  platform::AppendFile file;
  ASSERT_TRUE(file.open(log));
  EXPECT_TRUE(file.write("one\n"));
  EXPECT_TRUE(file.write("two\n"));
  EXPECT_EQ(file.size(), 8u);
  // Taken before the rename, as the reference for each comparison below. A rename changes the name
  // but not the file behind it, so the identity has to survive the move.
  const auto opened = file.identity();
  ASSERT_TRUE(opened);
  EXPECT_EQ(platform::fileIdentity(log), opened);

  fs::rename(log, moved);
  EXPECT_FALSE(platform::fileIdentity(log)) << "nothing at the name";
  EXPECT_EQ(platform::fileIdentity(moved), opened) << "the moved file is the open one";
  // The earlier file still exists under its new name and is still open, so the file system cannot
  // give its identity to this new one.
  testing::writeFile(log, "");
  ASSERT_TRUE(platform::fileIdentity(log));
  EXPECT_NE(platform::fileIdentity(log), opened) << "a new file at the name is another file";

  // Writes go to the open file whatever its name is now; reaching a new file at the old name takes
  // a close and another open.
  EXPECT_TRUE(file.write("three\n"));
  EXPECT_EQ(readFile(moved), "one\ntwo\nthree\n") << "the open file follows its move";
  file.close();
  EXPECT_FALSE(file.isOpen());
  EXPECT_FALSE(file.identity());
  // open() reports failure by returning false and does not make the missing folder.
  EXPECT_FALSE(file.open((dir / "none" / "x.log").string()));
}

}  // namespace
}  // namespace snstock
