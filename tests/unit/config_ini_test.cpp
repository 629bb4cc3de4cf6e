// The service's INI reading is the one the C library inih gave it (with the
// build options of Debian's package): the same pairs, in the same order, and
// the same first error line, for normal, odd and broken texts alike.
#include "config/ini.h"

#include <gtest/gtest.h>
#include <ini.h>

#include <random>
#include <string>
#include <vector>

namespace snstock::config {
namespace {

struct Reading {
  std::vector<std::string> calls;  // "[section] name = value", one per call
  int result = 0;
  bool operator==(const Reading&) const = default;
};

// Both readers get the same callback: it records the call and refuses a
// pair named "fail", so that a refused pair's line is compared as well.
bool record(Reading& r, std::string_view section, std::string_view name, std::string_view value) {
  r.calls.push_back("[" + std::string(section) + "] " + std::string(name) + " = " +
                    std::string(value));
  return name != "fail";
}

Reading ours(const std::string& text) {
  Reading r;
  r.result = ini::parse(text, [&r](std::string_view s, std::string_view n, std::string_view v) {
    return record(r, s, n, v);
  });
  return r;
}

Reading library(const std::string& text) {
  Reading r;
  r.result = ini_parse_string(
      text.c_str(),
      [](void* user, const char* s, const char* n, const char* v) -> int {
        return record(*static_cast<Reading*>(user), s, n, v) ? 1 : 0;
      },
      &r);
  return r;
}

void expectSame(const std::string& text, const std::string& label) {
  Reading want = library(text);
  Reading got = ours(text);
  EXPECT_EQ(got.result, want.result) << label;
  EXPECT_EQ(got.calls, want.calls) << label;
}

TEST(IniReading, AsTheLibraryReadsIt) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string cases[] = {
      "",
      "\n\n",
      "top = 1\n[a.b]\nx = 1 ; comment\n[a]\ny = two words\ny = again\n",
      "name: value\nk : v : w\na:b=c\nk = a=b\n",
      // comments at the start of a line, indented, and inline
      "; c\n# c\n  ; c\n\t# c\nk = v ; c\nk = a;b\nk = a\t;b\nk = ;c\nk=;c\nk = v # no comment\n",
      "k ;x = 1\nk;x = 1\n[s ;c]\nk = 1\n[s];c\n[t] junk\n[u]x;]\n",
      // continuation lines: after blank and comment lines, not after a
      // section, with a ';' kept, an indented header taken as a value
      "[s]\nk = 1\n  more\n\tmore ; kept\n\n  after blank\n; c\n  after comment\n  [x]\n",
      "[a]\nk = 1\n[b]\n  orphan\n",
      "  indented first\n",
      "k =\n  second\n",
      "= v\n : v\n  cont\n",
      "fail = 1\n  cont\nk = 2\n",
      "k = 1\nfail = 2\nno separator\n",
      // lines without a separator, broken headers
      "no separator\nk = 1\n",
      "[s\nk = 1\n",
      "[]\nk = 1\n[ a b ]\nk = 2\n[s]  \nk = 3\n",
      // byte-order mark: only at the very start, only whole
      bom + "k = 1\n",
      bom + "  k = 1\n",
      bom + "\n" + bom + "k = 1\n",
      " " + bom + "k = 1\n",
      "\xEF\xBB",
      // line ends and whitespace
      "a = 1\r\nb = 2 \r\n[s]\r\n c\r\nd = 4\r\n",
      "a = 1\rb = 2\n",
      "a =\v1\f\n\t\n",
      "k = 1",
      "k = 1\nk = 2\nk = 3\n",
      // non-ASCII bytes are no whitespace
      "k = 1\n  \xC2\xA0x\n\xC2\xA0k = 1\n[节]\n名 = 值 ; 注\n",
      // the text ends at a NUL
      std::string("k = 1\0b = 2\n", 12),
      // long names keep their first 49 bytes as section and continued name
      "[" + std::string(70, 's') + "]\n" + std::string(70, 'k') + " = 1\n  cont\n",
  };
  for (const auto& text : cases) expectSame(text, text);
}

// Lines at and beyond the longest the library reads whole are read in
// pieces, each counted as a line.
TEST(IniReading, LongLinesAsTheLibraryReadsThem) {
  for (size_t len = 195; len <= 205; ++len)
    for (std::string end : {"\n", "\r\n", ""})
      for (std::string prefix : {"", "\xEF\xBB\xBF", "  "}) {
        std::string line = prefix + "k=" + std::string(len - 2, 'v');
        expectSame(line + end + "fail = 1\n", "length " + std::to_string(len));
        expectSame("k = 1\n" + line + end + "x=5\n", "second line, length " + std::to_string(len));
        expectSame("[" + std::string(len, 's') + "]" + end + "k=1\n", "header " + std::to_string(len));
        expectSame(";" + std::string(len, 'c') + end + "k=1\n", "comment " + std::to_string(len));
      }
  std::string remainder = "k=" + std::string(197, 'v') + "x = 5\n" + "k=" + std::string(197, 'v') +
                          "  cont\n" + std::string(600, 'z') + "\n";
  expectSame(remainder, "remainders");
}

// Texts made of the characters that matter to the reading, at random (the
// seed fixed, so a failure repeats).
TEST(IniReading, RandomTextsAsTheLibraryReadsThem) {
  const std::vector<std::string> pieces = {" ", "\t", "\n", "\r\n", ";", "#", "=", ":", "[",
                                           "]", "k", "v", "fail", "\xEF\xBB\xBF", "\xC3\xA9",
                                           "\v", "a b"};
  std::mt19937 rng(25);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    size_t n = rng() % 40;
    for (size_t j = 0; j < n; ++j) text += pieces[rng() % pieces.size()];
    expectSame(text, "random text #" + std::to_string(i));
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace snstock::config
