#include "log/config_reports.h"

namespace snstock::log {

namespace {

class LoggerReporter final : public config::Reporter {
 public:
  explicit LoggerReporter(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}
  void error(const std::string& message) override { logger_->write(Level::Error, message); }
  void critical(const std::string& message) override { logger_->write(Level::Critical, message); }

 private:
  std::shared_ptr<Logger> logger_;
};

}  // namespace

std::shared_ptr<config::Reporter> configReporter() { return configReporter(Sinks{}); }

std::shared_ptr<config::Reporter> configReporter(Sinks sinks) {
  // Built-in defaults only: no table, so nothing here can fail to apply.
  return std::make_shared<LoggerReporter>(Logger::create("config", nullptr, std::move(sinks)));
}

}  // namespace snstock::log
