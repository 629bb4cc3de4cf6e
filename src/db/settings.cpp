#include "db/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "common/convert.h"
#include "config/secret.h"
#include "log/settings.h"
#include "platform/sql_server_drivers.h"

namespace snstock::db {

namespace {

using namespace std::chrono_literals;

std::string trim(std::string_view s) { return std::string(trimSpace(s)); }

const config::Value* key(const config::Table& t, std::string_view name) {
  return config::findLoose(t, name);
}

std::string text(const config::Table& t, std::string_view name) {
  const config::Value* v = key(t, name);
  return v ? v->asText() : std::string();
}

bool flag(const config::Table& t, std::string_view name) {
  const config::Value* v = key(t, name);
  if (!v) return false;
  if (v->isBool()) return v->boolean();
  if (v->isNumber()) return v->number() != 0;
  if (v->isText()) {
    std::string s = asciiLower(trim(v->text()));
    return s == "true" || s == "1" || s == "yes" || s == "on";
  }
  return false;
}

std::chrono::nanoseconds duration(const config::Table& t, std::string_view name,
                                  std::chrono::nanoseconds fallback) {
  const config::Value* v = key(t, name);
  if (!v) return fallback;
  auto d = parseDuration(*v);
  if (!d || *d <= 0ns) return fallback;
  return *d;
}

std::chrono::seconds wholeSeconds(std::chrono::nanoseconds d) {
  // ODBC counts in whole seconds and reads 0 as "no limit": round up.
  auto s = std::chrono::ceil<std::chrono::seconds>(d);
  return s < 1s ? 1s : s;
}

// "mssql:server=db1;..." -> type "mssql", link "server=db1;...": a run of
// a-z at the very start of the link, directly followed by a colon, with
// something after it. A colon further on belongs to the connection string
// (server=tcp:db1, a password), never to the type.
void splitType(Node& n) {
  const std::string& l = n.link;
  size_t colon = 0;
  while (colon < l.size() && l[colon] >= 'a' && l[colon] <= 'z') ++colon;
  if (colon == 0 || colon >= l.size() || l[colon] != ':' || colon + 1 >= l.size()) return;
  n.type = l.substr(0, colon);
  n.link = trim(std::string_view(l).substr(colon + 1));
  n.typeInLink = true;
}

}  // namespace

std::optional<std::chrono::nanoseconds> parseDuration(const config::Value& v) {
  double ns = 0;
  if (v.isNumber()) {
    ns = v.number();
  } else if (v.isText()) {
    const std::string_view s = trimSpace(v.text());
    const bool bare = !s.empty() && s.find_first_not_of("0123456789.") == std::string_view::npos;
    // Written with units: the log's duration reading, taken as written.
    if (!bare) return log::parseDuration(s);
    ns = std::strtod(std::string(s).c_str(), nullptr);
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(ns)) return std::nullopt;
  if (ns > 9.2e18) ns = 9.2e18;
  if (ns < -9.2e18) ns = -9.2e18;
  if (ns <= 1e9) {
    // A bare count this small is meant as seconds (60 means a minute).
    double secs = std::trunc(ns);
    if (secs > 9.2e9) secs = 9.2e9;
    return std::chrono::nanoseconds(static_cast<int64_t>(secs * 1e9));
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

Node parseNode(const config::Table& t) {
  Node n;
  n.type = trim(text(t, "type"));
  n.link = trim(text(t, "link"));
  if (n.link.empty()) n.link = trim(text(t, "LinkInfo"));
  n.host = text(t, "host");
  n.port = text(t, "port");
  n.user = text(t, "user");
  n.pass = text(t, "pass");
  n.passFile = trim(text(t, "passFile"));
  n.name = text(t, "name");
  n.driver = trim(text(t, "driver"));
  n.debug = flag(t, "debug");
  if (const config::Value* v = key(t, "maxIdle"); v && v->asInt() > 0) n.maxIdle = v->asInt();
  if (const config::Value* v = key(t, "maxOpen"); v && v->asInt() > 0) n.maxOpen = v->asInt();
  n.maxLifeTime = duration(t, "maxLifeTime", 30s);
  n.loginTimeout = wholeSeconds(duration(t, "loginTimeout", 30s));
  n.queryTimeout = wholeSeconds(duration(t, "queryTimeout", 300s));
  n.encrypt = trim(text(t, "encrypt"));
  n.trustServerCertificate = flag(t, "trustServerCertificate");
  n.caFile = trim(text(t, "caFile"));
  // "mssql:" in front of link is its type, whether or not `type` says the same.
  if (!n.link.empty()) splitType(n);
  return n;
}

Groups parseGroups(const config::Value& section) {
  Groups groups;
  if (!section.isTable()) return groups;
  const config::Table& t = section.table();
  for (const auto& [name, value] : t) {
    if (value.isTable()) {
      groups[name] = {parseNode(value.table())};
    } else if (value.isList()) {
      std::vector<Node> nodes;
      for (const auto& item : value.list())
        if (item.isTable()) nodes.push_back(parseNode(item.table()));
      if (!nodes.empty()) groups[name] = std::move(nodes);
    }
  }
  if (!groups.contains("default") && (key(t, "link") || key(t, "host")))
    groups["default"] = {parseNode(t)};
  return groups;
}

namespace {

// A value the driver reads back unchanged. The FreeTDS driver ends a braced
// value at the first closing brace followed by ';' (or at the end), and does
// not undo doubled braces, so a value is braced as it stands, and only when
// it must be. A value holding "};" cannot be written at all
// (connectionString refuses it): it would end early and the rest would be
// read as further keys.
std::string odbcValue(std::string_view v) {
  if (v.empty()) return std::string();
  bool plain = v.find(';') == std::string_view::npos && v.front() != '{' &&
               !std::isspace(static_cast<unsigned char>(v.front())) &&
               !std::isspace(static_cast<unsigned char>(v.back()));
  if (plain) return std::string(v);
  // Built by appending: g++ 12 at -O3 warns (-Wrestrict, a known false
  // positive inside char_traits) on `"{" + std::string(v)`.
  std::string braced;
  braced.reserve(v.size() + 2);
  braced.append(1, '{').append(v).append(1, '}');
  return braced;
}

using Pair = LinkPair;

// Splits "k=v;k2=v2" in the SQL Server manner: a value may be quoted with
// double or single quotes (the quote doubled inside) or with braces.
bool splitPairs(std::string_view s, std::vector<Pair>& out) {
  size_t i = 0;
  while (i < s.size()) {
    size_t semi = i;
    size_t eq = s.find('=', i);
    size_t nextSemi = s.find(';', i);
    if (eq == std::string_view::npos || (nextSemi != std::string_view::npos && nextSemi < eq)) {
      // A part without '=': blank parts are allowed, anything else is not.
      size_t end = nextSemi == std::string_view::npos ? s.size() : nextSemi;
      if (!trim(s.substr(i, end - i)).empty()) return false;
      i = end + 1;
      continue;
    }
    Pair p;
    p.key = trim(s.substr(i, eq - i));
    size_t j = eq + 1;
    while (j < s.size() && s[j] == ' ') ++j;
    if (j < s.size() && (s[j] == '"' || s[j] == '\'' || s[j] == '{')) {
      char open = s[j];
      char close = open == '{' ? '}' : open;
      std::string v;
      size_t k = j + 1;
      bool closed = false;
      while (k < s.size()) {
        if (s[k] == close) {
          if (k + 1 < s.size() && s[k + 1] == close) {
            v.push_back(close);
            k += 2;
            continue;
          }
          closed = true;
          ++k;
          break;
        }
        v.push_back(s[k++]);
      }
      if (!closed) return false;
      while (k < s.size() && s[k] == ' ') ++k;
      if (k < s.size() && s[k] != ';') return false;
      p.value = v;
      semi = k;
    } else {
      semi = s.find(';', j);
      if (semi == std::string_view::npos) semi = s.size();
      p.value = trim(s.substr(j, semi - j));
    }
    if (!p.key.empty()) out.push_back(std::move(p));
    i = semi + 1;
  }
  return true;
}

bool validPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  for (char c : p)
    if (c < '0' || c > '9') return false;
  int v = std::stoi(std::string(p));
  return v > 0 && v <= 65535;
}

bool isPasswordKey(std::string_view key) {
  const std::string k = asciiLower(key);
  return k == "password" || k == "pwd";
}

}  // namespace

bool splitLink(std::string_view link, std::vector<LinkPair>& out) { return splitPairs(link, out); }

std::string writtenPassword(const Node& node) {
  // With `link` only its own password counts; `pass` is not used then.
  if (node.link.empty()) return node.pass;
  std::string written;
  std::vector<Pair> pairs;
  if (splitPairs(node.link, pairs))
    for (const Pair& p : pairs)
      if (isPasswordKey(p.key) && !p.value.empty()) written = p.value;
  return written;
}

Error resolvePassword(Node& node) {
  const std::string_view writtenKey = node.link.empty() ? "pass" : "a password in link";
  config::SecretSource source;
  std::string pass;
  if (Error e = config::resolveSecret(writtenKey, writtenPassword(node), "passFile", node.passFile,
                                      config::kDatabaseCredential, pass, &source))
    return e.withText("database: " + e.text());
  if (source.kind == config::SecretSource::Kind::File ||
      source.kind == config::SecretSource::Kind::Credential) {
    node.pass = std::move(pass);
    node.passOutside = true;
  }
  return Error();
}

bool vendorDriver(std::string_view driver) {
  const std::string d = asciiLower(driver);
  return d == "sql server" || d.starts_with("sql server native client") ||
         (d.starts_with("odbc driver ") && d.ends_with(" for sql server"));
}

std::optional<std::string> pickDriver(std::span<const std::string_view> preferred,
                                      const std::vector<std::string>& installed) {
  for (std::string_view want : preferred)
    for (const std::string& have : installed)
      if (asciiLower(have) == asciiLower(want)) return have;
  return std::nullopt;
}

Error noDriverError(std::span<const std::string_view> preferred) {
  std::string names;
  for (std::string_view n : preferred) names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", n);
  return Error::of(fmt::format(
      "no SQL Server ODBC driver is installed (looked for {}): install \"{}\" or name one in `driver`",
      names, preferred.empty() ? std::string_view() : preferred.front()));
}

namespace {

// A mode as an operator or a link may write it; nullopt for anything else.
std::optional<Encrypt> readEncrypt(std::string_view written) {
  const std::string v = asciiLower(trim(written));
  if (v == "mandatory" || v == "yes" || v == "true" || v == "1") return Encrypt::Mandatory;
  if (v == "strict") return Encrypt::Strict;
  if (v == "optional" || v == "no" || v == "false" || v == "0") return Encrypt::Optional;
  if (v == "disable" || v == "off") return Encrypt::Off;
  // FreeTDS' own Encryption values
  if (v == "require") return Encrypt::Mandatory;
  if (v == "request") return Encrypt::Optional;
  return std::nullopt;
}

bool yes(std::string_view written) {
  const std::string v = asciiLower(trim(written));
  return v == "yes" || v == "true" || v == "1" || v == "on";
}

bool isTrustKey(std::string_view k) { return k == "trustservercertificate" || k == "trust server certificate"; }
bool isCaKey(std::string_view k) {
  return k == "servercertificate" || k == "server certificate" || k == "ca file" || k == "cafile";
}

}  // namespace

std::string_view encryptName(Encrypt mode) {
  switch (mode) {
    case Encrypt::Mandatory: return "mandatory";
    case Encrypt::Strict: return "strict";
    case Encrypt::Optional: return "optional";
    case Encrypt::Off: return "disable";
  }
  return "mandatory";
}

Tls tlsOf(const Node& node, Error& error) {
  Tls tls;
  if (!node.encrypt.empty()) {
    auto mode = readEncrypt(node.encrypt);
    if (!mode || *mode == Encrypt::Off) {
      error = Error::of(fmt::format(
          "encrypt = \"{}\" is not one of \"mandatory\", \"strict\" or \"optional\"", node.encrypt));
      return tls;
    }
    tls.mode = *mode;
  }
  tls.trust = node.trustServerCertificate;
  tls.caFile = node.caFile;
  std::vector<Pair> pairs;
  if (!node.link.empty() && splitPairs(node.link, pairs)) {
    for (const Pair& p : pairs) {
      const std::string k = asciiLower(p.key);
      if (k == "encrypt" || k == "encryption") {
        auto mode = readEncrypt(p.value);
        if (!mode) {
          error = Error::of(
              "Encrypt in link is not one of mandatory, strict, optional (yes, no) or disable");
          return tls;
        }
        tls.mode = *mode;
      } else if (isTrustKey(k)) {
        tls.trust = yes(p.value);
      } else if (isCaKey(k)) {
        tls.caFile = p.value;
      }
    }
  }
  // Strict encryption always verifies.
  if (tls.mode == Encrypt::Strict) tls.trust = false;
  return tls;
}

std::vector<std::string> tlsWarnings(const Node& node) {
  Error error;
  const Tls tls = tlsOf(node, error);
  std::vector<std::string> out;
  if (error) return out;  // said as the connection's error
  const std::string_view where = node.link.empty() ? "" : " (link)";
  if (tls.mode == Encrypt::Off)
    out.push_back(fmt::format("Encrypt=disable{}: the password and all data cross the network in the clear",
                              where));
  else if (tls.mode == Encrypt::Optional)
    out.push_back(fmt::format(
        "encrypt = \"optional\"{}: a server (or anyone between) that offers no TLS gets the password in the "
        "clear; remove it once the server has a certificate",
        where));
  if (tls.trust && tls.mode != Encrypt::Off)
    out.push_back(fmt::format(
        "trustServerCertificate = true{}: any certificate is accepted, so anyone between the service and the "
        "server can read the password; give caFile instead",
        where));
  return out;
}

std::string tlsFix(const Node& node, std::string_view driverText) {
  Error error;
  const Tls tls = tlsOf(node, error);
  if (error || tls.mode == Encrypt::Off) return {};
  const std::string t = asciiLower(driverText);
  const auto has = [&](std::string_view w) { return t.find(w) != std::string::npos; };
  // FreeTDS: a server that offers no TLS while it is required, or a
  // certificate that is not trusted, ends the login with "connection failed"
  // (20002) and no more; Microsoft's drivers name the certificate or SSL.
  const bool certificate = has("certificate") || has("ssl") || has("tls") || has("handshake");
  const bool failedInLogin = has("adaptive server connection failed");
  if (!certificate && !failedInLogin) return {};
  if (tls.mode == Encrypt::Optional)
    return certificate ? std::string("the server's certificate is not trusted: give caFile (the CA that "
                                     "signed it, PEM) or set trustServerCertificate = true")
                       : std::string();
  return fmt::format(
      "encrypt = \"{}\" needs TLS that verifies: the server offers none, or its certificate is not trusted{}; "
      "give caFile (the CA that signed the server's certificate, PEM) or set trustServerCertificate = true, "
      "or, for a server without TLS, encrypt = \"optional\"",
      encryptName(tls.mode), tls.caFile.empty() ? std::string() : fmt::format(" by caFile ({})", tls.caFile));
}

namespace {

bool isDriverKey(std::string_view key) { return asciiLower(key) == "driver"; }

bool isServerKey(std::string_view k) {
  return k == "server" || k == "data source" || k == "addr" || k == "address" || k == "network address";
}

bool isUserKey(std::string_view k) {
  return k == "user id" || k == "uid" || k == "user" || k == "username";
}

// A value in the ODBC manner the vendor's drivers read: braced when it holds
// a character that would end or open it, a closing brace inside doubled.
std::string bracedValue(std::string_view v) {
  bool plain = v.find_first_of(";{}=") == std::string_view::npos &&
               (v.empty() || (!std::isspace(static_cast<unsigned char>(v.front())) &&
                              !std::isspace(static_cast<unsigned char>(v.back()))));
  if (plain) return std::string(v);
  std::string braced = "{";
  for (char c : v) {
    braced += c;
    if (c == '}') braced += '}';
  }
  braced += '}';
  return braced;
}

// A link key both driver families take (user, password, database,
// application, workstation), put into `out` under the family's name; false
// for any other key. A password from a file wins over an empty one written.
bool linkKey(std::string_view k, const Pair& p, const Node& node, const char* databaseKey,
             std::vector<Pair>& out, ConnectionString& cs) {
  if (isUserKey(k)) {
    out.push_back({"UID", p.value});
  } else if (isPasswordKey(k)) {
    if (node.passOutside) return true;
    cs.password = p.value;
    out.push_back({"PWD", p.value});
  } else if (k == "database" || k == "initial catalog") {
    out.push_back({databaseKey, p.value});
  } else if (k == "app name" || k == "application name") {
    out.push_back({"APP", p.value});
  } else if (k == "workstation id") {
    out.push_back({"WSID", p.value});
  } else {
    return false;
  }
  return true;
}

// The node's TLS in FreeTDS' keys. FreeTDS verifies the server's
// certificate only when it has a "ca file" ("system": the system's trusted
// CAs), and then checks the host name too.
void freeTdsTls(const Tls& tls, std::vector<Pair>& out) {
  switch (tls.mode) {
    case Encrypt::Off:
      out.push_back({"Encryption", "off"});
      return;
    case Encrypt::Optional:
      out.push_back({"Encryption", "request"});
      if (!tls.caFile.empty()) out.push_back({"ca file", tls.caFile});
      return;
    case Encrypt::Mandatory:
    case Encrypt::Strict:
      out.push_back({"Encryption", "require"});
      if (!tls.trust) out.push_back({"ca file", tls.caFile.empty() ? std::string("system") : tls.caFile});
      return;
  }
}

// The node's TLS in the keys of the vendor's drivers, which verify against
// the system's trusted CAs; their ServerCertificate (Driver 18.1 and later)
// is compared with the server's own certificate, and only with strict
// encryption.
void vendorTls(const Tls& tls, std::vector<Pair>& out, ConnectionString& cs) {
  switch (tls.mode) {
    case Encrypt::Off:
    case Encrypt::Optional:
      out.push_back({"Encrypt", "no"});
      if (tls.trust) out.push_back({"TrustServerCertificate", "yes"});
      return;
    case Encrypt::Mandatory:
      if (!tls.caFile.empty()) {
        cs.error = Error::of(
            "caFile (ServerCertificate) works with Microsoft's drivers only with encrypt = \"strict\", where it "
            "is compared with the server's own certificate: set encrypt = \"strict\", or add the CA to the "
            "system's trusted root certificates and remove caFile");
        return;
      }
      out.push_back({"Encrypt", "yes"});
      out.push_back({"TrustServerCertificate", tls.trust ? "yes" : "no"});
      return;
    case Encrypt::Strict:
      out.push_back({"Encrypt", "strict"});
      if (!tls.caFile.empty()) out.push_back({"ServerCertificate", tls.caFile});
      return;
  }
}

// FreeTDS takes "ca file" only from a freetds.conf section
// (platform/freetds_config.h): when the string has one, the server, its
// port and the TLS keys go into a section named after its text, which the
// string names with SERVERNAME. False (and `cs.error`) for a value that a
// section line cannot hold.
bool moveToSection(std::vector<Pair>& out, ConnectionString& cs) {
  auto ca = std::find_if(out.begin(), out.end(), [](const Pair& p) { return p.key == "ca file"; });
  if (ca == out.end()) return true;
  std::string body;
  std::vector<Pair> kept;
  for (auto& p : out) {
    const std::string k = asciiLower(p.key);
    const char* confKey = k == "server" ? "host" : k == "port" ? "port" : k == "encryption" ? "encryption"
                          : k == "ca file"                      ? "ca file"
                                                                : nullptr;
    if (!confKey) {
      kept.push_back(std::move(p));
      continue;
    }
    const bool clean = !p.value.empty() && std::none_of(p.value.begin(), p.value.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == ';' || c == '#';
    }) && trim(p.value) == p.value;
    if (!clean) {
      cs.error = Error::of(fmt::format(
          "the {} for the FreeTDS driver is empty, holds a line break, ';' or '#', or begins or ends with a "
          "space: FreeTDS cannot take it",
          std::string_view(confKey) == "ca file" ? "caFile" : confKey));
      cs.text.clear();
      return false;
    }
    body += fmt::format("\t{} = {}\n", confKey, p.value);
  }
  body += "\tcheck certificate hostname = yes\n";
  uint64_t h = 1469598103934665603ull;  // FNV-1a: the same settings, the same section
  for (unsigned char c : body) h = (h ^ c) * 1099511628211ull;
  cs.freeTdsSectionName = fmt::format("snstock-{:016x}", h);
  cs.freeTdsSection = std::move(body);
  kept.insert(kept.begin(), {"SERVERNAME", cs.freeTdsSectionName});
  out = std::move(kept);
  return true;
}

// The string in the form the FreeTDS driver reads; `pairs` is the split link.
void freeTdsString(const Node& node, const Tls& tls, std::vector<Pair> pairs,
                   const std::function<void(std::string_view)>& portError, ConnectionString& cs) {
  std::vector<Pair> out;
  if (node.link.empty()) {
    cs.password = node.pass;
    if (!validPort(trim(node.port))) {
      portError(node.port);
      return;
    }
    out = {{"SERVER", node.host},     {"PORT", trim(node.port)}, {"UID", node.user},
           {"PWD", node.pass},        {"DATABASE", node.name},   {"TDS_Version", "7.4"},
           {"ClientCharset", "UTF-8"}};
    freeTdsTls(tls, out);
  } else {
    bool haveTds = false, haveCharset = false;
    for (auto& p : pairs) {
      std::string k = asciiLower(p.key);
      if (isServerKey(k)) {
        std::string v = p.value;
        if (asciiLower(v).rfind("tcp:", 0) == 0) v = v.substr(4);
        if (size_t comma = v.find(','); comma != std::string::npos) {
          std::string port = trim(std::string_view(v).substr(comma + 1));
          out.push_back({"SERVER", trim(std::string_view(v).substr(0, comma))});
          if (!validPort(port)) {
            portError(port);
            return;
          }
          out.push_back({"PORT", port});
        } else {
          out.push_back({"SERVER", v});
        }
      } else if (k == "port") {
        if (!validPort(p.value)) {
          portError(p.value);
          return;
        }
        out.push_back({"PORT", p.value});
      } else if (linkKey(k, p, node, "DATABASE", out, cs)) {
        // taken into `out`
      } else if (k == "encrypt" || k == "encryption" || isTrustKey(k) || isCaKey(k)) {
        // the node's TLS, with these, goes in below
      } else if (k != "driver") {
        if (k == "tds_version" || k == "tds version") haveTds = true;
        if (k == "clientcharset") haveCharset = true;
        out.push_back(std::move(p));
      }
    }
    if (node.passOutside) {
      cs.password = node.pass;
      out.push_back({"PWD", node.pass});
    }
    if (!haveTds) out.push_back({"TDS_Version", "7.4"});
    if (!haveCharset) out.push_back({"ClientCharset", "UTF-8"});
    freeTdsTls(tls, out);
  }
  if (!moveToSection(out, cs)) return;
  for (const auto& p : out) {
    if (p.value.find("};") != std::string::npos) {
      // The key alone: the value may be the password.
      cs.error = Error::of(fmt::format(
          "the {} value holds \"}};\", which the ODBC driver cannot take as one value: change it", p.key));
      cs.text.clear();
      return;
    }
    cs.text += ";";
    cs.text += p.key;
    cs.text += "=";
    cs.text += odbcValue(p.value);
  }
  return;
}

// The string in the form of the vendor's drivers ("ODBC Driver 18 for SQL
// Server", "SQL Server"): the server as tcp:host,port; with no user, the
// integrated login of the account the service runs as.
void vendorString(const Node& node, const Tls& tls, std::vector<Pair> pairs,
                  const std::function<void(std::string_view)>& portError, ConnectionString& cs) {
  std::string host, port;
  std::vector<Pair> out;
  bool haveUser = false, haveTrusted = false;
  if (node.link.empty()) {
    host = node.host;
    port = trim(node.port);
    if (!node.name.empty()) out.push_back({"Database", node.name});
    if (!node.user.empty()) {
      haveUser = true;
      cs.password = node.pass;
      out.push_back({"UID", node.user});
      out.push_back({"PWD", node.pass});
    }
  } else {
    for (auto& p : pairs) {
      std::string k = asciiLower(p.key);
      if (isServerKey(k)) {
        host = p.value;
        if (asciiLower(host).starts_with("tcp:")) host = host.substr(4);
        if (size_t comma = host.find(','); comma != std::string::npos) {
          port = trim(std::string_view(host).substr(comma + 1));
          host = trim(std::string_view(host).substr(0, comma));
        }
      } else if (k == "port") {
        port = p.value;
      } else if (linkKey(k, p, node, "Database", out, cs)) {
        if (isUserKey(k)) haveUser = !p.value.empty();
      } else if (k == "encrypt" || isTrustKey(k) || isCaKey(k)) {
        // the node's TLS, with these, goes in below
      } else if (k == "trusted_connection" || k == "integrated security") {
        std::string v = asciiLower(p.value);
        haveTrusted = true;
        out.push_back({"Trusted_Connection",
                       (v == "true" || v == "yes" || v == "sspi") ? std::string("yes") : p.value});
      } else if (k != "driver") {
        out.push_back(std::move(p));
      }
    }
    if (node.passOutside && haveUser) {
      cs.password = node.pass;
      out.push_back({"PWD", node.pass});
    }
  }
  if (!port.empty() && !validPort(port)) {
    portError(port);
    return;
  }
  if (node.link.empty() && port.empty()) {
    portError(node.port);
    return;
  }
  vendorTls(tls, out, cs);
  if (cs.error) {
    cs.text.clear();
    return;
  }
  if (!haveUser && !haveTrusted) out.push_back({"Trusted_Connection", "yes"});
  if (!host.empty() || !port.empty())
    out.insert(out.begin(), {"Server", "tcp:" + host + (port.empty() ? "" : "," + port)});
  for (const auto& p : out) cs.text += ";" + p.key + "=" + bracedValue(p.value);
  return;
}

}  // namespace

ConnectionString connectionString(const Node& node) {
  ConnectionString cs;
  // A port written in `link` is not repeated: no part of a link reaches an
  // error text, whatever else the operator put into it.
  auto portError = [&](std::string_view port) {
    cs.error = Error::of(
        node.link.empty()
            ? fmt::format("invalid port \"{}\": the server port must be a number from 1 to 65535", port)
            : std::string("invalid port in link: the server port must be a number from 1 to 65535"));
    cs.text.clear();
  };
  std::vector<Pair> pairs;
  if (!node.link.empty() && !splitPairs(node.link, pairs)) {
    cs.error = Error::of("invalid connection string: a part is not of the form key=value");
    return cs;
  }
  std::string driver =
      node.driver.empty() ? std::string(platform::sqlServerDrivers().front()) : node.driver;
  for (const Pair& p : pairs)
    if (isDriverKey(p.key)) {
      driver = p.value;
      if (driver.size() >= 2 && driver.front() == '{' && driver.back() == '}')
        driver = driver.substr(1, driver.size() - 2);
    }
  Error tlsError;
  const Tls tls = tlsOf(node, tlsError);
  if (tlsError) {
    cs.error = tlsError;
    return cs;
  }
  const bool vendor = vendorDriver(driver);
  cs.text = (vendor ? "Driver={" : "DRIVER={") + driver + "}";
  if (vendor)
    vendorString(node, tls, std::move(pairs), portError, cs);
  else
    freeTdsString(node, tls, std::move(pairs), portError, cs);
  return cs;
}

bool namesDriver(const Node& node) {
  if (!node.driver.empty()) return true;
  std::vector<Pair> pairs;
  if (!splitPairs(node.link, pairs)) return false;
  for (const Pair& p : pairs)
    if (isDriverKey(p.key) && !p.value.empty()) return true;
  return false;
}

}  // namespace snstock::db
