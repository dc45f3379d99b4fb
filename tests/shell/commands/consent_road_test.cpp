// The consent window's road with a real host: the host service that the shell starts, the local signalling server,
// a scripted viewer and the consent page in a real web view under Xvfb. The page's script is a stand-in that
// reports every host event it receives. A viewer's request opens the window and the session marker; the answers
// called from the page admit, steer, end or refuse the viewer.

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "appconfig/page_table.hpp"
#include "engine/host/default_deps.hpp"
#include "engine/host/service.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/session/task.hpp"
#include "engine/session/waiters.hpp"
#include "engine/util/json.hpp"
#include "shell/commands/event_windows.hpp"
#include "shell/commands/host_events.hpp"
#include "shell/commands/host_start.hpp"
#include "shell/core/app.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/guards.hpp"
#include "shell/ui/main_thread.hpp"
#include "shell/ui/shell_fixture.hpp"
#include "shell/ui/test_pages.hpp"
#include "support/fake_platform.hpp"
#include "support/signal_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_viewer.hpp"

namespace pontra::test {

// The program's pages with the stand-in consent script laid over them.
const appconfig::PageTable& road_pages();

namespace {

using namespace std::chrono_literals;

class ConsentRoad : public ShellTest {
 protected:
  const appconfig::PageTable& pages() const override { return road_pages(); }

  void SetUp() override {
    ShellTest::SetUp();
    ui::mark_main_thread();
    config::Config c;
    c.device_key = std::string(64, 'a');
    c.name = "Biuro";
    app_ = std::make_unique<app::App>(std::vector<std::string>{"pontra"}, *context_);
    app_->manage(std::make_unique<app::AppState>(dir_.path(), trust::TrustStore(dir_.path()), c, std::nullopt));
    app_->set_shell(shell_.get());
    app_->start_runtime(2);
    commands::Registry reg(shell_->commands(), {app_.get(), &commands::control_cells(), &util::system_clock()});
    commands::register_commands(reg);
    ASSERT_TRUE(reg.finish());
    app_->host_wiring = wiring();
    commands::start_host(*app_);
    ASSERT_TRUE(pump_until([&] { return host_id().has_value(); }, 20s)) << "the host did not register";
  }

  void TearDown() override {
    for (Caller* c : {&second_, &first_}) {
      c->viewer.reset();
      c->ws.reset();
    }
    if (app_) {
      if (auto host = commands::replace_host_handle(*app_->state(), std::nullopt)) {
        EXPECT_TRUE(host->stop(15s));
      }
      // The host's last events still hop to this thread; the runtime may stop only once they are handled.
      for (int quiet = 0; quiet < 3;) {
        EXPECT_TRUE(pump_until([&] { return in_flight_.load() == 0; }, 10s));
        pump_until([] { return false; }, 50ms);
        quiet = in_flight_.load() == 0 ? quiet + 1 : 0;
      }
      stop_tees_.store(true);
      std::vector<std::thread> tees;
      {
        std::lock_guard lock(tee_mu_);
        tees = std::move(tees_);
      }
      for (std::thread& t : tees) t.join();
      app_->stop_runtime(5s);
      app_->set_shell(nullptr);
      app_.reset();
    }
    ShellTest::TearDown();
  }

