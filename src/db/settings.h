// The `database` section read into groups of nodes, and the connection string
// the ODBC driver is given for a node. Nothing here touches the network or
// the process-wide configuration, so each can be checked on its own; only
// resolvePassword reads a file (the password file or credential).
//
// Thread-safety: all functions are reentrant.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/value.h"

namespace snstock::db {

// The settings of one database server.
struct Node {
  std::string type;
  bool typeInLink = false;  // `type` was written in front of `link`
  std::string link;  // connection string in the usual SQL Server form
  std::string host;
  std::string port;
  std::string user;
  std::string pass;
  std::string passFile;  // a file holding the password (config/secret.h)
  // The password came from passFile or the credential, not from the
  // configuration: with `link` it goes into the connection string.
  bool passOutside = false;
  std::string name;
  // The ODBC driver's registered name; empty: the system's preferred one
  // that is installed (platform::sqlServerDrivers()).
  std::string driver;
  bool debug = false;              // statement trace
  int32_t maxIdle = 10;
  int32_t maxOpen = 100;
  std::chrono::nanoseconds maxLifeTime = std::chrono::seconds(30);
  // A dead or stalled server must not hang a run: logging in and each
  // statement are bounded.
  std::chrono::seconds loginTimeout{30};
  std::chrono::seconds queryTimeout{300};
  // TLS to the server: `encrypt` as written (empty: "mandatory"),
  // `trustServerCertificate` and `caFile`; see tlsOf.
  std::string encrypt;
  bool trustServerCertificate = false;
  std::string caFile;
};

// How the link to the server is encrypted.
enum class Encrypt {
  Mandatory,  // TLS before the login, the server's certificate verified
  Strict,     // as Mandatory, and TDS 8 where the driver has it; never trusted blindly
  Optional,   // TLS when the server offers it: a server without TLS gets the login in the clear
  Off,        // "disable" in link: FreeTDS sends even the login in the clear
};

// The TLS a node asks for: its keys, with link's own Encrypt,
// TrustServerCertificate and ServerCertificate (or "ca file") winning.
struct Tls {
  Encrypt mode = Encrypt::Mandatory;
  bool trust = false;   // any certificate accepted
  std::string caFile;   // the CA (or the server's certificate) to verify against
};
// `error` is set for a value that names no mode; its text never holds a part of link.
Tls tlsOf(const Node& node, Error& error);
std::string_view encryptName(Encrypt mode);

// What --check says about the node's TLS: each opt-out from a verified,
// encrypted link, one line each (empty when there is none).
std::vector<std::string> tlsWarnings(const Node& node);

// The fix to name when a connection failed in its TLS set-up, or empty
// when `driverText` does not read as such a failure.
std::string tlsFix(const Node& node, std::string_view driverText);

using Groups = std::map<std::string, std::vector<Node>, std::less<>>;

// Every table entry of the section is a group of one node, every list of
// tables a group of those nodes; other values are skipped. When no `default`
// group was found and the section itself has `link` or `host`, the section is
// the one node of `default`.
Groups parseGroups(const config::Value& section);

// One node from its table: keys matched loosely, `link` winning over
// `LinkInfo`, a "type:" at the very start of the link split off when `type`
// is empty.
Node parseNode(const config::Table& table);

// A duration key: written with units as the log reads them ("30s", "2m",
// "1h30m", "1d"), taken as written; or a bare number, where a count of one
// second's worth of nanoseconds or less counts as seconds, so 60 is a minute.
// nullopt for text that is no duration.
std::optional<std::chrono::nanoseconds> parseDuration(const config::Value& v);

// The password written in the configuration: `pass`, or with `link` the
// PWD/password inside it (empty when there is none).
std::string writtenPassword(const Node& node);

// Fills `pass` from `passFile` or the credential "db-pass" when the
// configuration gives no password (`pass`, or PWD/password inside `link`);
// config/secret.h has the rules. The error names the file, never the password.
Error resolvePassword(Node& node);

// A connection string split into key=value pairs in the ODBC manner: a
// value may be braced ("{a;b}", a closing brace doubled inside) or quoted.
// False for a string of another form.
struct LinkPair {
  std::string key;  // as written, trimmed
  std::string value;
};
bool splitLink(std::string_view link, std::vector<LinkPair>& out);

// Whether the node names its driver (`driver`, or Driver inside `link`).
bool namesDriver(const Node& node);

// The first of the `preferred` drivers that is `installed` (names compared
// without regard to letter case), as the driver manager spells it.
std::optional<std::string> pickDriver(std::span<const std::string_view> preferred,
                                      const std::vector<std::string>& installed);

// The error when none of the `preferred` drivers is installed.
Error noDriverError(std::span<const std::string_view> preferred);

// Whether the driver is one of the vendor's ("ODBC Driver 18 for SQL
// Server", "SQL Server", ...), which take keys of their own.
bool vendorDriver(std::string_view driver);

// The connection string for the driver (the node's, else the system's first
// preference). FreeTDS takes SERVER, PORT, UID, PWD, DATABASE and
// Encryption, and its "ca file" only in a freetds.conf section, which the
// string then names with SERVERNAME (freeTdsSection); the vendor's drivers Server=tcp:host,port, Database, UID,
// PWD, Encrypt, TrustServerCertificate and ServerCertificate, and without a
// user the integrated login (Trusted_Connection=yes). Both forms carry the
// node's TLS (tlsOf): the login never leaves in the clear unless the node
// says "optional" (or link "disable"), and the server's certificate is
// verified unless it says trustServerCertificate. `error` is set (and `text` empty)
// when the node's settings cannot form one; that error text never holds the
// password, the string itself or any part of `link`.
struct ConnectionString {
  std::string text;
  Error error;
  std::string password;  // so that error texts can be kept free of it
  // FreeTDS with a "ca file": the freetds.conf section that `text` names
  // with SERVERNAME, and its lines (platform::addFreeTdsSection).
  std::string freeTdsSectionName;
  std::string freeTdsSection;
};
ConnectionString connectionString(const Node& node);

}  // namespace snstock::db
