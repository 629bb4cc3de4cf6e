// config.example.toml is what operators start from: it must read as the
// service reads its keys.
#include <gtest/gtest.h>

#include "config/reader.h"
#include "db/settings.h"

namespace snstock {
namespace {

TEST(ConfigExample, ReadsAsTheServiceReadsIt) {
  config::Options options;
  options.fileName = "config.example.toml";
  options.searchDirectories = {SNSTOCK_SOURCE_DIR};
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
  const db::Node& node = groups.at("default").front();
  EXPECT_EQ(node.type, "mssql");
  EXPECT_EQ(node.port, "1433");
  EXPECT_FALSE(db::connectionString(node).error);
  EXPECT_TRUE(reader.readTopSection("logger"));
}

}  // namespace
}  // namespace snstock
