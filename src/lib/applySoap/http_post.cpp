#include "lib/applySoap/http_post.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <memory>

namespace snstock::soap {

namespace {

// libcurl, and the TLS, Kerberos, LDAP and SSH libraries it brings, are
// loaded at the first request instead of at start: a service that mostly
// waits keeps about a megabyte less memory of its own and starts faster.
// The soname is the one of libcurl's stable ABI (every 7.x and 8.x).
constexpr const char* kLibcurl = "libcurl.so.4";

struct Libcurl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  std::string error;  // why it could not be loaded; empty when it was
};

template <class F>
bool bind(void* lib, const char* name, F& to, std::string& error) {
  to = reinterpret_cast<F>(::dlsym(lib, name));
  if (to == nullptr && error.empty()) error = fmt::format("{} has no {}", kLibcurl, name);
  return to != nullptr;
}

// Loaded once for the life of the process (never unloaded: its global
// state stays set up, as after a link at start).
const Libcurl& libcurl() {
  static const Libcurl api = [] {
    Libcurl c;
    void* lib = ::dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      c.error = fmt::format("cannot load {}: {}", kLibcurl, why != nullptr ? why : "not found");
      return c;
    }
    bind(lib, "curl_global_init", c.global_init, c.error);
    bind(lib, "curl_easy_init", c.easy_init, c.error);
    bind(lib, "curl_easy_setopt", c.easy_setopt, c.error);
    bind(lib, "curl_easy_perform", c.easy_perform, c.error);
    bind(lib, "curl_easy_getinfo", c.easy_getinfo, c.error);
    bind(lib, "curl_easy_strerror", c.easy_strerror, c.error);
    bind(lib, "curl_easy_cleanup", c.easy_cleanup, c.error);
    bind(lib, "curl_slist_append", c.slist_append, c.error);
    bind(lib, "curl_slist_free_all", c.slist_free_all, c.error);
    if (c.error.empty() && c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      c.error = fmt::format("{} could not be initialised", kLibcurl);
    }
    return c;
  }();
  return api;
}

struct EasyFree {
  void operator()(CURL* c) const { libcurl().easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { libcurl().slist_free_all(l); }
};
using ListPtr = std::unique_ptr<curl_slist, ListFree>;

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

struct Sink {
  std::string* answer;
  size_t limit;
  bool overflow = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->answer->size() + n > sink->limit) {
    sink->overflow = true;
    return 0;  // makes libcurl end the transfer with a write error
  }
  sink->answer->append(data, n);
  return n;
}

}  // namespace

Error postDocument(const PostSettings& s, std::string_view body, std::string& answer,
                   int32_t& status) {
  answer.clear();
  status = 0;
  if (s.error) return s.error;
  const Libcurl& api = libcurl();
  if (!api.error.empty()) return Error::of(api.error);
  std::unique_ptr<CURL, EasyFree> curl(api.easy_init());
  if (!curl) return Error::of("cannot create an HTTP client");
  CURL* h = curl.get();

  char errorBuffer[CURL_ERROR_SIZE] = {};
  Sink sink{&answer, s.maxAnswerBytes};

  // The credentials go in our own header, built from the configured user
  // and password, so they are sent on every request, also when both are
  // empty ("Og=="). No Content-Type, no Expect (libcurl adds both on its own
  // for a POST), no SOAPAction.
  std::string authorization = "Authorization: Basic " + base64(s.user + ":" + s.password);
  ListPtr headers;
  for (const char* line : {authorization.c_str(), "Content-Type:", "Expect:"}) {
    curl_slist* next = api.slist_append(headers.get(), line);
    if (next == nullptr) return Error::of("cannot build the request headers");
    (void)headers.release();
    headers.reset(next);
  }

  api.easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_URL, s.url.c_str());
  // Only the service's own schemes; redirects are never followed, so the
  // credentials cannot travel to another host.
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(h, CURLOPT_POST, 1L);
  api.easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  api.easy_setopt(h, CURLOPT_USERAGENT, "gowsdl/0.1");
  api.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, s.connectTimeoutSeconds);
  api.easy_setopt(h, CURLOPT_TIMEOUT, s.timeoutSeconds);
  api.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(s.maxAnswerBytes));
  api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!s.caFile.empty()) api.easy_setopt(h, CURLOPT_CAINFO, s.caFile.c_str());
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = api.easy_perform(h);
  if (rc == CURLE_OK) {
    long code = 0;
    api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int32_t>(code);
    return Error();
  }

  answer.clear();
  if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
    return Error::of(fmt::format("answer larger than {} bytes", s.maxAnswerBytes));
  }
  std::string text = errorBuffer[0] != '\0' ? std::string(errorBuffer) : api.easy_strerror(rc);
  return Error::of(std::move(text));
}

}  // namespace snstock::soap
