// The real program with the production host service, started through the test driver against the local
// signalling server: it registers its host with the configured key and name, and a stop signal ends the
// connection and the process in order.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "shell/app/process_fixture.hpp"
#include "shell/config/config.hpp"
#include "support/signal_server.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 90s;

TEST(HostProcess, TheProgramRegistersItsHostAndEndsTheConnectionOnSigterm) {
  SignalServerOptions options;
  options.plain = false;
  SignalServer server(std::move(options));
  AppWorld world;

  const std::filesystem::path ca = world.home() / "test-ca.pem";
  std::ofstream(ca, std::ios::binary) << server.ca_pem();
  config::Config settings;
  settings.device_key = std::string(64, 'c');
  settings.name = "Recepcja";
  settings.signal_url = server.wss_url();
  settings.openh264 = false;  // no codec download from outside
  settings.autostart = false;
  std::filesystem::create_directories(world.data_dir());
  std::ofstream(world.data_dir() / "config.json", std::ios::binary) << config::config_to_pretty_json(settings);

  auto child = world.start({"--test-ca", ca.string(), "--background"});
  // The host starts in the setup hook, before the start line goes to the update log.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(world.update_log()) || !child->running(); }, kStartLimit))
      << world.stderr_text();
  ASSERT_TRUE(child->running()) << world.stderr_text();

  const std::optional<ConnInfo> conn = server.wait_connection(1, 10s);
  ASSERT_TRUE(conn) << world.stderr_text();
  const std::optional<json::Value> reg = server.wait_kind(conn->id, "register", 10s);
  ASSERT_TRUE(reg) << world.stderr_text();
  EXPECT_EQ(reg->find("key")->as_string(), settings.device_key);
  EXPECT_EQ(reg->find("name")->as_string(), "Recepcja");
  EXPECT_TRUE(eventually([&] { return server.connection(conn->id)->role == "host"; }, 10s));
  EXPECT_FALSE(server.wait_connection(2, 0ms)) << "one registration";

  child->signal(SIGTERM);
  EXPECT_TRUE(server.wait_closed(conn->id, 15s));
  EXPECT_EQ(child->wait_exit(15s), 0) << world.stderr_text();
}

}  // namespace
}  // namespace pontra::test
