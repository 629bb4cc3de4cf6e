#include "soap/http_post.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <memory>

namespace snstock::soap {

namespace {

// libcurl's global state is set up once, at the first request, and kept for
// the life of the process; its text says why when it cannot be.
const std::string& libcurlError() {
  static const std::string error =
      curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK ? "" : "libcurl could not be initialised";
  return error;
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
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

std::atomic<bool> cancelled{false};
std::atomic<int32_t> inFlight{0};

// Called by libcurl about once a second, and more often while data moves.
int abortWhenCancelled(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return cancelled.load() ? 1 : 0;
}

struct InFlight {
  InFlight() { ++inFlight; }
  ~InFlight() { --inFlight; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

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

// What the operator can change for a failure of the exchange, behind "; ".
std::string fixFor(CURLcode rc, const PostSettings& s) {
  const std::string where = s.section.empty() ? std::string() : " in " + s.section;
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return s.caFile.empty()
                 ? fmt::format("; this system does not trust the service's certificate: name the CA that "
                               "signed it in SoapCaFile{}",
                               where)
                 : fmt::format("; the CA in SoapCaFile{} ({}) does not vouch for the service's certificate",
                               where, s.caFile);
    case CURLE_COULDNT_RESOLVE_HOST:
      return fmt::format("; check the host name in SoapUrl{}", where);
    case CURLE_COULDNT_CONNECT:
      return fmt::format("; nothing answers at the host and port of SoapUrl{}: check them, and that the "
                         "service runs",
                         where);
    default: return {};
  }
}

// Whether the whole request left this host before the exchange failed: its
// body was handed to the connection in full, or an answer had begun. Until
// then the service cannot have acted on it (a name that does not resolve, a
// refused connection, a failed TLS handshake, a connection lost while
// sending); from then on it may have issued the numbers.
bool delivered(CURL* h, size_t bodySize) {
  curl_off_t uploaded = 0;
  long headerBytes = 0;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &headerBytes);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return (uploaded >= 0 && static_cast<size_t>(uploaded) >= bodySize) || headerBytes > 0 || status > 0;
}

}  // namespace

void cancelRequests() { cancelled.store(true); }
bool requestsCancelled() { return cancelled.load(); }
int32_t requestsInFlight() { return inFlight.load(); }

Error postDocument(const PostSettings& s, std::string_view body, std::string& answer,
                   int32_t& status) {
  answer.clear();
  status = 0;
  if (s.error) return s.error;
  const InFlight counted;
  if (cancelled.load()) return Error::of(kCancelledText);
  if (!libcurlError().empty()) return Error::of(libcurlError());
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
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
    curl_slist* next = curl_slist_append(headers.get(), line);
    if (next == nullptr) return Error::of("cannot build the request headers");
    (void)headers.release();
    headers.reset(next);
  }

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, s.url.c_str());
  // Only the service's own schemes; redirects are never followed, so the
  // credentials cannot travel to another host.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "gowsdl/0.1");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, s.connectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, s.timeoutSeconds);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(s.maxAnswerBytes));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!s.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, s.caFile.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abortWhenCancelled);

  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int32_t>(code);
    return Error();
  }

  answer.clear();
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Error::of(kCancelledText);
  // Past this line the kind tells whether the service may have issued
  // numbers for this request: Unanswered once the whole request went out.
  const ErrorKind kind = delivered(h, body.size()) ? ErrorKind::Unanswered : ErrorKind::Passing;
  if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
    return Error::of(fmt::format("answer larger than {} bytes (SoapMaxAnswerBytes{})", s.maxAnswerBytes,
                                 s.section.empty() ? std::string() : " in " + s.section),
                     ErrorKind::Unanswered);
  }
  std::string text = errorBuffer[0] != '\0' ? std::string(errorBuffer) : curl_easy_strerror(rc);
  if (kind == ErrorKind::Unanswered) text += "; the request had been sent";
  return Error::of(text + fixFor(rc, s), kind);
}

}  // namespace snstock::soap
