// The security switches of the running host and the answers of protected changes, against a stand-in host; and a
// settings change of the signalling address with the real host service between two local signalling servers.

#include "shell/commands/service_security.hpp"

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "default_host_wiring.hpp"
#include "shell/commands/host_start.hpp"
#include "shell/commands/protected_change.hpp"
#include "shell/commands/settings.hpp"
#include "shell/support/fake_host.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/signal_server.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;
namespace cmd = host::cmd;

std::vector<LogRecord> warnings() {
  std::vector<LogRecord> out;
  for (LogRecord& r : LogCapture::get().take()) {
    if (r.level == log::Level::warn) out.push_back(std::move(r));
  }
  return out;
}

class ServiceSetting : public CommandTest {
 protected:
  ServiceSetting() { LogCapture::get().take(); }
  ~ServiceSetting() override { app_->stop_runtime(5s); }

  FakeHost& install_host(FakeHost::Options options = {}) {
    hosts_.push_back(std::make_unique<FakeHost>(std::move(options)));
    state().host.set(hosts_.back()->handle());
    return *hosts_.back();
  }
  void remote_input_ms_ago(std::uint64_t ms) {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall().time_since_epoch());
    cells_.last_remote_input_ms->store(static_cast<std::uint64_t>(now_ms.count()) - ms);
  }
  std::string setting(std::string_view kind, bool on, bool elevate = false) {
    return call("service_setting", fmt::format(R"({{"kind":"{}","on":{},"elevate":{}}})", kind, on ? "true" : "false",
                                               elevate ? "true" : "false"));
  }

  std::vector<std::unique_ptr<FakeHost>> hosts_;
};

// The inner commands of the host's synchronous requests, in order.
std::vector<std::size_t> synced_kinds(FakeHost& host) {
  return host.with_commands([](std::vector<host::HostCmd>& sent) {
    std::vector<std::size_t> out;
    for (host::HostCmd& c : sent) {
      if (auto* s = std::get_if<cmd::Sync>(&c); s && s->command) out.push_back(s->command->kind());
    }
    return out;
  });
}

TEST_F(ServiceSetting, RemoteInputRefusesEveryKindBeforeItIsLookedAt) {
  FakeHost& h = install_host();
  remote_input_ms_ago(2000);
  EXPECT_EQ(setting("nonsense", false), err("perm.local_only"));
  auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "zmiana ustawień bezpieczeństwa odrzucona - zdalne wejście");

  cells_.full_settings_control.store(true);
  EXPECT_EQ(setting("camera-unattended", true), err("perm.local_only"));
  EXPECT_EQ(warnings().size(), 1u);
  EXPECT_EQ(setting("camera-unattended", false), ok("null"));
  EXPECT_EQ(setting("own-devices", false), ok("null"));
  EXPECT_EQ(synced_kinds(h),
            (std::vector<std::size_t>{kind_of<cmd::SetCameraUnattended>(), kind_of<cmd::SetOwnDevicesNoPassword>()}));

  cells_.full_settings_control.store(false);
  remote_input_ms_ago(2600);
  EXPECT_EQ(setting("own-device-files", false), ok("null"));
  EXPECT_EQ(synced_kinds(h).size(), 3u);
}

TEST_F(ServiceSetting, KindsElevationGuardAndHostAreCheckedInTurn) {
  EXPECT_EQ(setting("own-devices", false), err("err.host_off"));
  FakeHost& h = install_host();
  EXPECT_EQ(setting("console", false), err("err.unknown"));
  EXPECT_EQ(setting("own-devices", true, true), err("err.unknown"));
  EXPECT_EQ(setting("own-devices", false, true), err("err.unknown"));
  EXPECT_TRUE(synced_kinds(h).empty());

  app::SessionInfo waiting;
  waiting.session = "s1";
  state().sessions.with([&](app::KeyedMap<app::SessionInfo>& s) { s.insert_or_assign("s1", waiting); });
  LogCapture::get().take();
  EXPECT_EQ(setting("own-device-files", true), err("err.access_after_session"));
  auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "own-device-files: włączenie odrzucone (err.access_after_session)");
  EXPECT_EQ(setting("own-device-files", false), ok("null"));  // switching off needs no guard
  EXPECT_EQ(synced_kinds(h), std::vector<std::size_t>{kind_of<cmd::SetOwnDeviceFiles>()});
  const bool on = h.with_commands([](std::vector<host::HostCmd>& sent) {
    return std::get<cmd::SetOwnDeviceFiles>(*std::get<cmd::Sync>(sent.back()).command).on;
  });
  EXPECT_FALSE(on);
}

