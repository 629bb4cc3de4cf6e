// Uses each third-party library of the service once, statically linked into a
// Windows exe: XML, YAML, TOML, JSON, zlib, fmt, ODBC's driver list and an
// HTTP GET with libcurl. Prints one line per library; exits non-zero when one
// of them fails. Usage: smoke URL
// winsock2.h must come before windows.h, and curl.h brings winsock2.h.
#include <winsock2.h>
#include <windows.h>

#include <sql.h>
#include <sqlext.h>

#include <curl/curl.h>
#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <yaml-cpp/yaml.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Raised by line() and read once at the end of main, so a failed check does not keep the later
// ones from running.
int failures = 0;

// A string_view need not end in a NUL, so the name is printed with an explicit length. The void
// result lets a check report and leave in one statement with "return line(...)".
void line(bool ok, std::string_view what, const std::string& text) {
  if (!ok) ++failures;
  std::printf("%s %.*s: %s\n", ok ? "ok  " : "FAIL", static_cast<int>(what.size()), what.data(),
              text.c_str());
}

void xmlText() {
  const std::string_view text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<stock xmlns=\"urn:snstock\"><item code=\"A1\">\xe7\xa0\x81\xe7\x94\xb3\xe8\xaf\xb7</item>"
      "<item code=\"B2\">two</item></stock>";
  // No encoding is passed, so the XML declaration decides it. The two flags silence libxml2's own
  // messages, leaving the report to line().
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "stock.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return line(false, "libxml2", "parse failed");
  const xmlNode* root = xmlDocGetRootElement(doc);
  int items = 0;
  std::string first;
  for (const xmlNode* n = root->children; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    // The count rises for each element, but only the first one's text is kept; it is copied into
    // the string before xmlFree releases it.
    if (items++ == 0) {
      xmlChar* content = xmlNodeGetContent(n);
      first = reinterpret_cast<const char*>(content);
      xmlFree(content);
    }
  }
  // The tripled braces print literal ones around the namespace, giving {urn:snstock}. root->ns is
  // set because the root declares a default namespace, and it belongs to doc, which is therefore
  // freed only after this line.
  line(items == 2 && first == "\xe7\xa0\x81\xe7\x94\xb3\xe8\xaf\xb7", "libxml2",
       fmt::format("{} {{{}}} items={} first={} ({} bytes)", LIBXML_DOTTED_VERSION,
                   reinterpret_cast<const char*>(root->ns->href), items, first, first.size()));
  xmlFreeDoc(doc);
}

void yamlText() {
  try {
    const YAML::Node node = YAML::Load("threshold: 500\nlines: [L1, L2]\nname: \"\\u7801\"\n");
    const int threshold = node["threshold"].as<int>();
    const auto lines = node["lines"].as<std::vector<std::string>>();
    line(threshold == 500 && lines.size() == 2 && node["name"].as<std::string>() == "\xe7\xa0\x81",
         "yaml-cpp", fmt::format("threshold={} lines={}", threshold, fmt::join(lines, ",")));
  } catch (const YAML::Exception& e) {
    line(false, "yaml-cpp", e.what());
  }
}

void tomlText() {
  try {
    const toml::table parsed = toml::parse("[db]\nport = 1433\n");
    // The result is an optional: a missing key or a wrong type leaves it empty, which compares
    // unequal to 1433 and is printed as -1.
    const auto port = parsed["db"]["port"].value<int>();
    line(port == 1433, "toml++", fmt::format("db.port={}", port.value_or(-1)));
  } catch (const toml::parse_error& e) {
    line(false, "toml++", std::string(e.description()));
  }
}

void jsonText() {
  // With exceptions turned off, bad input gives a discarded value. That is tested first, so the
  // value is indexed only after a successful parse.
  const auto j = nlohmann::json::parse(R"({"rules":[{"line":"L1","size":100}]})", nullptr, false);
  const bool ok = !j.is_discarded() && j["rules"][0]["size"] == 100;
  line(ok, "nlohmann-json", ok ? j.dump() : "parse failed");
}