  // The production wiring but for what must stay on this machine: the local server and its authority, loopback
  // addresses, a loopback STUN address and a fake platform for the sessions.
  app::HostWiring wiring() {
    app::HostWiring w;
    w.start = [this](app::App& app, host::HostStartArgs args, rt::Sender<host::HostEvent> events) {
      host::DefaultHostOptions options;
      options.data_dir = app.state()->data_dir;
      options.service_addresses = {server_.wss_url(), server_.wss_url()};
      options.anchors.pem = server_.ca_pem();
      options.last_remote_input = commands::control_cells().last_remote_input_ms;
      host::HostDeps deps = host::default_host_deps(*app.runtime(), std::move(options));
      deps.platform = {};
      deps.session_platform = std::make_shared<FakePlatform>();
      deps.default_ice_servers = {"stun:127.0.0.1:19302"};
      session::SessionEnv env;
      env.runtime = app.runtime();
      env.data_dir = app.state()->data_dir;
      env.local_addresses = {"127.0.0.1"};
      env.trust_anchors_pem = server_.ca_pem();
      // The host's commands to each session pass a tee that notes the permission sets it hands over.
      deps.spawn_session = [this, spawner = session::session_spawner(std::move(env))](session::SessionArgs a) {
        rt::Sender<session::SessionCmd> real = spawner(std::move(a));
        auto [tx, rx] = rt::Channel<session::SessionCmd>();
        std::lock_guard lock(tee_mu_);
        tees_.emplace_back([this, rx = std::move(rx), real = std::move(real)]() mutable {
          while (!stop_tees_.load()) {
            auto c = rx.recv_for(50ms);
            if (!c) continue;
            if (const auto* set = std::get_if<session::session_cmd::SetPerm>(&*c)) {
              std::lock_guard lock(tee_mu_);
              perms_to_session_.push_back(set->perm);
            }
            (void)real.send(std::move(*c));
          }
        });
        return std::move(tx);
      };
      deps.notify_session_waiters = session::notify_session_waiters;
      return host::host_start(std::move(args), std::move(events), std::move(deps));
    };
    w.choose_signal_url = [this](std::string_view) { return server_.wss_url(); };
    w.on_event = [this](app::App& app, host::HostEvent event) -> rt::Awaitable<void> {
      ++in_flight_;
      co_await commands::on_host_event(app, commands::convert_host_event(std::move(event)),
                                       commands::default_event_bridge(app));
      --in_flight_;
    };
    return w;
  }

  app::AppState& state() { return *app_->state(); }

  std::optional<std::string> host_id() {
    const app::StatusView status = state().registration.copy();
    if (const auto* online = std::get_if<app::status::Online>(&status)) return online->id;
    return std::nullopt;
  }

  // One viewer device: its peer, its connection to the server and the session it asked for.
  struct Caller {
    std::unique_ptr<TestViewer> viewer;
    std::unique_ptr<WsTestClient> ws;
    std::string session;
  };

  bool signal(const json::Value& data) { return signal(first_, data); }
  bool signal(Caller& c, const json::Value& data) {
    json::Value m = json::Value::object();
    m.add("t", "signal");
    m.add("session", c.session);
    m.add("data", data);
    return static_cast<bool>(c.ws->send(json::write(m, json::Style::compact, json::KeyOrder::as_built)));
  }

  // A viewer asks for this computer, connects through the server and says hello on "control"; the consent
  // window's label. `key` makes the device (and so its ID) distinct from the other callers'.
  std::string viewer_asks() { return viewer_asks(first_, 'e'); }
  std::string viewer_asks(Caller& c, char key) {
    c.viewer = std::make_unique<TestViewer>();
    WsTestClient::Options o;
    o.ca_pem = server_.ca_pem();
    auto ws = WsTestClient::connect(server_.wss_url(), o);
    EXPECT_TRUE(ws) << ws.error().message;
    if (!ws) return {};
    c.ws = std::move(*ws);
    EXPECT_TRUE(c.ws->send(R"({"t":"register","v":1,"id":null,"key":")" + std::string(64, key) +
                           R"(","name":"Technik","os":"linux","app":"1.0.0","role":"viewer","pub":")" +
                           c.viewer->public_key() + "\"}"));
    EXPECT_TRUE(c.ws->receive_kind("registered", 10s));
    EXPECT_TRUE(c.ws->send(R"({"t":"connect","target":")" + *host_id() + R"("})"));
    auto connecting = c.ws->receive_kind("connecting", 10s);
    EXPECT_TRUE(connecting);
    if (!connecting) return {};
    c.session = std::string(*connecting->find("session")->as_string());

