// The second start's settings reload in front of a stand-in host: what reaches the host, the pages and the files
// when the command line changed `config.json`, and how weakening access changes meet the access guard.

#include <gtest/gtest.h>

#include <mutex>

#include "command_fixture.hpp"
#include "engine/util/json.hpp"
#include "shell/access_guard/files.hpp"
#include "shell/commands/settings.hpp"
#include "shell/config/store.hpp"
#include "shell/core/later_steps.hpp"
#include "shell/support/fake_host.hpp"
#include "support/log_capture.hpp"

namespace pontra::test {
namespace {

namespace cmd = host::cmd;

config::Config running_config() {
  config::Config c;
  c.device_id = "123456789";
  c.device_key = std::string(64, 'a');
  c.name = "Biuro";
  c.signal_url = "wss://one.test/ws";
  c.ask_own_devices = true;
  c.access_guard = true;
  c.idle_minutes = 15;
  return c;
}

class Reload : public CommandTest {
 protected:
  Reload() : saved_deps_(commands::settings_deps()) {
    LogCapture::get().take();
    state().config.with([](config::Config& c) { c = running_config(); });
    config::save_config(running_config(), dir_.path());
    access_guard::save_approved_access(dir_.path(), config::access_from_config(running_config(), json::Value()));
    commands::SettingsDeps& deps = commands::settings_deps();
    deps.emit_all = [this](app::App&, std::string_view event, std::string payload) {
      std::lock_guard lock(mu_);
      events_.push_back(std::string(event) + " " + payload);
    };
    deps.sync_autostart = [this](bool enabled) {
      std::lock_guard lock(mu_);
      autostart_.push_back(enabled);
    };
    app_->host_wiring.enable_codec = [this](const std::filesystem::path&, bool allowed) {
      std::lock_guard lock(mu_);
      codec_.push_back(allowed);
    };
  }
  ~Reload() override {
    state().host.set(std::nullopt);
    commands::settings_deps() = saved_deps_;
    app_->stop_runtime(std::chrono::seconds(5));
  }

  FakeHost& install_host() {
    host_.emplace();
    state().host.set(host_->handle());
    return *host_;
  }
  // The command line's change: the file as it stands with `edit` applied.
  void edit_file(const std::function<void(config::Config&)>& edit) {
    config::Config c = config::load_config(dir_.path());
    edit(c);
    config::save_config(c, dir_.path());
  }
  void in_session() {
    app::SessionInfo info;
    info.session = "s1";
    state().sessions.with([&](auto& s) { s.emplace("s1", info); });
  }
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (LogRecord& r : LogCapture::get().take()) {
      if (r.target == "app" && r.level == log::Level::warn) out.push_back(std::move(r.message));
    }
    return out;
  }
  config::Config running() { return state().config.copy(); }

