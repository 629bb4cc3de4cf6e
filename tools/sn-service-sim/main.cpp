// sn-service-sim: a small stand-in for the serial-number service.
//
// Answers every POST with a request document in the service's shapes: a
// serial-number answer with `Size` numbers that never repeat (SGTIN as the
// GS1 element string "01" + GTIN + "21" + serial, SSCC as "00" + an 18-digit
// SSCC with its check digit), an exception answer when `Size` is above
// --max-size, a SOAP fault (status 500), an empty 401, a 403 or a gateway's
// 502 with an HTML page on request. Wrong or missing Basic credentials get
// 401 with an empty body. --delay-ms holds every answer back. One line per request on stdout.
// Stops cleanly on SIGTERM or SIGINT.
//
// It also misbehaves as real services and the gateways before them do:
// --mode close reads each request whole and closes the connection without
// a word; --mode garbage answers 200 with a page that is no answer of the
// service; --mode gatewaytimeout answers a gateway's 504; --deliver N puts N
// numbers in every answer whatever was asked for (0: an empty list).

#include <httplib.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8088;
  std::string user;
  std::string password;
  long long maxSize = 100000;
  std::string tlsCert;
  std::string tlsKey;
  // serials | exception | fault | empty401 | forbidden | gateway | gatewaytimeout | garbage | close
  std::string mode = "serials";
  bool shortSerial = false;
  int delayMs = 0;
  long long deliver = -1;  // numbers per answer; -1: as many as asked for
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "sn-service-sim: %s\n"
               "usage: sn-service-sim [--listen HOST:PORT] [--user U] [--password P]\n"
               "                      [--max-size N] [--tls-cert FILE --tls-key FILE]\n"
               "                      [--mode serials|exception|fault|empty401|forbidden|gateway|\n"
               "                              gatewaytimeout|garbage|close]\n"
               "                      [--short-serial] [--delay-ms N] [--deliver N]\n",
               why.c_str());
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--listen") {
      std::string v = value();
      auto colon = v.rfind(':');
      if (colon == std::string::npos) usage("--listen wants HOST:PORT");
      o.host = v.substr(0, colon);
      try {
        o.port = std::stoi(v.substr(colon + 1));
      } catch (...) {
        usage("bad port in --listen");
      }
    } else if (arg == "--user") {
      o.user = value();
    } else if (arg == "--password") {
      o.password = value();
    } else if (arg == "--max-size") {
      try {
        o.maxSize = std::stoll(value());
      } catch (...) {
        usage("bad --max-size");
      }
    } else if (arg == "--tls-cert") {
      o.tlsCert = value();
    } else if (arg == "--tls-key") {
      o.tlsKey = value();
    } else if (arg == "--mode") {
      o.mode = value();
      if (o.mode != "serials" && o.mode != "exception" && o.mode != "fault" && o.mode != "empty401" &&
          o.mode != "forbidden" && o.mode != "gateway" && o.mode != "gatewaytimeout" && o.mode != "garbage" &&
          o.mode != "close") {
        usage("unknown --mode " + o.mode);
      }
    } else if (arg == "--delay-ms") {
      try {
        o.delayMs = std::stoi(value());
      } catch (...) {
        usage("bad --delay-ms");
      }
    } else if (arg == "--deliver") {
      try {
        o.deliver = std::stoll(value());
      } catch (...) {
        usage("bad --deliver");
      }
      if (o.deliver < 0) usage("bad --deliver");
    } else if (arg == "--short-serial") {
      o.shortSerial = true;
    } else if (arg == "--help" || arg == "-h") {
      usage("help");
    } else {
      usage("unknown option " + arg);
    }
  }
  if (o.tlsCert.empty() != o.tlsKey.empty()) usage("--tls-cert and --tls-key go together");
  return o;
}

std::optional<std::string> base64Decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    int v = value(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

// The fields of a request document, found by local name.
struct Request {
  std::string encodingType, size, keyName, keyValue;
  bool readable = false;
};

const xmlNode* findElement(const xmlNode* n, std::string_view name) {
  for (; n != nullptr; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(n->name)) return n;
    if (const xmlNode* d = findElement(n->children, name)) return d;
  }
  return nullptr;
}

std::string textOf(const xmlNode* n) {
  if (n == nullptr) return {};
  std::unique_ptr<xmlChar, void (*)(void*)> t(xmlNodeGetContent(n), xmlFree);
  return t ? reinterpret_cast<const char*>(t.get()) : "";
}

