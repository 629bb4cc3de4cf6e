// Every file format gives the service the same values for its keys, and each
// maps its own constructs onto the tree as the operator's guide says.
#include "config/formats.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/reader.h"
#include "test_support.h"

namespace snstock::config {
namespace {

using snstock::testing::TempDir;
using snstock::testing::writeFile;

const char* kToml = R"(
[apply]
threshold = 100000
[apply.level]
1 = 10000
2 = 2000
[apply.info]
Sender = "SENDER-1"
Receiver = "TRACELINK"
ENVIRONMENT = "test"
[apply.test]
SoapUrl = "https://sn.example.com/soap?a=1&b=2"
SoapUser = "svc"
SoapPass = "p#ss;word"
[database.default]
type = "mssql"
host = "db.example.com"
port = 1433
[logger]
path = "log/"
)";

const char* kYaml = R"(
apply:
  threshold: 100000
  level:
    1: 10000
    2: 2000
  info:
    Sender: SENDER-1
    Receiver: TRACELINK
    ENVIRONMENT: test
  test:
    SoapUrl: "https://sn.example.com/soap?a=1&b=2"
    SoapUser: svc
    SoapPass: "p#ss;word"
database:
  default:
    type: mssql
    host: db.example.com
    port: 1433
logger:
  path: log/
)";

const char* kJson = R"({
  "apply": {
    "threshold": 100000,
    "level": {"1": 10000, "2": 2000},
    "info": {"Sender": "SENDER-1", "Receiver": "TRACELINK", "ENVIRONMENT": "test"},
    "test": {"SoapUrl": "https://sn.example.com/soap?a=1&b=2", "SoapUser": "svc", "SoapPass": "p#ss;word"}
  },
  "database": {"default": {"type": "mssql", "host": "db.example.com", "port": 1433}},
  "logger": {"path": "log/"}
})";

const char* kIni = R"(
; the service's settings
[apply]
threshold = 100000
[apply.level]
1 = 10000
2 = 2000
[apply.info]
Sender = SENDER-1
Receiver = TRACELINK
ENVIRONMENT = test
[apply.test]
SoapUrl = https://sn.example.com/soap?a=1&b=2
SoapUser = svc
SoapPass = p#ss;word
[database.default]
type = mssql
host = db.example.com
port = 1433
[logger]
path = log/
)";

// XML element names cannot be numbers: the levels form a list, whose element
// 1 is the second.
const char* kXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<config>
  <apply>
    <threshold>100000</threshold>
    <level>0</level>
    <level>10000</level>
    <level>2000</level>
    <info Sender="SENDER-1">
      <Receiver>TRACELINK</Receiver>
      <ENVIRONMENT>test</ENVIRONMENT>
    </info>
    <test>
      <SoapUrl>https://sn.example.com/soap?a=1&amp;b=2</SoapUrl>
      <SoapUser>svc</SoapUser>
      <SoapPass><![CDATA[p#ss;word]]></SoapPass>
    </test>
  </apply>
  <database><default type="mssql"><host>db.example.com</host><port>1433</port></default></database>
  <logger path="log/"/>
</config>
)";

TEST(ConfigFormats, EveryFormatGivesTheServiceTheSameValues) {
  struct Case {
    const char* name;
    const char* content;
  } cases[] = {{"config.toml", kToml}, {"config.yaml", kYaml}, {"config.yml", kYaml},
               {"config.json", kJson}, {"config.ini", kIni},   {"config.xml", kXml}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir / c.name, c.content);
    Options o;
    o.searchDirectories = {dir.path()};
    o.watch = false;
    Reader r(o, nullptr);
    EXPECT_EQ(r.fileName(), c.name);
    EXPECT_EQ(r.readInt("apply.threshold"), 100000);
    EXPECT_EQ(r.readText("apply.threshold"), "100000");
    EXPECT_EQ(r.readInt("apply.level.1"), 10000);
    EXPECT_EQ(r.readInt("apply.level.2"), 2000);
    EXPECT_EQ(r.readInt("apply.level.3"), 0);
    EXPECT_EQ(r.readText("apply.info.Sender"), "SENDER-1");
    EXPECT_EQ(r.readText("apply.info.Receiver"), "TRACELINK");
    EXPECT_EQ(r.readText("apply.info.ENVIRONMENT"), "test");
    EXPECT_EQ(r.readText("apply.info.environment"), "");
    EXPECT_EQ(r.readText("apply.test.SoapUrl"), "https://sn.example.com/soap?a=1&b=2");
    EXPECT_EQ(r.readText("apply.test.SoapPass"), "p#ss;word");
    auto db = r.readTopSection("database");
    ASSERT_NE(db, nullptr);
    ASSERT_NE(db->find("default.host"), nullptr);
    EXPECT_EQ(db->find("default.host")->asText(), "db.example.com");
    EXPECT_EQ(db->find("default.port")->asInt(), 1433);
    EXPECT_EQ(db->find("default.type")->asText(), "mssql");
    EXPECT_EQ(r.readText("database.default.host"), "db.example.com");
    EXPECT_EQ(r.readText("logger.path"), "log/");
    ASSERT_NE(r.readSection("logger"), nullptr);
  }
}

