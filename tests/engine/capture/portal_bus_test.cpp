// The portal session through the system's desktop portal frontend on a private session bus, with a scripted
// backend behind it and a PipeWire daemon of the suite's own for the remotes it hands out: both flows and the
// fallback, the shared session and its one Close, refusals, a stalled portal and time-outs, the restore token, and
// input. The frontend's calls reach the backend's log; the program's own calls to the frontend are seen on the bus.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/capture/capture_start.hpp"
#include "engine/capture/portal_thread.hpp"
#include "engine/capture/portal_token.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/pipewire_daemon.hpp"
#include "support/portal_frontend.hpp"
#include "support/temp_dir.hpp"

namespace pontra::capture {
namespace {

using namespace std::chrono_literals;
namespace cmd = portal_cmd;
using test::PortalCall;

// The `n`th object path a call names (its request, then its session, for the backend's requests).
std::string path_arg(const PortalCall& c, int n = 0) {
  std::size_t at = 0;
  for (int i = 0; i <= n; ++i) at = c.args.find("objectpath '", at) + 12;
  return c.args.substr(at, c.args.find('\'', at) - at);
}

std::vector<PortalCall> only(const std::vector<PortalCall>& calls, const std::string& member) {
  std::vector<PortalCall> out;
  for (const auto& c : calls) {
    if (c.member == member) out.push_back(c);
  }
  return out;
}

class Portal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto daemon = test::PipeWireDaemon::start();
    if (daemon) pipewire_ = std::move(*daemon);
  }
  static void TearDownTestSuite() { pipewire_.reset(); }

  void SetUp() override {
    ASSERT_NE(pipewire_, nullptr) << "the PipeWire daemon did not start";
    options_.bus = [this] { return conn_; };
    options_.data_dir = dir_.path();
    options_.decision_limit = 10s;
    test::LogCapture::get().take();
  }

  void TearDown() override {
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    portal_.reset();
  }

  void start_portal(const std::string& script = "{}", bool remote_desktop = true, bool pipewire = true) {
    test::PortalFrontendOptions o;
    o.script = script;
    o.remote_desktop = remote_desktop;
    if (pipewire) o.pipewire_runtime = pipewire_->socket().parent_path();
    auto portal = test::PortalFrontend::start(o);
    ASSERT_TRUE(portal) << portal.error().message;
    portal_ = std::move(*portal);
    conn_ = portal_->connect();
    ASSERT_NE(conn_, nullptr);
  }

  // The backend's calls as "Interface.Member", the interface's last element only.
  std::vector<std::string> members() const {
    std::vector<std::string> out;
    for (const auto& c : portal_->backend_calls()) {
      out.push_back(c.interface.substr(c.interface.rfind('.') + 1) + "." + c.member);
    }
    return out;
  }
  std::vector<PortalCall> backend(const std::string& member) const { return only(portal_->backend_calls(), member); }
  std::vector<PortalCall> sent(const std::string& member) const { return only(portal_->frontend_calls(), member); }
  bool backend_saw(const std::string& member, std::size_t n) const {
    return test::eventually([&] { return backend(member).size() >= n; }, 10s, 10ms);
  }
  bool closed_sessions(std::size_t n) const { return backend_saw("Close", n) && backend("Close").size() == n; }
  // The session the backend was asked to create.
  std::string created_session() const { return path_arg(backend("CreateSession").at(0), 1); }

  static std::vector<std::string> warnings(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& r : test::LogCapture::get().take()) {
      if (r.level == log::Level::warn && r.message.starts_with(prefix)) out.push_back(r.message);
    }
    return out;
  }

  static inline std::unique_ptr<test::PipeWireDaemon> pipewire_;
  std::unique_ptr<test::PortalFrontend> portal_;
  GDBusConnection* conn_ = nullptr;
  test::TempDir dir_;
  PortalThreadOptions options_;
};

