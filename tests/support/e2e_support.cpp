/*
 * Prepares what one end-to-end test needs and runs the service binary against it. useDatabase() or
 * connect() fills login_, and startSimulator() fills simPort_ and tls_; config() turns those
 * fields into the text of config.toml, so a file written earlier does not follow a later change to
 * them. The SQL helpers go through db_, the test's own connection, and need it open first. run()
 * starts the binary in the working folder, where writeConfig() puts the file.
 */
#include "e2e_support.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <utility>

namespace snstock::testing {

// oneRule("069", 2) gives [{"GTIN":"069","Level":2}]. The GTIN is pasted in unescaped, so it must
// not hold a quote or a backslash.
std::string oneRule(const std::string& gtin, int level) {
  return "[{\"GTIN\":\"" + gtin + "\",\"Level\":" + std::to_string(level) + "}]";
}

void EndToEndTest::useDatabase(const char* standinOnly, StandinOptions login) {
  // The connection goes before the database it talks to, and the old database before the new one
  // is built; the assignment alone would keep both alive while the new one starts.
  db_.reset();
  database_.reset();
  database_ = std::make_unique<TestDatabase>(
      DatabaseOptions{.init = schemaFile(), .standinOnly = standinOnly, .standin = std::move(login)});
  connect({.host = database_->host(),
           .port = database_->port(),
           .user = database_->user(),
           .password = database_->password(),
           .name = database_->database(),
           .realServer = !database_->isStandin()});
}

void EndToEndTest::connect(DatabaseLogin login, const config::Table& extra) {
  login_ = std::move(login);
  config::Table node{{"type", "mssql"},
                     {"host", login_.host},
                     {"port", std::to_string(login_.port)},
                     {"user", login_.user},
                     {"pass", login_.password},
                     {"name", login_.name}};
  // Later assignments win: the TLS keys come after the login, and `extra` last, so a test can
  // override either. login_ does not take up `extra`, so config() does not see those keys.
  for (const auto& [key, value] : databaseTlsKeys(login_.realServer)) node[key] = value;
  for (const auto& [key, value] : extra) node[key] = value;
  db_ = db::open(config::Value(config::Table{{"default", config::Value(node)}}));
}

void EndToEndTest::startSimulator(const std::vector<std::string>& extra, bool tls) {
  sim_.reset();
  tls_ = tls;
  std::vector<std::string> args;
  if (tls) {
    // server.pem comes out of the last openssl step, so finding it means the CA and the server key
    // were made too, and a second start with TLS reuses them.
    if (!std::filesystem::exists(certs_ / "server.pem")) {
      const std::string failed = makeCertificates(certs_.path());
      ASSERT_EQ(failed, "");
    }
    args = {"--tls-cert", (certs_ / "server.pem").string(), "--tls-key", (certs_ / "server.key").string()};
  }
  args.insert(args.end(), extra.begin(), extra.end());
  // The qualifier is needed because the member of the same name hides the free function.
  sim_ = testing::startSimulator(simPort_, work_ / "sim.log", args);
  // A failed ASSERT leaves only this function; the test body goes on with sim_ null unless it
  // checks for that.
  ASSERT_TRUE(sim_) << "the simulator did not come up";
}

void EndToEndTest::exec(const std::string& sql, const db::Params& params) {
  db::Rows r = db_->getAll(sql, params);
  ASSERT_FALSE(r.error) << r.error.text();
}

int64_t EndToEndTest::scalar(const std::string& sql, const db::Params& params) {
  db::Row r = db_->getOne(sql, params);
  // ASSERT macros work only in functions returning void, so a failed query is recorded here and
  // `n` is still read below.
  EXPECT_FALSE(r.error) << r.error.text();
  return r["n"].readInt();
}

void EndToEndTest::addCompany(const std::string& prefix) {
  exec("INSERT INTO basic_company(companyPrefix, name) VALUES(?, N'demo')", {prefix});
}

void EndToEndTest::addProduct(const std::string& code, const std::string& rules, int companyId, int plantId) {
  exec("INSERT INTO basic_product(productCode, packageRules, companyId, plantId, estate) VALUES(?, ?, ?, ?, 3)",
       {code, rules, companyId, plantId});
}

// The amount is bound twice, so the record starts with nothing used up: addStock("X", 50) stores
// amount 50 and freeAmount 50.
void EndToEndTest::addStock(const std::string& resCode, int freeAmount) {
  exec("INSERT INTO sn_record(dataID, plantId, resCode, typeFlag, amount, freeAmount, SNFile) "
       "VALUES(0, 0, ?, 0, ?, ?, N'seed')",
       {resCode, freeAmount, freeAmount});
}

namespace {

// The serial-number service's host as the binary under test names it. A
// Windows build (run through SNSTOCK_TEST_RUNNER) checks the certificate with
// Schannel, which matches a host only as a DNS name against it when a CA
// file is given: there it is "localhost", which the test certificate names too.
std::string serviceHost() { return std::getenv("SNSTOCK_TEST_RUNNER") ? "localhost" : "127.0.0.1"; }

}  // namespace

// In TOML a key belongs to the table header above it, so the order of the parts matters: `apply`
// must come before [apply.level], and `soap` while [apply.test] is still open. `threshold` and
// `pause` get their line end here; the other parts are joined as they are and must bring their
// own, or the next header or key lands on their last line.
std::string EndToEndTest::config(const ServiceConfig& c) const {
  std::string text = "[apply]\n" + c.threshold + "\n" + (c.pause.empty() ? "" : c.pause + "\n") + c.apply +
                     "[apply.level]\n" + c.levels + "[apply.info]\n" + c.info + "[apply.test]\nSoapUrl = \"" +
                     (tls_ ? "https" : "http") + "://" + serviceHost() + ":" + std::to_string(simPort_) +
                     "/soap\"\nSoapUser = \"" + kSimUser + "\"\n";
  if (c.passwords) text += "SoapPass = \"" + c.soapPass + "\"\n";
  // TOML does not allow a key twice in one table, so the default is written only when the test's
  // own lines do not mention SoapTimeout.
  if (c.soap.find("SoapTimeout") == std::string::npos) text += "SoapTimeout = 20\n";
  if (tls_) text += "SoapCaFile = \"" + (certs_ / "ca.pem").string() + "\"\n";
  text += c.soap + "[" + c.databaseTable + "]\ntype = \"mssql\"\nhost = \"" + login_.host + "\"\nport = \"" +
          std::to_string(login_.port) + "\"\nuser = \"" + login_.user + "\"\n";
  // dbPass changes only what the service is told; db_ stays connected with the password in login_,
  // so a test can give the service a wrong one and still query the database.
  if (c.passwords) text += "pass = \"" + (c.dbPass.empty() ? login_.password : c.dbPass) + "\"\n";
  text += "name = \"" + login_.name + "\"\n";
  // The database's TLS, unless the test sets its own.
  if (c.database.find("encrypt") == std::string::npos && c.database.find("caFile") == std::string::npos &&
      c.database.find("trustServerCertificate") == std::string::npos)
    for (const auto& [key, value] : databaseTlsKeys(login_.realServer, std::getenv("SNSTOCK_TEST_RUNNER")))
      text += key + " = \"" + value + "\"\n";
  // `database` still belongs to the database table opened above; `rest` goes last because it opens
  // tables of its own.
  return text + c.database + c.rest;
}

void EndToEndTest::writeConfig(const ServiceConfig& c) const { writeFile(work_ / "config.toml", config(c)); }

int EndToEndTest::run(const std::vector<std::string>& args, std::string& out,
                      const std::vector<std::string>& env) const {
  std::vector<std::string> argv;
  if (!env.empty()) {
    // env sets the variables and then becomes the command after it, so the exit status is still
    // the service's: {"A=1"} runs as /usr/bin/env A=1 followed by the service command.
    argv.push_back("/usr/bin/env");
    argv.insert(argv.end(), env.begin(), env.end());
  }
  const std::vector<std::string> service = serviceCommand(args);
  argv.insert(argv.end(), service.begin(), service.end());
  return testing::run(argv, out, work_.path(), std::chrono::seconds(120));
}

std::string EndToEndTest::run(const std::vector<std::string>& args, int expectedStatus) const {
  std::string out;
  EXPECT_EQ(run(args, out), expectedStatus) << out;
  return out;
}

void EndToEndTest::expectNoPasswordIn(const std::string& text) const {
  EXPECT_EQ(text.find(kSimPassword), std::string::npos) << "service password shown: " << text;
  // An empty string is found at position 0 of any text, so this check needs a login_ with a
  // password.
  EXPECT_EQ(text.find(login_.password), std::string::npos) << "database password shown: " << text;
}

}  // namespace snstock::testing
