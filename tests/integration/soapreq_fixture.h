// Shared set-up of the exchange's integration tests: a temporary working
// directory (the archive is relative to it), a configuration file there, a
// fixed clock for archive names, an in-process HTTP(S) server on loopback,
// and the log captured from standard output.
#pragma once

#include <httplib.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/reader.h"
#include "soap/soap.h"
#include "messages/message.h"
#include "platform/clock.h"
#include "test_clock.h"
#include "catalogue_text.h"
#include "test_support.h"

namespace snstock::soaptest {

// 23:59:59 on 30 June 2021, whatever the time zone.
inline std::shared_ptr<platform::Clock> fixedClock() {
  auto clock = std::make_shared<testing::TestClock>();
  clock->setLocal({.year = 2021, .month = 6, .day = 30, .hour = 23, .minute = 59, .second = 59});
  return clock;
}

inline const std::string kArchive = "doc/request/202106/20210630235959.xml";
inline const std::string kPassword = "pa55-w0rd!";

using testing::filled;

inline bool logged(const std::string& out, const std::string& key, const std::string& value) {
  return out.find(filled(key, value)) != std::string::npos;
}

// A serial-number answer holding `serials`.
inline std::string serialAnswer(const std::vector<std::string>& serials) {
  std::string list;
  for (const auto& s : serials) list += "<SerialNo>" + s + "</SerialNo>";
  return "<S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\"><S:Body>"
         "<ns2:serialNumbersResponse xmlns:ns2=\"urn:tracelink:soap\"><SNResponse>"
         "<RandomizedNumberList>" + list + "</RandomizedNumberList></SNResponse>"
         "</ns2:serialNumbersResponse></S:Body></S:Envelope>";
}

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldDir_ = std::filesystem::current_path();
    std::filesystem::current_path(work_.path());
    platform::setClockForTesting(fixedClock());
  }
  void TearDown() override {
    std::filesystem::current_path(oldDir_);
    platform::setClockForTesting(nullptr);
    config::setReaderForTesting(nullptr);
  }

  // Environment "test" with this URL and credentials, plus `extra` lines.
  void configure(const std::string& url, const std::string& user = "svc",
                 const std::string& password = kPassword, const std::string& extra = "") {
    writeConfig("[apply.info]\nENVIRONMENT = \"test\"\nSender = \"WMS\"\nReceiver = \"TL\"\n"
                "[apply.test]\nSoapUrl = \"" + url + "\"\nSoapUser = \"" + user +
                "\"\nSoapPass = \"" + password + "\"\n" + extra);
  }
  void writeConfig(const std::string& toml) {
    testing::writeFile(work_ / "config.toml", toml);
    config::Options options;
    options.searchDirectories = {work_.path()};
    options.reports = false;
    config::setReaderForTesting(std::make_unique<config::Reader>(options, nullptr));
  }

  // Runs Soapreq with the log captured; the password never shows in it.
  SoapResult request(int32_t type, int32_t size, const std::string& code) {
    ::testing::internal::CaptureStdout();
    SoapResult r = Soapreq(type, size, code);
    out_ = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out_.find(kPassword), std::string::npos) << out_;
    EXPECT_EQ(r.error.text().find(kPassword), std::string::npos) << r.error.text();
    return r;
  }

  testing::TempDir work_;
  std::filesystem::path oldDir_;
  std::string out_;
};

// What the server saw of the last request.
struct Seen {
  std::string method, path, body;
  httplib::Headers headers;
  bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// An HTTP (or HTTPS) server on 127.0.0.1 answering every POST through
// `respond`, on a thread of its own for the life of the object.
class TestServer {
 public:
  using Respond = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit TestServer(Respond respond, std::unique_ptr<httplib::Server> server = nullptr)
      : server_(server ? std::move(server) : std::make_unique<httplib::Server>()),
        respond_(std::move(respond)) {
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_ = Seen{req.method, req.path, req.body, req.headers};
      }
      respond_(req, res);
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only reaches a server that is already running.
    for (int i = 0; i < 2000 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~TestServer() {
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  Seen seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  Respond respond_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  Seen seen_;
};

}  // namespace snstock::soaptest