    // The server told the host before it answered the viewer; a command applied after that finds the host past
    // the request, with the session task that takes the offer.
    std::optional<host::HostHandle> host = state().host.copy();
    EXPECT_TRUE(host);
    if (!host) return {};
    auto applied = host->run_sync(host::cmd::SetConsole{state().config.copy().console});
    EXPECT_TRUE(pump_until([&] { return applied.try_recv().has_value(); }, 10s));
    auto offer = c.viewer->offer(c.session);
    EXPECT_TRUE(offer) << offer.error().message;
    if (!offer) return {};
    EXPECT_TRUE(signal(c, *offer));
    // A read that times out drops the viewer's connection: only the answer is read, with a generous limit.
    while (!c.viewer->answer()) {
      auto frame = c.ws->receive_kind("signal", 10s);
      EXPECT_TRUE(frame) << "no answer";
      if (!frame) return {};
      EXPECT_TRUE(c.viewer->deliver(*frame->find("data")));
    }
    EXPECT_TRUE(c.viewer->answer()) << "no answer from the host";
    bool open = false;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!open && std::chrono::steady_clock::now() < until) {
      for (const auto& data : c.viewer->take_signals()) EXPECT_TRUE(signal(c, data));
      open = c.viewer->wait_channels_open(50ms);
      pump_until([] { return false; }, 10ms);
    }
    EXPECT_TRUE(open) << "the data channels did not open";
    EXPECT_TRUE(
        c.viewer->send_text("control", R"({"t":"hello","password":"","pake":false,"name":"Technik","win":"w-1"})"));
    return commands::accept_window_label(c.session);
  }

  // The host events the consent page reported, by type, in arrival order.
  std::vector<json::Value> page_events(const std::string& label, std::string_view type) {
    std::vector<json::Value> out;
    for (const Report& r : reports("test_event")) {
      const json::Value* payload = r.args.find("payload");
      const json::Value* t = payload ? payload->find("type") : nullptr;
      if (r.window == label && t && t->as_string() == type) out.push_back(*payload);
    }
    return out;
  }
  std::string all_reports() {
    std::string out;
    for (const Report& r : reports_) out += r.window + " " + r.command + " " + json::write(r.args) + "\n";
    return out;
  }
  bool page_saw(const std::string& label, std::string_view type) { return !page_events(label, type).empty(); }

  // The viewer's control texts so far that begin with `prefix`.
  std::vector<std::string> viewer_texts(std::string_view prefix) {
    std::vector<std::string> out;
    for (std::string& t : viewer_->control_texts()) {
      if (t.rfind(prefix, 0) == 0) out.push_back(std::move(t));
    }
    return out;
  }

  bool has_entry() { return has_entry(session_); }
  bool has_entry(const std::string& session) {
    return state().sessions.with([&](const auto& s) { return s.contains(session); });
  }
  bool marker() const { return std::filesystem::exists(dir_.path() / "session-active"); }

  SignalServer server_;
  TempDir dir_;
  std::unique_ptr<app::App> app_;
  Caller first_;
  Caller second_;
  std::unique_ptr<TestViewer>& viewer_ = first_.viewer;
  std::unique_ptr<WsTestClient>& ws_ = first_.ws;
  std::string& session_ = first_.session;
  std::atomic<int> in_flight_{0};  // host events being handled
  std::mutex tee_mu_;
  std::vector<std::thread> tees_;
  std::atomic<bool> stop_tees_{false};
  std::vector<session::Perm> perms_to_session_;
};

