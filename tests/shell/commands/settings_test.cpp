// The settings commands against stand-in hosts: the view, the change with its refusals, checks, notifications and
// save, the host restart on a new signalling address, the relay-only expiry, start at login and the device name's
// answers from the service.

#include "shell/commands/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "command_fixture.hpp"
#include "engine/host/service.hpp"
#include "engine/rt/watch.hpp"
#include "engine/util/json.hpp"
#include "shell/commands/host_start.hpp"
#include "shell/support/fake_host.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;
namespace cmd = host::cmd;

config::Config base_config() {
  config::Config c;
  c.device_id = "123456789";
  c.device_key = std::string(64, 'a');
  c.name = "Biuro";
  c.signal_url = "wss://one.test/ws";
  return c;
}

struct Emitted {
  std::string event;
  std::string payload;
  bool operator==(const Emitted&) const = default;
};

// The commands of kind C a host got, in order.
template <class C>
std::vector<C> all_of(FakeHost& host) {
  return host.with_commands([](std::vector<host::HostCmd>& sent) {
    std::vector<C> out;
    for (host::HostCmd& c : sent) {
      if (auto* found = std::get_if<C>(&c)) out.push_back(std::move(*found));
    }
    return out;
  });
}

std::vector<std::string> messages_with(const std::vector<LogRecord>& records, std::string_view part) {
  std::vector<std::string> out;
  for (const LogRecord& r : records) {
    if (r.message.find(part) != std::string::npos) out.push_back(r.message);
  }
  return out;
}

class Settings : public CommandTest {
 protected:
  Settings() : saved_deps_(commands::settings_deps()) {
    LogCapture::get().take();
    state().config.with([](config::Config& c) { c = base_config(); });
    commands::SettingsDeps& deps = commands::settings_deps();
    deps.emit_all = [this](app::App&, std::string_view event, std::string payload) {
      std::lock_guard lock(mu_);
      emitted_.push_back({std::string(event), std::move(payload)});
    };
    deps.open_session_frames = [this](app::App&, bool any_active) {
      std::lock_guard lock(mu_);
      frames_.push_back(any_active);
    };
    deps.sync_autostart = [this](bool enabled) {
      std::lock_guard lock(mu_);
      autostart_.push_back(enabled);
    };
    app::HostWiring& w = app_->host_wiring;
    w.start = [this](app::App&, host::HostStartArgs args, rt::Sender<host::HostEvent> events) {
      std::lock_guard lock(mu_);
      starts_.push_back(args.signal_url);
      hosts_.push_back(std::make_unique<FakeHost>(std::move(events), host_options_));
      return hosts_.back()->handle();
    };
    w.enable_codec = [this](const std::filesystem::path&, bool allowed) {
      std::lock_guard lock(mu_);
      codec_.push_back(allowed);
    };
  }
  ~Settings() override {
    app_->stop_runtime(5s);
    commands::settings_deps() = saved_deps_;
  }

  // A stand-in host as the running one, without a start.
  FakeHost& install_host() {
    std::lock_guard lock(mu_);
    hosts_.push_back(std::make_unique<FakeHost>(host_options_));
    state().host.set(hosts_.back()->handle());
    return *hosts_.back();
  }
  FakeHost& host(std::size_t i) {
    std::lock_guard lock(mu_);
    return *hosts_.at(i);
  }
  std::vector<Emitted> emitted() {
    std::lock_guard lock(mu_);
    return emitted_;
  }
  std::vector<std::string> starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

  void remote_input_ms_ago(std::uint64_t ms) {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall().time_since_epoch());
    cells_.last_remote_input_ms->store(static_cast<std::uint64_t>(now_ms.count()) - ms);
  }
  void add_session(bool active) {
    app::SessionInfo info;
    info.session = "s1";
    info.active = active;
    state().sessions.with([&](app::KeyedMap<app::SessionInfo>& s) { s.insert_or_assign("s1", info); });
  }

  std::string set_config(std::string_view patch) { return call("set_config", fmt::format(R"({{"patch":{}}})", patch)); }
  config::Config config() { return state().config.copy(); }
  std::optional<config::Config> saved() {
    std::ifstream in(dir_.path() / "config.json");
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto read = config::config_from_json(text.str());
    return read ? std::optional<config::Config>(*read) : std::nullopt;
  }

  commands::SettingsDeps saved_deps_;
  FakeHost::Options host_options_;
  std::mutex mu_;
  std::vector<Emitted> emitted_;
  std::vector<bool> frames_;
  std::vector<bool> autostart_;
  std::vector<bool> codec_;
  std::vector<std::string> starts_;
  std::vector<std::unique_ptr<FakeHost>> hosts_;
};

