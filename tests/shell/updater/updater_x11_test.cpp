// The updater's pieces that meet windows, pages and the host, in a real shell under a private Xvfb: the state
// and progress events, the running sessions' count and names, the notice, the host prepared for an update, a
// failed installation and the about and store commands, each called from a page.

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "engine/host/service.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/json.hpp"
#include "shell/core/app.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/guards.hpp"
#include "shell/core/records.hpp"
#include "shell/support/fake_host.hpp"
#include "shell/ui/main_thread.hpp"
#include "shell/ui/shell_fixture.hpp"
#include "shell/updater/delivery.hpp"
#include "shell/updater/state.hpp"
#include "support/https_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

const char* kRecordEvents = R"JS(
  const bridge = await import("/assets/bridge.js");
  window.seen = [];
  for (const name of ["update-state", "update-status"]) {
    await bridge.listen(name, (e) => window.seen.push([name, e.payload]));
  }
  return "ok";
)JS";

const char* kSeen = R"JS(return JSON.stringify(window.seen);)JS";

class UpdaterX11 : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    ui::mark_main_thread();
    app_ = std::make_unique<app::App>(std::vector<std::string>{"pontra"}, *context_);
    app_->manage(
        std::make_unique<app::AppState>(dir_.path(), trust::TrustStore(dir_.path()), config::Config{}, std::nullopt));
    app_->set_shell(shell_.get());
    app_->start_runtime(2);
    app_->updater = std::make_unique<updater::Updater>(updater::UpdaterOptions::off());
    app_->host_wiring.start = [this](app::App&, host::HostStartArgs, rt::Sender<host::HostEvent> events) {
      started_.push_back(std::make_unique<FakeHost>(std::move(events)));
      return started_.back()->handle();
    };
    const commands::Context c{app_.get(), &cells_, &util::system_clock()};
    commands::Registry reg(shell_->commands(), c);
    commands::register_commands(reg);
    ASSERT_TRUE(reg.finish());
    open_probe(window("main", "Pontra"));
  }
  void TearDown() override {
    app_->stop_runtime(5s);
    app_->set_shell(nullptr);
    app_.reset();
    host_.reset();
    started_.clear();
    ShellTest::TearDown();
  }
  // No page calls these yet. They are admitted from every window, so that their own refusal of a window other
  // than the main one is reached.
  std::vector<appconfig::CommandSet> page_commands() const override {
    auto sets = ShellTest::page_commands();
    sets.push_back(
        {"*",
         {"notify_sessions", "prepare_update", "set_update_notice", "store_update_install", "store_update_offer"}});
    return sets;
  }

  static ui::WindowSetup window(std::string label, std::string title) {
    ui::WindowSetup w;
    w.label = std::move(label);
    w.page = "probe.html";
    w.title = std::move(title);
    return w;
  }
  void add_session(const std::string& id, const std::string& from_id, const std::string& name, bool active) {
    app::SessionInfo info;
    info.session = id;
    info.from_id = from_id;
    info.from_name = name;
    info.active = active;
    app_->state()->sessions.with([&](app::KeyedMap<app::SessionInfo>& s) { s[id] = info; });
  }
  void set_live(std::initializer_list<std::string> labels) {
    app_->state()->live_viewers.with([&](app::KeyedSet& live) { live = app::KeyedSet(labels.begin(), labels.end()); });
  }
  void run_host(FakeHost::Options options = {}) {
    host_ = std::make_unique<FakeHost>(std::move(options));
    app_->state()->host.set(host_->handle());
  }
  std::string call(std::string_view label, std::string_view command, std::string_view args = "{}") {
    return json::write(invoke(label, command, args));
  }
  std::string seen(std::string_view label) {
    auto got = run_js(label, kSeen, {});
    return got ? *got : got.error().message;
  }

  TempDir dir_;
  // Outlives the runtime's tasks, which read it until TearDown stops them.
  util::ManualClock clock_;
  commands::ControlCells cells_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<FakeHost> host_;
  std::vector<std::unique_ptr<FakeHost>> started_;
};

TEST_F(UpdaterX11, TheStateSlotAndItsEventAgree) {
  EXPECT_EQ(call("main", "update_status"), R"({"ok":{"state":"unknown"}})");
  ASSERT_TRUE(run_js("main", kRecordEvents, {}));
  updater::set_update_status(*app_, commands::update_state::UpToDate{1765000000});
  ASSERT_TRUE(pump_until([&] { return seen("main") != "[]"; }, 10s));
  EXPECT_EQ(seen("main"), R"([["update-status",{"state":"up_to_date","at":1765000000}]])");
  // The page's bridge hands back a parsed value, whose keys the test writes sorted.
  EXPECT_EQ(call("main", "update_status"), R"({"ok":{"at":1765000000,"state":"up_to_date"}})");
}

