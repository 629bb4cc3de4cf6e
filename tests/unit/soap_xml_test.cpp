// The request document: golden documents for both variants, the values as
// configured, resCode escaped, and the length rule.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/reader.h"
#include "soap/http_post.h"
#include "soap/plain_http.h"
#include "soap/soap.h"
#include "test_support.h"

namespace snstock {
namespace {

// Documents and settings are built from a process-wide configuration reader, so a test calls
// configure() before applyXml or settingsFromConfig. TearDown runs before the members are
// destroyed, so the directory still exists when the reader is replaced.
class RequestDocument : public ::testing::Test {
 protected:
  void TearDown() override { config::setReaderForTesting(nullptr); }

  // May be called again within a test: the same file is rewritten and a new Reader installed, as
  // the plain-HTTP test does to add one key. The temporary directory is the sole search directory
  // given.
  void configure(const std::string& toml) {
    testing::writeFile(dir_ / "config.toml", toml);
    config::Options options;
    options.searchDirectories = {dir_.path()};
    options.reports = false;
    config::setReaderForTesting(std::make_unique<config::Reader>(options, nullptr));
  }

  testing::TempDir dir_;
};

// The document as the service expects it, line by line: tabs, then content.
std::string golden(const std::string& sender, const std::string& receiver,
                   const std::string& encoding, const std::string& size,
                   const std::string& name, const std::string& value) {
  // Each pair is a tab count and the content after the tabs. The values are pasted in unescaped,
  // so a caller passes them as they must appear in the document.
  const std::vector<std::pair<int, std::string>> lines = {
      {0, "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
          "xmlns:urn=\"urn:tracelink:soap\">"},
      {2, "<soapenv:Header>"},
      {2, "</soapenv:Header>"},
      {2, "<soapenv:Body>"},
      {2, "<urn:serialNumbersRequest>"},
      {3, "<!--Optional:-->"},
      {3, "<SendingSystem>" + sender + "</SendingSystem>"},
      {3, "<!--Optional:-->"},
      {3, "<ReceivingSystem>" + receiver + "</ReceivingSystem>"},
      {3, "<!--Optional:-->"},
      {3, "<IdType>GS1_SER</IdType>"},
      {3, "<!--Optional:-->"},
      {3, "<EncodingType>" + encoding + "</EncodingType>"},
      {3, "<!--Optional:-->"},
      {3, "<Size>" + size + "</Size>"},
      {3, "<!--Optional:-->"},
      {3, "<ObjectKey>"},
      {4, "<!--Optional:-->"},
      {4, "<Name>" + name + "</Name>"},
      {4, "<!--Optional:-->"},
      {4, "<Value>" + value + "</Value>"},
      {3, "</ObjectKey>"},
      {3, ""},
      {2, "</urn:serialNumbersRequest>"},
      {2, "</soapenv:Body>"},
      {1, "</soapenv:Envelope>"},
  };
  std::string doc;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Line breaks go between lines only, so the document ends with the closing tag and no newline.
    // The entry with empty content still gives a line of three tabs, which the byte comparison
    // needs.
    if (i > 0) doc += '\n';
    doc += std::string(lines[i].first, '\t') + lines[i].second;
  }
  return doc;
}

TEST_F(RequestDocument, BothVariantsAreWrittenByteForByte) {
  configure("[apply.info]\nSender = \"WMS 01\"\nReceiver = \"TRACELINK\"\n");
  EXPECT_EQ(applyXml(1, 1000, "1234567"),
            golden("WMS 01", "TRACELINK", "SSCC", "1000", "COMPANY_PREFIX", "1234567|0"));
  // Type 1 alone asks for SSCC here; zero, another positive number and a negative one all give the
  // SGTIN form, where the code stands without the "|0" suffix.
  for (int32_t type : {0, 2, -1}) {
    EXPECT_EQ(applyXml(type, 500, "01234567890128"),
              golden("WMS 01", "TRACELINK", "SGTIN", "500", "GTIN", "01234567890128"))
        << "type " << type;
  }
}

TEST_F(RequestDocument, AbsentSettingsAndEmptyCodeGiveEmptyValues) {
  configure("");
  EXPECT_EQ(applyXml(0, 1, ""), golden("", "", "SGTIN", "1", "GTIN", ""));
  // The suffix does not depend on the code: an empty one still leaves "|0" as the value.
  EXPECT_EQ(applyXml(1, 1, ""), golden("", "", "SSCC", "1", "COMPANY_PREFIX", "|0"));
}

TEST_F(RequestDocument, SenderIsWrittenExactlyAsConfigured) {
  // The sender has outer blanks, tags, a percent sign and a ready-made &amp;. All must come
  // through unchanged, so escaping it, trimming it or using it as a format string would fail the
  // comparison.
  configure("[apply.info]\nSender = \" a <b>50% &amp; </b> \"\nReceiver = \"x&y\"\n");
  EXPECT_EQ(applyXml(0, 7, "1"), golden(" a <b>50% &amp; </b> ", "x&y", "SGTIN", "7", "GTIN", "1"));
}

// A line break in a code from the product master stays a character of the
// value for the service, and no line break of the logged document.
TEST_F(RequestDocument, ControlCharactersInResCodeAreReferences) {
  configure("");
  // The references are decimal: line feed is 10, carriage return 13 and \x01 is 1. XML parsers
  // turn a literal carriage return into a line feed, so only a reference preserves it.
  EXPECT_EQ(applyXml(0, 1, "0123\n[INFO] forged\r\x01"),
            golden("", "", "SGTIN", "1", "GTIN", "0123&#10;[INFO] forged&#13;&#1;"));
}

// Credentials over plain http:// beyond this machine need
// SoapAllowPlainHttp: without it the settings carry the refusal, so nothing
// is sent, and it names the key.
TEST_F(RequestDocument, PlainHttpBeyondLoopbackNeedsItsOwnKey) {
  struct Case {
    const char* url;
    const char* host;  // empty: allowed as it is
  } cases[] = {
      {"https://sn.example.com/api", ""},     {"http://127.0.0.1:8080/x", ""},
      {"HTTP://localhost/x", ""},             {"http://[::1]:80/", ""},
      {"http://127.1.2.3/", ""},              {"http://sn.example.com/api", "sn.example.com"},
      {"http://u:pw@10.0.0.5:8080/", "10.0.0.5"}, {"http://[fe80::1]/", "fe80::1"},
      {"http://127.0.0.1.example.com/", "127.0.0.1.example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(soap::plainHttpHost(c.url), c.host) << c.url;

  // ENVIRONMENT = "test" goes with the table [apply.test]. That table comes last and its text ends
  // in a newline, so a key appended to the string lands in it.
  const std::string toml =
      "[apply.info]\nENVIRONMENT = \"test\"\n[apply.test]\nSoapUrl = \"http://sn.example.com/api\"\n"
      "SoapUser = \"u\"\nSoapPass = \"pw\"\n";
  configure(toml);
  const soap::PostSettings refused = soap::settingsFromConfig();
  ASSERT_TRUE(refused.error);
  EXPECT_NE(refused.error.text().find("set SoapAllowPlainHttp = true in [apply.test]"), std::string::npos)
      << refused.error.text();
  configure(toml + "SoapAllowPlainHttp = true\n");
  EXPECT_FALSE(soap::settingsFromConfig().error);
}

TEST_F(RequestDocument, MarkupInResCodeStaysInsideTheValue) {
  configure("");
  // Written raw, this code would close Value and add a second Size of 9999 to the request.
  // Escaped, it stays one text, with the "|0" of type 1 after it.
  const std::string code = "0123</Value><Size>9999</Size><Value>&x";
  const std::string doc = applyXml(1, 10, code);
  EXPECT_EQ(doc, golden("", "", "SSCC", "10", "COMPANY_PREFIX",
                        "0123&lt;/Value&gt;&lt;Size&gt;9999&lt;/Size&gt;&lt;Value&gt;&amp;x|0"));

  // Read back by an XML parser, the value is the code itself.
  std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> parsed(
      xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, "UTF-8", XML_PARSE_NONET),
      xmlFreeDoc);
  // The parser gives null for a document that is not well-formed, and the walk below dereferences
  // it, so the test must stop here.
  ASSERT_TRUE(parsed);
  const xmlNode* node = xmlDocGetRootElement(parsed.get());
  std::vector<std::string> path = {"Body", "serialNumbersRequest", "ObjectKey", "Value"};
  for (const std::string& name : path) {
    const xmlNode* next = nullptr;
    for (const xmlNode* c = node->children; c; c = c->next) {
      // libxml2 keeps the prefix out of name, so "Body" matches soapenv:Body. The type check
      // passes over the comments and the whitespace between tags. Without a break, the last of
      // several siblings with the same name is taken.
      if (c->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(c->name)) next = c;
    }
    ASSERT_NE(next, nullptr) << name;
    node = next;
  }
  // The content is a fresh allocation with the references resolved, so it can be compared with the
  // unescaped code; it has to be released with xmlFree.
  std::unique_ptr<xmlChar, void (*)(void*)> text(xmlNodeGetContent(node), xmlFree);
  EXPECT_EQ(reinterpret_cast<const char*>(text.get()), code + "|0");
}

TEST_F(RequestDocument, LengthIsTheFixedPartPlusTheValues) {
  configure("[apply.info]\nSender = \"发送方\"\nReceiver = \"R\"\n");
  struct Case {
    int32_t type, size;
    std::string code, sizeText, encoding, name, value;
  } cases[] = {
      {0, -42, "01234567890128", "-42", "SGTIN", "GTIN", "01234567890128"},
      {1, 2147483647, "7", "2147483647", "SSCC", "COMPANY_PREFIX", "7|0"},
      {5, 0, "", "0", "SGTIN", "GTIN", ""},
  };
  for (const auto& c : cases) {
    // Lengths are bytes: the three-character sender counts 9 and the receiver 1. The first case
    // adds 3 for "-42", 5 for SGTIN, 4 for GTIN and 14 for the code, 36 in all, so 684 bytes are
    // expected.
    const size_t values = std::string("发送方").size() + 1 + c.sizeText.size() +
                          c.encoding.size() + c.name.size() + c.value.size();
    // 648 is the golden document with these values empty: 623 bytes in its 26 lines, tabs and the
    // constant GS1_SER included, plus 25 line breaks. A change to the template's text or
    // indentation changes this number too.
    EXPECT_EQ(applyXml(c.type, c.size, c.code).size(), 648 + values) << c.sizeText;
  }
}

}  // namespace
}  // namespace snstock