TEST_F(ConsentRoad, ARequestOpensTheConsentWindowAndTheViewersByeClearsTheEntryAndTheMarker) {
  const std::string label = viewer_asks();
  ASSERT_FALSE(label.empty());
  ASSERT_TRUE(pump_until([&] { return page_saw(label, "incoming_request"); }, 20s))
      << "the consent page did not get the request; window " << shell_->has_window(label) << ", page started "
      << has_report("test_loaded", label) << ", entry " << has_entry() << ", reports " << all_reports();
  const json::Value request = page_events(label, "incoming_request").front();
  EXPECT_EQ(request.find("session")->as_string(), session_);
  EXPECT_EQ(request.find("from_name")->as_string(), "Technik");
  EXPECT_TRUE(shell_->has_window(label));
  EXPECT_TRUE(has_entry());
  EXPECT_TRUE(marker());

  // The viewer leaves through the server.
  ASSERT_TRUE(ws_->send(R"({"t":"bye","session":")" + session_ + R"(","reason":"closed"})"));
  ASSERT_TRUE(pump_until([&] { return page_saw(label, "session_ended"); }, 20s));
  EXPECT_FALSE(has_entry());
  EXPECT_FALSE(marker());
}

TEST_F(ConsentRoad, TheConsentPageAdmitsTheViewerWithdrawsInputAndEndsTheSession) {
  const std::string label = viewer_asks();
  ASSERT_FALSE(label.empty());
  ASSERT_TRUE(pump_until([&] { return page_saw(label, "incoming_request"); }, 20s));

  json::Value args = json::Value::object();
  args.add("session", session_);
  args.add("perm", json::Value::object());
  args.find("perm")->add("input", true);
  args.find("perm")->add("clipboard", false);
  EXPECT_EQ(json::write(invoke(label, "accept", json::write(args))), R"({"ok":null})");
  ASSERT_TRUE(pump_until([&] { return page_saw(label, "session_started"); }, 20s))
      << "the page did not hear the session start";
  json::Value ask = json::Value::object();
  ask.add("session", session_);
  const json::Value info = invoke(label, "get_session", json::write(ask));
  const json::Value* got = info.find("ok");
  ASSERT_TRUE(got && got->is_object()) << json::write(info);
  EXPECT_EQ(got->find("active")->as_bool(), true);
  EXPECT_EQ(got->find("access")->as_string(), "attended");
  EXPECT_EQ(got->find("perm")->find("input")->as_bool(), true);
  ASSERT_TRUE(pump_until([&] { return !viewer_texts(R"({"t":"auth_ok")").empty(); }, 20s));

  json::Value withdraw = json::Value::object();
  withdraw.add("session", session_);
  withdraw.add("name", "input");
  withdraw.add("value", false);
  withdraw.add("confirmed", false);
  const json::Value perm = invoke(label, "set_permission", json::write(withdraw));
  ASSERT_TRUE(perm.find("ok")) << json::write(perm);
  EXPECT_EQ(perm.find("ok")->find("input")->as_bool(), false);
  // The host hands the session the withdrawn set and tells the page.
  EXPECT_TRUE(pump_until(
      [&] {
        std::lock_guard lock(tee_mu_);
        return std::any_of(perms_to_session_.begin(), perms_to_session_.end(),
                           [](const session::Perm& p) { return !p.input; });
      },
      20s))
      << "the withdrawal did not reach the session";
  EXPECT_TRUE(pump_until([&] { return page_saw(label, "perm_changed"); }, 20s));

  EXPECT_EQ(json::write(invoke(label, "end", json::write(ask))), R"({"ok":null})");
  ASSERT_TRUE(pump_until([&] { return page_saw(label, "session_ended"); }, 20s));
  EXPECT_EQ(page_events(label, "session_ended").front().find("reason")->as_string(), "closed");
  EXPECT_FALSE(has_entry());
  EXPECT_FALSE(marker());
}