TEST_F(UpdaterX11, RunningSessionsAreActiveHostSessionsAndLiveViewerWindows) {
  open_probe(window("viewer-a", "Jan - Pontra - Pontra"));
  open_probe(window("viewer-b", "Never live - Pontra"));
  add_session("s1", "111222333", "Ewa", true);
  add_session("s2", "444555666", "", true);
  add_session("s3", "777888999", "Waiting", false);
  set_live({"viewer-a", "viewer-gone"});

  EXPECT_EQ(updater::running_session_count(*app_), 3u);
  std::vector<std::string> names = updater::running_session_names(*app_);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[2], "Jan") << "viewer windows come after the host sessions";
  std::sort(names.begin(), names.begin() + 2);
  EXPECT_EQ(names, (std::vector<std::string>{"444555666", "Ewa", "Jan"}));
  // The same count from another thread, which reads the windows on the main thread.
  auto off_main = std::async(std::launch::async, [this] { return updater::running_session_count(*app_); });
  ASSERT_TRUE(pump_until([&] { return off_main.wait_for(0s) == std::future_status::ready; }, 10s));
  EXPECT_EQ(off_main.get(), 3u);
  EXPECT_EQ(call("main", "store_update_install"), R"({"err":"busy"})");

  app_->state()->sessions.with([](app::KeyedMap<app::SessionInfo>& s) { s.clear(); });
  EXPECT_EQ(call("main", "store_update_install"), R"({"err":"busy"})") << "one live viewer window";
  set_live({});
  EXPECT_EQ(updater::running_session_count(*app_), 0u);
  EXPECT_EQ(call("main", "store_update_install"), R"({"ok":null})");
  EXPECT_EQ(call("main", "store_update_offer"), R"({"ok":null})");
}

TEST_F(UpdaterX11, TheNoticeReachesEveryActiveSessionWithItsSeconds) {
  EXPECT_FALSE(updater::countdown_notice(*app_, 30));
  open_probe(window("viewer-a", "Jan - Pontra"));
  EXPECT_EQ(call("viewer-a", "set_update_notice", R"({"text":"x"})"), R"({"err":"not_allowed"})");
  EXPECT_EQ(call("main", "set_update_notice", "{}"),
            R"({"err":"command set_update_notice missing required key text"})");
  EXPECT_EQ(call("main", "set_update_notice", R"({"text":""})"), R"({"ok":null})");
  EXPECT_EQ(updater::countdown_notice(*app_, 30), "");
  EXPECT_EQ(call("main", "set_update_notice", R"({"text":"Aktualizacja za {s} s, jeszcze {s}"})"), R"({"ok":null})");
  const std::optional<std::string> notice = updater::countdown_notice(*app_, 30);
  EXPECT_EQ(notice, "Aktualizacja za 30 s, jeszcze 30");

  add_session("s1", "111222333", "Ewa", true);
  add_session("s2", "444555666", "", true);
  add_session("s3", "777888999", "Waiting", false);
  EXPECT_EQ(call("main", "notify_sessions", R"({"text":"bez hosta"})"), R"({"ok":null})");
  run_host();
  EXPECT_EQ(call("viewer-a", "notify_sessions", R"({"text":"z okna widza"})"), R"({"err":"not_allowed"})");
  updater::notify_sessions(*app_, *notice);
  ASSERT_TRUE(host_->wait_count(2));
  std::vector<std::pair<std::string, std::string>> chats = host_->with_commands([](std::vector<host::HostCmd>& cmds) {
    std::vector<std::pair<std::string, std::string>> out;
    for (host::HostCmd& c : cmds) {
      if (auto* chat = std::get_if<host::cmd::SendChat>(&c)) out.emplace_back(chat->session, chat->text);
    }
    return out;
  });
  std::sort(chats.begin(), chats.end());
  EXPECT_EQ(chats, (std::vector<std::pair<std::string, std::string>>{{"s1", "Aktualizacja za 30 s, jeszcze 30"},
                                                                     {"s2", "Aktualizacja za 30 s, jeszcze 30"}}));
}

TEST_F(UpdaterX11, PrepareUpdateGoesOnWithoutTheHostsAnswerAndTakesTheHostOffline) {
  std::vector<host::HostCmd> kept;
  FakeHost::Options silent;
  silent.respond = [&kept](host::HostCmd& c) {
    if (!std::holds_alternative<host::cmd::PrepareUpdate>(c)) return false;
    kept.push_back(std::move(c));  // the reply stays open and unanswered
    return true;
  };
  run_host(std::move(silent));
  open_probe(window("viewer-a", "Jan - Pontra"));
  open_probe(window("consent", "Zgoda"));
  std::vector<std::string> asked;
  close_requested_ = [&asked](std::string_view label) {
    asked.emplace_back(label);
    return true;  // kept open: the command only asks
  };
  EXPECT_EQ(call("viewer-a", "prepare_update"), R"({"err":"not_allowed"})");
  EXPECT_TRUE(app_->state()->host.with([](auto& h) { return h.has_value(); }));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("main", "prepare_update"), R"({"ok":null})");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
  ASSERT_TRUE(pump_until([&] { return asked.size() == 2; }, 10s));
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"consent", "viewer-a"}));
  EXPECT_FALSE(app_->state()->host.with([](auto& h) { return h.has_value(); }));
  ASSERT_TRUE(host_->wait_until([](const std::vector<host::HostCmd>& cmds) {
    return !cmds.empty() && std::holds_alternative<host::cmd::Shutdown>(cmds.back());
  }));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(std::get<host::cmd::PrepareUpdate>(kept[0]).path, (dir_.path() / "update-grace.json").string());
}

