// Where the metrics go: the `metrics` table of the configuration, the text
// file (for node_exporter's or windows_exporter's textfile collector) and
// the HTTP listener that serves GET /metrics (prometheus-cpp's exposer over
// civetweb).
//
// The listener is bounded: two worker threads, a queue of four accepted
// connections, no keep-alive, a 5-second limit per request and an 8 KiB
// request cap; any other path is 404, any other method 405.
//
// Thread-safety: every function may be called from any thread; the listener
// is one per process, behind a mutex.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/value.h"

namespace prometheus {
class Collectable;
}

namespace snstock::metrics {

struct Settings {
  std::string textfile;  // empty: no text file
  std::string listen;    // empty: no listener
};

// The `metrics` table of `tree` (matched like the other top-level tables);
// empty settings when there is none. A value that is not text is an error.
Settings readSettings(const config::Value& tree, Error& error);
// The process configuration's; empty when it cannot be loaded (the run has
// said why) or is wrong (--check says why). `runThrew`: the run's set-up
// failed, perhaps for want of a configuration file, which is then not
// searched for again (a service without one stays as cheap as it was).
Settings currentSettings(bool runThrew);

// `host:port` with an IPv4 address or a bracketed IPv6 one, and a port 1..65535.
Error checkListenAddress(std::string_view address);

// Replaces `path` with `text` whole: a temporary file beside it, then a
// rename, so a collector never reads half a file. The temporary name does
// not end in ".prom", so a collector never takes it for a metrics file.
Error writeTextfile(const std::string& path, std::string_view text);

// The end of a run: write the text file, or make the listener serve
// `address` with `registries` (empty address: no listener). A failure is said once on
// standard error (the service's journal), not at every run.
void publishTextfile(const std::string& path, std::string_view text);
using Registries = std::vector<std::shared_ptr<prometheus::Collectable>>;
void publishListener(const std::string& address, const Registries& registries);

// Whether `address` can be served: a listener is started there and stopped
// at once.
Error tryListen(const std::string& address);

}  // namespace snstock::metrics