void zlibCheck() {
  const std::string text(1000, 'x');
  uLongf packedSize = compressBound(text.size());
  std::string packed(packedSize, '\0');
  // packedSize goes in as the buffer's capacity and comes back as the packed length, which is what
  // uncompress must be given, not the size of the string.
  compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
           reinterpret_cast<const Bytef*>(text.data()), text.size());
  std::string back(text.size(), '\0');
  uLongf backSize = back.size();
  // The buffer holds exactly 1000 bytes, so longer output is an error, and shorter output leaves
  // NULs that fail the comparison with text.
  const int rc = uncompress(reinterpret_cast<Bytef*>(back.data()), &backSize,
                            reinterpret_cast<const Bytef*>(packed.data()), packedSize);
  line(rc == Z_OK && back == text, "zlib",
       fmt::format("{} 1000 bytes -> {} -> {}", zlibVersion(), packedSize, backSize));
}

// Lists the ODBC drivers through the wide function, the one that carries Unicode
// on Windows; an empty list is not a failure (no driver may be installed).
void odbcCheck() {
  SQLHENV env = SQL_NULL_HENV;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
    return line(false, "odbc32", "no environment handle");
  // The driver manager requires the ODBC version to be set on an environment before it accepts
  // other calls on it.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  std::string names;
  SQLWCHAR desc[256];
  SQLWCHAR attrs[1024];
  SQLSMALLINT descLen = 0;
  SQLSMALLINT attrsLen = 0;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  // 256 and 1024 count characters, not bytes. The loop ends when no driver is left, since
  // SQL_NO_DATA is not a success code.
  while (SQL_SUCCEEDED(SQLDriversW(env, direction, desc, 256, &descLen, attrs, 1024, &attrsLen))) {
    direction = SQL_FETCH_NEXT;
    char narrow[512];
    // Length -1 takes the input up to its NUL and writes the NUL as well. A description needing
    // more than 512 bytes gives 0 and is listed as "?".
    const int n = WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const wchar_t*>(desc), -1,
                                      narrow, sizeof narrow, nullptr, nullptr);
    names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", n > 0 ? narrow : "?");
  }
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  line(true, "odbc32", fmt::format("drivers: {}", names.empty() ? "none" : names));
}

// libcurl may deliver a body in several pieces, none NUL-terminated. Returning any other number
// than the bytes received would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void http(const char* url) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // ssl_version is null in a build without TLS. Another TLS backend counts as a failure of its
  // own, even when the GET below succeeds.
  const bool schannel = info->ssl_version && std::strstr(info->ssl_version, "Schannel");
  line(schannel, "libcurl", fmt::format("{} {}", info->version, info->ssl_version ? info->ssl_version : "no TLS"));

  CURL* curl = curl_easy_init();
  if (!curl) return line(false, "http", "no easy handle");
  std::string body;
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, url);
  // The asterisk bypasses every proxy, including one set in the environment, so the request goes
  // straight to the URL's host.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  // This limit covers the whole transfer, including the up to 5 seconds for connecting. Both
  // options are read as long, hence the L suffixes.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // Must come before the cleanup, which ends the handle; without a response the status stays 0.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  if (rc != CURLE_OK) return line(false, "http", fmt::format("{}: {}", url, error[0] ? error : curl_easy_strerror(rc)));
  // Redirects are not followed by default, so a 301 is reported as a failure.
  line(status == 200, "http", fmt::format("GET {} -> {}, {} bytes: {}", url, status, body.size(), body));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: smoke URL\n");
    return 2;
  }
  // Needed before the first easy handle; on Windows it also starts Winsock.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  xmlText();
  yamlText();
  tomlText();
  jsonText();
  zlibCheck();
  odbcCheck();
  http(argv[1]);
  curl_global_cleanup();
  // Comes last because libxml2 must not be used after it; xmlText has freed its document by then.
  xmlCleanupParser();
  std::printf("%s\n", failures ? "smoke: FAILED" : "smoke: all libraries work");
  return failures ? 1 : 0;
}