TEST_F(ServiceSetting, AHostThatEndsBeforeAnsweringIsOff) {
  FakeHost::Options options;
  options.respond = [](host::HostCmd& c) {
    if (auto* s = std::get_if<cmd::Sync>(&c)) {
      auto dropped = std::move(s->reply);
      return true;
    }
    return false;
  };
  install_host(std::move(options));
  EXPECT_EQ(setting("own-devices", true), err("err.host_off"));
}

TEST(PrivilegedChange, TheHostsVerdictBecomesThePagesKey) {
  LogCapture::get().take();
  struct Row {
    std::optional<Result<void>> verdict;
    std::string_view answer;  // empty: success
    bool warned;
  };
  const std::vector<Row> rows = {
      {Result<void>(), "", false},
      {std::nullopt, "err.host_off", false},
      {Result<void>(fail("local_only")), "perm.local_only", false},
      {Result<void>(fail("needs_elevation")), "uac.need", false},
      {Result<void>(fail("admin_required")), "uac.need", false},
      {Result<void>(fail("Local_only")), "err.unknown", true},
  };
  for (const Row& r : rows) {
    Result<void> got = commands::privileged_change_answer(r.verdict);
    if (r.answer.empty()) {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, r.answer);
    }
    auto lines = warnings();
    if (r.warned) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].message, "usługa odrzuciła polecenie: Local_only");
    } else {
      EXPECT_TRUE(lines.empty()) << r.answer;
    }
  }
}

TEST(PrivilegedChange, ElevatedChangesAnswerUnknown) {
  for (std::string_view first : {"--admin", "--install"}) {
    Result<void> got = commands::run_elevated_helper(first, {"unpin-account"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "err.unknown");
  }
  EXPECT_EQ(commands::elevated_run({"own-devices", "on"}).error().message, "err.unknown");
}

// The real host service, registered with one of two local signalling servers that share one authority.
// Registration follows a new signalling address; the new host answers a security switch.
class RealHostSettings : public CommandTest {
 protected:
  RealHostSettings() : pki_(TestPki::create({"127.0.0.1"}, {"localhost"})), one_(options()), two_(options()) {
    saved_deps_ = commands::settings_deps();
    commands::settings_deps().emit_all = [](app::App&, std::string_view, std::string) {};
    state().config.with([&](config::Config& c) {
      c.device_key = std::string(64, 'b');
      c.name = "Biuro";
      c.signal_url = one_.wss_url() + "ws";
    });
    wire_default_host(*app_, cells_, {one_.wss_url() + "ws", two_.wss_url() + "ws"}, pki_.ca_pem);
  }
  ~RealHostSettings() override {
    stop_wired_host(*app_);
    commands::settings_deps() = saved_deps_;
  }

  SignalServerOptions options() {
    SignalServerOptions o;
    o.pki = pki_;
    o.ipv6_loopback = false;
    return o;
  }
  std::optional<std::string> online_id() {
    const app::StatusView status = state().registration.copy();
    const auto* online = std::get_if<app::status::Online>(&status);
    return online ? std::optional<std::string>(online->id) : std::nullopt;
  }

  TestPki pki_;
  SignalServer one_;
  SignalServer two_;
  commands::SettingsDeps saved_deps_;
};

TEST_F(RealHostSettings, ANewSignallingAddressMovesTheRegistration) {
  commands::start_host(*app_);
  ASSERT_TRUE(eventually([&] { return online_id().has_value(); }, 20s)) << "no registration with the first server";
  EXPECT_TRUE(one_.host_connection(*online_id()));

  const std::string answer = call("set_config", R"({"patch":{"signal_url":")" + two_.wss_url() + R"(ws"}})");
  ASSERT_TRUE(answer.starts_with(R"({"ok":true)")) << answer;
  EXPECT_TRUE(eventually(
      [&] {
        auto first = two_.connection(1);
        return first && first->role == "host" && first->open;
      },
      20s))
      << "the new host did not register with the second server";
  EXPECT_TRUE(eventually([&] { return online_id() && two_.host_connection(*online_id()); }, 20s));
  EXPECT_EQ(state().signal_url_in_use.copy(), two_.wss_url() + "ws");

  // The running host applies a security switch and answers once it has.
  EXPECT_EQ(call("service_setting", R"({"kind":"own-devices","on":false,"elevate":false})"), ok("null"));
}

}  // namespace
}  // namespace pontra::test
