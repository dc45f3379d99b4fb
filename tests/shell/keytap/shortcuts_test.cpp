// The global shortcuts on a real X server with real web views: keys pressed through XTest (xdotool) open the
// drawer of every consent window or end every session at the host service; remote input silences both; a
// combination another client holds costs one warning and leaves the other shortcut working.

#include "shell/keytap/shortcuts.hpp"

#include "engine/rt/channel.hpp"
#include "engine/rt/watch.hpp"
#include "shell/core/app.hpp"
#include "shell/core/guards.hpp"
#include "shell/ui/main_thread.hpp"
#include "shell/ui/shell_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

// Last: the X headers' macros would clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

ui::WindowSetup probe(std::string label) {
  ui::WindowSetup s;
  s.label = std::move(label);
  s.page = "probe.html";
  s.size = {200, 150};
  return s;
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

class Shortcuts : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    ui::mark_main_thread();
    app_ = std::make_unique<app::App>(std::vector<std::string>{"pontra"}, *context_);
    app_->set_shell(shell_.get());
    auto& state = app_->manage(
        std::make_unique<app::AppState>(dir_.path(), trust::TrustStore(dir_.path()), config::Config{}, std::nullopt));
    for (const char* id : {"a", "b"}) {
      app::SessionInfo info;
      info.session = id;
      info.from_id = "123456789";
      state.sessions.with([&](auto& s) { s.emplace(id, info); });
    }
    auto [tx, rx] = rt::Channel<host::HostCmd>();
    rx_ = std::make_unique<rt::Receiver<host::HostCmd>>(std::move(rx));
    auto stopped = rt::Watch<bool>(false);
    state.host.set(host::HostHandle(std::move(tx), std::move(stopped.rx), std::make_shared<session::ServiceCell>()));
    commands::control_cells().last_remote_input_ms->store(0);
  }
  void TearDown() override {
    keytap::unregister_global_shortcuts();
    app_->state()->host.take();
    ShellTest::TearDown();
    app_.reset();
    commands::control_cells().last_remote_input_ms->store(0);
  }

  void press(const char* keys) { ASSERT_TRUE(run_program({"xdotool", "key", keys})) << keys; }

  std::vector<std::string> drawer_windows() const {
    std::vector<std::string> out;
    for (const Report& r : reports("test_event")) {
      if (r.args.find("event")->as_string() == "drawer-open") out.push_back(r.window);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> ended(std::size_t want, std::chrono::milliseconds limit) {
    std::vector<std::string> out;
    pump_until(
        [&] {
          while (auto c = rx_->try_recv()) {
            if (auto* e = std::get_if<host::cmd::End>(&*c)) out.push_back(e->session);
          }
          return out.size() >= want;
        },
        limit);
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<rt::Receiver<host::HostCmd>> rx_;
};

TEST_F(Shortcuts, DrawerToEveryConsentWindowAndDisconnectAll) {
  for (const char* label : {"main", "accept-a", "accept-b"}) open_probe(probe(label));
  LogCapture::get().take();
  keytap::register_global_shortcuts(*app_);
  for (const LogRecord& r : LogCapture::get().take()) EXPECT_NE(r.level, log::Level::warn) << r.message;

  // Within 2.5 s of remote input neither shortcut does anything.
  commands::control_cells().last_remote_input_ms->store(now_ms() - 1000);
  press("ctrl+alt+z");
  press("ctrl+alt+shift+z");
  EXPECT_TRUE(ended(1, 1500ms).empty());
  EXPECT_TRUE(drawer_windows().empty());

  commands::control_cells().last_remote_input_ms->store(now_ms() - 3000);
  press("ctrl+alt+z");
  ASSERT_TRUE(pump_until([&] { return drawer_windows().size() >= 2; }));
  // The probe in "main" answers its own ping only after any earlier event, so a stray drawer event shows first.
  shell_->emit_to("main", "ping", "null");
  ASSERT_TRUE(pump_until([&] {
    for (const Report& r : reports("test_event")) {
      if (r.window == "main" && r.args.find("event")->as_string() == "ping") return true;
    }
    return false;
  }));
  EXPECT_EQ(drawer_windows(), (std::vector<std::string>{"accept-a", "accept-b"}));

  press("ctrl+alt+shift+z");
  EXPECT_EQ(ended(2, 20s), (std::vector<std::string>{"a", "b"}));
  // Z with only Ctrl and Shift is no shortcut.
  press("ctrl+shift+z");
  EXPECT_TRUE(ended(1, 500ms).empty());
}

TEST_F(Shortcuts, ACombinationHeldElsewhereCostsOneWarning) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_z), ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);

  LogCapture::get().take();
  keytap::register_global_shortcuts(*app_);
  std::vector<std::string> warnings;
  for (const LogRecord& r : LogCapture::get().take()) {
    if (r.level == log::Level::warn) warnings.push_back(r.message);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("skrót szuflada sesji: BadAccess")) << warnings[0];
  press("ctrl+alt+shift+z");
  EXPECT_EQ(ended(2, 20s), (std::vector<std::string>{"a", "b"}));
  XCloseDisplay(other);
}

}  // namespace
}  // namespace pontra::test
