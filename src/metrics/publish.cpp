#include "metrics/publish.h"

#include <CivetServer.h>
#include <fmt/format.h>
#include <prometheus/exposer.h>
#include <prometheus/collectable.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <system_error>

#include "common/convert.h"
#include "config/reader.h"
#include "common/path.h"
#include "platform/file_io.h"

namespace snstock::metrics {

namespace {

namespace fs = std::filesystem;

bool isDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool isIpv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    const size_t dot = s.find('.');
    const std::string_view octet = part < 3 ? s.substr(0, dot) : s;
    if ((part < 3 && dot == std::string_view::npos) || !isDigits(octet) || octet.size() > 3 ||
        std::stoi(std::string(octet)) > 255)
      return false;
    if (part < 3) s.remove_prefix(dot + 1);
  }
  return true;
}

bool isIpv6(std::string_view s) {
  return s.size() >= 2 && s.find(':') != std::string_view::npos &&
         s.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
}

// civetweb's own lines would go to standard error at every refused
// connection; the service says what matters itself.
int quiet(const mg_connection*, const char*) { return 1; }

// Before civetweb looks at a request: /metrics takes GET (and HEAD), and
// nothing else is served.
int gate(mg_connection* conn) {
  const mg_request_info* request = mg_get_request_info(conn);
  const std::string_view uri = request->local_uri ? request->local_uri : "";
  const std::string_view method = request->request_method ? request->request_method : "";
  if (uri != "/metrics") {
    mg_printf(conn, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n"
                    "Connection: close\r\n\r\nnot found\n");
    return 404;
  }
  if (method != "GET" && method != "HEAD") {
    mg_printf(conn, "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Type: text/plain\r\n"
                    "Content-Length: 19\r\nConnection: close\r\n\r\nmethod not allowed\n");
    return 405;
  }
  return 0;
}

struct Listener {
  std::mutex mu;
  std::string address;
  std::unique_ptr<prometheus::Exposer> exposer;
};

Listener& listener() {
  static Listener* l = new Listener;  // the scheduler's thread may use it until the process ends
  return *l;
}

// Says `problem` on standard error when it differs from the last one said
// under `topic`; an empty problem clears it.
void sayOnce(std::string& last, const std::string& problem) {
  if (problem == last) return;
  last = problem;
  if (!problem.empty()) std::cerr << "snstock: metrics: " << problem << '\n' << std::flush;
}

// The exposer for `address`, or an error saying why it cannot listen there.
std::unique_ptr<prometheus::Exposer> listen(const std::string& address,
                                            const Registries& registries,
                                            Error& error) {
  if (Error e = checkListenAddress(address)) {
    error = e;
    return nullptr;
  }
  CivetCallbacks callbacks;
  callbacks.begin_request = gate;
  callbacks.log_message = quiet;
  try {
    auto exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", address, "num_threads", "2", "connection_queue", "4",
                                 "listen_backlog", "4", "enable_keep_alive", "no", "request_timeout_ms",
                                 "5000", "linger_timeout_ms", "0", "max_request_size", "8192"},
        &callbacks);
    for (const auto& r : registries) exposer->RegisterCollectable(r, "/metrics");
    return exposer;
  } catch (const std::exception& e) {
    error = Error::of(fmt::format(
        "cannot listen on {}: {} (is another program, or a running snstock, listening there? is it an address of "
        "this host?)",
        address, e.what()));
    return nullptr;
  }
}

}  // namespace

Settings readSettings(const config::Value& tree, Error& error) {
  Settings s;
  error = {};
  const config::Value* section = tree.isTable() ? config::findLoose(tree.table(), "metrics") : nullptr;
  if (!section || !section->isTable()) return s;
  for (const auto& [key, target] : {std::pair{"textfile", &s.textfile}, std::pair{"listen", &s.listen}}) {
    const auto it = section->table().find(key);
    if (it == section->table().end()) continue;
    if (!it->second.isText()) {
      error = Error::of(fmt::format("metrics.{} must be text", key));
      continue;
    }
    *target = it->second.text();
  }
  return s;
}

Settings currentSettings(bool runThrew) {
  config::Reader& reader = config::reader();
  if (runThrew && !reader.filePath()) return {};
  // Asked this way, a configuration that cannot be loaded is not reported
  // again: the run has already said why.
  if (reader.loadError()) return {};
  const std::shared_ptr<const config::Value> tree = reader.readSection(".");
  if (!tree) return {};
  Error error;
  Settings s = readSettings(*tree, error);
  return error ? Settings{} : s;
}

Error checkListenAddress(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return Error::of(fmt::format("metrics.listen \"{}\" is not host:port (e.g. 127.0.0.1:9464)", address));
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed ? !isIpv6(host.substr(1, host.size() - 2)) : !isIpv4(host))
    return Error::of(fmt::format(
        "metrics.listen \"{}\": the host must be an IPv4 address or a bracketed IPv6 one (e.g. 127.0.0.1:9464)",
        address));
  if (!isDigits(port) || port.size() > 5 || std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535)
    return Error::of(fmt::format("metrics.listen \"{}\": the port must be 1 to 65535", address));
  return Error();
}

Error writeTextfile(const std::string& path, std::string_view text) {
  // Whole and synced, so the collector never reads half a file, even after
  // a power cut.
  return platform::replaceDurably(path, text);
}

void publishTextfile(const std::string& path, std::string_view text) {
  static std::mutex mu;
  static std::string last;
  const Error e = writeTextfile(path, text);
  std::lock_guard lock(mu);
  sayOnce(last, e.text());
}

void publishListener(const std::string& address, const Registries& registries) {
  Listener& l = listener();
  static std::string last;
  std::lock_guard lock(l.mu);
  if (address == l.address && (l.exposer || address.empty())) return;
  l.exposer.reset();  // the old address is given up before the new one is taken
  l.address = address;
  if (address.empty()) return;
  Error error;
  l.exposer = listen(address, registries, error);
  // Not listening: the next run tries again (the port may be free by then).
  if (!l.exposer) l.address.clear();
  sayOnce(last, error.text());
}

Error tryListen(const std::string& address) {
  Error error;
  if (listen(address, {}, error)) return {};
  return error ? error : Error::of(fmt::format("cannot listen on {}", address));
}

}  // namespace snstock::metrics
