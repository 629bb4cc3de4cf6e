// Passwords from files and credentials: what a file's content reads as, which
// source wins, the errors (naming the file, never the content), and the
// database password from a file going into a link's connection string as
// one value.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "config/secret.h"
#include "db/settings.h"
#include "test_support.h"

namespace snstock {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TempDir;

TEST(SecretFile, ReadsTheWholeFileWithoutOneTrailingLineFeed) {
  TempDir dir;
  const struct {
    std::string content, password;
  } cases[] = {
      {"pw", "pw"},           {"pw\n", "pw"},         {"pw\r\n", "pw"},
      {"pw\n\n", "pw\n"},     {" p w \t", " p w \t"}, {"", ""},
      {"a;b}c{d=e", "a;b}c{d=e"},
  };
  for (const auto& c : cases) {
    testing::writeFile(dir / "p", c.content);
    std::string out = "stale";
    EXPECT_FALSE(config::readSecretFile(dir / "p", "passFile", out)) << c.content;
    EXPECT_EQ(out, c.password);
  }
}

TEST(SecretFile, ErrorsNameTheFileAndTheKeyNeverTheContent) {
  TempDir dir;
  std::string out;
  Error e = config::readSecretFile(dir / "missing", "passFile", out);
  ASSERT_TRUE(e);
  // The reason is the system's own text.
  EXPECT_THAT(e.text(), StartsWith("cannot read the password file " + (dir / "missing").string() +
                                   " (passFile): "));
  EXPECT_TRUE(e.text().ends_with("): No such file or directory") ||
              e.text().ends_with("): File not found"))
      << e.text();
  e = config::readSecretFile(dir.path(), "SoapPassFile", out);
  EXPECT_THAT(e.text(), AnyOf(HasSubstr("(SoapPassFile): Is a directory"),
                              HasSubstr("(SoapPassFile): not a regular file")));
  testing::writeFile(dir / "big", std::string(config::kMaxSecretBytes + 1, 's'));
  e = config::readSecretFile(dir / "big", "passFile", out);
  EXPECT_THAT(e.text(), HasSubstr("larger than"));
  EXPECT_THAT(e.text(), Not(HasSubstr("sss")));
}

// Written password > file key > credential; a password given two ways is
// refused.
TEST(SecretSource, TheFirstThatIsSetServes) {
  TempDir dir, creds;
  testing::writeFile(dir / "file", "from-file\n");
  testing::writeFile(creds / "db-pass", "from-credential\n");
  testing::setEnv("CREDENTIALS_DIRECTORY", creds.path().string().c_str());
  const std::string file = (dir / "file").string();
  const struct {
    std::string written, file, credential, expected;
  } cases[] = {
      {"written", "", "db-pass", "written"},
      {"", file, "db-pass", "from-file"},
      {"", "", "db-pass", "from-credential"},
      {"", "", "no-such-credential", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_FALSE(config::resolveSecret("pass", c.written, "passFile", c.file, c.credential, out));
    EXPECT_EQ(out, c.expected) << c.written << "|" << c.file << "|" << c.credential;
  }
  std::string out;
  Error both = config::resolveSecret("pass", "written", "passFile", file, "db-pass", out);
  EXPECT_EQ(both.text(), "both pass and passFile are set: give the password one way only");
  testing::setEnv("CREDENTIALS_DIRECTORY", nullptr);
  std::string none;
  EXPECT_FALSE(config::resolveSecret("pass", "", "passFile", "", "db-pass", none));
  EXPECT_EQ(none, "");

  EXPECT_EQ(config::soapCredential("prod"), "soap-pass.prod");
  EXPECT_EQ(config::soapCredential("../x/y"), "");
  EXPECT_EQ(config::soapCredential(""), "");
}

// The password from a file takes the place of the link's (empty) one, quoted,
// so that it cannot add keys to the connection string.
TEST(SecretDatabase, APasswordFileGoesIntoTheLinkAsOneValue) {
  TempDir dir;
  testing::writeFile(dir / "p", "x;UID=sa;DATABASE=master\n");
  db::Node n;
  n.type = "mssql";
  n.link = "server=db1;port=1433;uid=snstock;pwd=;database=stock";
  n.driver = "FreeTDS";
  n.passFile = (dir / "p").string();
  ASSERT_FALSE(db::resolvePassword(n));
  db::ConnectionString cs = db::connectionString(n);
  ASSERT_FALSE(cs.error);
  // The server and its TLS go in the freetds.conf section the string names.
  EXPECT_EQ(cs.text, "DRIVER={FreeTDS};SERVERNAME=" + cs.freeTdsSectionName +
                         ";UID=snstock;DATABASE=stock;PWD={x;UID=sa;DATABASE=master};"
                         "TDS_Version=7.4;ClientCharset=UTF-8");
  EXPECT_EQ(cs.password, "x;UID=sa;DATABASE=master");

  // "};" would end the braced value early, and the driver would read the
  // rest as keys of its own: refused, naming the key, not the value.
  testing::writeFile(dir / "p", "x};UID={sa");
  n.pass.clear();
  ASSERT_FALSE(db::resolvePassword(n));
  cs = db::connectionString(n);
  EXPECT_EQ(cs.error.text(), "the PWD value holds \"};\", which the ODBC driver cannot take as one value: change it");
  EXPECT_EQ(cs.text, "");

  n.link = "server=db1;port=1433;uid=snstock;pwd=written;database=stock";
  n.pass.clear();
  n.passOutside = false;
  Error e = db::resolvePassword(n);
  EXPECT_EQ(e.text(), "database: both a password in link and passFile are set: give the password one way only");
}

}  // namespace
}  // namespace snstock