// How each format's own constructs land in the tree, shown as the tree's JSON.
TEST(ConfigFormats, MapsEachFormatOntoTheTree) {
  struct Case {
    Format format;
    const char* content;
    const char* json;
  } cases[] = {
      // TOML: integers become numbers, dates keep their notation.
      {Format::toml, "a = 1\nd = 2024-01-02\n[t]\nx = [1, 'two', true]\n",
       R"({"a":1,"d":"2024-01-02","t":{"x":[1,"two",true]}})"},
      // YAML: plain scalars are typed by the YAML core schema, quoted ones stay
      // text; a null is absent in a mapping and an empty text in a list.
      {Format::yaml,
       "a: 010\nb: '010'\nc: 0x10\nd: yes\ne: True\nf: ~\ng: [1, null, 2.5]\nh: |\n  two\n  lines\n"
       "i: -1.5e3\nj: 0o17\nk: 1.2.3\nl: .5\nm: !!str 12\n",
       R"({"a":10,"b":"010","c":16,"d":"yes","e":true,"g":[1,"",2.5],"h":"two\nlines\n",)"
       R"("i":-1500,"j":15,"k":"1.2.3","l":0.5,"m":"12"})"},
      {Format::json, R"({"a": null, "b": [null, 1.5], "c": 12345678901})", R"({"b":["",1.5],"c":12345678901})"},
      // INI: keys before the first header sit at the root; dotted headers nest;
      // every value is a text; a repeated key joins its values line by line.
      {Format::ini, "top = 1\n[a.b.c]\nx = 1 ; comment\n[a]\ny = two words\ny = again\n",
       R"({"a":{"b":{"c":{"x":"1"}},"y":"two words\nagain"},"top":"1"})"},
      // XML: attributes as keys, repeated names as a list, text beside child
      // elements under "#text", an empty element as an empty text; namespace
      // prefixes are dropped and entities are not expanded.
      {Format::xml,
       R"(<?xml version="1.0"?>
<!DOCTYPE r [<!ENTITY e "expanded">]>
<r top="1"><n:a xmlns:n="urn:x">x</n:a><l>1</l><l><k>2</k></l><t id="7">text</t><e/><m>&e;</m></r>)",
       R"({"a":"x","e":"","l":["1",{"k":"2"}],"m":"","t":{"#text":"text","id":"7"},"top":"1"})"},
  };
  for (const auto& c : cases) {
    Value tree;
    Error err = parse(c.format, c.content, tree);
    EXPECT_FALSE(err) << c.content << ": " << err.text();
    EXPECT_EQ(tree.toJson(), c.json) << c.content;
  }
}