Request readRequest(const std::string& body) {
  Request r;
  std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
      xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, "UTF-8",
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc);
  if (!doc) return r;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  r.readable = true;
  r.encodingType = textOf(findElement(root, "EncodingType"));
  r.size = textOf(findElement(root, "Size"));
  const xmlNode* key = findElement(root, "ObjectKey");
  if (key != nullptr) {
    r.keyName = textOf(findElement(key->children, "Name"));
    r.keyValue = textOf(findElement(key->children, "Value"));
  }
  return r;
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// GS1 mod-10 check digit of a digit string.
char checkDigit(std::string_view digits) {
  int sum = 0;
  int weight = 3;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    sum += (*it - '0') * weight;
    weight = weight == 3 ? 1 : 3;
  }
  return static_cast<char>('0' + (10 - sum % 10) % 10);
}

const char* kEnvelopeOpen =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\"><S:Body>";
const char* kEnvelopeClose = "</S:Body></S:Envelope>";

std::string exceptionAnswer(const std::string& code, const std::string& message) {
  return fmt::format(
      "{}<ns2:serialNumbersResponse xmlns:ns2=\"urn:tracelink:soap\"><SNResponse>"
      "<RfidException><ErrorCode>{}</ErrorCode><ErrorMessage>{}</ErrorMessage></RfidException>"
      "</SNResponse></ns2:serialNumbersResponse>{}",
      kEnvelopeOpen, xmlEscape(code), xmlEscape(message), kEnvelopeClose);
}

std::string faultAnswer() {
  return fmt::format(
      "{}<S:Fault><faultcode>S:Server</faultcode><faultstring>Internal error</faultstring>"
      "<detail><tl:Fault xmlns:tl=\"urn:tracelink\"><Code>500</Code>"
      "<Reason>Simulated fault</Reason><Detail>sn-service-sim</Detail></tl:Fault></detail>"
      "</S:Fault>{}",
      kEnvelopeOpen, kEnvelopeClose);
}