constexpr std::string_view kView =
    R"({"device_id":"123456789","name":"Biuro","has_password":true,"signal_url":"wss://one.test/ws",)"
    R"("force_relay":false,"scam_warning_seen":false,"mock":false,"autostart":true,"autostart_available":true,)"
    R"("ask_own_devices":false,"mask_passwords":true,"mask_own":false,"finance_protection":true,)"
    R"("finance_own":false,"ask_own_device_files":false,"openh264":true,"record_auto":false,"keep_awake":true,)"
    R"("console":true,"camera_unattended":false,"clip_sync":true,"clip_dir":"both","idle_minutes":30,)"
    R"("lock_on_end":false,"session_frame":true,"unattended_allow":["a@b.c"],"invite_only":false,)"
    R"("invite_only_unsupported":false,"help_unsupported":false,"help_ticket_unsupported":false,"hide_id":false,)"
    R"("upnp":false,"direct_port":0,"relay":""})";

TEST_F(Settings, TheViewHoldsItsThirtyFourKeysInOrder) {
  state().config.with([](config::Config& c) {
    c.unattended_password_hash = "$argon2id$x";
    c.unattended_allow = {"a@b.c"};
  });
  install_host();  // no feature list yet: nothing counts as unsupported
  EXPECT_EQ(call("get_config"), ok(kView));
  auto parsed = json::parse(kView);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->if_object()->size(), 34u);

  // The service's security state, once known, wins over the stored hash.
  state().security_state.set(app::SecurityState::no);
  EXPECT_NE(call("get_config").find(R"("has_password":false)"), std::string::npos);
  state().security_state.set(app::SecurityState::unknown);
  state().config.with([](config::Config& c) { c.unattended_password_hash.reset(); });
  EXPECT_NE(call("get_config").find(R"("has_password":false)"), std::string::npos);
  state().security_state.set(app::SecurityState::yes);
  EXPECT_NE(call("get_config").find(R"("has_password":true)"), std::string::npos);
}

TEST_F(Settings, FeaturesTheServerDidNotAnnounceAreUnsupported) {
  auto [tx, rx] = rt::Channel<host::HostCmd>();
  auto stopped = rt::Watch<bool>(false);
  auto features = rt::Watch<host::FeatureList>(std::vector<std::string>{"help"});
  state().host.set(host::HostHandle(std::move(tx), std::move(stopped.rx), std::make_shared<session::ServiceCell>(),
                                    std::move(features.rx)));
  const std::string view = call("get_config");
  EXPECT_NE(view.find(R"("invite_only_unsupported":true,"help_unsupported":false,"help_ticket_unsupported":true)"),
            std::string::npos)
      << view;
}

TEST_F(Settings, AnEmptyPatchSavesPushesTheHostSettingsAndAnnounces) {
  FakeHost& h = install_host();
  const std::string view = call("get_config");
  EXPECT_EQ(set_config("{}"), view);
  ASSERT_TRUE(h.wait_count(1));
  EXPECT_EQ(h.kinds(), std::vector<std::size_t>{kind_of<cmd::ApplyHostSettings>()});
  ASSERT_TRUE(saved());
  EXPECT_EQ(*saved(), config());
  EXPECT_EQ(emitted(), (std::vector<Emitted>{{"config-changed", "null"}}));
  EXPECT_TRUE(starts().empty());
}

struct Case {
  std::string patch;
  std::string_view error;  // empty: accepted
  std::optional<std::uint64_t> input_ms_ago = std::nullopt;
  bool full_control = false;
  std::function<bool(const config::Config&)> holds = nullptr;
};