TEST(ConfigFormats, GivesTheParsersOwnErrorText) {
  const std::string longLine = "[a]\nlong = " + std::string(300, 'x') + "\n";
  struct Case {
    Format format;
    const char* content;
    const char* contains;
  } cases[] = {
      {Format::toml, "a = \n", "line 1"},
      // The parser's quote of what it read goes: it may be a password's start.
      {Format::toml, "[a]\nb = tsecret\n", "line 2"},
      {Format::toml, "[a]\nb = \"x\"\nc = 12secret\n", "line 3"},
      {Format::toml, "pass = 'secret\n", "line 1"},
      {Format::yaml, "a: [1, 2\n", "line"},
      {Format::yaml, "- 1\n- 2\n", "not a table"},
      {Format::json, "[1, 2]", "not a table"},
      {Format::json, R"({"pass": "secret" "x": 1})", "parse error"},
      {Format::ini, "[a]\nx = 1\n[a.x]\ny = 2\n", "line 4: section [a.x] clashes"},
      {Format::ini, "[a]\nno equals sign\n", "line 2"},
      {Format::ini, longLine.c_str(), "line 2 is longer"},
      {Format::xml, "<r><a></r>", "line 1"},
      // No external entity is fetched or read.
      {Format::xml, R"(<!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]><r><a>&x;</a></r>)", nullptr},
  };
  for (const auto& c : cases) {
    Value tree;
    Error err = parse(c.format, c.content, tree);
    if (!c.contains) {
      EXPECT_EQ(tree.toJson().find("root:"), std::string::npos) << c.content;
      continue;
    }
    ASSERT_TRUE(err) << c.content;
    EXPECT_NE(err.text().find(c.contains), std::string::npos) << err.text();
    EXPECT_EQ(err.text().find("secret"), std::string::npos) << err.text();
    EXPECT_TRUE(tree.table().empty());
  }
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// "name: &name [*previous, ...]": a node of `n` aliases of `previous`.
std::string yamlLevel(char name, char previous, int n) {
  std::string items;
  for (int i = 0; i < n; ++i) items += std::string(i ? ", *" : "*") + previous;
  return fmt::format("{}: &{} [{}]\n", name, name, items);
}

// Mistaken edits of a running service's file that the parsers alone could not
// survive (stack overflow, endless recursion, memory exhausted, quadratic
// time): each is a parse failure that says what is wrong and leaves no values.
TEST(ConfigFormats, RefusesWhatItCouldNotSurviveAsAParseFailure) {
  std::string laughs = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char c = 'b'; c <= 'i'; ++c) laughs += yamlLevel(c, static_cast<char>(c - 1), 9);
  const std::string longText =
      "a: &a \"" + std::string(64 * 1024, 'x') + "\"\n" + yamlLevel('b', 'a', 16) + yamlLevel('c', 'b', 17);
  std::string attributes;
  for (int i = 0; i < 20000; ++i) attributes += fmt::format(" a{}=\"\"", i);
  std::string defaults;
  for (int i = 0; i < 20000; ++i) defaults += fmt::format(" a{} CDATA \"x\"", i);
  struct Case {
    const char* name;
    Format format;
    std::string content;
    const char* contains;
  } cases[] = {
      {"alias inside its own sequence", Format::yaml, "a: &a [*a]\n", "an alias refers to the node that contains it"},
      {"alias inside its own mapping", Format::yaml, "a: &a {b: *a}\n", "an alias refers to the node that contains it"},
      {"alias deeper inside", Format::yaml, "a: &a\n  b:\n    - c: *a\n", "contains it"},
      {"billion laughs", Format::yaml, laughs, "more than 100000 values"},
      {"one long text repeated", Format::yaml, longText, "more than 16 MiB of text"},
      {"deep YAML", Format::yaml, "a: " + std::string(300, '[') + std::string(300, ']'), "nested more than 256"},
      {"alias that deepens", Format::yaml, "a: &a " + std::string(255, '[') + std::string(255, ']') + "\nb: [*a]\n",
       "nested more than 256"},
      {"deep JSON", Format::json, "{\"a\":" + std::string(5833, '[') + std::string(5833, ']') + "}",
       "nested more than 256 deep (line 1, column 261)"},
      {"long dotted TOML key", Format::toml, "a" + repeat(".a", 12700) + " = 1\n", "nested more than 256"},
      {"long TOML table header", Format::toml, "[a" + repeat(".a", 12700) + "]\n", "nested more than 256"},
      {"deep TOML inline values", Format::toml, "a = " + repeat("{b.c = ", 130) + "1" + repeat("}", 130),
       "nested more than 256"},
      {"deep XML", Format::xml, repeat("<e>", 300) + repeat("</e>", 300), "elements nested more than 256 deep"},
      {"XML element with 20000 attributes", Format::xml, "<r><e" + attributes + "/></r>",
       "more than 256 attributes on one element (line 1, column 4)"},
      {"XML entity holding such an element", Format::xml,
       "<!DOCTYPE r [<!ENTITY e \"<e" + repeat(" a=''", 300) + "/>\">]><r>&e;</r>",
       "more than 256 attributes in a declaration"},
      {"DTD with 20000 attribute defaults", Format::xml,
       "<!DOCTYPE r [<!ATTLIST e" + defaults + ">]><r><e/><e/></r>", "more than 32 attribute defaults"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value tree;
    Error err = parse(c.format, c.content, tree);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(c.contains), std::string::npos) << err.text();
    EXPECT_TRUE(tree.table().empty());
  }
}

