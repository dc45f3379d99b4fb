#pragma once

// The command glue of `CommandTest` in front of a real host service over fakes (`HostHarness`): the harness's host
// is the running host of the application state, and the remote-input cell is the fixture's.

#include <cstdint>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "engine/host/handle.hpp"
#include "engine/host/host_harness.hpp"

namespace pontra::test {

class HostCommandTest : public CommandTest {
 protected:
  HostCommandTest();
  ~HostCommandTest() override;

  // Starts the harness's host (change `harness.deps` first) and makes it the application's running host.
  void run_host(host::HostStartArgs args = host::test::HostHarness::default_args());
  // The last remote input `ms` before the fixture clock's wall time.
  void remote_input_ms_ago(std::uint64_t ms);
  // The messages logged at warning level (and, with `info`, at information level) under "app" since the last call.
  std::vector<std::string> app_lines(bool info = false);
  host::SecurityState host_security();

  host::test::HostHarness harness;
};

}  // namespace pontra::test
