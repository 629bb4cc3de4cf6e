// The streaming answer reader against the tree reader it replaced: on the
// fuzz corpus, on answers built at random from the names and namespaces the
// reader looks for, and on byte-level mutations of both, the two must give
// the same serial numbers, the same error text and the same message.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "soap/answer_reader.h"
#include "soap_tree_reader.h"
#include "test_support.h"

namespace snstock::soaptest {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> corpus() {
  std::vector<std::string> inputs;
  for (const auto& e : fs::directory_iterator(fs::path(SNSTOCK_SOURCE_DIR) / "fuzz/corpus")) {
    inputs.push_back(testing::readFile(e.path()));
  }
  return inputs;
}

// Differences between the two readings of `input`, or empty.
std::string compare(const std::string& input) {
  soap::AnswerReading want = tree::treeReadAnswer(input);
  soap::AnswerReading got = soap::readAnswer(input);
  std::string diff;
  if (got.serials != want.serials) diff += " serials";
  if (got.error != want.error) diff += " error [" + got.error.text() + "] vs [" + want.error.text() + "]";
  if (got.log != want.log) diff += " log";
  if (got.unreadable != want.unreadable) diff += " unreadable";
  return diff;
}

// Answers from the parts the reader distinguishes: its element names with
// and without prefixes (declared, undeclared, in either namespace), nested
// at random, with text, references, CDATA, comments and processing
// instructions around them.
class AnswerMaker {
 public:
  explicit AnswerMaker(uint32_t seed) : rng_(seed) {}

