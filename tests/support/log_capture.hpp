#pragma once

// Collects the process's log records so that tests can check what was logged, and that no secret was.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/log/log.hpp"

namespace pontra::test {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
};

class LogCapture final : public log::Sink {
 public:
  // The process-wide capture, installed on first use with every level enabled.
  static LogCapture& get() {
    static LogCapture* capture = [] {
      auto* c = new LogCapture;
      log::install(c);
      log::set_max_level(log::Level::trace);
      return c;
    }();
    return *capture;
  }

  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mu_);
    records_.push_back({level, std::string(target), std::string(message)});
  }
  void flush() override {}

  std::vector<LogRecord> take() {
    std::lock_guard lock(mu_);
    return std::exchange(records_, {});
  }

 private:
  std::mutex mu_;
  std::vector<LogRecord> records_;
};

}  // namespace pontra::test