TEST_F(Portal, RemoteDesktopGrantIsSharedAndClosedOnceOnItsSession) {
  start_portal(R"({"streams": [{"node": 42, "size": [1280, 720], "position": [0, 0]}, {"node": 43}]})");
  auto first = portal_thread_start(options_);
  ASSERT_TRUE(first) << first.error().message;
  auto second = portal_thread_start(options_);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(portal_input_handle().get(), first->get());

  const auto& s = **first;
  EXPECT_TRUE(s.input_enabled);
  EXPECT_TRUE(s.pipewire_fd.valid());
  ASSERT_EQ(s.streams.size(), 2u);
  EXPECT_EQ(std::tuple(s.streams[0].node_id, s.streams[0].width, s.streams[0].height), std::tuple(42u, 1280u, 720u));
  EXPECT_EQ(std::tuple(s.streams[1].node_id, s.streams[1].width, s.streams[1].height), std::tuple(43u, 1920u, 1080u));
  EXPECT_EQ(members(), (std::vector<std::string>{"RemoteDesktop.CreateSession", "RemoteDesktop.SelectDevices",
                                                 "ScreenCast.SelectSources", "RemoteDesktop.Start"}));
  EXPECT_EQ(sent("OpenPipeWireRemote").size(), 1u);
  // The frontend names its objects after the program's tokens, as the program expects.
  const std::string sender = portal_sender_element(g_dbus_connection_get_unique_name(conn_));
  EXPECT_TRUE(created_session().starts_with("/org/freedesktop/portal/desktop/session/" + sender + "/pontr_"))
      << created_session();
  EXPECT_TRUE(
      path_arg(backend("Start").at(0)).starts_with("/org/freedesktop/portal/desktop/request/" + sender + "/pontr_"));
  const auto devices = sent("SelectDevices").at(0).args;
  EXPECT_NE(devices.find("'types': <uint32 3>, 'persist_mode': <uint32 2>"), std::string::npos) << devices;
  EXPECT_EQ(sent("SelectSources").at(0).args.find("persist_mode"), std::string::npos);

  first->reset();
  EXPECT_TRUE(sent("Close").empty());
  second->reset();
  EXPECT_EQ(portal_input_handle(), nullptr);
  ASSERT_TRUE(closed_sessions(1));
  const auto close = backend("Close").at(0);
  EXPECT_EQ(close.interface, "org.freedesktop.impl.portal.Session");
  EXPECT_EQ(close.path, created_session());
  ASSERT_EQ(sent("Close").size(), 1u);
  EXPECT_EQ(sent("Close").at(0).interface, "org.freedesktop.portal.Session");
}

TEST_F(Portal, AStartDuringTheDialogWaitsAndSharesItsGrant) {
  start_portal(R"({"hold_start": true})");
  std::shared_ptr<PortalSession> other;
  std::thread second([&] {
    ASSERT_TRUE(backend_saw("Start", 1));
    // Blocks behind the first start until the user has answered.
    auto r = portal_thread_start(options_);
    ASSERT_TRUE(r) << r.error().message;
    other = *r;
  });
  std::thread user([&] {
    ASSERT_TRUE(backend_saw("Start", 1));
    EXPECT_TRUE(portal_->release());
  });
  auto first = portal_thread_start(options_);
  user.join();
  second.join();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(other.get(), first->get());
  EXPECT_EQ(backend("Start").size(), 1u);
  other.reset();
  first->reset();
  EXPECT_TRUE(closed_sessions(1));
}

TEST_F(Portal, RefusalAtStartIsDeniedWithoutScreenCastAndKeepsTheToken) {
  start_portal(R"({"start_response": 1})");
  portal_token_write(dir_.path(), "saved");
  auto r = portal_thread_start(options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "portal_denied");
  // No ScreenCast flow follows; the frontend ends the refused session itself, after its answer.
  EXPECT_TRUE(closed_sessions(1));
  EXPECT_EQ(members(), (std::vector<std::string>{"RemoteDesktop.CreateSession", "RemoteDesktop.SelectDevices",
                                                 "ScreenCast.SelectSources", "RemoteDesktop.Start", "Session.Close"}));
  EXPECT_EQ(sent("CreateSession").size(), 1u);
  EXPECT_TRUE(sent("Close").empty());
  EXPECT_EQ(portal_token_read(dir_.path()), "saved");
  EXPECT_NE(sent("SelectDevices").at(0).args.find("'restore_token': <'saved'>"), std::string::npos);
}