  commands::SettingsDeps saved_deps_;
  std::optional<FakeHost> host_;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<bool> autostart_;
  std::vector<bool> codec_;
};

const std::vector<std::size_t> kSettingsRequests = {
    kind_of<cmd::SetPasswordHash>(),   kind_of<cmd::SetAllowList>(), kind_of<cmd::SetOwnDevicesNoPassword>(),
    kind_of<cmd::SetOwnDeviceFiles>(), kind_of<cmd::SetKeepAwake>(), kind_of<cmd::SetIdleProtection>()};

TEST_F(Reload, AHarmlessChangeIsTakenOverAndTheHostHearsEverySetting) {
  FakeHost& host = install_host();
  edit_file([](config::Config& c) {
    c.keep_awake = false;
    c.autostart = false;
    c.openh264 = false;
  });
  app::reload_config_from_cli(*app_);

  ASSERT_TRUE(host.wait_count(kSettingsRequests.size()));
  EXPECT_EQ(host.kinds(), kSettingsRequests);
  host.with_commands([](std::vector<host::HostCmd>& sent) {
    EXPECT_FALSE(std::get<cmd::SetOwnDevicesNoPassword>(sent[2]).on);
    EXPECT_FALSE(std::get<cmd::SetKeepAwake>(sent[4]).on);
    EXPECT_EQ(std::get<cmd::SetIdleProtection>(sent[5]).idle, std::chrono::seconds(900));
  });
  EXPECT_FALSE(running().keep_awake);
  EXPECT_EQ(events_, std::vector<std::string>{"config-changed null"});
  EXPECT_EQ(autostart_, std::vector<bool>{false});
  EXPECT_EQ(codec_, std::vector<bool>{false});
  EXPECT_TRUE(warnings().empty());
  EXPECT_FALSE(state().pending_access.copy());
  EXPECT_EQ(access_guard::read_access_json(dir_.path()), config::access_from_config(running(), json::Value()));
}

TEST_F(Reload, AWeakeningChangeDuringASessionIsRefusedAndTheRestApplied) {
  install_host();
  in_session();
  edit_file([](config::Config& c) {
    c.ask_own_devices = false;
    c.keep_awake = false;
  });
  app::reload_config_from_cli(*app_);
  EXPECT_TRUE(running().ask_own_devices);
  EXPECT_FALSE(running().keep_awake);
  EXPECT_TRUE(config::load_config(dir_.path()).ask_own_devices) << "the refused value was saved";
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "konfiguracja z wiersza poleceń: osłabienie dostępu odrzucone - trwa połączenie albo "
                            "zdalne wejście"});
  EXPECT_FALSE(state().pending_access.copy());
  EXPECT_EQ(events_, std::vector<std::string>{"config-changed null"});
}

TEST_F(Reload, AWeakeningChangeWithoutASessionWaitsAtTheComputer) {
  edit_file([](config::Config& c) { c.ask_own_devices = false; });
  app::reload_config_from_cli(*app_);
  EXPECT_TRUE(running().ask_own_devices);
  const std::optional<app::PendingAccessChange> held = state().pending_access.copy();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->labels, std::vector<std::string>{"sec.own_devices"});
  EXPECT_FALSE(held->requested.ask_own_devices);
  EXPECT_EQ(access_guard::read_pending_access(dir_.path()), held->requested);
  EXPECT_EQ(warnings(),
            std::vector<std::string>{
                "konfiguracja z wiersza poleceń: osłabienie dostępu czeka na zatwierdzenie przy komputerze"});
  EXPECT_EQ(events_, (std::vector<std::string>{"access-pending null", "config-changed null"}));

  // Approved at the computer, the change takes effect.
  EXPECT_EQ(call("access_resolve", R"({"accept":true})"), ok("null"));
  EXPECT_FALSE(running().ask_own_devices);
}

TEST_F(Reload, TheGuardFlagOfTheFileIsNotTakenOver) {
  edit_file([](config::Config& c) { c.access_guard = false; });
  app::reload_config_from_cli(*app_);
  EXPECT_TRUE(running().access_guard);
  EXPECT_TRUE(config::load_config(dir_.path()).access_guard);
}

TEST_F(Reload, AnAccountBoundBehindTheGuardsBackIsHeldBack) {
  const json::Value bound = *json::parse(R"({"account_hash":"h-2","account_pub":"p-2"})");
  access_guard::write_account_json(dir_.path(), bound);

  // Without a host the file is set back to the approved binding (none).
  app::reload_config_from_cli(*app_);
  EXPECT_TRUE(access_guard::read_account_json(dir_.path()).is_null());
  ASSERT_TRUE(state().pending_access.copy());
  EXPECT_EQ(state().pending_access.copy()->labels, std::vector<std::string>{"access.account"});

  // A running host is told the file changed instead, and the file is left to it.
  FakeHost& host = install_host();
  access_guard::write_account_json(dir_.path(), bound);
  app::reload_config_from_cli(*app_);
  ASSERT_TRUE(host.wait_count(kSettingsRequests.size() + 1));
  EXPECT_EQ(host.kinds().front(), kind_of<cmd::AccountFileChanged>());
  EXPECT_EQ(access_guard::read_account_json(dir_.path()), bound);
  const std::optional<config::Access> approved = access_guard::read_access_json(dir_.path());
  ASSERT_TRUE(approved);
  EXPECT_TRUE(approved->account.is_null()) << "the held-back binding was approved";
}

}  // namespace
}  // namespace pontra::test
