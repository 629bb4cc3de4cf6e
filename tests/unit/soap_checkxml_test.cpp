// The answer reader: one table of answers of every shape, each with the
// list or error it gives and the message it logs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "soap/soap.h"
#include "messages/message.h"
#include "catalogue_text.h"
#include "test_support.h"

namespace snstock {
namespace {

const std::string kEnvOpen =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\"><S:Body>";
const std::string kEnvClose = "</S:Body></S:Envelope>";

// A serial-number answer around `inner` (the content of the service element).
std::string answer(const std::string& inner) {
  // The prefix is bound on the service element itself and the parts inside carry none, so they are
  // in no namespace. That keeps exactly one element in the service namespace, which the rows built
  // with this helper rely on.
  return kEnvOpen + "<ns2:serialNumbersResponse xmlns:ns2=\"urn:tracelink:soap\">" + inner +
         "</ns2:serialNumbersResponse>" + kEnvClose;
}
// Supplies the two levels between the service element and the serial numbers, so a row states only
// the list's content. An empty `inner` still makes a complete answer: it reads as success with no
// serial numbers.
std::string list(const std::string& inner) {
  return answer("<SNResponse><RandomizedNumberList>" + inner +
                "</RandomizedNumberList></SNResponse>");
}
// `inner` sits where the prefix tl is bound, so a row can place a second element in the fault
// namespace by writing that prefix, as "two fault elements" does. The faultcode and faultstring
// are there as decoys: no row expects "boom" in the error text.
std::string fault(const std::string& inner) {
  return kEnvOpen + "<S:Fault><faultcode>S:Server</faultcode><faultstring>boom</faultstring>"
         "<detail><tl:Fault xmlns:tl=\"urn:tracelink\">" + inner +
         "</tl:Fault></detail></S:Fault>" + kEnvClose;
}

using testing::filled;

// The kinds exclude each other: check also asserts that the message not chosen is absent. readErr
// carries the error's text, xmlError is a fixed text.
enum class Log { none, readErr, xmlError };

// One row of expectations. `ok` decides which fields count: `serials` is compared only on success,
// `error` only on failure. `readFailure` stands last with a default so that most rows can leave it
// out.
struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> serials;  // expected on success
  bool ok;
  std::string error;                 // expected error text (ok == false)
  Log log;
  bool readFailure = false;          // error text is the reader's own
};

// `out` must be the output captured during the very call that gave `got`, since the logged text is
// compared with the returned error.
void check(const Case& c, const CheckResult& got, const std::string& out) {
  SCOPED_TRACE(c.name);
  if (c.ok) {
    EXPECT_FALSE(got.error) << got.error.text();
    EXPECT_EQ(got.serials, c.serials);
  } else {
    // The error must be set even where its text is empty, as in "exception with no part". On
    // failure this leaves only check, skipping the log checks of this row; the table loop goes on
    // with the next one.
    ASSERT_TRUE(got.error);
    // A failed reading hands over no partial list, even if a serial number stands before the place
    // where the input breaks.
    EXPECT_TRUE(got.serials.empty());
    if (c.readFailure) {
      EXPECT_FALSE(got.error.text().empty());
      EXPECT_NE(got.error.text().find(c.error), std::string::npos) << got.error.text();
    } else {
      // Exact comparison also fixes the order of the joined parts. In "fault with a missing part"
      // the Detail x comes before the Code 500 in the input, yet the text is "500;x": code first,
      // and no separator for the absent reason.
      EXPECT_EQ(got.error.text(), c.error);
    }
  }
  // Filled with an empty text, the message serves to prove that no read error was logged, whatever
  // its text. This works only while the inserted text does not split the catalogue message in two.
  const std::string readErrPrefix = filled("APLY_SOAPPARSE_READERR", "");
  const std::string xmlError = catalogueText("APLY_SOAPPARSE_XMLERROR");
  switch (c.log) {
    case Log::none:
      EXPECT_EQ(out.find(readErrPrefix), std::string::npos) << out;
      EXPECT_EQ(out.find(xmlError), std::string::npos) << out;
      break;
    case Log::readErr:
      // Searches for the message filled with the returned error, so the log and the caller must
      // get the same text.
      EXPECT_NE(out.find(filled("APLY_SOAPPARSE_READERR", got.error.text())), std::string::npos)
          << out;
      EXPECT_EQ(out.find(xmlError), std::string::npos) << out;
      break;
    case Log::xmlError:
      EXPECT_NE(out.find(xmlError), std::string::npos) << out;
      EXPECT_EQ(out.find(readErrPrefix), std::string::npos) << out;
      break;
  }
}

// With `isText` the input is the answer itself, otherwise the path of a file holding it. The
// capture has to end before returning, because GoogleTest allows only one capture of stdout at a
// time.
CheckResult run(std::string_view input, bool isText, std::string& out) {
  ::testing::internal::CaptureStdout();
  CheckResult r = Checkxml(input, isText);
  out = ::testing::internal::GetCapturedStdout();
  return r;
}

// Alone it is the whole error text and goes with Log::xmlError. Followed by a colon and a reason
// it is logged as a read error instead.
const std::string kParse = "XML PARSE ERROR";

TEST(Checkxml, ReadsEveryShapeOfAnswer) {
  // Opens two elements, so each row using it has to close RfidException and then SNResponse.
  const std::string exception = "<SNResponse><RfidException>";
  // The rows together fix which element is read. A single element in the service namespace is
  // taken, even beside a fault element; with several, a single fault element is taken; failing
  // both, the result is the bare parse error. In the default namespace row the children inherit
  // the service namespace, which makes four such elements instead of one, hence the parse error.
  // Within a serial number, CDATA joins the text around it (a, b, c give "abc"), while a comment
  // or a child element ends it (12, then 34, gives "12").
  const Case cases[] = {
      // Serial-number answers.
      {"serials in order", list("<SerialNo>0101</SerialNo><SerialNo>0102</SerialNo>"),
       {"0101", "0102"}, true, "", Log::none},
      {"white space kept", list("<SerialNo>\n    0103\n</SerialNo><SerialNo>  </SerialNo>"),
       {"\n    0103\n", "  "}, true, "", Log::none},
      {"references and CDATA",
       list("<SerialNo>A&amp;B&#67;&lt;</SerialNo><SerialNo><![CDATA[x<y]]></SerialNo>"
            "<SerialNo>a<![CDATA[b]]>c</SerialNo>"),
       {"A&BC<", "x<y", "abc"}, true, "", Log::none},
      {"comment ends the text", list("<SerialNo>12<!--c-->34</SerialNo>"), {"12"}, true, "",
       Log::none},
      {"child element ends the text", list("<SerialNo>12<b>x</b>34</SerialNo>"), {"12"}, true,
       "", Log::none},
      {"prefixed taken, nested and others not",
       list("<p:SerialNo xmlns:p=\"urn:other\">1</p:SerialNo><Wrap><SerialNo>2</SerialNo></Wrap>"
            "<Other>3</Other><SerialNo/>"),
       {"1", ""}, true, "", Log::none},
      {"empty list", list(""), {}, true, "", Log::none},
      {"first SNResponse only",
       answer("<SNResponse><RandomizedNumberList><SerialNo>1</SerialNo></RandomizedNumberList>"
              "</SNResponse><SNResponse><RandomizedNumberList><SerialNo>2</SerialNo>"
              "</RandomizedNumberList></SNResponse>"),
       {"1"}, true, "", Log::none},
      {"list wins over exception",
       answer("<SNResponse><RfidException><ErrorCode>9</ErrorCode></RfidException>"
              "<RandomizedNumberList><SerialNo>5</SerialNo></RandomizedNumberList></SNResponse>"),
       {"5"}, true, "", Log::none},
      {"service element at the top",
       "<a:r xmlns:a=\"urn:tracelink:soap\"><SNResponse><RandomizedNumberList><SerialNo>8"
       "</SerialNo></RandomizedNumberList></SNResponse></a:r>",
       {"8"}, true, "", Log::none},
      {"declared encoding ignored: read as UTF-8",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a:r xmlns:a=\"urn:tracelink:soap\">"
       "<SNResponse><RandomizedNumberList><SerialNo>\xc3\xa9</SerialNo></RandomizedNumberList>"
       "</SNResponse></a:r>",
       {"\xc3\xa9"}, true, "", Log::none},
      {"service element and fault element: fault not looked at",
       answer("<SNResponse><RandomizedNumberList><SerialNo>1</SerialNo></RandomizedNumberList>"
              "</SNResponse><f:F xmlns:f=\"urn:tracelink\"><Code>1</Code></f:F>"),
       {"1"}, true, "", Log::none},

      // Exception answers.
      {"exception with both parts",
       answer(exception + "<ErrorCode>E42</ErrorCode><ErrorMessage>Quota</ErrorMessage>"
              "</RfidException></SNResponse>"),
       {}, false, "E42;Quota", Log::readErr},
      {"exception with the message only",
       answer(exception + "<ErrorMessage>Quota exceeded</ErrorMessage></RfidException>"
              "</SNResponse>"),
       {}, false, "Quota exceeded", Log::readErr},
      {"exception with no part", answer(exception + "</RfidException></SNResponse>"), {}, false,
       "", Log::readErr},
      // Answers of the service without the parts it always sends say so.
      {"no SNResponse", answer("<Other/>"), {}, false,
       kParse + ": the service's answer holds no SNResponse", Log::readErr},
      {"SNResponse with neither", answer("<SNResponse><X/></SNResponse>"), {}, false,
       kParse + ": SNResponse holds neither RandomizedNumberList nor RfidException",
       Log::readErr},

      // Fault answers and the rest.
      {"fault with all parts", fault("<Code>500</Code><Reason>r</Reason><Detail>d</Detail>"), {},
       false, "500;r;d", Log::readErr},
      {"fault with a missing part", fault("<Detail>x</Detail><Code>500</Code>"), {}, false,
       "500;x", Log::readErr},
      {"several service elements (default namespace)",
       kEnvOpen + "<serialNumbersResponse xmlns=\"urn:tracelink:soap\"><SNResponse>"
                  "<RandomizedNumberList><SerialNo>1</SerialNo></RandomizedNumberList>"
                  "</SNResponse></serialNumbersResponse>" + kEnvClose,
       {}, false, kParse, Log::xmlError},
      {"several service elements and one fault element",
       kEnvOpen + "<a:x xmlns:a=\"urn:tracelink:soap\"/><a:y xmlns:a=\"urn:tracelink:soap\"/>"
                  "<f:F xmlns:f=\"urn:tracelink\"><Reason>down</Reason></f:F>" + kEnvClose,
       {}, false, "down", Log::readErr},
      {"two fault elements", fault("<Code>1</Code><tl:Code>2</tl:Code>"), {}, false, kParse,
       Log::xmlError},
      {"SOAP fault without a fault element",
       kEnvOpen + "<S:Fault><faultcode>S:Server</faultcode></S:Fault>" + kEnvClose, {}, false,
       kParse, Log::xmlError},
      {"undeclared prefix has no namespace",
       "<p:serialNumbersResponse><SNResponse/></p:serialNumbersResponse>", {}, false, kParse,
       Log::xmlError},
      {"HTML page", "<html><body><h1>401 Unauthorized</h1></body></html>", {}, false, kParse,
       Log::xmlError},
      {"empty text", "", {}, false, kParse, Log::xmlError},
      {"plain text", "Service Unavailable & down", {}, false, kParse, Log::xmlError},

      // Read failures.
      {"mismatched end tag", "<a>\n<b>\n</c></a>", {}, false, "line 3:", Log::readErr, true},
      {"input ends inside markup", list("<SerialNo>1</Serial"), {}, false, "line 1:",
       Log::readErr, true},
      {"undefined entity", list("<SerialNo>&nbsp;</SerialNo>"), {}, false, "nbsp",
       Log::readErr, true},
      {"entity declared in a DTD",
       "<!DOCTYPE r [<!ENTITY e \"1\">]><a:r xmlns:a=\"urn:tracelink:soap\"><SNResponse>"
       "<RandomizedNumberList><SerialNo>&e;</SerialNo></RandomizedNumberList></SNResponse></a:r>",
       {}, false, "'e'", Log::readErr, true},
      {"entity declared in a DTD with an external subset",
       "<!DOCTYPE r SYSTEM \"http://127.0.0.1:9/x.dtd\" [<!ENTITY e \"1\">]><r>&e;</r>", {},
       false, "'e'", Log::readErr, true},
      {"entity in an attribute", "<!DOCTYPE r [<!ENTITY e \"1\">]><r a=\"&e;\"/>", {}, false,
       "'e'", Log::readErr, true},
      {"billion laughs",
       "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
       "<r>&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;</r>",
       {}, false, "'d'", Log::readErr, true},
      {"bytes that are not UTF-8", list("<SerialNo>\xe9t\xe9</SerialNo>"), {}, false, "line 1:",
       Log::readErr, true},
      {"character XML forbids", list("<SerialNo>\x01</SerialNo>"), {}, false, "line 1:",
       Log::readErr, true},
      {"content after the top-level end tag", list("") + "<again/>", {}, false, "line 1:",
       Log::readErr, true},
      {"text after the top-level end tag", list("") + "tail", {}, false, "line 1:",
       Log::readErr, true},
  };
  // Each row gets its own output string, and a failing row does not keep the later ones from
  // running.
  for (const Case& c : cases) {
    std::string out;
    CheckResult got = run(c.input, true, out);
    check(c, got, out);
  }
}

// The path goes straight to run, so the `input` field of these rows stays empty; check does not
// read it.
TEST(Checkxml, FileForm) {
  testing::TempDir dir;
  testing::writeFile(dir / "answer.xml", list("<SerialNo>7</SerialNo>"));
  std::string out;
  // The order in which the arguments are evaluated does not matter: check takes `out` by reference
  // and reads it only after run has filled it.
  check({"existing file", "", {"7"}, true, "", Log::none},
        run((dir / "answer.xml").string(), false, out), out);

  const std::string missing = (dir / "missing.xml").string();
  // Only the file's name and the colon after it are fixed here. A file that cannot be opened must
  // be reported and logged like any other read error, not as an answer of the wrong shape.
  check({"missing file", "", {}, false, "missing.xml: ", Log::readErr, true},
        run(missing, false, out), out);
}

}  // namespace
}  // namespace snstock