TEST_F(UpdaterX11, AFailedInstallationReportsInOrderAndStartsTheHostAgain) {
  ASSERT_TRUE(run_js("main", kRecordEvents, {}));
  EXPECT_EQ(updater::end_failed_install(*app_, "2.0.0", "instalacja nieudana: invalid updater binary format"),
            "instalacja nieudana: invalid updater binary format");
  ASSERT_TRUE(pump_until([&] { return seen("main").find("update-status") != std::string::npos; }, 10s));
  EXPECT_EQ(seen("main"),
            R"([["update-state",{"phase":"failed","version":"2.0.0"}],["update-status",{"state":"check_failed"}]])");
  EXPECT_EQ(started_.size(), 1u);
  EXPECT_TRUE(app_->state()->host.with([](auto& h) { return h.has_value(); }));
}

TEST_F(UpdaterX11, InstallNowDestroysTheViewerWindowsAndSkipsTheCountdown) {
  static const TestPki pki = TestPki::create({"127.0.0.1"}, {});
  std::filesystem::create_directories(dir_ / "keys");
  std::filesystem::create_directories(dir_ / "tmp");
  MinisignSigner signer(dir_ / "keys");
  std::string package =
      "\x7F"
      "ELF";
  package.resize(200, 'n');
  put(dir_ / "Pontra.AppImage",
      "\x7F"
      "ELF old program, long enough to count as one .................");
  HttpsServer server(pki, [&](const HttpsServer::Request&) {
    return HttpsServer::Reply{HttpsServer::response("HTTP/1.1 200 OK", package)};
  });
  updater::UpdaterOptions o = updater::UpdaterOptions::off();
  o.anchors.pem = pki.ca_pem;
  o.pubkey = signer.public_key_base64();
  o.package_kind = "appimage";
  o.appimage = dir_ / "Pontra.AppImage";
  o.temp_folders = {dir_ / "tmp"};
  o.clock = &clock_;
  o.recheck = 2ms;
  std::atomic<int> restarts{0};
  o.restart = [&restarts](app::App&) { ++restarts; };
  app_->updater = std::make_unique<updater::Updater>(std::move(o));
  run_host();
  add_session("s1", "111222333", "Ewa", true);
  open_probe(window("viewer-a", "Jan - Pontra"));
  open_probe(window("viewer-b", "Anna - Pontra"));
  open_probe(window("consent", "Zgoda"));
  std::vector<std::string> asked;
  close_requested_ = [&asked](std::string_view label) {
    asked.emplace_back(label);
    return true;  // kept open
  };
  ASSERT_TRUE(run_js("main", kRecordEvents, {}));

  updater::Handover h;
  h.release = {"2.0.0", "https://127.0.0.1:" + std::to_string(server.port()) + "/p.AppImage",
               base64_text(signer.sign(package, "version:2.0.0")), 300s};
  auto job = std::async(std::launch::async, [this, h] { return updater::install_release(*app_, h); });
  ASSERT_TRUE(pump_until([&] { return seen("main").find("waiting") != std::string::npos; }, 20s));
  EXPECT_EQ(call("main", "update_install_now"), R"({"ok":null})");
  clock_.advance(3s);
  ASSERT_TRUE(pump_until([&] { return job.wait_for(0s) == std::future_status::ready; }, 20s));
  ASSERT_TRUE(job.get());
  EXPECT_EQ(restarts.load(), 1);
  ASSERT_TRUE(pump_until([&] { return seen("main").find("installing") != std::string::npos; }, 10s));

  const std::vector<std::string> labels = shell_->window_labels();
  EXPECT_EQ(std::count_if(labels.begin(), labels.end(), [](const std::string& l) { return l.starts_with("viewer-"); }),
            0);
  EXPECT_NE(std::find(labels.begin(), labels.end(), "consent"), labels.end());
  // Destroyed, never asked; the other windows only asked.
  EXPECT_EQ(asked, (std::vector<std::string>{"consent"}));
  EXPECT_EQ(seen("main").find("countdown"), std::string::npos);
  EXPECT_TRUE(host_->with_commands([](std::vector<host::HostCmd>& cmds) {
    return std::none_of(cmds.begin(), cmds.end(),
                        [](host::HostCmd& c) { return std::holds_alternative<host::cmd::SendChat>(c); });
  }));
  EXPECT_EQ(slurp(dir_ / "Pontra.AppImage"), package);
}

TEST_F(UpdaterX11, AboutInfoNamesThisBuild) {
  // The build's day is the day its sources are from, as the configuration found it.
  EXPECT_EQ(call("main", "about_info"), std::string(R"({"ok":{"built":")") + PONTRA_BUILD_DATE +
                                            R"(","os":"linux","signed_by":null,"target":"linux-x86_64","version":"0.1.111"}})");
}

}  // namespace
}  // namespace pontra::test