TEST_F(Settings, EachKeyIsCheckedAndAFailingKeyChangesNothing) {
  std::string polish64, polish65;
  for (int i = 0; i < 64; ++i) polish64 += "ż";
  polish65 = polish64 + "ż";
  const std::vector<Case> cases = {
      {R"({"name":"  Biuro 2 \t"})", "", {}, false, [](auto& c) { return c.name == "Biuro 2"; }},
      {fmt::format(R"({{"name":"{}"}})", polish64), "", {}, false, [&](auto& c) { return c.name == polish64; }},
      {fmt::format(R"({{"name":"{}"}})", polish65), "err.name_length"},
      {R"({"name":"   "})", "err.name_length"},
      {R"({"direct_port":0})", "", {}, false, [](auto& c) { return c.direct_port == 0; }},
      {R"({"direct_port":1024})", "", {}, false, [](auto& c) { return c.direct_port == 1024; }},
      {R"({"direct_port":1023})", "err.port_invalid"},
      {R"({"direct_port":2000,"upnp":true,"relay":"Waw"})", "err.unknown"},
      {R"({"relay":"abcdefghijklmnopq"})", "err.unknown"},
      {R"({"relay":"abcdefghijklmnop"})", "", {}, false, [](auto& c) { return c.relay == "abcdefghijklmnop"; }},
      {R"({"idle_minutes":45})", "err.unknown"},
      {R"({"idle_minutes":0})", "", {}, false, [](auto& c) { return c.idle_minutes == 0; }},
      {R"({"idle_minutes":120})", "", {}, false, [](auto& c) { return c.idle_minutes == 120; }},
      {R"({"clip_dir":"up"})", "err.unknown"},
      {R"({"console":true})", "perm.local_only", 1000, true},
      {R"({"console":false})", "", 1000, false, [](auto& c) { return !c.console; }},
      {R"({"keep_awake":false,"openh264":false})", "", 1000, false,
       [](auto& c) { return !c.keep_awake && !c.openh264; }},
      {R"({"session_frame":false})", "perm.local_only", 1000, false},
      {R"({"session_frame":false})", "", 1000, true, [](auto& c) { return !c.session_frame; }},
      {R"({"camera_unattended":true})", "perm.local_only", 1000, true},
      {R"({"mask_passwords":false})", "perm.local_only", 1000, true},
      {R"({"keep_awake":false})", "", 2600, false, [](auto& c) { return !c.keep_awake; }},
      {R"({"signal_url":"wss://two.test/ws"})", "perm.local_only", 2000, false},
      {R"({"name":"Nowa","signal_url":"https://two.test/ws"})", "err.server_url"},
      {R"({"name":"Nowa","keep_awake":false,"idle_minutes":45})", "err.unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    state().config.with([](config::Config& cfg) { cfg = base_config(); });
    std::filesystem::remove(dir_.path() / "config.json");
    {
      std::lock_guard lock(mu_);
      emitted_.clear();
    }
    cells_.last_remote_input_ms->store(0);
    if (c.input_ms_ago) remote_input_ms_ago(*c.input_ms_ago);
    cells_.full_settings_control.store(c.full_control);
    FakeHost& h = install_host();

    const std::string answer = set_config(c.patch);
    if (c.error.empty()) {
      EXPECT_EQ(answer, call("get_config"));
      ASSERT_TRUE(c.holds);
      EXPECT_TRUE(c.holds(config()));
      // A new name goes on to the service; its answer is saved once more.
      EXPECT_TRUE(eventually([&] { return saved() && !saved()->name_pending; }));
      EXPECT_EQ(emitted().size(), 1u);
    } else {
      EXPECT_EQ(answer, err(c.error));
      EXPECT_EQ(config(), base_config());
      EXPECT_FALSE(saved());
      EXPECT_TRUE(emitted().empty());
      h.with_commands([](const std::vector<host::HostCmd>& sent) { EXPECT_TRUE(sent.empty()); });
    }
  }
}

TEST_F(Settings, RefusalsAndNetworkLinesAreLogged) {
  remote_input_ms_ago(1000);
  cells_.full_settings_control.store(true);
  EXPECT_EQ(set_config(R"({"console":true})"), err("perm.local_only"));
  EXPECT_EQ(messages_with(LogCapture::get().take(), "konsoli").size(), 1u);
  cells_.full_settings_control.store(false);
  // Switching UPnP on weakens the access settings; masking one's own screen strengthens them and passes.
  EXPECT_EQ(set_config(R"({"upnp":true})"), err("perm.local_only"));
  EXPECT_EQ(messages_with(LogCapture::get().take(), "osłabienie ustawień dostępu odrzucone (perm.local_only)").size(),
            1u);
  EXPECT_NE(set_config(R"({"mask_own":true})"), err("perm.local_only"));
  cells_.last_remote_input_ms->store(0);
  add_session(false);
  EXPECT_EQ(set_config(R"({"upnp":true})"), err("err.access_after_session"));
  state().sessions.with([](app::KeyedMap<app::SessionInfo>& s) { s.clear(); });
  LogCapture::get().take();

  set_config(R"({"relay":""})");
  EXPECT_EQ(messages_with(LogCapture::get().take(), "sieć:"),
            std::vector<std::string>{"sieć: UPnP false, port 0, przekaźnik najbliższy"});
}

TEST(PatchedConfig, SwitchingProtectionOffIsCheckedAtItsRow) {
  const config::Config current = base_config();
  struct Row {
    std::string_view patch;
    bool remote;
    bool full;
    bool active;
    std::string_view error;
  };
  const Row rows[] = {
      {R"({"mask_passwords":false})", true, false, false, "perm.remote_input"},
      {R"({"mask_passwords":false})", true, true, false, ""},
      {R"({"mask_passwords":true})", true, false, false, ""},
      {R"({"invite_only":false,"hide_id":false})", true, false, false, "perm.remote_input"},
      {R"({"finance_protection":false})", false, false, true, "err.finance_locked"},
      {R"({"finance_protection":false})", true, false, true, "perm.remote_input"},
      {R"({"finance_own":true})", false, false, true, ""},
      {R"({"finance_protection":true})", false, false, true, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.patch);
    config::Config with_id_protection = current;
    with_id_protection.invite_only = with_id_protection.hide_id = true;
    auto patch = config::read_config_patch(*json::parse(r.patch));
    ASSERT_TRUE(patch);
    commands::ChangeFacts facts;
    facts.remote_input = r.remote;
    facts.full_control = r.full;
    facts.any_active_session = [&] { return r.active; };
    Result<config::Config> next = commands::patched_config(with_id_protection, *patch, facts);
    if (r.error.empty()) {
      EXPECT_TRUE(next);
    } else {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().message, r.error);
    }
  }
}

TEST_F(Settings, EachChangedKeyIsToldToTheHostInTableOrder) {
  state().config.with([](config::Config& c) { c.invite_only = true; });
  FakeHost& h = install_host();
  const std::string patch =
      R"({"ask_own_device_files":true,"force_relay":true,"relay":"waw","clip_dir":"to_me","idle_minutes":60,)"
      R"("camera_unattended":false,"keep_awake":false,"hide_id":true,"invite_only":true,"console":false,)"
      R"("ask_own_devices":true,"finance_own":true,"mask_own":true,"mask_passwords":true,"openh264":false})";
  ASSERT_TRUE(set_config(patch).starts_with(R"({"ok":true)"));
  const std::vector<std::size_t> expected = {kind_of<cmd::SetMaskPasswords>(),  kind_of<cmd::SetMaskOwn>(),
                                             kind_of<cmd::SetFinance>(),        kind_of<cmd::SetOwnDevicesNoPassword>(),
                                             kind_of<cmd::SetConsole>(),        kind_of<cmd::SetInviteOnly>(),
                                             kind_of<cmd::SetKeepAwake>(),      kind_of<cmd::SetCameraUnattended>(),
                                             kind_of<cmd::SetIdleProtection>(), kind_of<cmd::SetClipSync>(),
                                             kind_of<cmd::SetNetwork>(),        kind_of<cmd::SetOwnDeviceFiles>(),
                                             kind_of<cmd::SetForceRelay>(),     kind_of<cmd::ApplyHostSettings>()};
  ASSERT_TRUE(h.wait_count(expected.size()));
  EXPECT_EQ(h.kinds(), expected);
  EXPECT_FALSE(all_of<cmd::SetOwnDevicesNoPassword>(h).at(0).on);
  EXPECT_FALSE(all_of<cmd::SetOwnDeviceFiles>(h).at(0).on);
  EXPECT_TRUE(all_of<cmd::SetInviteOnly>(h).at(0).retry);  // on again: the server confirms it once more
  const cmd::SetClipSync clip = all_of<cmd::SetClipSync>(h).at(0);
  EXPECT_FALSE(clip.send);
  EXPECT_TRUE(clip.receive);
  EXPECT_EQ(all_of<cmd::SetNetwork>(h).at(0).settings.preferred_relay, "waw");
  EXPECT_EQ(all_of<cmd::SetIdleProtection>(h).size(), 1u);
  EXPECT_TRUE(all_of<cmd::SetForceRelay>(h).at(0).on);
  EXPECT_EQ(codec_, std::vector<bool>{false});
  EXPECT_EQ(config().force_relay_since, static_cast<std::uint64_t>(util::unix_seconds(clock_.wall())));

  // Forcing the relay again moves its start; nothing changed, so the host hears nothing of it.
  clock_.advance(10s);
  ASSERT_TRUE(set_config(R"({"force_relay":true})").starts_with(R"({"ok":true)"));
  EXPECT_EQ(config().force_relay_since, static_cast<std::uint64_t>(util::unix_seconds(clock_.wall())));
  EXPECT_EQ(all_of<cmd::SetForceRelay>(h).size(), 1u);
}

TEST_F(Settings, SessionFramesFollowAtOnce) {
  add_session(true);
  cells_.full_settings_control.store(true);
  ASSERT_TRUE(set_config(R"({"session_frame":false})").starts_with(R"({"ok":true)"));
  std::lock_guard lock(mu_);
  EXPECT_EQ(frames_, std::vector<bool>{true});
}

TEST_F(Settings, ANewSignallingAddressRestartsTheHostOnce) {
  commands::start_host(*app_);
  ASSERT_EQ(starts(), std::vector<std::string>{"wss://one.test/ws"});
  FakeHost& first = host(0);
  ASSERT_TRUE(first.wait_until([](const auto& sent) {
    return std::any_of(sent.begin(), sent.end(),
                       [](const host::HostCmd& c) { return std::holds_alternative<cmd::SetConsole>(c); });
  }));

  ASSERT_TRUE(set_config(R"({"signal_url":"  wss://two.test/ws "})").starts_with(R"({"ok":true)"));
  EXPECT_EQ(starts(), (std::vector<std::string>{"wss://one.test/ws", "wss://two.test/ws"}));
  EXPECT_EQ(config().signal_url, "wss://two.test/ws");
  ASSERT_TRUE(first.wait_count(1));
  EXPECT_TRUE(eventually([&] { return first.shutdowns() == 1; }));
  EXPECT_EQ(all_of<cmd::ApplyHostSettings>(first).size(), 1u);  // the one of its own start

  FakeHost& second = host(1);
  ASSERT_TRUE(set_config(R"({"signal_url":"wss://two.test/ws"})").starts_with(R"({"ok":true)"));
  EXPECT_EQ(starts().size(), 2u);
  EXPECT_TRUE(eventually([&] { return all_of<cmd::ApplyHostSettings>(second).size() == 2; }));
}

TEST_F(Settings, ViewerIdentityEndsTheRelayOnlySettingAfterADay) {
  EXPECT_EQ(call("viewer_identity"),
            ok(R"({"id":"123456789","key":")" + std::string(64, 'a') +
               R"(","name":"Biuro","signal_url":"wss://one.test/ws","force_relay":false,"relay":""})"));
  FakeHost& h = install_host();
  ASSERT_TRUE(set_config(R"({"force_relay":true})").starts_with(R"({"ok":true)"));
  state().signal_url_in_use.set("wss://chosen.test/ws");
  {
    std::lock_guard lock(mu_);
    emitted_.clear();
  }
  clock_.advance(86'400s);
  EXPECT_NE(call("viewer_identity").find(R"("signal_url":"wss://chosen.test/ws","force_relay":true)"),
            std::string::npos);
  EXPECT_TRUE(emitted().empty());

  clock_.advance(1s);
  EXPECT_NE(call("viewer_identity").find(R"("force_relay":false)"), std::string::npos);
  EXPECT_FALSE(config().force_relay);
  EXPECT_FALSE(config().force_relay_since);
  ASSERT_TRUE(saved());
  EXPECT_FALSE(saved()->force_relay);
  EXPECT_TRUE(eventually([&] {
    auto sent = all_of<cmd::SetForceRelay>(h);
    return sent.size() == 2 && !sent[1].on;
  }));
  EXPECT_EQ(emitted(), (std::vector<Emitted>{{"config-changed", "null"}}));
}

TEST_F(Settings, StartAtLoginIsSavedAndBroughtInLine) {
  EXPECT_EQ(call("set_autostart", R"({"enabled":false})"), ok("null"));
  EXPECT_FALSE(config().autostart);
  ASSERT_TRUE(saved());
  EXPECT_FALSE(saved()->autostart);
  std::lock_guard lock(mu_);
  EXPECT_EQ(autostart_, std::vector<bool>{false});
}

// The device name's way to the service, through the stand-in host's answer to the alias request.
struct NameCase {
  std::string_view title;
  std::function<void(cmd::SetAlias&)> answer;
  bool pending_after;
  std::vector<Emitted> events;
  std::string_view log_part;
};

TEST_F(Settings, TheServicesAnswerToANewNameDecidesWhetherItStaysPending) {
  const std::vector<Emitted> changed = {{"config-changed", "null"}};
  const std::vector<NameCase> cases = {
      {"409",
       [](cmd::SetAlias& a) {
         a.reply.send(host::ApiReply{409, json::Value()});
       },
       false, changed, ""},
      {"503",
       [](cmd::SetAlias& a) {
         a.reply.send(host::ApiReply{503, json::Value()});
       },
       true, changed, "nazwa: serwer odpowiedział 503, ponowienie po rejestracji"},
      {"error", [](cmd::SetAlias& a) { a.reply.send(fail("offline")); }, true, changed,
       "nazwa: ponowienie po rejestracji (offline)"},
      {"closed", [](cmd::SetAlias& a) { auto dropped = std::move(a.reply); }, true, changed, ""},
      {"200",
       [](cmd::SetAlias& a) {
         a.reply.send(host::ApiReply{200, *json::parse(R"({"z":1,"alias":"biuro-1","a":[true]})")});
       },
       false,
       {{"config-changed", "null"}, {"device-name", R"({"a":[true],"alias":"biuro-1","z":1})"}},
       ""},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.title);
    state().config.with([](config::Config& cfg) { cfg = base_config(); });
    state().registration.set(app::status::Online{"123456789", std::nullopt, false});
    {
      std::lock_guard lock(mu_);
      emitted_.clear();
    }
    std::vector<cmd::SetAlias> asked;
    std::mutex asked_mu;
    host_options_.respond = [&](host::HostCmd& command) {
      auto* alias = std::get_if<cmd::SetAlias>(&command);
      if (!alias) return false;
      std::lock_guard lock(asked_mu);
      EXPECT_EQ(alias->field, "name");
      EXPECT_EQ(alias->value, "Nowa");
      c.answer(*alias);
      return true;
    };
    FakeHost& h = install_host();
    LogCapture::get().take();
    ASSERT_TRUE(set_config(R"({"name":" Nowa "})").starts_with(R"({"ok":true)"));
    ASSERT_TRUE(h.wait_until([](const auto& sent) {
      return std::any_of(sent.begin(), sent.end(),
                         [](const host::HostCmd& k) { return std::holds_alternative<cmd::SetAlias>(k); });
    }));
    if (!c.pending_after) {
      EXPECT_TRUE(eventually([&] { return !config().name_pending; }));
      EXPECT_TRUE(eventually([&] { return saved() && !saved()->name_pending; }));
    } else {
      EXPECT_TRUE(eventually([&] { return saved() && saved()->name_pending; }));
    }
    EXPECT_TRUE(eventually([&] { return emitted() == c.events; }, 2s)) << emitted().size();
    if (!c.log_part.empty()) {
      EXPECT_TRUE(eventually([&] { return !messages_with(LogCapture::get().take(), c.log_part).empty(); }));
    }
    EXPECT_EQ(config().name_pending, c.pending_after);
    if (c.title == "200") {
      const app::StatusView status = state().registration.copy();
      const auto* online = std::get_if<app::status::Online>(&status);
      ASSERT_TRUE(online);
      EXPECT_EQ(online->alias, "biuro-1");
    }
    host_options_.respond = nullptr;
    state().host.set(std::nullopt);
  }
}

TEST_F(Settings, ANameChangedMeanwhileStaysPending) {
  host_options_.respond = [this](host::HostCmd& command) {
    auto* alias = std::get_if<cmd::SetAlias>(&command);
    if (!alias) return false;
    state().config.with([](config::Config& c) { c.name = "Inna"; });
    alias->reply.send(host::ApiReply{200, json::Value::object()});
    return true;
  };
  FakeHost& h = install_host();
  ASSERT_TRUE(set_config(R"({"name":"Nowa"})").starts_with(R"({"ok":true)"));
  ASSERT_TRUE(eventually([&] {
    for (const Emitted& e : emitted()) {
      if (e.event == "device-name") return true;
    }
    return false;
  }));
  EXPECT_TRUE(config().name_pending);
  (void)h;
}

TEST_F(Settings, WithoutAHostTheNameWaitsForTheNextRegistration) {
  ASSERT_TRUE(set_config(R"({"name":"Nowa"})").starts_with(R"({"ok":true)"));
  EXPECT_TRUE(config().name_pending);
  ASSERT_TRUE(saved());
  EXPECT_TRUE(saved()->name_pending);
  EXPECT_EQ(saved()->name, "Nowa");
}

}  // namespace
}  // namespace pontra::test
