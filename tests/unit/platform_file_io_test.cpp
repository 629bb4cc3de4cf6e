// Whole-file reads and durable folders on a real file system: each failure
// comes back with its step and the system's reason, or the limit it broke.
#include "platform/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace snstock {
namespace {

namespace fs = std::filesystem;
using platform::ReadFault;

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
    EXPECT_EQ(fault.error(path).text(), c.text);
    EXPECT_EQ(fault.missing(), c.name == "missing") << path;
  }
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
  EXPECT_EQ(platform::makeFolders((dir / "file").string()).text(),
            "mkdir " + (dir / "file").string() + ": Not a directory");
}

}  // namespace
}  // namespace snstock
