#include "test_server.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace snstock::testing {

namespace {

std::string decoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ODBC values in braces keep ';' and '=' intact; '}' doubles inside them.
std::string braced(const std::string& v) {
  std::string out = "{";
  for (char c : v) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

}  // namespace

TestServer parseTestServer(const std::string& url) {
  const std::string scheme = "tds://";
  if (url.rfind(scheme, 0) != 0) throw std::invalid_argument("SNSTOCK_TEST_SERVER: must start with tds://");
  const std::string rest = url.substr(scheme.size());
  const size_t at = rest.rfind('@');
  if (at == std::string::npos) throw std::invalid_argument("SNSTOCK_TEST_SERVER: no USER:PASS@ part");
  const std::string login = rest.substr(0, at);
  const std::string where = rest.substr(at + 1);
  const size_t colon = login.find(':');
  if (colon == std::string::npos) throw std::invalid_argument("SNSTOCK_TEST_SERVER: no password after the user");
  const size_t slash = where.find('/');
  if (slash == std::string::npos || slash + 1 >= where.size())
    throw std::invalid_argument("SNSTOCK_TEST_SERVER: no /DB at the end");

  TestServer s;
  s.user = decoded(login.substr(0, colon));
  s.password = decoded(login.substr(colon + 1));
  s.database = decoded(where.substr(slash + 1));
  const std::string hostPort = where.substr(0, slash);
  const size_t portColon = hostPort.rfind(':');
  s.host = hostPort.substr(0, portColon);
  if (portColon != std::string::npos) {
    const std::string port = hostPort.substr(portColon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5)
      throw std::invalid_argument("SNSTOCK_TEST_SERVER: the port is not a number");
    s.port = std::stoi(port);
  }
  if (s.host.empty() || s.user.empty()) throw std::invalid_argument("SNSTOCK_TEST_SERVER: host or user missing");
  return s;
}

std::optional<TestServer> testServer() {
  const char* url = std::getenv("SNSTOCK_TEST_SERVER");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return parseTestServer(url);
}

std::string TestServer::odbcConnectionString() const {
  return "DRIVER=FreeTDS;SERVER=" + host + ";PORT=" + std::to_string(port) + ";UID=" + braced(user) +
         ";PWD=" + braced(password) + ";DATABASE=" + braced(database) +
         ";TDS_Version=7.4;ClientCharset=UTF-8";
}

}  // namespace snstock::testing
