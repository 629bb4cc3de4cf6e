/*
 * Checks the loose number and key conversions that other code builds on, one input at a time
 * against literal results.
 */
#include "common/convert.h"

#include <gtest/gtest.h>

namespace snstock {
namespace {

// The prefix picks the base, so 010 reads as 8 while 09, which is no octal number, reads as 9.
// Fractions are cut toward zero, and values beyond 32 bits stop at the limits.
TEST(ParseIntLoose, ReadsTextAsTheConfigurationAndRecordsDo) {
  struct Case {
    const char* text;
    int32_t want;
  } cases[] = {
      {"0x10", 16}, {"0X1f", 31},  {"010", 8},          {"09", 9},
      {"12abc", 0}, {"12.9", 12},  {"-12.9", -12},      {"abc", 0},
      {"", 0},      {"-0x10", -16}, {"+7", 7},          {"1500.9", 1500},
      {"0", 0},     {"0x", 0},     {"99999999999", 2147483647},
      {"-99999999999", -2147483647 - 1},                {"1e3", 1000},
      {"+-5", 0},   {"--5", 0},    {"-", 0},           {"1e99", 2147483647},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIntLoose(c.text), c.want) << c.text;
}

TEST(FormatNumber, WritesTheShortestDecimalWithoutExponent) {
  EXPECT_EQ(formatNumber(300000), "300000");
  EXPECT_EQ(formatNumber(2.5), "2.5");
  EXPECT_EQ(formatNumber(-0.001), "-0.001");
  EXPECT_EQ(formatNumber(1e20), "100000000000000000000");
}

// Spellings that fold to the same key are the same setting.
TEST(LooseKey, DropsCaseAndPunctuation) {
  EXPECT_EQ(looseKey("max_idle"), "maxidle");
  EXPECT_EQ(looseKey("MAXIDLE"), "maxidle");
  EXPECT_EQ(looseKey("Data-Base"), "database");
}

}  // namespace
}  // namespace snstock
