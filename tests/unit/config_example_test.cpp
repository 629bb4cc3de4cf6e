// The example configurations are what operators start from: each must read
// as the service reads its keys. config.example.toml ships with the Linux
// package; packaging/windows/config.example.toml, under the same name, with
// the Windows installer and zip.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "config/reader.h"
#include "db/settings.h"
#include "log/settings.h"
#include "test_support.h"

namespace snstock {
namespace {

struct Example {
  const char* folder;
  bool windows;
};

TEST(ConfigExample, ReadsAsTheServiceReadsIt) {
  for (const Example& example : {Example{"", false}, Example{"/packaging/windows", true}}) {
    const std::string folder = std::string(SNSTOCK_SOURCE_DIR) + example.folder;
    SCOPED_TRACE(folder + "/config.example.toml");
    config::Options options;
    options.fileName = "config.example.toml";
    options.searchDirectories = {folder};
    options.reports = false;
    options.watch = false;
    config::Reader reader(options, nullptr);

    EXPECT_EQ(reader.readInt("apply.threshold"), 100000);
    EXPECT_EQ(reader.readInt("apply.level.1"), 10000);
    EXPECT_EQ(reader.readInt("apply.level.2"), 2000);
    const std::string env = reader.readText("apply.info.ENVIRONMENT");
    EXPECT_FALSE(reader.readText("apply." + env + ".SoapUrl").empty());
    EXPECT_EQ(reader.readInt("apply." + env + ".SoapTimeout"), 300);

    auto database = reader.readTopSection("database");
    ASSERT_TRUE(database);
    db::Groups groups = db::parseGroups(*database);
    ASSERT_EQ(groups.count("default"), 1u);
    db::Node node = groups.at("default").front();
    EXPECT_EQ(node.type, "mssql");
    EXPECT_EQ(node.port, "1433");
    // An installed service's log stays bounded: each day's file is rotated
    // once the day is over, compressed, and pruned after 30 days.
    const auto logger = reader.readTopSection("logger");
    ASSERT_TRUE(logger);
    const log::Settings log = log::parseSettings(logger.get());
    EXPECT_EQ(log.rotateExpire, std::chrono::hours(24));
    EXPECT_GE(log.rotateBackupLimit, 1) << "0 would delete each day's file instead of keeping it";
    EXPECT_EQ(log.rotateBackupExpire, std::chrono::hours(24 * 30));
    EXPECT_GT(log.rotateBackupCompress, 0);
    if (!example.windows) {
      EXPECT_FALSE(db::connectionString(node).error);
      continue;
    }
    // Windows: the automatic choice of Microsoft's driver decides, and the
    // login shown first is the service's own account.
    EXPECT_EQ(node.driver, "");
    EXPECT_EQ(node.user, "");
    node.driver = "ODBC Driver 18 for SQL Server";
    const db::ConnectionString cs = db::connectionString(node);
    EXPECT_FALSE(cs.error);
    EXPECT_NE(cs.text.find("Trusted_Connection=yes"), std::string::npos) << cs.text;
    const std::string text = testing::readFile(folder + "/config.example.toml");
    for (const char* linuxOnly : {"/etc/", "/var/", "systemd", "FreeTDS"})
      EXPECT_EQ(text.find(linuxOnly), std::string::npos) << linuxOnly;
  }
}

}  // namespace
}  // namespace snstock