class Simulator {
 public:
  explicit Simulator(Options o) : o_(std::move(o)) {
    // Numbers never repeat: the counters start from the time of start-up and
    // only go up; a restart starts above everything issued before, as long as
    // fewer numbers were issued than microseconds (SGTIN) or milliseconds
    // (SSCC, whose serial reference is short and wraps) have passed.
    auto now = std::chrono::system_clock::now().time_since_epoch();
    nextSgtin_ = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now).count());
    nextSscc_ = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::string user = "-";
    const bool authorised = checkCredentials(req, user);
    Request r = readRequest(req.body);
    std::string outcome;
    if (!authorised || o_.mode == "empty401") {
      res.status = 401;
      res.body.clear();
      outcome = authorised ? "401 (mode)" : "401 (credentials)";
    } else if (o_.mode == "forbidden") {
      res.status = 403;
      res.set_content("Forbidden", "text/plain");
      outcome = "403 (mode)";
    } else if (o_.mode == "gateway") {
      // What a reverse proxy sends when the service behind it is away.
      res.status = 502;
      res.set_content("<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
                      "<center><h1>502 Bad Gateway</h1></center>\r\n</body>\r\n</html>\r\n",
                      "text/html");
      outcome = "502 (mode)";
    } else if (o_.mode == "gatewaytimeout") {
      // A proxy that gave up waiting for the service behind it.
      res.status = 504;
      res.set_content("<html><head><title>504 Gateway Time-out</title></head><body>"
                      "<center><h1>504 Gateway Time-out</h1></center></body></html>\r\n",
                      "text/html");
      outcome = "504 (mode)";
    } else if (o_.mode == "garbage") {
      // A success whose body is none of the service's answers (a captive
      // portal, a load balancer's holding page).
      res.set_content("<html><body>Service temporarily unavailable</body></html>", "text/html");
      outcome = "garbage (mode)";
    } else if (o_.mode == "fault") {
      res.status = 500;
      res.set_content(faultAnswer(), "text/xml; charset=utf-8");
      outcome = "fault";
    } else if (o_.mode == "exception") {
      res.set_content(exceptionAnswer("RFID-9999", "Simulated exception"),
                      "text/xml; charset=utf-8");
      outcome = "exception (mode)";
    } else {
      outcome = answer(r, res);
    }
    if (o_.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o_.delayMs));
    log(user, r, outcome);
  }

  // A request read whole on a connection that is then closed unanswered.
  void dropped(const httplib::Request& req) {
    std::string user = "-";
    checkCredentials(req, user);
    log(user, readRequest(req.body), "close (mode)");
  }

 private:
  bool checkCredentials(const httplib::Request& req, std::string& user) {
    const std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Basic ";
    if (header.compare(0, prefix.size(), prefix) != 0) return false;
    auto decoded = base64Decode(std::string_view(header).substr(prefix.size()));
    if (!decoded) return false;
    auto colon = decoded->find(':');
    if (colon == std::string::npos) return false;
    user = decoded->substr(0, colon);
    return user == o_.user && decoded->substr(colon + 1) == o_.password;
  }

  std::string answer(const Request& r, httplib::Response& res) {
    auto reject = [&](const std::string& code, const std::string& message) {
      res.set_content(exceptionAnswer(code, message), "text/xml; charset=utf-8");
      return "exception " + code;
    };
    if (!r.readable) return reject("RFID-1000", "Request is not readable");
    long long size = 0;
    if (!allDigits(r.size) || r.size.size() > 12) return reject("RFID-1002", "Invalid Size");
    size = std::stoll(r.size);
    if (size > o_.maxSize) {
      return reject("RFID-1001", fmt::format("Requested size {} exceeds the maximum of {}",
                                             size, o_.maxSize));
    }
    if (o_.deliver >= 0) size = o_.deliver;

    std::string serials;
    if (r.encodingType == "SGTIN" && r.keyName == "GTIN") {
      if (!allDigits(r.keyValue) || r.keyValue.size() > 14) {
        return reject("RFID-1003", "Invalid GTIN");
      }
      const std::string gtin = std::string(14 - r.keyValue.size(), '0') + r.keyValue;
      const uint64_t first = nextSgtin_.fetch_add(static_cast<uint64_t>(size));
      for (long long i = 0; i < size; ++i) {
        std::string code = fmt::format("01{}21{}", gtin, first + static_cast<uint64_t>(i));
        appendSerial(serials, code, i + 1 == size);
      }
    } else if (r.encodingType == "SSCC" && r.keyName == "COMPANY_PREFIX") {
      auto bar = r.keyValue.find('|');
      const std::string prefix = r.keyValue.substr(0, bar);
      // One digit after the '|', else 0. Taken as one character: g++ 12 at
      // -O3 misreads assigning "0" to the string here as an overlapping
      // copy (-Wrestrict, a known false positive).
      const bool oneDigit = bar != std::string::npos && r.keyValue.size() == bar + 2 &&
                            allDigits(r.keyValue.substr(bar + 1));
      const std::string extension(1, oneDigit ? r.keyValue[bar + 1] : '0');
      if (!allDigits(prefix) || prefix.size() < 6 || prefix.size() > 12) {
        return reject("RFID-1004", "Invalid company prefix");
      }
      const size_t refDigits = 16 - prefix.size();
      uint64_t modulus = 1;
      for (size_t i = 0; i < refDigits; ++i) modulus *= 10;
      const uint64_t first = nextSscc_.fetch_add(static_cast<uint64_t>(size));
      for (long long i = 0; i < size; ++i) {
        std::string body = extension + prefix +
                           fmt::format("{:0{}}", (first + static_cast<uint64_t>(i)) % modulus,
                                       refDigits);
        appendSerial(serials, "00" + body + checkDigit(body), i + 1 == size);
      }
    } else {
      return reject("RFID-1005", "Unknown EncodingType or ObjectKey");
    }
    res.set_content(fmt::format("{}<ns2:serialNumbersResponse xmlns:ns2=\"urn:tracelink:soap\">"
                                "<SNResponse><RandomizedNumberList>{}</RandomizedNumberList>"
                                "</SNResponse></ns2:serialNumbersResponse>{}",
                                kEnvelopeOpen, serials, kEnvelopeClose),
                    "text/xml; charset=utf-8");
    return fmt::format("serials {}", size);
  }

  // --short-serial cuts the last number of each answer short, so the end-to-end
  // tests can see a batch fail on storage.
  void appendSerial(std::string& out, const std::string& code, bool last) {
    const std::string value = last && o_.shortSerial ? code.substr(0, 10) : code;
    out += "<SerialNo>" + value + "</SerialNo>";
  }

  void log(const std::string& user, const Request& r, const std::string& outcome) {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::lock_guard<std::mutex> lock(logMutex_);
    std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S} user={} type={} code={} size={} {}\n",
                                   fmt::localtime(now), user.empty() ? "\"\"" : user,
                                   r.encodingType.empty() ? "-" : r.encodingType,
                                   r.keyValue.empty() ? "-" : r.keyValue,
                                   r.size.empty() ? "-" : r.size, outcome);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }

  Options o_;
  std::atomic<uint64_t> nextSgtin_{0};
  std::atomic<uint64_t> nextSscc_{0};
  std::mutex logMutex_;
};

