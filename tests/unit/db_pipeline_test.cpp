/*
 * Checks the way of a statement to the server and of a column back from it, without a connection.
 * prepare numbers the marks and pairs them with the values, declaration gives the types for those
 * values, and the UTF-16 conversion carries the text. On the way back a ColumnValue converts
 * itself when read, and a Record or Row answers for names it does not hold.
 */
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/pipeline.h"

namespace snstock::db {
namespace {

TEST(StatementPipeline, RewritesPlaceholdersAndQuotes) {
  struct Case {
    const char* name;
    const char* statement;
    Params params;
    // The text for the server: each mark becomes @p1, @p2 and so on from the left, and double
    // quotes are dropped.
    const char* sent;
    // The same text with the values written in; a mark without a value keeps its @p name.
    const char* traced;
    // Values bound, not marks found: two marks with one value still give @p2 in the text but a
    // count of 1.
    size_t count;
  } cases[] = {
      {"no parameters go unchanged", "select * from basic_product where estate = 3", {},
       "select * from basic_product where estate = 3",
       "select * from basic_product where estate = 3", 0},
      {"an integer", "select * from basic_company where id = ? ", {7},
       "select * from basic_company where id = @p1 ", "select * from basic_company where id = 7 ",
       1},
      {"a mark inside a quoted literal counts", "select '?' as q, x from t where y = ?",
       {"a", 2}, "select '@p1' as q, x from t where y = @p2",
       "select ''a'' as q, x from t where y = 2", 2},
      {"double quotes removed", "select \"x\" from \"t\" where \"y\" = ?", {"O'Brien"},
       "select x from t where y = @p1", "select x from t where y = 'O\\'Brien'", 1},
      {"seven values from one inner list",
       "INSERT INTO sn_record(dataID,plantId,resCode,typeFlag,amount,freeAmount,SNFile) "
       "VALUES(?,?,?,?,?,?,?);SELECT insertID =  SCOPE_IDENTITY()",
       {Param(Param::List{1, 2, "G", 0, 950, 950, "doc/a.xml"})},
       "INSERT INTO sn_record(dataID,plantId,resCode,typeFlag,amount,freeAmount,SNFile) "
       "VALUES(@p1,@p2,@p3,@p4,@p5,@p6,@p7);SELECT insertID =  SCOPE_IDENTITY()",
       "INSERT INTO sn_record(dataID,plantId,resCode,typeFlag,amount,freeAmount,SNFile) "
       "VALUES(1,2,'G',0,950,950,'doc/a.xml');SELECT insertID =  SCOPE_IDENTITY()",
       7},
      {"a list standing for a run of marks", "select * from t where id in (?) and k = ?",
       {Param(Param::List{1, 2, 3}), "z"}, "select * from t where id in (@p1,@p2,@p3) and k = @p4",
       "select * from t where id in (1,2,3) and k = 'z'", 4},
      {"null, numbers and booleans plain", "values(?,?,?,?)", {nullptr, 2.5, true, int64_t{-9}},
       "values(@p1,@p2,@p3,@p4)", "values(null,2.5,true,-9)", 4},
      {"more marks than values", "select ?, ?", {1}, "select @p1, @p2", "select 1, @p2", 1},
  };
  for (const auto& c : cases) {
    Prepared p = prepare(c.statement, c.params);
    EXPECT_EQ(p.text, c.sent) << c.name;
    EXPECT_EQ(p.traced, c.traced) << c.name;
    EXPECT_EQ(p.params.size(), c.count) << c.name;
  }
}

// The limit for nvarchar(4000) is the length of the value: 4001 letters switch to nvarchar(max). A
// null has no type of its own and is declared as text.
TEST(StatementPipeline, DeclaresIntegersAsBigintAndTextAsNvarchar) {
  EXPECT_EQ(declaration({1, int64_t{2}, "x", std::string(4001, 'a'), 2.5, nullptr}),
            "@p1 bigint, @p2 bigint, @p3 nvarchar(4000), @p4 nvarchar(max), @p5 float, "
            "@p6 nvarchar(4000)");
}

TEST(StatementPipeline, TextSurvivesTheTripToUtf16) {
  for (std::string s : {"", "ascii", "序列号 SN", "emoji \xF0\x9F\x98\x80 end"})
    EXPECT_EQ(toUtf8(toUtf16(s)), s);
  // A character beyond the 16-bit range takes two units, a surrogate pair.
  EXPECT_EQ(toUtf16("\xF0\x9F\x98\x80").size(), 2u);
  // A byte that is not UTF-8 becomes U+FFFD and its neighbours stay. The literals are split
  // because b would otherwise be read as part of the hex escape.
  EXPECT_EQ(toUtf8(toUtf16("a\xFF" "b")), "a\xEF\xBF\xBD" "b");
}

// A column value reads as integer, text or bytes the same way whatever the
// server sent.
TEST(ColumnValue, ReadsAsIntegerTextAndBytes) {
  using S = ColumnValue::Storage;
  // Text follows the loose integer rules, so 010 is 8, and 5000000000 stops at the 32-bit maximum
  // as an integer while its text stays whole.
  struct Case {
    ColumnValue v;
    int32_t asInt;
    std::string asText;
  } cases[] = {
      {ColumnValue(), 0, ""},
      {ColumnValue(S(std::string("010"))), 8, "010"},
      {ColumnValue(S(std::string("0x10"))), 16, "0x10"},
      {ColumnValue(S(std::string("12.9"))), 12, "12.9"},
      {ColumnValue(S(std::string("abc"))), 0, "abc"},
      {ColumnValue(S(int64_t{42})), 42, "42"},
      {ColumnValue(S(int64_t{5000000000})), 2147483647, "5000000000"},
      {ColumnValue(S(117.0)), 117, "117"},  // SCOPE_IDENTITY() arrives as numeric
      {ColumnValue(S(-3.7)), -3, "-3.7"},
      {ColumnValue(S(true)), 1, "true"},
      {ColumnValue(S(false)), 0, "false"},
      {ColumnValue(S(Bytes{'1', '5'})), 15, "15"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.readInt(), c.asInt) << c.asText;
    EXPECT_EQ(c.v.readText(), c.asText);
    EXPECT_EQ(c.v.readBytes(), Bytes(c.asText.begin(), c.asText.end()));
  }
  // A null column, a missing name and an empty row all read as 0 or empty, so has is what tells a
  // null column from a missing one. Names match by exact case.
  Record rec;
  rec.set("freeAmount", ColumnValue());
  EXPECT_EQ(rec["freeAmount"].readInt(), 0);
  EXPECT_EQ(rec["missing"].readText(), "");
  EXPECT_TRUE(rec.has("freeAmount"));
  EXPECT_FALSE(rec.has("FreeAmount"));
  Row none;
  EXPECT_EQ(none["anything"].readInt(), 0);
  EXPECT_TRUE(none["anything"].readBytes().empty());
}

}  // namespace
}  // namespace snstock::db