TEST_F(ConsentRoad, TheConsentPageRefusesTheViewer) {
  const std::string label = viewer_asks();
  ASSERT_FALSE(label.empty());
  ASSERT_TRUE(pump_until([&] { return page_saw(label, "incoming_request"); }, 20s));
  json::Value ask = json::Value::object();
  ask.add("session", session_);
  EXPECT_EQ(json::write(invoke(label, "reject", json::write(ask))), R"({"ok":null})");
  ASSERT_TRUE(pump_until([&] { return page_saw(label, "session_ended"); }, 20s));
  EXPECT_EQ(page_events(label, "session_ended").front().find("reason")->as_string(), "rejected");
  EXPECT_TRUE(viewer_texts(R"({"t":"auth_ok")").empty());
  EXPECT_FALSE(has_entry());
}

TEST_F(ConsentRoad, ASecondRequestGetsItsWindowOnlyOnceTheFirstIsAnswered) {
  const std::string first = viewer_asks();
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(pump_until([&] { return page_saw(first, "incoming_request"); }, 20s));
  const std::string second = viewer_asks(second_, 'f');
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(pump_until([&] { return has_entry(second_.session); }, 20s)) << "the host did not ask for the second";
  // The request's event handled to its end: its window would be made by now.
  ASSERT_TRUE(pump_until([&] { return in_flight_.load() == 0; }, 20s));
  EXPECT_FALSE(shell_->has_window(second)) << "two consent windows at once";

  json::Value ask = json::Value::object();
  ask.add("session", session_);
  EXPECT_EQ(json::write(invoke(first, "reject", json::write(ask))), R"({"ok":null})");
  ASSERT_TRUE(pump_until([&] { return shell_->has_window(second) && has_report("test_loaded", second); }, 20s))
      << "the second window did not open";
  // The page opened late reads the request it did not hear.
  json::Value mine = json::Value::object();
  mine.add("session", second_.session);
  const json::Value info = invoke(second, "get_session", json::write(mine));
  const json::Value* got = info.find("ok");
  ASSERT_TRUE(got && got->is_object()) << json::write(info);
  EXPECT_EQ(got->find("active")->as_bool(), false);
  EXPECT_EQ(got->find("from_name")->as_string(), "Technik");
}

// The same road with the program's own consent page: what the person at the computer sees and presses.
class ConsentRoadRealPage : public ConsentRoad {
 protected:
  const appconfig::PageTable& pages() const override { return test_pages(); }

  // The value of a script expression in the page, as text.
  std::string page_value(const std::string& label, const std::string& expression) {
    const std::string body = "const v = (" + expression + "); return v === null || v === undefined ? '' : String(v);";
    auto v = run_js(label, body.c_str(), {});
    return v ? *v : std::string();
  }
  bool page_holds(const std::string& label, const std::string& expression) {
    return pump_until([&] { return page_value(label, "Boolean(" + expression + ")") == "true"; }, 20s);
  }
};

TEST_F(ConsentRoadRealPage, TheRequestCardShowsTheCallerAndAcceptAdmitsTheSession) {
  const std::string label = viewer_asks();
  ASSERT_FALSE(label.empty());
  ASSERT_TRUE(page_holds(label, "document.querySelector('#caller-name')?.textContent === 'Technik'"))
      << "no request card; window " << shell_->has_window(label);
  // Before the first accept the scam warning stands in the way; acknowledged, the choice goes to the host.
  // Each button acts once it has stayed in place for a moment.
  const auto click_settled = [&](const std::string& id) {
    return page_holds(label, "(() => { const b = document.getElementById('" + id +
                                 "'); if (!b || b.classList.contains('settling')) return false; b.click(); return true; })()");
  };
  ASSERT_TRUE(click_settled("accept"));
  ASSERT_TRUE(click_settled("scam-ack"));
  ASSERT_TRUE(page_holds(label, "document.querySelector('#drawer-title')?.textContent === 'Technik'"))
      << "the drawer did not open: " << page_value(label, "document.body.innerText");
  EXPECT_TRUE(pump_until([&] { return !viewer_texts(R"({"t":"auth_ok")").empty(); }, 20s));
  EXPECT_TRUE(state().config.copy().scam_warning_seen);
  EXPECT_TRUE(has_entry());
}

}  // namespace
}  // namespace pontra::test