TEST_F(Portal, WithoutRemoteDesktopTheScreenCastFlowRunsViewOnlyAndKeepsItsToken) {
  start_portal(R"({"restore_data": {"monitor": "DP-1"}})", false);
  {
    auto r = portal_thread_start(options_);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE((*r)->input_enabled);
    // Records that still arrive are dropped by the portal thread.
    (*r)->commands.send(cmd::KeyboardKey{true, 30});
    EXPECT_EQ(warnings("portal: RemoteDesktop"),
              (std::vector<std::string>{"portal: RemoteDesktop niedostepny (A portal frontend implementing "
                                        "`org.freedesktop.portal.RemoteDesktop` was not found) - tylko podglad"}));
    EXPECT_EQ(members(),
              (std::vector<std::string>{"ScreenCast.CreateSession", "ScreenCast.SelectSources", "ScreenCast.Start"}));
    const auto sources = sent("SelectSources").at(0).args;
    EXPECT_NE(sources.find("'cursor_mode': <uint32 2>, 'persist_mode': <uint32 2>"), std::string::npos) << sources;
  }
  ASSERT_TRUE(closed_sessions(1));
  EXPECT_TRUE(sent("NotifyKeyboardKeycode").empty());
  EXPECT_TRUE(backend("NotifyKeyboardKeycode").empty());
  // The frontend keeps the backend's restore data and hands out a token of its own for it.
  const auto token = portal_token_read(dir_.path());
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 36u) << *token;

  // The next run presents the saved token, and the backend gets its restore data back.
  {
    auto r = portal_thread_start(options_);
    ASSERT_TRUE(r) << r.error().message;
  }
  ASSERT_TRUE(closed_sessions(2));
  const auto sources = sent("SelectSources").at(1).args;
  EXPECT_NE(sources.find("'cursor_mode': <uint32 2>, 'restore_token': <'" + *token + "'>, 'persist_mode': <uint32 2>"),
            std::string::npos)
      << sources;
  const auto restored = backend("SelectSources").at(1).args;
  EXPECT_NE(restored.find(R"('restore_data': <('pontra-test', uint32 1, <<'{"monitor": "DP-1"}'>>)>)"),
            std::string::npos)
      << restored;
  EXPECT_EQ(backend("SelectSources").at(0).args.find("restore_data"), std::string::npos);
  EXPECT_TRUE(portal_token_read(dir_.path()));
}

TEST_F(Portal, AStartThePortalCannotServeFailsWithItsTextWithoutAGrantOrASecondFlow) {
  // As a compositor whose screen copy gives no usable format: no RemoteDesktop, and the screen cast's Start fails.
  start_portal(R"({"start_response": 2})", false);
  auto r = portal_thread_start(options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Portal request didn't succeed with no information");
  // The frontend ends the failed session itself; no RemoteDesktop flow could run, none is tried.
  EXPECT_TRUE(closed_sessions(1));
  EXPECT_EQ(members(), (std::vector<std::string>{"ScreenCast.CreateSession", "ScreenCast.SelectSources",
                                                 "ScreenCast.Start", "Session.Close"}));
  EXPECT_FALSE(portal_token_read(dir_.path())) << "no consent is recorded";
  EXPECT_FALSE(portal_offers_remote_desktop(options_, 3s)) << "input is known to be out of reach without a grant";
  // A second start asks the portal again: nothing of the failure is kept as a session.
  auto again = portal_thread_start(options_);
  ASSERT_FALSE(again);
  EXPECT_EQ(backend("Start").size(), 2u);
}

TEST_F(Portal, InputIsSaidToBeUnavailableWhereThePortalHasNoRemoteDesktopOrTheGrantHasNoDevices) {
  struct Case {
    const char* script;
    bool remote_desktop;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"{}", false, "no_remote_desktop"},
      {R"({"devices": 4})", true, "input_refused"},
      {"{}", true, std::nullopt},
  };
  for (const Case& c : cases) {
    start_portal(c.script, c.remote_desktop);
    {
      auto r = portal_thread_start(options_);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(portal_input_unavailable(options_, 3s), c.want) << c.script << " " << c.remote_desktop;
    }
    ASSERT_TRUE(closed_sessions(1));
    TearDown();
    conn_ = nullptr;
  }
}

TEST_F(Portal, WithoutAGrantThePortalItselfSaysWhetherItOffersRemoteDesktop) {
  for (const bool remote_desktop : {false, true}) {
    start_portal("{}", remote_desktop);
    EXPECT_EQ(portal_offers_remote_desktop(options_, 3s), remote_desktop);
    EXPECT_TRUE(portal_->backend_calls().empty()) << "asking shows no dialog";
    TearDown();
    conn_ = nullptr;
  }
  PortalThreadOptions none;
  EXPECT_FALSE(portal_offers_remote_desktop(none, 3s)) << "no bus, no portal";
}