// Each limit sits where the operator's guide puts it: at the limit the file
// reads, one beyond it fails. Brackets, dots and '=' inside strings, comments
// and CDATA are no structure and count for nothing.
TEST(ConfigFormats, LimitsCountOnlyStructure) {
  // Containers counted from the top-level table.
  auto json = [](int n) { return "{\"a\":" + std::string(n - 1, '[') + std::string(n - 1, ']') + "}"; };
  auto header = [](int n) { return "[a" + repeat(".a", n - 2) + "]\nx = 1\n"; };
  auto yaml = [](int n) { return "a: " + std::string(n - 1, '[') + std::string(n - 1, ']') + "\n"; };
  auto elements = [](int n) { return repeat("<e>", n) + "x" + repeat("</e>", n); };
  auto attributes = [](int n) {
    std::string tag = "<r><e";
    for (int i = 0; i < n; ++i) tag += fmt::format(" a{}='='", i);
    return tag + ">x</e></r>";
  };
  const std::string tomlText = "\"" + repeat("a.", 300) + "\" = 'x" + repeat(".", 300) + "'\n# " +
                               repeat("a.", 300) + "\nb = \"\"\"\n" + repeat("[a.b]\n", 300) + "\"\"\"\nc = '''" +
                               repeat("{", 300) + "'''\nd = [\"]]]\", '[[['," + repeat("[", 200) +
                               repeat("]", 200) + "]\n[\"" + repeat(".", 300) + "\"]\n";
  std::string entities = "<!DOCTYPE r [";
  for (int i = 0; i < 200; ++i) entities += fmt::format("<!ENTITY e{} 'a=b=c'>", i);
  entities += "]><r/>";
  const std::string xmlText = "<r><!-- " + std::string(300, '=') + " <e a=''> --><a><![CDATA[" +
                              repeat("<e a='1'>", 300) + "]]></a><?pi " + std::string(300, '=') + "?><b c='" +
                              std::string(300, '=') + "'/></r>";
  struct Case {
    Format format;
    std::string content;
    bool reads;
  } cases[] = {
      {Format::json, json(256), true},
      {Format::json, json(257), false},
      {Format::json, "{\"a\": \"" + std::string(300, '[') + "\\\"{\"}", true},
      {Format::toml, header(256), true},
      {Format::toml, header(257), false},
      // An array of tables is a list and a table.
      {Format::toml, "[[a" + repeat(".a", 253) + "]]\n", true},
      {Format::toml, "[[a" + repeat(".a", 254) + "]]\n", false},
      {Format::toml, "a" + repeat(".a", 254) + " = [1]\n", true},
      {Format::toml, "a" + repeat(".a", 255) + " = [1]\n", false},
      {Format::toml, tomlText, true},
      {Format::yaml, yaml(256), true},
      {Format::yaml, yaml(257), false},
      {Format::yaml, "a: \"" + std::string(300, '[') + "\"\n", true},
      {Format::xml, elements(256), true},
      {Format::xml, elements(257), false},
      {Format::xml, attributes(256), true},
      {Format::xml, attributes(257), false},
      {Format::xml, xmlText, true},
      {Format::xml, entities, true},  // counted one declaration at a time
  };
  for (const auto& c : cases) {
    Value tree;
    Error err = parse(c.format, c.content, tree);
    EXPECT_EQ(!err, c.reads) << c.content.substr(0, 120) << ": " << err.text();
  }
}

// A key repeated many times joins its values in time linear in the text.
TEST(ConfigFormats, JoinsAnIniKeyRepeatedManyTimes) {
  Value tree;
  Error err = parse(Format::ini, "[s]\n" + repeat("k = v\n", 100000), tree);
  ASSERT_FALSE(err) << err.text();
  const std::string& joined = tree.find("s.k")->text();
  EXPECT_EQ(joined.size(), 100000u * 2 - 1);
  EXPECT_EQ(joined.substr(0, 6), "v\nv\nv\n");
}

TEST(ConfigFormats, RecognisesTheFormatByExtensionElseByContent) {
  EXPECT_EQ(formatOf("config.TOML", ""), Format::toml);
  EXPECT_EQ(formatOf("dir.d/config.Yml", ""), Format::yaml);
  EXPECT_EQ(formatOf("config.json", "<x/>"), Format::json);
  EXPECT_EQ(formatOf("config.ini", ""), Format::ini);
  EXPECT_EQ(formatOf("config.xml", ""), Format::xml);
  EXPECT_EQ(formatOf("settings", "  <config/>"), Format::xml);
  EXPECT_EQ(formatOf("settings.conf", "\n{\"a\": 1}"), Format::json);
  EXPECT_EQ(formatOf("settings", "a = 1"), Format::toml);
}

}  // namespace
}  // namespace snstock::config
