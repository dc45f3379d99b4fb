#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "engine/platform/linux_platform.hpp"
#include "support/temp_dir.hpp"

namespace pontra::platform {
namespace {

bool unsupported(const Result<void>& r) { return !r && r.error().message == "unsupported"; }

// Each constant answer and what the session, the host or the input guard makes of it.
TEST(LinuxPlatformConstants, AnswerTheTableThatCapabilitiesComeFrom) {
  LinuxPlatform p;
  const json::Value any = json::Value::object();
  struct Case {
    const char* op;
    const char* meaning;
    std::function<bool()> holds;
  };
  const Case cases[] = {
      {"privileged_foreground", "the input guard never labels a service agent",
       [&] { return !p.privileged_foreground(); }},
      {"session_start_info", "sessions start without extra platform facts", [&] { return !p.session_start_info(); }},
      {"missing_permissions", "no \"screen_recording\" entry, nothing to ask",
       [&] { return p.missing_permissions().empty(); }},
      {"display_modes", "\"resize\" is never offered", [&] { return p.display_modes(0).empty(); }},
      {"resize_display", "a resize request is refused", [&] { return unsupported(p.resize_display(0, 800, 600)); }},
      {"secure_attention_available", "the host state's \"cad\" flag is false",
       [&] { return !p.secure_attention_available(); }},
      {"power_supported", "\"power\" and \"lock_after\" are offered", [&] { return p.power_supported(); }},
      {"power_before_login_supported", "no \"power_before_login\"", [&] { return !p.power_before_login_supported(); }},
      {"safe_mode_supported", "no \"power_safe_mode\"", [&] { return !p.safe_mode_supported(); }},
      {"privacy_mode_supported", "no \"privacy_mode\"", [&] { return !p.privacy_mode_supported(); }},
      {"privacy_guard_active", "privacy mode is never held back by a guard", [&] { return !p.privacy_guard_active(); }},
      {"hidden_windows_supported", "no \"hidden_windows\"", [&] { return !p.hidden_windows_supported(); }},
      {"extra_list", "nothing extra", [&] { return p.extra_list(any).empty(); }},
      {"agent_connected", "no service agent", [&] { return !p.agent_connected(); }},
      {"person_present", "diagnostic requests never answer \"no_person\"", [&] { return p.person_present(); }},
      {"tool_list", "the capability's tool list is empty", [&] { return p.tool_list().empty(); }},
      {"console_window_supported", "no \"console_window\"", [&] { return !p.console_window_supported(); }},
      {"console_elevation", "no elevated console", [&] { return !p.console_elevation(any); }},
      {"tagged_action", "refused",
       [&] { return !p.tagged_action(any, any) && p.tagged_action(any, any).error().message == "unsupported"; }},
      {"takes_frame_channel", "the encoder keeps its frame channel", [&] { return !p.takes_frame_channel(); }},
      {"lossless_supported", "no \"lossless\"", [&] { return !p.lossless_supported(); }},
      {"optional_info", "nothing", [&] { return !p.optional_info(any); }},
      {"send_secure_attention", "a \"cad\" request is refused", [&] { return unsupported(p.send_secure_attention()); }},
      {"user_session_id", "the microphone consent never ends by a session change",
       [&] { return p.user_session_id() == 0; }},
      {"display_still_image", "no still pictures", [&] { return !p.display_still_image(0); }},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.holds()) << c.op << ": " << c.meaning;
}

TEST(LinuxPlatformConstants, SharedStartReleasesBothHandles) {
  LinuxPlatform p;
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  std::weak_ptr<int> wa = a, wb = b;
  EXPECT_TRUE(unsupported(p.shared_start(std::move(a), std::move(b))));
  EXPECT_TRUE(wa.expired());
  EXPECT_TRUE(wb.expired());
}

// A unix socket that counts who connects: standing in for both buses, it shows whether anything tried.
class ConnectSpy {
 public:
  explicit ConnectSpy(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~ConnectSpy() { ::close(fd_); }
  std::string address() const { return "unix:path=" + path_.string(); }
  bool anyone_connected() const {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) ::close(c);
    return c >= 0;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

bool has_children() {
  errno = 0;
  return !(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
}

TEST(LinuxPlatformConstants, AFreshObjectOpensNothingForItsPlainAnswers) {
  test::TempDir dir;
  ConnectSpy bus(dir / "bus");
  ASSERT_FALSE(has_children());
  int x11_asked = 0;
  int portal_asked = 0;
  auto portal = std::make_shared<capture::PortalInput>();
  portal->streams = {{7, 1280, 720, 0}};
  LinuxPlatformOptions options;
  options.session_bus = bus.address();
  options.system_bus = bus.address();
  options.x11 = [&]() -> const capture::X11State* {
    ++x11_asked;
    return nullptr;
  };
  options.portal_input = [&] {
    ++portal_asked;
    return portal;
  };

  ::setenv("XDG_SESSION_TYPE", "x11", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  LinuxPlatform p(options);
  EXPECT_EQ(p.backend_name(), "x11");
  (void)p.power_supported();
  (void)p.display_modes(0);
  (void)p.missing_permissions();
  (void)p.is_elevated();
  (void)p.blackout_active();
  EXPECT_EQ(x11_asked, 0);
  // On X11 the list is the shared connection's monitors, and nothing else is asked.
  (void)p.display_list();
  EXPECT_EQ(x11_asked, 1);

  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  EXPECT_EQ(p.backend_name(), "portal");
  EXPECT_EQ(p.display_list().size(), 1u);
  EXPECT_EQ(x11_asked, 1);
  EXPECT_EQ(portal_asked, 1);

  EXPECT_FALSE(bus.anyone_connected());
  EXPECT_FALSE(has_children());
  ::unsetenv("XDG_SESSION_TYPE");
}

}  // namespace
}  // namespace pontra::platform