int stopPipe[2] = {-1, -1};

// --mode close: a plain HTTP listener that reads each request (its headers
// and Content-Length bytes of body, within 10 s) and closes the connection
// without answering. Returns when the stop pipe is written.
int serveAndDrop(const Options& o, Simulator& sim) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(o.port));
  if (inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1 ||
      bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 16) != 0) {
    std::fprintf(stderr, "sn-service-sim: cannot listen on %s:%d\n", o.host.c_str(), o.port);
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("sn-service-sim listening on http://%s:%d\n", o.host.c_str(), ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    const int conn = accept(listener, nullptr, nullptr);
    if (conn < 0) continue;
    timeval limit{10, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string data;
    size_t wanted = std::string::npos;
    httplib::Request req;
    char buf[4096];
    while (data.size() < wanted) {
      const ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      const size_t end = data.find("\r\n\r\n");
      if (wanted != std::string::npos || end == std::string::npos) continue;
      size_t length = 0;
      std::string lower;
      for (char c : data.substr(0, end)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (const size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
      if (const size_t at = lower.find("\r\nauthorization:"); at != std::string::npos) {
        const size_t from = data.find_first_not_of(' ', at + 16);
        req.headers.emplace("Authorization", data.substr(from, data.find("\r\n", from) - from));
      }
      wanted = end + 4 + length;
    }
    if (wanted != std::string::npos && data.size() >= wanted) {
      const size_t body = data.find("\r\n\r\n") + 4;
      req.body = data.substr(body, wanted - body);
      sim.dropped(req);
    }
    close(conn);
  }
  close(listener);
  return 0;
}

void requestStop(int) {
  const char byte = 1;
  ssize_t n = write(stopPipe[1], &byte, 1);
  (void)n;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parseOptions(argc, argv);

  // SIGTERM and SIGINT only wake a thread that stops the server (a signal
  // handler may do no more than write to a pipe).
  if (pipe(stopPipe) != 0) {
    std::perror("sn-service-sim: pipe");
    return 1;
  }
  struct sigaction onStop {};
  onStop.sa_handler = requestStop;
  sigemptyset(&onStop.sa_mask);
  sigaction(SIGTERM, &onStop, nullptr);
  sigaction(SIGINT, &onStop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (options.mode == "close") {
    Simulator sim(options);
    const int status = serveAndDrop(options, sim);
    std::printf("sn-service-sim stopped\n");
    return status;
  }

  std::unique_ptr<httplib::Server> server;
  if (!options.tlsCert.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(options.tlsCert.c_str(),
                                                    options.tlsKey.c_str());
    if (!tls->is_valid()) {
      std::fprintf(stderr, "sn-service-sim: cannot load %s / %s\n", options.tlsCert.c_str(),
                   options.tlsKey.c_str());
      return 1;
    }
    server = std::move(tls);
  } else {
    server = std::make_unique<httplib::Server>();
  }

  Simulator sim(options);
  server->set_payload_max_length(1 << 20);
  server->set_read_timeout(10, 0);
  server->Post(".*", [&sim](const httplib::Request& req, httplib::Response& res) {
    sim.handle(req, res);
  });

  int port = options.port;
  if (port == 0) {
    port = server->bind_to_any_port(options.host);
    if (port < 0) port = 0;
  } else if (!server->bind_to_port(options.host, port)) {
    port = 0;
  }
  if (port == 0) {
    std::fprintf(stderr, "sn-service-sim: cannot listen on %s:%d\n", options.host.c_str(),
                 options.port);
    return 1;
  }
  std::printf("sn-service-sim listening on %s://%s:%d\n", options.tlsCert.empty() ? "http" : "https",
              options.host.c_str(), port);
  std::fflush(stdout);

  std::thread stopper([&] {
    char byte = 0;
    while (read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    server->stop();
  });

  server->listen_after_bind();
  requestStop(0);  // releases the stopper when the server ended on its own
  stopper.join();
  std::printf("sn-service-sim stopped\n");
  return 0;
}
