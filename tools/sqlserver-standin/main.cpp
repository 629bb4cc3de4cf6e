// sqlserver-standin: a SQL Server stand-in for the tests and the demo. It
// speaks TDS 7.x to FreeTDS (tsql, the ODBC driver) and keeps the data in a
// SQLite file, translating the T-SQL that the service and schema files use.
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "server.h"

namespace {

// Takes the stream so that --help prints to standard output, while an unknown option prints the
// same text to standard error.
void usage(std::ostream& o) {
  o << "usage: sqlserver-standin [options]\n"
       "  --listen HOST:PORT  address to listen on (default 127.0.0.1:1433)\n"
       "  --database FILE     SQLite file, created when missing (default standin.db)\n"
       "  --user NAME         login name accepted (default: any login)\n"
       "  --password TEXT     password of that login\n"
       "  --init FILE         T-SQL run before listening (batches split at GO lines)\n"
       "  --busy-timeout MS   how long a statement waits for another connection's lock (default 30000)\n"
       "  --case-sensitive-catalog  catalogue names compare with regard to letter case\n"
       "  --tls-cert FILE     certificate (chain, PEM) offered for TLS in the PRELOGIN exchange\n"
       "  --tls-key FILE      its private key (PEM)\n"
       "  --no-tls            offer no TLS, even with a certificate\n"
       "  --log               print every batch and RPC with its parameters\n"
       "  --version           print the version and exit\n";
}

}  // namespace

// Exit status is 2 for a bad command line, 1 when preparation fails, 0 after --version or --help,
// and otherwise what serve() returns. Options are handled from left to right, so a repeated one
// overrides the earlier value and --version ends the run before later arguments are looked at.
int main(int argc, char** argv) {
  standin::Config cfg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Accepts both "--user=NAME" and "--user NAME". The second form advances the loop's `i`, so
    // call this once per option: another call would swallow the next argument as well.
    auto value = [&](const char* name) -> std::string {
      std::string prefix = std::string(name) + "=";
      if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
      if (i + 1 >= argc) {
        std::cerr << "sqlserver-standin: " << name << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    // The "=" is part of the compared prefix, so a longer name that merely starts with an option's
    // name does not match. Switches without a value are compared whole instead, which makes
    // "--log=1" an unknown option.
    auto is = [&](const char* name) { return a == name || a.rfind(std::string(name) + "=", 0) == 0; };
    if (is("--listen")) {
      std::string v = value("--listen");
      // Splits at the last colon because an IPv6 address has colons of its own: "[::1]:1433" gives
      // host "[::1]" and port 1433, and the brackets come off below. Without a colon the whole
      // value is the port and the host stays as it was.
      auto colon = v.rfind(':');
      if (colon == std::string::npos) {
        cfg.port = std::atoi(v.c_str());
      } else {
        cfg.host = v.substr(0, colon);
        cfg.port = std::atoi(v.c_str() + colon + 1);
      }
      if (cfg.host.size() > 2 && cfg.host.front() == '[' && cfg.host.back() == ']')
        cfg.host = cfg.host.substr(1, cfg.host.size() - 2);
      // ":1433" leaves the host empty, which means loopback here and not every interface.
      if (cfg.host.empty()) cfg.host = "127.0.0.1";
      // atoi gives 0 for text that does not start with a number, so "localhost" alone is refused
      // here too.
      if (cfg.port <= 0 || cfg.port > 65535) {
        std::cerr << "sqlserver-standin: bad port in --listen " << v << "\n";
        return 2;
      }
    } else if (is("--database")) {
      cfg.databaseFile = value("--database");
    } else if (is("--user")) {
      cfg.user = value("--user");
    } else if (is("--password")) {
      cfg.password = value("--password");
    } else if (is("--init")) {
      cfg.initFile = value("--init");
    } else if (is("--busy-timeout")) {
      cfg.busyTimeoutMs = std::atoi(value("--busy-timeout").c_str());
    } else if (is("--tls-cert")) {
      cfg.tlsCert = value("--tls-cert");
    } else if (is("--tls-key")) {
      cfg.tlsKey = value("--tls-key");
    } else if (a == "--no-tls") {
      cfg.noTls = true;
    } else if (a == "--case-sensitive-catalog") {
      cfg.caseSensitiveCatalog = true;
    } else if (a == "--log") {
      cfg.log = true;
    } else if (a == "--version") {
      std::cout << "sqlserver-standin " << STANDIN_VERSION << " (TDS 7.1-7.4, SQLite " << sqlite3_libversion()
                << ")\n";
      return 0;
    } else if (a == "--help" || a == "-h") {
      usage(std::cout);
      return 0;
    } else {
      std::cerr << "sqlserver-standin: unknown option " << a << "\n";
      usage(std::cerr);
      return 2;
    }
  }
  // prepare() must succeed first: it sets up the TLS context and the database file and runs the
  // init script, so no client can connect before the schema is there. serve() then blocks until
  // the server is stopped.
  standin::Server server(cfg);
  if (!server.prepare()) return 1;
  return server.serve();
}
