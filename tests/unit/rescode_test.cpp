/*
 * Checks decodeRescodes, which turns JSON text into a list of replenishment rules plus an error.
 * One table pairs each input text with either the exact rules expected or a refusal, and a single
 * loop decodes each row and checks both halves of the result. Two further tests build inputs too
 * large to write out: one nests brackets very deeply, the other makes tokens long enough that the
 * error must shorten them. The tests share no state, so a new input format case normally needs
 * only a new table row.
 */
#include "replenish/rescode.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

namespace snstock {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of Rescode; inside the unnamed namespace below it would not be found and failed comparisons
// would lose this readable form.
void PrintTo(const Rescode& r, std::ostream* os) {
  *os << "{GTIN=\"" << r.GTIN << "\" Level=" << r.Level << " Type=" << r.Type
      << " Threshold=" << r.Threshold << " Prefix=\"" << r.Prefix << "\"}";
}

namespace {

// An empty list in want and nullopt mean different things: "[]" and "null" must succeed with no
// rules, while "3" must fail.
struct Case {
  const char* name;
  std::string json;
  // The rules expected; nullopt when the whole value must fail.
  std::optional<std::vector<Rescode>> want;
  // A piece of the failure text, when it matters which failure it is.
  const char* errorHas = "";
};

TEST(DecodeRescodes, AcceptsExactlyTheRuleFormat) {
  // Rules here are initialised by position: GTIN, Level, Type, Threshold, Prefix. The three
  // numbers in the middle are easily swapped without a compile error, so changing the field order
  // means rereading each expected rule.
  const Rescode full{"06901234567892", 1, 0, 500, "690123"};
  // Accepted inputs come first, refused ones after the blank line. The lowest 32-bit value is
  // written as -2147483647 - 1 because 2147483648 does not fit an int before the minus is applied.
  // Rule numbers in errors count from one, so a bad second element is "rule 2".
  const Case cases[] = {
      {"field names", R"([{"GTIN":"06901234567892","Level":1,"Type":0,"Threshold":500,"Prefix":"690123"}])",
       std::vector{full}},
      {"lower-case keys", R"([{"gtin":"06901234567892","level":1,"type":0,"threshold":500,"prefix":"690123"}])",
       std::vector{full}},
      {"upper-case keys", R"([{"GTIN":"06901234567892","LEVEL":1,"TYPE":0,"THRESHOLD":500,"PREFIX":"690123"}])",
       std::vector{full}},
      {"array order kept, unknown keys skipped whole",
       R"([{"GTIN":"a","note":{"x":[1,2.5,{"GTIN":7}],"y":"z"},"extra":true},{"GTIN":"b","Type":1}])",
       std::vector<Rescode>{{"a", 0, 0, 0, ""}, {"b", 0, 1, 0, ""}}},
      {"later duplicate wins, whatever its case", R"([{"Level":1,"level":2,"GTIN":"a","gtin":"b"}])",
       std::vector<Rescode>{{"b", 2, 0, 0, ""}}},
      {"null element is an empty rule", R"([null,{"GTIN":"a"}])",
       std::vector<Rescode>{{}, {"a", 0, 0, 0, ""}}},
      {"null fields stay empty", R"([{"GTIN":null,"Level":null,"Prefix":null}])", std::vector<Rescode>{{}}},
      {"a null after a value leaves the value", R"([{"Level":3,"Level":null}])",
       std::vector<Rescode>{{"", 3, 0, 0, ""}}},
      {"missing keys", R"([{}])", std::vector<Rescode>{{}}},
      {"32-bit bounds", R"([{"Level":-2147483648,"Threshold":2147483647,"Type":-0}])",
       std::vector<Rescode>{{"", -2147483647 - 1, 0, 2147483647, ""}}},
      {"white space around", " \t\n[ ] \r\n", std::vector<Rescode>{}},
      {"empty array", "[]", std::vector<Rescode>{}},
      {"literal null", "null", std::vector<Rescode>{}},
      {"non-ASCII text kept as written", R"([{"GTIN":"条码\u00e9"}])",
       std::vector<Rescode>{{"条码\xc3\xa9", 0, 0, 0, ""}}},

      {"quoted number", R"([{"Level":"1"}])", std::nullopt, "\"Level\""},
      {"fraction", R"([{"Threshold":2.5}])", std::nullopt, "2.5"},
      {"exponent", R"([{"Threshold":1e3}])", std::nullopt, "1e3"},
      {"integral fraction", R"([{"Type":1.0}])", std::nullopt},
      {"beyond int32", R"([{"Threshold":2147483648}])", std::nullopt, "2147483648"},
      {"below int32", R"([{"Threshold":-2147483649}])", std::nullopt},
      {"beyond int64", R"([{"Level":99999999999999999999}])", std::nullopt},
      {"GTIN as number", R"([{"GTIN":6901234567892}])", std::nullopt, "\"GTIN\""},
      {"Prefix as bool", R"([{"Prefix":true}])", std::nullopt},
      {"known key holding an object", R"([{"Level":{}}])", std::nullopt},
      {"known key holding an array", R"([{"gtin":["a"]}])", std::nullopt},
      {"bad value after good rules fails them too", R"([{"GTIN":"a"},{"GTIN":"b","Level":"2"}])",
       std::nullopt, "rule 2"},
      {"bad value overwritten later still fails", R"([{"Level":"1","Level":1}])", std::nullopt},
      {"object at top level", R"({"GTIN":"a"})", std::nullopt},
      {"string at top level", R"("[]")", std::nullopt},
      {"number at top level", "3", std::nullopt},
      {"element neither object nor null", R"([{"GTIN":"a"},3])", std::nullopt, "rule 2"},
      {"array element", R"([[]])", std::nullopt},
      {"empty text", "", std::nullopt, "parse error"},
      {"only white space", "  ", std::nullopt, "parse error"},
      {"text after the array", "[] x", std::nullopt, "parse error"},
      {"second array after the first", "[][]", std::nullopt, "parse error"},
      {"text after null", "null x", std::nullopt, "parse error"},
      {"unclosed array", R"([{"GTIN":"a"})", std::nullopt, "parse error"},
      {"trailing comma", R"([{"GTIN":"a"},])", std::nullopt, "parse error"},
      {"single quotes", R"([{'GTIN':'a'}])", std::nullopt, "parse error"},
      {"nested garbage", R"([{"x":[[[{"y":[}]]]}])", std::nullopt, "parse error"},
      {"comment", R"([/* no */])", std::nullopt, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RescodeList got = decodeRescodes(c.json);
    if (c.want) {
      EXPECT_TRUE(got.error.ok()) << got.error.text();
      EXPECT_EQ(got.rules, *c.want);
    } else {
      EXPECT_FALSE(got.error.ok());
      EXPECT_FALSE(got.error.text().empty());
      // A failure must not hand back a partial list: in the row with a good rule "a" before a bad
      // "b", "a" is dropped as well.
      EXPECT_TRUE(got.rules.empty());
      EXPECT_NE(got.error.text().find(c.errorHas), std::string::npos) << got.error.text();
    }
  }
}

TEST(DecodeRescodes, DeepNestingUnderAnUnknownKeyIsSkippedWithoutRecursion) {
  // The brackets balance, 100000 opening and 100000 closing, so the text is valid JSON and must
  // decode. A reader that called itself once per level could run out of stack here.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  RescodeList got = decodeRescodes(R"([{"GTIN":"a","x":)" + deep + "}]");
  EXPECT_TRUE(got.error.ok()) << got.error.text();
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(got.rules, (std::vector<Rescode>{{"a", 0, 0, 0, ""}}));
}

// A value of megabytes (a runaway number, an unclosed string) is logged at
// every run: the error quotes only the start of the offending token.
TEST(DecodeRescodes, QuotesOnlyTheStartOfALongToken) {
  const std::string mega(1 << 20, '1');
  std::string han;
  for (int i = 0; i < 20; ++i) han += "\xe6\x9d\xa1";  // 条
  // The quote holds at most 32 bytes of the token, and the count in brackets is the token's full
  // length. The fraction shows "1." and 30 digits, of 2 + 1048576 bytes. The unclosed string
  // counts its opening quote: 1 + 31 shown. The non-ASCII one has 1 + 20 * 3 = 61 bytes; ten
  // characters end at byte 31, and an eleventh would reach 34, so it stops at 31.
  struct Case {
    const char* name;
    std::string json;
    std::string quoted;  // what the error shows of the token
  } cases[] = {
      {"integer beyond any range", "[{\"Level\":" + mega + "}]", "'" + mega.substr(0, 32) + "... (1048576 bytes)'"},
      {"fraction", "[{\"Threshold\":1." + mega + "}]", mega.substr(0, 30) + "... (1048578 bytes)"},
      {"unclosed string", "[{\"GTIN\":\"" + mega, "'\"" + mega.substr(0, 31) + "... (1048577 bytes)'"},
      // Cut before a character, never inside one.
      {"unclosed non-ASCII string", "[{\"GTIN\":\"" + han, "'\"" + han.substr(0, 30) + "... (61 bytes)'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RescodeList got = decodeRescodes(c.json);
    ASSERT_FALSE(got.error.ok());
    EXPECT_TRUE(got.rules.empty());
    // The messages printed on failure are cut to 300 bytes too, since an error that did quote the
    // whole token would flood the test output with a megabyte.
    EXPECT_LT(got.error.text().size(), 300u) << got.error.text().substr(0, 300);
    EXPECT_NE(got.error.text().find(c.quoted), std::string::npos) << got.error.text().substr(0, 300);
  }
}

}  // namespace
}  // namespace snstock
