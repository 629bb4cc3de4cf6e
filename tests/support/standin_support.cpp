#include "standin_support.h"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace snstock::testing {

std::filesystem::path schemaFile() { return std::filesystem::path(SNSTOCK_SOURCE_DIR) / "sql" / "schema.sql"; }

std::filesystem::path standinBinary() { return SNSTOCK_STANDIN_BIN; }

const StandinCertificates& standinCertificates() {
  static std::mutex mu;
  static std::unique_ptr<TempDir> dir;
  static StandinCertificates certs;
  std::lock_guard lock(mu);
  // A set `dir` means the files are complete. From then on `certs` is not written again, so
  // callers may read the returned reference without the lock.
  if (dir) return certs;
  auto fresh = std::make_unique<TempDir>();
  const std::string d = fresh->path().string();
  writeFile(*fresh / "ext.cnf",
            "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  const std::string ec = "ec_paramgen_curve:prime256v1";
  // The first three steps build a CA and a server certificate signed by it, each using files of
  // the one before. The last makes a self-signed certificate for another host, so neither its
  // issuer nor its name fits a client that trusts ca.pem and connects to 127.0.0.1.
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", d + "/ca.key",
       "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=snstock test database CA"},
      {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", d + "/server.key", "-out",
       d + "/server.csr", "-subj", "/CN=127.0.0.1"},
      {"/usr/bin/openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
       "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/ext.cnf"},
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout",
       d + "/foreign.key", "-out", d + "/foreign.pem", "-days", "2", "-subj", "/CN=attacker.invalid",
       "-addext", "subjectAltName=DNS:attacker.invalid"},
  };
  for (const auto& argv : steps) {
    std::string output;
    if (run(argv, output, {}, std::chrono::seconds(30)) != 0)
      throw std::runtime_error("openssl " + argv[1] + " failed: " + output);
  }
  certs = {fresh->path() / "ca.pem", fresh->path() / "server.pem", fresh->path() / "server.key",
           fresh->path() / "foreign.pem", fresh->path() / "foreign.key"};
  // Set only after every step succeeded: a throw above leaves it null, and the next call starts
  // over in a new folder. Being static, it also keeps the folder that the paths in `certs` point
  // into.
  dir = std::move(fresh);
  return certs;
}

std::vector<std::pair<std::string, std::string>> databaseTlsKeys(bool realServer, bool underWine) {
  // A real server takes precedence over `underWine`. Only the last case below needs the
  // certificates and so makes them on first use.
  if (realServer) return {{"encrypt", "optional"}};
  if (underWine) return {{"trustServerCertificate", "true"}};
  return {{"caFile", standinCertificates().ca.string()}};
}

Standin::Standin(StandinOptions options) : options_(std::move(options)) {
  // The default is written back into options_ so that restart() opens the same database file.
  if (options_.databaseFile.empty()) options_.databaseFile = dir_ / "standin.db";
  logFile_ = dir_ / "standin.log";
  initAll_ = options_.init;
  if (!options_.initSql.empty()) {
    // The init file, then the given text, as one init file.
    initAll_ = dir_ / "init.sql";
    // The GO line ends the init file's last batch, so initSql starts one of its own; without an
    // init file there is nothing to separate and no GO is written.
    std::string text = options_.init.empty() ? std::string() : readFile(options_.init) + "\nGO\n";
    writeFile(initAll_, text + options_.initSql + "\n");
  }
  // A port found free may be taken before the stand-in binds it: try again then.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freePort();
    // False means only that the port could not be used, which a new port may cure; any other
    // failure to start throws out of the loop at once.
    if (launch(true)) return;
  }
  throw std::runtime_error("the stand-in found no free port:\n" + log());
}

bool Standin::launch(bool withInit) {
  std::vector<std::string> argv = {standinBinary().string(),
                                   "--listen",
                                   "127.0.0.1:" + std::to_string(port_),
                                   "--database",
                                   options_.databaseFile.string(),
                                   "--user",
                                   options_.user,
                                   "--password",
                                   options_.password};
  // restart() passes false because the database file already holds what the init script made.
  if (withInit && !initAll_.empty()) {
    argv.push_back("--init");
    argv.push_back(initAll_.string());
  }
  if (options_.log) argv.push_back("--log");
  if (options_.tls) {
    const StandinCertificates& c = standinCertificates();
    argv.push_back("--tls-cert");
    argv.push_back((options_.foreignCertificate ? c.foreignCert : c.cert).string());
    argv.push_back("--tls-key");
    argv.push_back((options_.foreignCertificate ? c.foreignKey : c.key).string());
  }
  for (const auto& a : options_.extraArgs) argv.push_back(a);
  // The log file is shared by all launches, so only the text after this offset is searched below;
  // a "cannot listen" from an earlier attempt must not count for this one.
  size_t logBefore = log().size();
  child_ = std::make_unique<Child>(argv, logFile_);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    // Asked before the port, because a port held by another process would answer even though this
    // child has already ended.
    if (child_->wait(std::chrono::milliseconds(0)) != -1) break;  // it ended
    if (waitForPort(port_, std::chrono::milliseconds(50))) return true;
  }
  std::string out = log().substr(logBefore);
  child_.reset();
  if (out.find("cannot listen") == std::string::npos) throw std::runtime_error("the stand-in did not start:\n" + out);
  return false;
}

void Standin::restart() {
  stop();
  // The port may linger for a moment after the stop.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // port_ stays as it was, so connection settings handed out before the restart remain valid.
    // The pauses between the 50 attempts add up to about five seconds.
    if (launch(false)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("the stand-in could not listen on its port again:\n" + log());
}

Standin::~Standin() { stop(); }

int Standin::stop() {
  // Makes a second stop harmless, which the destructor relies on after an explicit stop().
  if (!child_) return 0;
  int status = child_->stop();
  child_.reset();
  return status;
}

std::string Standin::log() const { return readFile(logFile_); }

namespace {

std::string shellQuoted(const std::string& s) {
  std::string r = "'";
  // A quote cannot be escaped inside single quotes, so each one closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

}  // namespace

int Standin::tsql(const std::string& sql, std::string& output) const {
  TempDir tmp;
  // tsql reads its input line by line: "go" sends the statements before it and "exit" ends the
  // session, so each needs its own line.
  writeFile(tmp / "in.sql", sql + "\ngo\nexit\n");
  std::string cmd = "tsql -H 127.0.0.1 -p " + std::to_string(port_) + " -U " + shellQuoted(options_.user) + " -P " +
                    shellQuoted(options_.password) + " -D " + shellQuoted(options_.database) + " < " +
                    shellQuoted((tmp / "in.sql").string());
  // The shell is there for the input redirection, which is why the values above are quoted. `tmp`
  // has to live until this returns, since tsql reads from it.
  return run({"/bin/sh", "-c", cmd}, output);
}

std::string Standin::odbcConnectionString() const {
  // The values go in unquoted, so a semicolon in the user, password or database name would end
  // that value early.
  return "DRIVER=FreeTDS;SERVER=127.0.0.1;PORT=" + std::to_string(port_) + ";UID=" + options_.user +
         ";PWD=" + options_.password + ";DATABASE=" + options_.database + ";TDS_Version=7.4;ClientCharset=UTF-8";
}

}  // namespace snstock::testing