TEST_F(Portal, InputBecomesNotifyCallsInOrder) {
  start_portal();
  auto r = portal_thread_start(options_);
  ASSERT_TRUE(r) << r.error().message;
  const auto& q = (*r)->commands;
  q.send(cmd::PointerMotion{42, 640.5, 360});
  q.send(cmd::PointerButton{true, 272});
  q.send(cmd::PointerAxis{0, 120});
  q.send(cmd::KeyboardKey{false, 30});
  q.send(cmd::KeyboardKeysym{16785580});  // the euro sign
  q.send(cmd::PointerButton{false, 272});
  ASSERT_TRUE(backend_saw("NotifyPointerButton", 2));
  std::vector<std::string> got;
  for (const auto& c : portal_->backend_calls()) {
    if (!c.member.starts_with("Notify")) continue;
    EXPECT_EQ(c.interface, "org.freedesktop.impl.portal.RemoteDesktop");
    EXPECT_EQ(path_arg(c), created_session());
    got.push_back(c.member + " " + c.args.substr(c.args.find(',')));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "NotifyPointerMotionAbsolute , @a{sv} {}, uint32 42, 640.5, 360.0)",
                     "NotifyPointerButton , @a{sv} {}, 272, uint32 1)",
                     "NotifyPointerAxis , {'finish': <false>}, 0.0, 120.0)",
                     "NotifyKeyboardKeycode , @a{sv} {}, 30, uint32 0)",
                     "NotifyKeyboardKeysym , @a{sv} {}, 16785580, uint32 1)",
                     "NotifyKeyboardKeysym , @a{sv} {}, 16785580, uint32 0)",
                     "NotifyPointerButton , @a{sv} {}, 272, uint32 0)",
                 }));
  EXPECT_TRUE(warnings("portal: wejscie").empty());
  r->reset();
  EXPECT_TRUE(closed_sessions(1));
}

TEST_F(Portal, AKeysymPressThePortalRefusesSendsNoReleaseAndLogsOnce) {
  // A pointer only: the frontend refuses keyboard calls itself.
  start_portal(R"({"devices": 2})");
  auto r = portal_thread_start(options_);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE((*r)->input_enabled);
  (*r)->commands.send(cmd::KeyboardKeysym{65});
  (*r)->commands.send(cmd::PointerButton{true, 272});
  ASSERT_TRUE(backend_saw("NotifyPointerButton", 1));
  const auto keysyms = sent("NotifyKeyboardKeysym");
  ASSERT_EQ(keysyms.size(), 1u);
  EXPECT_NE(keysyms[0].args.find("65, uint32 1)"), std::string::npos) << keysyms[0].args;
  EXPECT_TRUE(backend("NotifyKeyboardKeysym").empty());
  EXPECT_EQ(
      warnings("portal: wejscie"),
      (std::vector<std::string>{"portal: wejscie: D-Bus: Session doesn't have access to a device of type: keyboard"}));
  r->reset();
  EXPECT_TRUE(closed_sessions(1));
}

TEST_F(Portal, AStalledInputCallRunsOutAndLaterInputStillGoes) {
  start_portal();
  options_.input_call_limit = 300ms;
  auto r = portal_thread_start(options_);
  ASSERT_TRUE(r) << r.error().message;
  portal_->pause();
  (*r)->commands.send(cmd::PointerButton{true, 272});
  std::vector<std::string> w;
  ASSERT_TRUE(test::eventually(
      [&] {
        for (auto& line : warnings("portal: wejscie")) w.push_back(line);
        return !w.empty();
      },
      10s, 10ms));
  portal_->resume();
  (*r)->commands.send(cmd::PointerButton{false, 272});
  ASSERT_TRUE(backend_saw("NotifyPointerButton", 2));
  for (auto& line : warnings("portal: wejscie")) w.push_back(line);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w[0].starts_with("portal: wejscie: D-Bus: ")) << w[0];
  r->reset();
  EXPECT_TRUE(closed_sessions(1));
}

TEST_F(Portal, DevicesWithoutKeyboardOrPointerGiveNoInput) {
  start_portal(R"({"devices": 4})");
  auto r = portal_thread_start(options_);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE((*r)->input_enabled);
  (*r)->commands.send(cmd::PointerButton{true, 272});
  r->reset();
  ASSERT_TRUE(closed_sessions(1));
  EXPECT_TRUE(sent("NotifyPointerButton").empty());
}

