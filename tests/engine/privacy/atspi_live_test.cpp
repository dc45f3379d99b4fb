// The accessibility focus listener on the real accessibility bus: at-spi2-core's bus launcher on a private session
// bus, a GTK 3 window with a plain and a password entry under Xvfb, and the privacy watcher handing the password
// field to the privacy state.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <sstream>

#include "engine/privacy/atspi.hpp"
#include "engine/privacy/settings.hpp"
#include "engine/privacy/state.hpp"
#include "support/dbus_bus.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/xvfb.hpp"

namespace pontra::privacy {
namespace {

using namespace std::chrono_literals;

// One line from `fd`, waiting at most `limit`.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    if (read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

TEST(AtspiLive, ThePasswordEntryIsReportedAndMasked) {
  (void)test::LogCapture::get().take();
  auto x = test::Xvfb::start(1024, 768);
  ASSERT_TRUE(x) << x.error().message;
  auto bus = test::PrivateBus::start();
  ASSERT_TRUE(bus) << bus.error().message;
  const std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", (*x)->display()},
                                                                {"DBUS_SESSION_BUS_ADDRESS", (*bus)->address()}};
  util::ChildSpec launcher_spec;
  launcher_spec.argv = {"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"};
  launcher_spec.env_set = env;
  launcher_spec.out = util::ChildStdio::null;
  launcher_spec.err = util::ChildStdio::null;
  auto launcher = util::ChildProcess::start(launcher_spec);
  ASSERT_TRUE(launcher) << launcher.error().message;
  ASSERT_TRUE((*bus)->wait_for_name("org.a11y.Bus"));

  AtspiOptions options;
  options.session_bus = (*bus)->address();
  options.retry_after = 0s;
  AtspiListener listener(options);
  listener.start();
  // The registry is started on demand and may miss the first call's second: queries start the listener again.
  ASSERT_TRUE(test::eventually(
      [&] {
        (void)listener.focus_state();
        return listener.listening();
      },
      20s));
  const auto logs = test::LogCapture::get().take();
  EXPECT_TRUE(
      std::any_of(logs.begin(), logs.end(), [](const auto& r) { return r.message == "AT-SPI: nasluch fokusu"; }));

  util::ChildSpec window_spec;
  window_spec.argv = {PONTRA_ATSPI_ENTRIES};
  window_spec.env_set = env;
  window_spec.env_set.emplace_back("GTK_A11Y", "atspi");
  window_spec.env_unset = {"NO_AT_BRIDGE"};
  window_spec.in = util::ChildStdio::pipe;
  window_spec.out = util::ChildStdio::pipe;
  auto window = util::ChildProcess::start(window_spec);
  ASSERT_TRUE(window) << window.error().message;
  const auto ready = read_line(window->stdout_pipe().get(), 20s);
  ASSERT_TRUE(ready);
  std::istringstream in(*ready);
  std::string word;
  Rect expected;
  in >> word >> expected.x >> expected.y >> expected.w >> expected.h;
  ASSERT_EQ(word, "ready");
  const auto say = [&](std::string_view line) {
    std::string text(line);
    text += '\n';
    ASSERT_EQ(write(window->stdin_pipe().get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };

  // The application registers with the accessibility bus after it starts: ask until the focus is seen.
  ASSERT_TRUE(test::eventually(
      [&] {
        say("plain");
        return listener.focus_state() == std::optional<bool>(true);
      },
      20s));
  EXPECT_EQ(listener.get_extents(), std::nullopt);

  say("password");
  ASSERT_TRUE(test::eventually([&] { return listener.get_extents() == std::optional<Rect>(expected); }, 10s)) << [&] {
    const auto got = listener.get_extents().value_or(Rect{});
    return *ready + " / got " + std::to_string(got.x) + " " + std::to_string(got.y) + " " + std::to_string(got.w) +
           " " + std::to_string(got.h);
  }();

  WatchOptions watch;
  watch.period = 20ms;
  watch.field = [&] { return listener.get_extents(); };
  watch.wayland = [] { return false; };
  auto user = privacy_watch_start(watch);
  const FieldRect field{expected.x, expected.y, expected.w, expected.h, 0};
  EXPECT_TRUE(test::eventually(
      [&] { return focus_fields_snapshot(util::system_clock().now()) == std::vector<FieldRect>{field}; }));
  say("plain");
  EXPECT_TRUE(test::eventually([&] { return focus_fields_snapshot(util::system_clock().now()).empty(); }));
  user.reset();
  EXPECT_TRUE(test::eventually([] { return !privacy_watcher_running(); }));
}

}  // namespace
}  // namespace pontra::privacy
