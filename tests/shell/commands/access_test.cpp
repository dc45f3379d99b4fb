// The decision on a held access change: what `access_pending` lists, when an approval is refused, and what an
// approval or a refusal writes, restarts and announces.

#include "shell/commands/access.hpp"

#include <fstream>
#include <sstream>

#include "command_fixture.hpp"
#include "engine/host/service.hpp"
#include "engine/util/json.hpp"
#include "shell/access_guard/files.hpp"
#include "shell/config/store.hpp"
#include "shell/core/app_state.hpp"
#include "shell/support/fake_host.hpp"
#include "support/log_capture.hpp"

namespace pontra::test {
namespace {

namespace fs = std::filesystem;
using Wall = util::Clock::wall_time_point;

constexpr std::uint64_t kNowMs = 1'700'000'000'000;
constexpr std::string_view kHash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo";

class AccessCommands : public CommandTest {
 protected:
  AccessCommands() {
    clock_.set_wall(Wall(std::chrono::milliseconds(kNowMs)));
    app_->host_wiring.start = [this](app::App&, host::HostStartArgs, rt::Sender<host::HostEvent> events) {
      hosts_.push_back(std::make_unique<FakeHost>(std::move(events)));
      return hosts_.back()->handle();
    };
    state().config.with([](config::Config& c) { c = config::default_config(); });
    LogCapture::get().take();
  }
  ~AccessCommands() override { app_->stop_runtime(std::chrono::seconds(5)); }

  // Holds a change that sets a password, binds an account and switches masking off, as the guard would.
  app::PendingAccessChange hold(json::Value account) {
    app::PendingAccessChange held;
    held.requested = state().config.with([&](config::Config& c) { return config::access_from_config(c, account); });
    held.requested.password = std::string(kHash);
    held.requested.mask_passwords = false;
    held.labels = {"unatt.title", "access.account", "privacy.always"};
    access_guard::write_pending_access(dir_.path(), held.requested);
    state().pending_access.with([&](auto& p) { p = held; });
    return held;
  }
  Result<void> resolve(bool accept) {
    commands::AccessResolveSteps steps;
    steps.restart_host = [this] { ++restarts_; };
    steps.emit_all = [this](std::string_view event, std::string payload) {
      events_.push_back(std::string(event) + " " + payload);
    };
    return commands::access_resolve(state(), accept, cells_, clock_, steps);
  }
  void add_session() {
    state().sessions.with([](auto& s) {
      app::SessionInfo info;
      info.session = "s1";
      s.emplace("s1", std::move(info));
    });
  }
  std::string read(std::string_view name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::vector<std::string> app_messages() {
    std::vector<std::string> out;
    for (const auto& r : LogCapture::get().take()) {
      if (r.target == "app") out.push_back(r.message);
    }
    return out;
  }

  std::vector<std::unique_ptr<FakeHost>> hosts_;
  int restarts_ = 0;
  std::vector<std::string> events_;
};

TEST_F(AccessCommands, PendingListsTheHeldLabelsUntilResolved) {
  EXPECT_EQ(call("access_pending"), ok("null"));
  hold(json::Value());
  const std::string listed = ok(R"(["unatt.title","access.account","privacy.always"])");
  EXPECT_EQ(call("access_pending"), listed);
  EXPECT_EQ(call("access_pending"), listed);
  EXPECT_EQ(call("access_resolve", R"({"accept":false})"), ok("null"));
  EXPECT_EQ(call("access_pending"), ok("null"));
}

TEST_F(AccessCommands, ApprovalIsRefusedFromAfarAndTheChangeStays) {
  hold(json::Value());
  const config::Config before = state().config.copy();
  cells_.last_remote_input_ms->store(kNowMs - 2'000);
  EXPECT_EQ(call("access_resolve", R"({"accept":true})"), err("perm.local_only"));
  EXPECT_EQ(app_messages(), std::vector<std::string>{
                                "ustawienia dostępu spoza aplikacji: zatwierdzenie odrzucone (perm.local_only)"});
  cells_.last_remote_input_ms->store(0);
  add_session();
  EXPECT_EQ(call("access_resolve", R"({"accept":true})"), err("err.access_after_session"));

  EXPECT_TRUE(commands::access_pending(state()));
  EXPECT_TRUE(fs::exists(dir_ / "access-pending.json"));
  EXPECT_EQ(state().config.copy(), before);
  EXPECT_TRUE(hosts_.empty());
}

TEST_F(AccessCommands, RefusalWhileASessionRunsDropsTheChange) {
  hold(json::Value());
  add_session();
  const config::Config before = state().config.copy();
  ASSERT_TRUE(resolve(false));
  EXPECT_FALSE(commands::access_pending(state()));
  EXPECT_FALSE(fs::exists(dir_ / "access-pending.json"));
  EXPECT_FALSE(fs::exists(dir_ / "access.json"));
  EXPECT_EQ(state().config.copy(), before);
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(events_, std::vector<std::string>{"config-changed null"});
  EXPECT_EQ(app_messages(), std::vector<std::string>{
                                "ustawienia dostępu spoza aplikacji cofnięte: unatt.title, access.account, privacy.always"});
}

TEST_F(AccessCommands, ApprovalPutsEveryHeldSettingIntoForce) {
  // As the guard reads it from account.json: keys sorted.
  auto account = json::parse(R"({"account_hash":"h1","name":"Firma"})");
  ASSERT_TRUE(account);
  const app::PendingAccessChange held = hold(*account);
  // Changed in the application after the hold: the approval sets it back to the held value.
  state().config.with([](config::Config& c) { c.hide_id = true; });

  ASSERT_TRUE(resolve(true));
  const config::Config now = state().config.copy();
  EXPECT_EQ(config::access_from_config(now, *account), held.requested);
  EXPECT_FALSE(now.hide_id);
  EXPECT_EQ(config::load_config(dir_.path()).unattended_password_hash, std::string(kHash));
  EXPECT_EQ(read("account.json"), R"({"account_hash":"h1","name":"Firma"})");
  EXPECT_EQ(access_guard::read_access_json(dir_.path()), held.requested);
  EXPECT_FALSE(fs::exists(dir_ / "access-pending.json"));
  EXPECT_FALSE(commands::access_pending(state()));
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(events_, std::vector<std::string>{"config-changed null"});
  EXPECT_EQ(app_messages().front(),
            "ustawienia dostępu spoza aplikacji zatwierdzone przy komputerze: unatt.title, access.account, "
            "privacy.always");

  // Without an account value the approval removes the binding file.
  hold(json::Value());
  ASSERT_TRUE(resolve(true));
  EXPECT_FALSE(fs::exists(dir_ / "account.json"));
  EXPECT_TRUE(access_guard::read_access_json(dir_.path())->account.is_null());
  EXPECT_EQ(restarts_, 2);
}

TEST_F(AccessCommands, ApprovalThroughThePageRestartsTheHostOnce) {
  hold(json::Value());
  EXPECT_EQ(call("access_resolve", R"({"accept":true})"), ok("null"));
  EXPECT_EQ(hosts_.size(), 1u);
  EXPECT_EQ(call("access_resolve", R"({"accept":true})"), ok("null"));  // nothing held any more
  EXPECT_EQ(hosts_.size(), 1u);
}

TEST_F(AccessCommands, NothingHeldTouchesNothing) {
  ASSERT_TRUE(resolve(true));
  ASSERT_TRUE(resolve(false));
  EXPECT_EQ(restarts_, 0);
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  EXPECT_TRUE(app_messages().empty());
}

}  // namespace
}  // namespace pontra::test
