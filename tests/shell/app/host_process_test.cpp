// The real program with the production host service, started through the test driver against the local
// signalling server: it registers its host with the configured key and name, and a stop signal ends the
// connection and the process in order. And a start while the signalling servers do not answer at all.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <vector>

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

// A port on this machine whose connections neither open nor fail, like a server behind a firewall that drops
// them: a listener whose queue is full and that never accepts.
class SilentPort {
 public:
  SilentPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 8 && !silent_; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c < 0) return;
      fillers_.push_back(c);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), len);
      pollfd p{c, POLLOUT, 0};
      silent_ = ::poll(&p, 1, 300) == 0;  // this one hangs: the queue is full
    }
  }
  ~SilentPort() {
    for (int c : fillers_) ::close(c);
    if (listener_ >= 0) ::close(listener_);
  }
  bool silent() const { return silent_; }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  bool silent_ = false;
  std::vector<int> fillers_;
};

// The probe of the signalling servers waits up to 20 s per attempt here; the main window neither waits for it nor
// freezes while it runs.
TEST(HostProcess, TheWindowShowsAtOnceWhileTheServersDoNotAnswer) {
  SilentPort port;
  ASSERT_TRUE(port.silent());
  AppWorld world;
  config::Config settings;
  settings.device_key = std::string(64, 'd');
  settings.signal_url = "wss://127.0.0.1/ws";  // the built-in address of this run, so it is probed
  settings.openh264 = false;
  settings.autostart = false;
  std::filesystem::create_directories(world.data_dir());
  std::ofstream(world.data_dir() / "config.json", std::ios::binary) << config::config_to_pretty_json(settings);

  auto child = world.start({"--test-signal-probe", std::to_string(port.port())});
  // The setup creates the (hidden until the loop runs) main window, checks the access settings of this first start
  // and then starts the host.
  const auto logged = [&](std::string_view text) { return read_file(world.app_log()).find(text) != std::string::npos; };
  ASSERT_TRUE(eventually([&] { return logged("ustawienia dostępu: pierwsze uruchomienie") || !child->running(); },
                         kStartLimit))
      << world.stderr_text();
  const auto setup_began = std::chrono::steady_clock::now();
  // Shown, and answering: a close request hides it (the program stays in the tray), which only a running event
  // loop does.
  std::optional<X11Window> shown;
  ASSERT_TRUE(eventually(
      [&] {
        for (const X11Window& w : world.app_windows())
          if (w.mapped) shown = w;
        return shown.has_value() || !child->running();
      },
      60s));
  ASSERT_TRUE(shown) << world.stderr_text();
  world.close_window(shown->id);
  EXPECT_TRUE(eventually(
      [&] {
        for (const X11Window& w : world.app_windows())
          if (w.id == shown->id) return !w.mapped;
        return false;
      },
      60s));
  EXPECT_LT(std::chrono::steady_clock::now() - setup_began, 1s);
  ASSERT_TRUE(child->running()) << world.stderr_text();
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait_exit(30s), 0) << world.stderr_text();
}

}  // namespace
}  // namespace pontra::test
