/*
 * Judges from the URL's text alone, with no name lookup, whether credentials would leave this
 * machine unencrypted. settingsFromConfig takes a non-empty plainHttpHost as needing consent, and
 * saysYes then decides between the refusal and the warning.
 */
#include "soap/plain_http.h"

#include <fmt/format.h>

#include "common/convert.h"

namespace snstock::soap {

namespace {

bool loopback(std::string_view host) {
  const std::string h = asciiLower(host);
  if (h == "localhost" || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
  if (!h.starts_with("127.")) return false;
  // Digits and exactly three dots are required, so 127.example.com is not loopback, and neither is
  // the short form 127.1.
  int dots = 0;
  for (char c : h) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace

std::string plainHttpHost(std::string_view url) {
  const std::string_view scheme = "http://";
  if (url.size() < scheme.size() || asciiLower(url.substr(0, scheme.size())) != scheme) return {};
  std::string_view rest = url.substr(scheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Must precede the colon search: user:pw@host:80 would otherwise be cut to "user".
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host = rest;
  if (host.starts_with('[')) {
    // For [::1]:8080 the closing bracket is at 4, so 3 characters remain: ::1.
    host = host.substr(1, host.find(']') == std::string_view::npos ? host.size() - 1 : host.find(']') - 1);
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (loopback(host)) return {};
  // An empty result means no objection, so a missing host needs a placeholder to be refused.
  return host.empty() ? std::string("(no host)") : std::string(host);
}

bool saysYes(std::string_view text) {
  // Empty or unrecognised text counts as no, which keeps the refusal in force.
  const std::string t = asciiLower(trimSpace(text));
  return t == "true" || t == "1" || t == "yes" || t == "on";
}

std::string plainHttpRefusal(std::string_view host, std::string_view section) {
  return fmt::format(
      "SoapUrl is plain http:// to {}: the credentials would cross the network readable, so nothing is sent; "
      "use https://, or set {} = true in {} to send them anyway",
      host, kAllowPlainHttpKey, section);
}

std::string plainHttpWarning(std::string_view host, std::string_view section) {
  return fmt::format("SoapUrl is plain http:// to {} and {} = true in {}: the credentials cross the network "
                     "readable; use https://",
                     host, kAllowPlainHttpKey, section);
}

}  // namespace snstock::soap
