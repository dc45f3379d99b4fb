#include "host_command_fixture.hpp"

#include <chrono>

#include "support/log_capture.hpp"

namespace pontra::test {

using namespace std::chrono_literals;

HostCommandTest::HostCommandTest() { LogCapture::get().take(); }

HostCommandTest::~HostCommandTest() {
  state().host.set(std::nullopt);
  app_->stop_runtime(5s);
}

void HostCommandTest::run_host(host::HostStartArgs args) {
  harness.start(std::move(args));
  state().host.set(harness.handle());
}

void HostCommandTest::remote_input_ms_ago(std::uint64_t ms) {
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall().time_since_epoch());
  cells_.last_remote_input_ms->store(static_cast<std::uint64_t>(now_ms.count()) - ms);
}

std::vector<std::string> HostCommandTest::app_lines(bool info) {
  std::vector<std::string> out;
  for (LogRecord& r : LogCapture::get().take()) {
    if (r.target != "app") continue;
    if (r.level == log::Level::warn || (info && r.level == log::Level::info)) out.push_back(std::move(r.message));
  }
  return out;
}

host::SecurityState HostCommandTest::host_security() {
  auto got = harness.handle().security_sync().wait_for(10s);
  EXPECT_TRUE(got) << "the host did not answer";
  return got.value_or(host::SecurityState{});
}

}  // namespace pontra::test