TEST_F(Portal, ADecisionPastTheLimitFailsAndTheLateGrantIsClosed) {
  start_portal(R"({"hold_start": true})");
  options_.decision_limit = 300ms;
  auto r = portal_thread_start(options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "portal: brak decyzji w oknie systemowym");
  ASSERT_TRUE(portal_->release());
  ASSERT_TRUE(closed_sessions(1));
  EXPECT_EQ(backend("Close").at(0).path, created_session());
}

TEST_F(Portal, ALostBusEndsTheWaitForTheResponse) {
  start_portal(R"({"hold_start": true})");
  std::thread drop([this] {
    // The start is waiting for the user once the backend has seen Start.
    ASSERT_TRUE(backend_saw("Start", 1));
    portal_.reset();
  });
  auto r = portal_thread_start(options_);
  drop.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "D-Bus: brak polaczenia z magistrala sesji");
  EXPECT_EQ(warnings("portal: RemoteDesktop"),
            (std::vector<std::string>{
                "portal: RemoteDesktop niedostepny (Portal request didn't receive a response) - tylko podglad"}));
}

TEST_F(Portal, AFailureAfterStartClosesTheStartedSessions) {
  // Without a PipeWire daemon the frontend cannot open a remote.
  start_portal(R"({"restore_data": "kept"})", true, false);
  auto r = portal_thread_start(options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "D-Bus: Couldn't connect to PipeWire");
  // The token came with the screen cast's Start and is saved before the remote is asked for.
  EXPECT_TRUE(portal_token_read(dir_.path()));
  // The RemoteDesktop session, then the ScreenCast one of the fallback.
  ASSERT_TRUE(closed_sessions(2));
  EXPECT_EQ(backend("Start").size(), 2u);
  EXPECT_EQ(sent("Close").size(), 2u);
}

TEST_F(Portal, WaylandCaptureTakesTheStreamOnADuplicateAndKeepsTheSession) {
  start_portal(R"({"streams": [{"node": 42, "size": [1280, 720], "position": [1920, 0]}]})");
  struct Seen {
    int fd = -1;
    std::uint32_t node = 0, key = 99;
    WindowRect place;
  } seen;
  std::shared_ptr<PortalSession> session;
  WaylandCaptureOptions wayland;
  wayland.library = [] { return reinterpret_cast<const PipeWireLibrary*>(1); };
  wayland.portal = [this, &session]() -> Result<std::shared_ptr<PortalSession>> {
    auto s = portal_thread_start(options_);
    if (s) session = *s;
    return s;
  };
  wayland.masking = [&seen](FrameSink downstream, std::uint32_t key, WindowRect place, WindowListQuery, MaskPainter) {
    seen.key = key;
    seen.place = place;
    return downstream;
  };
  wayland.pw_start = [&seen](int fd, std::uint32_t node, std::uint32_t, std::uint32_t, FrameSink,
                             std::shared_ptr<void> keepalive) -> Result<CaptureHandle> {
    seen.fd = fd;
    seen.node = node;
    return CaptureHandle(std::make_shared<ErrorSlot>(), [keepalive, fd] { ::close(fd); });
  };
  auto handle = wayland_capture_start(1, 30, 1920, std::make_shared<FrameSinkFn>([](I420Frame) {}), wayland);
  ASSERT_TRUE(handle) << handle.error().message;
  EXPECT_EQ(seen.node, 42u);
  EXPECT_EQ(seen.key, 1u);
  EXPECT_EQ(seen.place, (WindowRect{1920, 0, 1280, 720}));
  ASSERT_GE(seen.fd, 3);
  struct stat a {
  }, b{};
  ASSERT_EQ(::fstat(seen.fd, &a), 0);
  ASSERT_EQ(::fstat(session->pipewire_fd.get(), &b), 0);
  EXPECT_NE(seen.fd, session->pipewire_fd.get());
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_TRUE(S_ISSOCK(a.st_mode));
  session.reset();
  EXPECT_NE(portal_input_handle(), nullptr);  // the capture holds it
  EXPECT_TRUE(sent("Close").empty());
  handle = fail("stopped");
  EXPECT_TRUE(closed_sessions(1));
}

}  // namespace
}  // namespace pontra::capture
