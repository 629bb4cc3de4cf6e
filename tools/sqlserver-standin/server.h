// The listening server: configuration, connections, shared state.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "applock.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace standin {

struct Config {
  std::string host = "127.0.0.1";
  int port = 1433;
  std::string databaseFile = "standin.db";
  std::string user;      // empty: any login is accepted
  std::string password;
  std::string initFile;
  bool log = false;
  int busyTimeoutMs = 30000;
  bool caseSensitiveCatalog = false;  // the catalogue compares names with regard to case
  int maxConnections = 256;
  // TLS offered in the PRELOGIN exchange: the certificate (chain) and key,
  // PEM; without them, or with noTls, the server answers that it has none.
  std::string tlsCert;
  std::string tlsKey;
  bool noTls = false;
};

class Server {
 public:
  explicit Server(Config cfg) : cfg_(std::move(cfg)) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  const Config& config() const { return cfg_; }
  // The TLS offered, or null.
  SSL_CTX* tlsContext() const { return tls_; }
  // Prepares the database file (WAL), the TLS context, and runs the init file; false on failure.
  bool prepare();
  // Accepts connections until stop() (or a signal) is seen; returns the exit code.
  int serve();
  void requestStop();

  // Writes one line to standard output when --log is on (and always when force).
  void log(const std::string& line, bool force = false);
  uint64_t nextTransactionDescriptor() { return ++descriptor_; }
  // sp_getapplock's locks, shared by every connection.
  AppLocks& appLocks() { return appLocks_; }

 private:
  Config cfg_;
  std::mutex logMutex_;
  std::atomic<uint64_t> descriptor_{0x10000};
  AppLocks appLocks_;
  SSL_CTX* tls_ = nullptr;
};

}  // namespace standin