  std::string make() {
    std::string out;
    if (pick(4) == 0) out += "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
    if (pick(8) == 0) out += "<!DOCTYPE r [<!ENTITY e \"1\"><!ATTLIST SerialNo a CDATA \"x\">]>";
    if (pick(3) == 0) {
      out += "<S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\"><S:Body>";
      element(out, 1, "S:Body");
      if (pick(4) == 0) element(out, 1, "S:Body");
      out += "</S:Body></S:Envelope>";
    } else {
      element(out, 0);
    }
    if (pick(10) == 0) out += pick(2) ? "<!--c-->" : "tail";
    return out;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // The child a well-formed answer has under `parent`, or empty.
  static std::string expectedChild(const std::string& parent) {
    const std::string local = parent.substr(parent.find(':') + 1);
    if (local == "serialNumbersResponse") return "SNResponse";
    if (local == "SNResponse") return "RandomizedNumberList";
    if (local == "RandomizedNumberList") return "SerialNo";
    if (local == "RfidException") return "ErrorMessage";
    if (local == "Fault") return "Reason";
    return "";
  }

  void element(std::string& out, int depth, const std::string& parent = "") {
    static const char* const kNames[] = {
        "SNResponse", "RandomizedNumberList", "SerialNo", "RfidException", "ErrorCode",
        "ErrorMessage", "Code", "Reason", "Detail", "Other", "serialNumbersResponse", "Fault"};
    static const char* const kPrefixes[] = {"", "", "", "", "", "", "", "", "ns2:", "tl:", "p:", "S:"};
    static const char* const kDeclarations[] = {
        "", "", "", "", " xmlns:ns2=\"urn:tracelink:soap\"", " xmlns:tl=\"urn:tracelink\"",
        " xmlns=\"urn:tracelink:soap\"", " xmlns=\"urn:tracelink\"", " xmlns=\"\"",
        " xmlns:ns2=\"urn:tracelink\"", " xmlns:tl=\"urn:tracelink:soap\"",
        " xmlns:ns2=\"urn:tracelink:soapx\""};
    // The service and fault elements themselves, near the top.
    std::string name;
    std::string decl;
    if ((parent.empty() || parent == "S:Body") && pick(3) != 0) {
      bool fault = pick(3) == 0;
      name = fault ? "tl:Fault" : "ns2:serialNumbersResponse";
      decl = fault ? " xmlns:tl=\"urn:tracelink\"" : " xmlns:ns2=\"urn:tracelink:soap\"";
    } else if (!expectedChild(parent).empty() && pick(3) != 0) {
      // Mostly the shape of a real answer, so that the paths past the
      // namespace search are taken too.
      name = expectedChild(parent);
      if (pick(8) == 0) name = (pick(4) ? "p:" : "ns2:") + name;
      if (name == "RandomizedNumberList" && pick(4) == 0) name = "RfidException";
      if (name == "ErrorMessage" && pick(2) == 0) name = "ErrorCode";
      if (name == "Reason" && pick(2) == 0) name = pick(2) ? "Code" : "Detail";
      if (pick(20) == 0) decl = kDeclarations[pick(std::size(kDeclarations))];
    } else {
      name = std::string(kPrefixes[pick(std::size(kPrefixes))]) + kNames[pick(std::size(kNames))];
      decl = kDeclarations[pick(std::size(kDeclarations))];
    }
    if (pick(6) == 0) decl += " a=\"v&amp;w\"";
    out += "<" + name + decl;
    if (depth > 5 || pick(8) == 0) {
      out += "/>";
      return;
    }
    out += ">";
    const bool structural = !expectedChild(name).empty();
    const size_t items = pick(structural ? 4 : 5) + (structural ? 1 : 0);
    for (size_t i = 0; i < items; ++i) {
      switch (pick(structural ? 20 : 10)) {
        case 0: out += "010123" + std::to_string(pick(100000)); break;
        case 1: out += "\n    a&amp;b&#67;&lt; "; break;
        case 2: out += "<![CDATA[x<y]]>"; break;
        case 3: out += "<!--note-->"; break;
        case 4: out += "<?pi data?>"; break;
        default: element(out, depth + 1, name); break;
      }
    }
    out += "</" + name + ">";
  }

  std::mt19937 rng_;
};

// Byte-level changes of the kind a fuzzer makes: cut, repeat, insert a
// token of the answer vocabulary, change one byte.
std::string mutate(std::string s, std::mt19937& rng) {
  static const char* const kTokens[] = {
      "<SerialNo>", "</SerialNo>", "<SNResponse>", "</SNResponse>", "<![CDATA[", "]]>", "<!--",
      "-->", "&amp;", "&e;", "&#x41;", "&#0;", "xmlns=\"urn:tracelink:soap\"", "<", ">", "/>",
      "\xc3\xa9", "\xe9", "\x01", "<!DOCTYPE r [<!ENTITY e \"x\">]>", "]]", "\"", "'", "="};
  auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const size_t changes = 1 + pick(3);
  for (size_t i = 0; i < changes; ++i) {
    const size_t at = s.empty() ? 0 : pick(s.size() + 1);
    switch (pick(4)) {
      case 0: s.erase(at, pick(16)); break;
      case 1: s.insert(at, s.substr(at, pick(32))); break;
      case 2: s.insert(at, kTokens[pick(std::size(kTokens))]); break;
      default:
        if (!s.empty()) s[std::min(at, s.size() - 1)] = static_cast<char>(pick(256));
        break;
    }
  }
  return s;
}

TEST(AnswerReaderDiff, StreamingReaderMatchesTheTreeReader) {
  std::vector<std::string> inputs = corpus();
  ASSERT_FALSE(inputs.empty());
  AnswerMaker maker(20260302);
  for (int i = 0; i < 3000; ++i) inputs.push_back(maker.make());

  std::mt19937 rng(17);
  const size_t seeds = inputs.size();
  for (size_t i = 0; i < 6000; ++i) {
    inputs.push_back(mutate(inputs[std::uniform_int_distribution<size_t>(0, seeds - 1)(rng)], rng));
  }

  int differing = 0;
  size_t successes = 0;
  for (const std::string& input : inputs) {
    const std::string diff = compare(input);
    if (!diff.empty() && ++differing <= 5) ADD_FAILURE() << diff << "\ninput: " << input;
    if (!soap::readAnswer(input).error) ++successes;
  }
  EXPECT_EQ(differing, 0);
  // The generated answers reach the serial-number path, not only failures.
  EXPECT_GT(successes, 50u);
}

}  // namespace
}  // namespace snstock::soaptest
