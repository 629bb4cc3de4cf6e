/*
 * Checks how a database section of the configuration becomes an ODBC connection string and then a
 * handle. parseGroups sorts a section into groups of nodes, parseNode reads one node, and
 * connectionString writes the node in the form of FreeTDS or of the vendor's drivers, or fills its
 * error instead. open throws SetupError for a section it cannot use, while a bad port still gives
 * a handle whose statements return the error. The last test covers the process-wide handle, which
 * shares state with the configuration reader and so has to be reset between configurations.
 */
#include <gtest/gtest.h>

#include "config/reader.h"
#include "config/value.h"
#include "db/database.h"
#include "db/settings.h"
#include "test_support.h"

namespace snstock::db {
namespace {

using config::List;
using config::Table;
using config::Value;
using namespace std::chrono_literals;

// FreeTDS takes the CA only from a freetds.conf section, which the string
// names: the string as the driver gets it, with that section written out in
// place of its name ("[host=db1,port=1433,...]", its constant host name
// check left out).
std::string built(const ConnectionString& cs) {
  // The section's name depends on the settings, so the expected strings show the section's content
  // where the name would stand.
  std::string t = cs.text;
  // Without a section the string names the server itself and can be compared as it is.
  if (cs.freeTdsSectionName.empty()) return t;
  std::string lines;
  for (size_t at = 0; at < cs.freeTdsSection.size();) {
    size_t end = cs.freeTdsSection.find('\n', at);
    // Each line starts with a tab and ends with a newline, and the step to the next line relies on
    // that newline.
    std::string line = cs.freeTdsSection.substr(at + 1, end - at - 1);  // without the tab
    at = end + 1;
    if (line == "check certificate hostname = yes") continue;
    const size_t eq = line.find(" = ");
    // The separator is three characters long, hence the 3: "port = 1433" becomes "port=1433", and
    // a comma goes before each line but the first.
    lines += (lines.empty() ? "" : ",") + line.substr(0, eq) + "=" + line.substr(eq + 3);
  }
  const size_t at = t.find(cs.freeTdsSectionName);
  return t.replace(at, cs.freeTdsSectionName.size(), "[" + lines + "]");
}

// What nodeKeys() gives through FreeTDS. No TLS key is set, so encryption is required and the
// certificate is checked against the system's CAs.
const char* const kBuilt =
    "DRIVER={FreeTDS};SERVERNAME=[host=db1,port=1433,encryption=require,ca file=system];UID=sa;PWD=pw;"
    "DATABASE=stock;TDS_Version=7.4;ClientCharset=UTF-8";

// A complete node that the tests change key by key. A different host makes a second node that can
// be told apart in the result.
Table nodeKeys(const char* host = "db1") {
  return Table{{"type", "mssql"}, {"host", host}, {"port", 1433},
               {"user", "sa"},    {"pass", "pw"}, {"name", "stock"}};
}

// The section shapes an operator may write, and what the driver is handed.
TEST(DatabaseSection, ShapesGiveTheConnectionString) {
  // Both levels hold a complete node, so if the outer keys were used, the host "ignored" would
  // show in the string.
  Table defaultWins = nodeKeys("ignored");
  defaultWins["default"] = nodeKeys();
  struct Case {
    const char* name;
    Value section;
    std::string want;
  } cases[] = {
      {"node keys directly in the section", nodeKeys(), kBuilt},
      {"loose key spelling", Table{{"TYPE", "mssql"}, {"Host", "db1"}, {"p_o_r_t", "1433"},
                                   {"USER", "sa"}, {"pass", "pw"}, {"Name", "stock"}},
       kBuilt},
      {"a default table wins over keys beside it", defaultWins, kBuilt},
      {"a list of nodes: the first serves",
       Table{{"default", List{nodeKeys(), nodeKeys("db2")}}}, kBuilt},
      {"link with its type in front",
       Table{{"link", "mssql:server=db1;database=stock"}},
       "DRIVER={FreeTDS};SERVERNAME=[host=db1,encryption=require,ca file=system];DATABASE=stock;"
       "TDS_Version=7.4;ClientCharset=UTF-8"},
      {"link with its type in front, and type as well",
       Table{{"type", "mssql"}, {"link", "mssql:server=db1;database=stock"}},
       "DRIVER={FreeTDS};SERVERNAME=[host=db1,encryption=require,ca file=system];DATABASE=stock;"
       "TDS_Version=7.4;ClientCharset=UTF-8"},
      {"link wins over LinkInfo",
       Table{{"default", Table{{"LinkInfo", "mssql:server=other"},
                               {"link", "mssql: server=db1 ;port=1433"}}}},
       "DRIVER={FreeTDS};SERVERNAME=[host=db1,port=1433,encryption=require,ca file=system];"
       "TDS_Version=7.4;ClientCharset=UTF-8"},
      {"LinkInfo alone", Table{{"default", Table{{"type", "mssql"}, {"link_info", "server=db1"}}}},
       "DRIVER={FreeTDS};SERVERNAME=[host=db1,encryption=require,ca file=system];TDS_Version=7.4;"
       "ClientCharset=UTF-8"},
      {"SQL Server keys translated, unknown ones passed on",
       Table{{"type", "mssql"},
             {"link",
              "Server=tcp:db1,1444;User ID=sa;Password=\"p;w\";Initial Catalog=stock;"
              "encrypt=disable;app name=snstock;keepAlive=30"}},
       "DRIVER={FreeTDS};SERVER=db1;PORT=1444;UID=sa;PWD={p;w};DATABASE=stock;APP=snstock;keepAlive=30;"
       "TDS_Version=7.4;ClientCharset=UTF-8;Encryption=off"},
      {"a driver of the vendor's", Table{{"type", "mssql"}, {"driver", "ODBC Driver 18 for SQL Server"},
                                         {"link", "server=db1;encrypt=true"}},
       "Driver={ODBC Driver 18 for SQL Server};Server=tcp:db1;Encrypt=yes;TrustServerCertificate=no;"
       "Trusted_Connection=yes"},
  };
  for (const auto& c : cases) {
    // Node keys written directly in the section land in the group "default", just as those of a
    // default table do, so one lookup fits all the shapes.
    Groups g = parseGroups(c.section);
    ASSERT_TRUE(g.contains("default")) << c.name;
    // The group keeps the order of a list, so db1 is in front and db2 does not reach the string.
    Node n = g.at("default").front();
    // The type may come from its own key or from the front of link; both have to end up here.
    EXPECT_EQ(n.type, "mssql") << c.name;
    // These shapes are FreeTDS's, whatever this system would choose unasked.
    if (!namesDriver(n)) n.driver = "FreeTDS";
    ConnectionString cs = connectionString(n);
    EXPECT_FALSE(cs.error) << c.name << ": " << cs.error.text();
    EXPECT_EQ(built(cs), c.want) << c.name;
    // open gets the section as written, without the driver put into n above.
    EXPECT_NO_THROW(open(c.section)) << c.name;
  }
}

// The vendor's drivers take keys of their own: the server as tcp:host,port,
// Encrypt and TrustServerCertificate, and without a user the integrated
// login, so that no password has to be kept.
TEST(DatabaseSection, TheVendorsDriversGetTheirOwnString) {
  // The table is taken by value, so the base tables can be used for several rows. The type is set
  // here because a link without a type in front brings none.
  auto withDriver = [](const char* driver, Table t) {
    t["type"] = "mssql";
    t["driver"] = driver;
    return t;
  };
  // User and password go together; with neither left, the string has to ask for the integrated
  // login.
  Table noUser = nodeKeys();
  noUser.erase("user");
  noUser.erase("pass");
  // The password holds the characters that end or quote a value. The whole is put in braces and
  // its closing brace doubled, the opening one not: " a;b}c{d=" becomes "{ a;b}}c{d=}".
  Table odd = nodeKeys();
  odd["pass"] = " a;b}c{d=";
  const char* const d18 = "ODBC Driver 18 for SQL Server";
  // Keys from link keep their order under the vendor's names, except that a port moves into Server
  // and encryption goes to the end. With server=db1;port=1433 the result is Server=tcp:db1,1433.
  // Strict encryption drops TrustServerCertificate.
  struct Case {
    const char* name;
    Table node;
    std::string want;
  } cases[] = {
      {"a user and password", withDriver(d18, nodeKeys()),
       "Driver={ODBC Driver 18 for SQL Server};Server=tcp:db1,1433;Database=stock;UID=sa;PWD=pw;"
       "Encrypt=yes;TrustServerCertificate=no"},
      {"no user: the integrated login", withDriver(d18, noUser),
       "Driver={ODBC Driver 18 for SQL Server};Server=tcp:db1,1433;Database=stock;Encrypt=yes;"
       "TrustServerCertificate=no;Trusted_Connection=yes"},
      {"the old SQL Server driver", withDriver("SQL Server", nodeKeys()),
       "Driver={SQL Server};Server=tcp:db1,1433;Database=stock;UID=sa;PWD=pw;Encrypt=yes;"
       "TrustServerCertificate=no"},
      {"a password that needs braces", withDriver(d18, odd),
       "Driver={ODBC Driver 18 for SQL Server};Server=tcp:db1,1433;Database=stock;UID=sa;"
       "PWD={ a;b}}c{d=};Encrypt=yes;TrustServerCertificate=no"},
      {"link keys in the vendor's names",
       withDriver("ODBC Driver 17 for SQL Server",
                  Table{{"link", "Server=tcp:db1,1444;User ID=sa;Password=\"p;w\";Initial Catalog=stock;"
                                 "encrypt=disable;app name=snstock;keepAlive=30"}}),
       "Driver={ODBC Driver 17 for SQL Server};Server=tcp:db1,1444;UID=sa;PWD={p;w};Database=stock;"
       "APP=snstock;keepAlive=30;Encrypt=no"},
      {"a port key joins the server; strict encryption verifies whatever else is said",
       withDriver(d18, Table{{"link", "server=db1;port=1433;uid=sa;pwd=x;encrypt=strict;"
                                      "TrustServerCertificate=no"}}),
       "Driver={ODBC Driver 18 for SQL Server};Server=tcp:db1,1433;UID=sa;PWD=x;Encrypt=strict"},
      {"the driver named inside link, integrated security",
       Table{{"type", "mssql"},
             {"link", "driver={ODBC Driver 18 for SQL Server};server=db1;Integrated Security=SSPI"}},
       "Driver={ODBC Driver 18 for SQL Server};Server=tcp:db1;Trusted_Connection=yes;Encrypt=yes;"
       "TrustServerCertificate=no"},
  };
  for (const auto& c : cases) {
    // A single node needs no group, so parseNode is called directly.
    ConnectionString cs = connectionString(parseNode(c.node));
    EXPECT_FALSE(cs.error) << c.name << ": " << cs.error.text();
    EXPECT_EQ(cs.text, c.want) << c.name;
  }

  // `encrypt` in link, as each family reads it.
  const std::string verified = "DRIVER={FreeTDS};SERVERNAME=[host=db1,encryption=require,ca file=system];UID=sa;"
                               "TDS_Version=7.4;ClientCharset=UTF-8";
  // Without verification there is no freetds.conf section: the server stands in the string and the
  // level comes last, so each row adds only its word.
  const std::string plain = "DRIVER={FreeTDS};SERVER=db1;UID=sa;TDS_Version=7.4;ClientCharset=UTF-8;Encryption=";
  // The families differ at the lower levels. FreeTDS gets off for disable but request for false
  // and optional, while the vendor's drivers get Encrypt=no for all three. The words are read
  // without regard to case, as Mandatory shows.
  struct Level {
    const char* written;
    const char* vendor;
    std::string freeTds;
  } levels[] = {
      {"disable", "Encrypt=no", plain + "off"},
      {"false", "Encrypt=no", plain + "request"},
      {"optional", "Encrypt=no", plain + "request"},
      {"true", "Encrypt=yes;TrustServerCertificate=no", verified},
      {"Mandatory", "Encrypt=yes;TrustServerCertificate=no", verified},
      {"strict", "Encrypt=strict", verified},
  };
  for (const auto& l : levels) {
    // encrypt stands before uid here, yet the vendor's string has it after UID, because the TLS
    // keys are written last whatever their place in link.
    const std::string link = std::string("server=db1;encrypt=") + l.written + ";uid=sa";
    EXPECT_EQ(connectionString(parseNode(withDriver(d18, Table{{"link", link}}))).text,
              std::string("Driver={ODBC Driver 18 for SQL Server};Server=tcp:db1;UID=sa;") + l.vendor)
        << l.written;
    EXPECT_EQ(built(connectionString(parseNode(withDriver("FreeTDS", Table{{"link", link}})))), l.freeTds)
        << l.written;
  }

  // A port the vendor's form cannot take is refused as in the FreeTDS form,
  // without the password.
  Table badPort = withDriver(d18, nodeKeys());
  // An empty port is a value that is present but unusable, which is not the same as leaving the
  // key out.
  badPort["port"] = "";
  badPort["pass"] = "s3cret";
  ConnectionString cs = connectionString(parseNode(badPort));
  EXPECT_TRUE(cs.error);
  // With an error there is no text at all, so half a string cannot reach the driver.
  EXPECT_TRUE(cs.text.empty());
  EXPECT_EQ(cs.error.text().find("s3cret"), std::string::npos);
}

// Without a driver named, the newest of the vendor's drivers that is
// installed serves; FreeTDS last (a Windows build under wine finds the
// host's).
TEST(DatabaseSection, TheDriverIsChosenFromTheInstalledOnes) {
  // The order is the preference, best first.
  const std::string_view windows[] = {"ODBC Driver 18 for SQL Server", "ODBC Driver 17 for SQL Server",
                                      "SQL Server", "FreeTDS"};
  // The order of the installed drivers does not matter, only that of the list above. Version 19 is
  // not in that list and so is not chosen, however new it is. Names match without regard to case,
  // and the result keeps the installed spelling.
  struct Case {
    std::vector<std::string> installed;
    std::optional<std::string> want;
  } cases[] = {
      {{"FreeTDS", "ODBC Driver 17 for SQL Server", "ODBC Driver 18 for SQL Server"},
       "ODBC Driver 18 for SQL Server"},
      {{"SQL Server", "ODBC Driver 17 for SQL Server"}, "ODBC Driver 17 for SQL Server"},
      {{"Microsoft Access Driver (*.mdb)", "SQL Server"}, "SQL Server"},
      {{"FreeTDS"}, "FreeTDS"},
      {{"odbc driver 18 for sql server"}, "odbc driver 18 for sql server"},
      {{"ODBC Driver 19 for SQL Server", "MySQL ODBC 8.0 Unicode Driver"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pickDriver(windows, c.installed), c.want) << ::testing::PrintToString(c.installed);

  // The operator has to learn from this text which drivers would do and which key names another
  // one.
  const std::string none = noDriverError(windows).text();
  for (std::string_view name : windows) EXPECT_NE(none.find(name), std::string::npos) << none;
  EXPECT_NE(none.find("`driver`"), std::string::npos) << none;

  // A driver counts as named by its own key or inside link; an empty driver= in link leaves the
  // choice open.
  EXPECT_FALSE(namesDriver(parseNode(nodeKeys())));
  EXPECT_TRUE(namesDriver(parseNode(Table{{"driver", "FreeTDS"}})));
  EXPECT_TRUE(namesDriver(parseNode(Table{{"link", "Driver={SQL Server};server=db1"}})));
  EXPECT_FALSE(namesDriver(parseNode(Table{{"link", "server=db1;driver="}})));
}

// These fail in open itself, before there is a handle. A section with only a "reports" group fails
// too, since no other group stands in for "default".
TEST(DatabaseSection, SectionsThatCannotBuildAHandle) {
  struct Case {
    const char* name;
    Value section;
  } cases[] = {
      {"no default group", Table{{"reports", nodeKeys()}}},
      {"no node keys at all", Table{{"debug", true}}},
      {"type other than mssql", Table{{"type", "mysql"}, {"host", "db1"}}},
      {"type other than mssql inside link", Table{{"link", "pgsql:host=db1"}}},
      {"no type at all", Table{{"host", "db1"}, {"port", 1433}}},
  };
  for (const auto& c : cases) EXPECT_THROW(open(c.section), SetupError) << c.name;
}

// The TLS keys, as each driver family gets them: the login never leaves in
// the clear unless the node opts out, and the certificate is verified
// unless it says to trust any.
TEST(DatabaseSection, TheTlsKeysReachBothDriverFamilies) {
  const char* const d18 = "ODBC Driver 18 for SQL Server";
  // Ends where the CA is named, so a row adds "system" or a path and then the tail that closes the
  // section.
  const std::string head = "DRIVER={FreeTDS};SERVERNAME=[host=db1,port=1433,encryption=require,ca file=";
  const std::string tail = "];UID=sa;PWD=pw;DATABASE=stock;TDS_Version=7.4;ClientCharset=UTF-8";
  // The form without a section, used when no certificate is checked; the row adds the level.
  const std::string unverified =
      "DRIVER={FreeTDS};SERVER=db1;PORT=1433;UID=sa;PWD=pw;DATABASE=stock;TDS_Version=7.4;ClientCharset=UTF-8;";
  const std::string vendorHead =
      "Driver={ODBC Driver 18 for SQL Server};Server=tcp:db1,1433;Database=stock;UID=sa;PWD=pw;";
  // The keys are laid over a complete node, so the rows differ in TLS alone. The families part
  // ways over caFile: FreeTDS takes it at any level, even optional, while the vendor's drivers
  // take it as ServerCertificate with strict, ignore it with optional and refuse it at the default
  // level.
  struct Case {
    const char* name;
    Table keys;
    std::string freeTds;  // empty: refused
    std::string vendor;   // empty: refused
  } cases[] = {
      {"the default: verified against the system's CAs", {}, head + "system" + tail,
       vendorHead + "Encrypt=yes;TrustServerCertificate=no"},
      {"a CA file", {{"caFile", "/etc/snstock/db-ca.pem"}}, head + "/etc/snstock/db-ca.pem" + tail, ""},
      {"strict with the server's certificate", {{"encrypt", "strict"}, {"caFile", "/etc/snstock/db.pem"}},
       head + "/etc/snstock/db.pem" + tail, vendorHead + "Encrypt=strict;ServerCertificate=/etc/snstock/db.pem"},
      {"strict trusts no certificate blindly", {{"encrypt", "Strict"}, {"trustServerCertificate", true}},
       head + "system" + tail, vendorHead + "Encrypt=strict"},
      {"the explicit trust", {{"trustServerCertificate", true}}, unverified + "Encryption=require",
       vendorHead + "Encrypt=yes;TrustServerCertificate=yes"},
      {"the opt-out", {{"encrypt", "optional"}}, unverified + "Encryption=request", vendorHead + "Encrypt=no"},
      {"the opt-out verifies with a CA file", {{"encrypt", "optional"}, {"caFile", "/ca.pem"}},
       "DRIVER={FreeTDS};SERVERNAME=[host=db1,port=1433,encryption=request,ca file=/ca.pem" + tail,
       vendorHead + "Encrypt=no"},
      {"a mode of no name", {{"encrypt", "maybe"}}, "", ""},
      {"a CA file that a freetds.conf line cannot hold", {{"caFile", "/ca.pem\n\tca file = /other.pem"}}, "",
       ""},
  };
  for (const auto& c : cases) {
    Table t = nodeKeys();
    // Written over the node's own keys, so a row could also replace one of them.
    for (const auto& [k, v] : c.keys) t[k] = v;
    t["driver"] = "FreeTDS";
    ConnectionString cs = connectionString(parseNode(t));
    // An error is turned into an empty string, which is how the table writes a refusal; the error
    // text is printed when the two differ.
    EXPECT_EQ(cs.error ? std::string() : built(cs), c.freeTds) << c.name << ": " << cs.error.text();
    // The same table goes through again with only the driver changed, so both results come from
    // the same keys.
    t["driver"] = d18;
    cs = connectionString(parseNode(t));
    EXPECT_EQ(cs.error ? std::string() : cs.text, c.vendor) << c.name << ": " << cs.error.text();
  }
  Table bad = nodeKeys();
  bad["encrypt"] = "maybe";
  // The value of the encrypt key may be quoted, as it is a setting of its own; a value from inside
  // link may not, as checked further down.
  EXPECT_NE(connectionString(parseNode(bad)).error.text().find("encrypt = \"maybe\" is not one of"),
            std::string::npos);
  Table mandatoryCa = nodeKeys();
  mandatoryCa["driver"] = d18;
  mandatoryCa["caFile"] = "/ca.pem";
  // The refusal has to name the mode in which the vendor's drivers do take a CA file.
  EXPECT_NE(connectionString(parseNode(mandatoryCa)).error.text().find("encrypt = \"strict\""), std::string::npos);

  // link says its own, the keys count where it says nothing; an odd value
  // is refused without a part of the link.
  Table link{{"type", "mssql"}, {"driver", d18}, {"encrypt", "optional"},
             {"link", "server=db1;uid=sa;pwd=s3cret;Encrypt=yes"}};
  // The encrypt key says optional and link says yes: link wins. Trust is not mentioned in link, so
  // the default stays and the certificate is checked.
  EXPECT_EQ(connectionString(parseNode(link)).text,
            "Driver={ODBC Driver 18 for SQL Server};Server=tcp:db1;UID=sa;PWD=s3cret;Encrypt=yes;"
            "TrustServerCertificate=no");
  // An unknown level inside link is an error, not a reason to fall back on the encrypt key.
  link["link"] = "server=db1;uid=sa;pwd=s3cret;Encrypt=sometimes";
  ConnectionString odd = connectionString(parseNode(link));
  EXPECT_TRUE(odd.error);
  EXPECT_EQ(odd.error.text().find("s3cret"), std::string::npos) << odd.error.text();
  // Even the bad value is kept out of the text, since it is a part of link.
  EXPECT_EQ(odd.error.text().find("sometimes"), std::string::npos) << odd.error.text();

  // The same settings name the same section; other settings another.
  Table a = nodeKeys(), b = nodeKeys("db2");
  // The driver is fixed because only the FreeTDS form has a section name, and the choice would
  // otherwise depend on what is installed.
  a["driver"] = b["driver"] = "FreeTDS";
  // Two separate calls have to agree, so the name must come from the settings and not from a
  // counter or the time.
  EXPECT_EQ(connectionString(parseNode(a)).freeTdsSectionName, connectionString(parseNode(a)).freeTdsSectionName);
  EXPECT_NE(connectionString(parseNode(a)).freeTdsSectionName, connectionString(parseNode(b)).freeTdsSectionName);
}

// --check warns about every opt-out, and the fix a failed TLS set-up names.
TEST(DatabaseSection, OptOutsAreNamedAndFailuresNameTheFix) {
  // One warning for each opt-out, in a fixed order: encryption before trust. An opt-out written in
  // link is marked as such, so the operator knows where to look. A caFile alone weakens nothing
  // and gives no warning.
  struct Case {
    Table keys;
    std::vector<std::string> warnings;  // a part of each
  } cases[] = {
      {{}, {}},
      {{{"caFile", "/ca.pem"}}, {}},
      {{{"encrypt", "optional"}}, {"encrypt = \"optional\": a server (or anyone between) that offers no TLS"}},
      {{{"trustServerCertificate", "yes"}}, {"trustServerCertificate = true: any certificate is accepted"}},
      {{{"encrypt", "optional"}, {"trustServerCertificate", true}}, {"encrypt = \"optional\"", "trustServer"}},
      {{{"link", "server=db1;Encrypt=disable"}}, {"Encrypt=disable (link): the password and all data"}},
      {{{"link", "server=db1;TrustServerCertificate=yes"}}, {"trustServerCertificate = true (link)"}},
  };
  for (const auto& c : cases) {
    Table t = nodeKeys();
    for (const auto& [k, v] : c.keys) t[k] = v;
    const std::vector<std::string> got = tlsWarnings(parseNode(t));
    // The loop below uses the same index for both lists, so a difference in length has to end the
    // test here.
    ASSERT_EQ(got.size(), c.warnings.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NE(got[i].find(c.warnings[i]), std::string::npos) << got[i];
  }

  // No TLS key is set, so this node demands verified TLS, the condition under which a failed login
  // gets a hint.
  const Node node = parseNode(nodeKeys());
  // FreeTDS ends a login over TLS it could not set up with this and no more.
  const std::string freeTds = "Unexpected EOF from the server; Adaptive Server connection failed; Unable to connect";
  EXPECT_NE(tlsFix(node, freeTds).find("encrypt = \"mandatory\" needs TLS that verifies"), std::string::npos);
  EXPECT_NE(tlsFix(node, freeTds).find("give caFile"), std::string::npos);
  EXPECT_NE(tlsFix(node, "SSL Provider: certificate verify failed").find("trustServerCertificate = true"),
            std::string::npos);
  // An unreachable server is not a TLS failure. "Unable to connect" stands in the FreeTDS text
  // above as well, so that phrase alone must not bring the hint.
  EXPECT_EQ(tlsFix(node, "Unable to connect: Adaptive Server is unavailable or does not exist"), "");
  Table optional = nodeKeys();
  optional["encrypt"] = "optional";
  // The same failure gives no hint once the node no longer demands TLS.
  EXPECT_EQ(tlsFix(parseNode(optional), freeTds), "");
}

// A type counts only at the very start of link: a colon further on belongs
// to the connection string (a server's tcp: prefix, a password).
TEST(DatabaseSection, ATypeCountsOnlyAtTheStartOfLink) {
  // The type is cut off together with its colon and the spaces after it. The match is by exact
  // case, so "Mssql:" stays part of link, and "mssql:" with nothing behind it is left whole as
  // well.
  struct Case {
    const char* link;
    const char* type;
    const char* rest;
  } cases[] = {
      {"mssql:server=db1;database=stock", "mssql", "server=db1;database=stock"},
      {"mssql: server=db1", "mssql", "server=db1"},
      {"server=tcp:db1,1433;database=stock", "", "server=tcp:db1,1433;database=stock"},
      {"server=db1;password=hunter:2", "", "server=db1;password=hunter:2"},
      {"Mssql:server=db1", "", "Mssql:server=db1"},
      {"mssql:", "", "mssql:"},
  };
  for (const auto& c : cases) {
    // No type key is given, so a type in the result can only come from link.
    Node n = parseNode(Table{{"link", c.link}});
    EXPECT_EQ(n.type, c.type) << c.link;
    EXPECT_EQ(n.link, c.rest) << c.link;
  }
}

// Whatever a link holds, no part of it reaches an error text: the operator's
// log must not show a password, nor a piece of one.
TEST(DatabaseSection, NoPartOfALinkReachesAnErrorText) {
  // Pieces to look for rather than whole values, because a link split at the wrong colon or comma
  // could leak just a part, such as "hunter" out of "hunter:2".
  struct Case {
    Value section;
    std::vector<std::string> hidden;
  } cases[] = {
      {Table{{"link", "server=tcp:db1,1433;uid=sa;password=hunter:2"}}, {"tcp", "hunter", "db1"}},
      {Table{{"link", "pgsql:server=db1;password=hunter:2"}}, {"pgsql", "hunter", "db1"}},
      {Table{{"type", "mssql"}, {"link", "server=tcp:db1,hunter2;password=x"}}, {"hunter", "db1"}},
      {Table{{"type", "mssql"}, {"link", "server=db1;port=hunter2;password=x"}}, {"hunter", "db1"}},
      {Table{{"type", "mssql"}, {"driver", "ODBC Driver 18 for SQL Server"},
             {"link", "server=tcp:db1,hunter2;password=x"}},
       {"hunter", "db1"}},
  };
  for (const auto& c : cases) {
    std::string text;
    // A section may fail in open, as one without a type does, or only at the first statement, as
    // one with a bad port does. Either way the text ends up in the same variable.
    try {
      auto db = open(c.section);
      text = db->getOne("select 1 as x").error.text();
    } catch (const SetupError& e) {
      text = e.what();
    }
    // An empty text would pass every search below without proving anything.
    ASSERT_FALSE(text.empty());
    for (const auto& part : c.hidden) EXPECT_EQ(text.find(part), std::string::npos) << text;
  }
}

// Without a port the client cannot connect: every statement says so, and the
// text carries neither the password nor the string.
TEST(DatabaseSection, AnEmptyPortIsTheClientsError) {
  // An empty port and one that is not a number take the same path.
  for (Value port : {Value(""), Value("14x3")}) {
    Table t = nodeKeys();
    t["port"] = port;
    t["pass"] = "s3cret";
    ConnectionString cs = connectionString(parseGroups(t).at("default").front());
    ASSERT_TRUE(cs.error);
    EXPECT_NE(cs.error.text().find("port"), std::string::npos) << cs.error.text();
    EXPECT_EQ(cs.error.text().find("s3cret"), std::string::npos);

    // open does not throw here: the section is well formed, and the error waits for the first
    // statement.
    auto db = open(t);
    Row r = db->getOne("select 1 as x");
    // The statement returns the very error that building the string gave, so the cause is not
    // replaced by a general one.
    EXPECT_EQ(r.error, cs.error);
    // The body reports success, so the error can only come from the connection, and transaction
    // has to pass it on.
    EXPECT_EQ(db->transaction([](Tx&) { return Error(); }), cs.error);
  }
}

TEST(DatabaseSection, PoolLimitsAndDurations) {
  // A bare number counts seconds, as a number or as text, and units can be combined: 1h30m is 90
  // minutes. Zero, negative and unreadable values give the default of 30 s. A number as large as
  // 5e9 is read as nanoseconds, which makes 5 s.
  struct Case {
    Value value;
    std::chrono::nanoseconds want;
  } lifetimes[] = {
      {Value(60), 60s},        {Value("60"), 60s},       {Value("2m"), 2min},
      {Value("1h30m"), 90min}, {Value("1d"), 24h},       {Value("30s"), 30s},
      {Value(0), 30s},         {Value(-5), 30s},         {Value("soon"), 30s},
      {Value(5e9), 5s},  // a count above one second is taken as written
  };
  for (const auto& c : lifetimes) {
    Table t = nodeKeys();
    t["max_life_time"] = c.value;
    EXPECT_EQ(parseGroups(t).at("default").front().maxLifeTime, c.want) << c.value.toJson();
  }
  // The values an operator gets by leaving the keys out; a change here changes installations that
  // never set them.
  Node defaults = parseGroups(nodeKeys()).at("default").front();
  EXPECT_EQ(defaults.maxLifeTime, 30s);
  EXPECT_EQ(defaults.maxIdle, 10);
  EXPECT_EQ(defaults.maxOpen, 100);
  EXPECT_EQ(defaults.loginTimeout, 30s);
  EXPECT_EQ(defaults.queryTimeout, 300s);
  EXPECT_FALSE(defaults.debug);

  Table t = nodeKeys();
  // Zero does not switch idle connections off: it counts as not set and gives the default of 10.
  t["MAXIDLE"] = 0;
  // The keys here are spelled in different ways and still have to reach their fields.
  t["max_open"] = 7;
  t["queryTimeout"] = "2m";
  t["login_timeout"] = 5;
  t["Debug"] = true;
  Node n = parseGroups(t).at("default").front();
  EXPECT_EQ(n.maxIdle, 10);
  EXPECT_EQ(n.maxOpen, 7);
  EXPECT_EQ(n.queryTimeout, 120s);
  EXPECT_EQ(n.loginTimeout, 5s);
  EXPECT_TRUE(n.debug);
}

// The process-wide handle comes from the configuration file at the first
// request that succeeds; requests that cannot build it raise SetupError and
// keep nothing, so a mended file is taken up by the next request.
TEST(DatabaseHandle, BuiltOnceFromTheConfigurationFile) {
  snstock::testing::TempDir dir;
  // Starts each step from nothing: the handle is dropped first, then the file is written, then a
  // new reader is put in place. Without the reset, a handle built earlier would answer for the new
  // file.
  auto configure = [&](const std::string& toml) {
    resetForTesting();
    // An empty text writes no file, which is how the first step gets a directory without a
    // configuration.
    if (!toml.empty()) snstock::testing::writeFile(dir / "config.toml", toml);
    config::Options options;
    options.directory = dir.path();
    // Without watching, the file is read only for the steps of this test and no change arrives in
    // between.
    options.watch = false;
    options.reports = false;
    config::setReaderForTesting(std::make_unique<config::Reader>(options, nullptr));
  };
  configure("");
  EXPECT_THROW(database(), SetupError) << "no configuration file";
  configure("[apply]\nthreshold = 5\n");
  EXPECT_THROW(database(), SetupError) << "no database section";
  configure("[database]\nlink = \"sqlite:file.db\"\n");
  EXPECT_THROW(database(), SetupError) << "not mssql";
  // The link is good here; the unknown trace level alone has to stop the handle from being built.
  configure("[database]\nlink = \"mssql:server=db1\"\n[database.logger]\nlevel = \"loud\"\n");
  EXPECT_THROW(database(), SetupError) << "trace settings that cannot be applied";
  // The section's name is matched as loosely as the keys, so Data_Base is the database section.
  configure("[Data_Base]\nlink = \"mssql:server=db1\"\n");
  Database& first = database();
  // Comparing addresses shows that both calls return one object and not two equal ones.
  EXPECT_EQ(&database("default"), &first);
  // An unknown group throws even though the default handle already exists.
  EXPECT_THROW(database("reports"), SetupError);
  // Handle and reader belong to the process, so they are cleared for the tests that follow; the
  // reader also points at a directory that goes away with this test. The reference taken above
  // must not be used after this.
  resetForTesting();
  config::setReaderForTesting(nullptr);
}

}  // namespace
}  // namespace snstock::db
