// The host-event bridge against a stand-in host and a recording window port: what each event does to the shell's
// records, which windows it asks for and which events reach which pages, in the host's order. Beside it the pure
// parts of the windows (placement, overlay order) and the drawing overlays' store on a manual clock.

#include "shell/commands/host_events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "command_fixture.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/json.hpp"
#include "engine/util/json_writer.hpp"
#include "shell/commands/host_start.hpp"
#include "shell/core/app.hpp"
#include "shell/core/guards.hpp"
#include "shell/support/fake_host.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;
namespace ev = host::event;
namespace cmd = host::cmd;
using commands::WindowPort;

struct Emitted {
  std::string target;  // "*": every window
  std::string event;
  std::string payload;
};

// Windows as plain records; every operation is noted as "op label".
class RecordingPort final : public WindowPort {
 public:
  struct Win {
    ui::WindowSetup setup;
    bool visible = true;
    bool minimized = false;
    bool on_top = false;
  };

  bool exists(std::string_view label) override { return windows.count(std::string(label)) != 0; }
  Result<void> create(const ui::WindowSetup& setup) override {
    note("create", setup.label);
    if (fail_create) return fail("refused");
    windows[setup.label] = Win{setup, setup.visible, false, setup.always_on_top};
    return {};
  }
  Result<void> show(std::string_view l) override {
    return with(l, "show", [](Win& w) { w.visible = true; });
  }
  Result<void> unminimize(std::string_view l) override {
    return with(l, "unminimize", [](Win& w) { w.minimized = false; });
  }
  Result<void> minimize(std::string_view l) override {
    return with(l, "minimize", [](Win& w) { w.minimized = true; });
  }
  Result<void> focus(std::string_view l) override {
    return with(l, "focus", [](Win&) {});
  }
  Result<void> set_always_on_top(std::string_view l, bool on) override {
    return with(l, "on_top", [&](Win& w) { w.on_top = on; });
  }
  Result<void> center(std::string_view l) override {
    return with(l, "center", [](Win&) {});
  }
  Result<void> request_attention(std::string_view l, ui::Attention k) override {
    return with(l, k == ui::Attention::critical ? "attention!" : "attention", [](Win&) {});
  }
  Result<void> evaluate_script(std::string_view l, std::string_view script) override {
    scripts.emplace_back(script);
    return with(l, "script", [](Win&) {});
  }
  Result<void> destroy(std::string_view l) override {
    auto r = with(l, "destroy", [](Win&) {});
    windows.erase(std::string(l));
    return r;
  }
  Result<void> set_click_through(std::string_view l, bool) override {
    return with(l, "click_through", [](Win&) {});
  }
  Result<void> set_position(std::string_view l, ui::PhysicalPoint) override {
    return with(l, "position", [](Win&) {});
  }
  Result<void> set_size(std::string_view l, ui::PhysicalSize) override {
    return with(l, "size", [](Win&) {});
  }
  Result<bool> is_visible(std::string_view l) override {
    return query(l, [](Win& w) { return w.visible; });
  }
  Result<bool> is_minimized(std::string_view l) override {
    return query(l, [](Win& w) { return w.minimized; });
  }
  Result<bool> is_focused(std::string_view) override { return fail("unknown"); }
  Result<ui::PhysicalPoint> position(std::string_view) override { return ui::PhysicalPoint{10, 20}; }
  Result<ui::PhysicalSize> size(std::string_view) override { return fail("unknown"); }
  Result<std::optional<ui::Monitor>> current_monitor(std::string_view) override { return std::optional<ui::Monitor>(); }
  std::optional<ui::Monitor> primary_monitor() override { return primary; }
  std::vector<ui::Monitor> monitors() override { return all; }
  void emit_to(std::string_view l, std::string_view e, std::string p) override {
    emitted.push_back({std::string(l), std::string(e), std::move(p)});
  }
  void emit_all(std::string_view e, std::string p) override { emitted.push_back({"*", std::string(e), std::move(p)}); }

  std::map<std::string, Win> windows;
  std::vector<std::string> ops;
  std::vector<std::string> scripts;
  std::vector<Emitted> emitted;
  std::optional<ui::Monitor> primary;
  std::vector<ui::Monitor> all;
  bool fail_create = false;

 private:
  void note(std::string_view op, std::string_view label) { ops.push_back(std::string(op) + " " + std::string(label)); }
  template <class F>
  Result<void> with(std::string_view label, std::string_view op, F f) {
    note(op, label);
    auto it = windows.find(std::string(label));
    if (it == windows.end()) return fail("no window");
    f(it->second);
    return {};
  }
  template <class F>
  Result<bool> query(std::string_view label, F f) {
    auto it = windows.find(std::string(label));
    if (it == windows.end()) return fail("no window");
    return f(it->second);
  }
};

ui::Monitor monitor(int x, int y, int w = 1920, int h = 1080, double scale = 1.0) {
  ui::Monitor m;
  m.position = {x, y};
  m.size = {w, h};
  m.scale = scale;
  return m;
}

ev::Draw stroke(std::uint32_t id, std::optional<std::uint32_t> screen = std::nullopt) {
  ev::Draw d;
  d.session = "s1";
  d.from_name = "Technik";
  d.screen = screen;
  d.id = id;
  d.pts = {{0.25, 0.5}};
  return d;
}

ev::IncomingRequest incoming(std::string session) {
  ev::IncomingRequest e;
  e.session = std::move(session);
  e.from_id = "987654321";
  e.from_name = "Technik";
  return e;
}

ev::SessionStarted started(std::string session, std::string access) {
  ev::SessionStarted e;
  e.session = std::move(session);
  e.from_name = "Technik";
  e.access = std::move(access);
  return e;
}

std::string type_of(const std::string& payload) {
  auto v = json::parse(payload);
  if (!v || !v->find("type")) return "";
  return std::string(*v->find("type")->as_string());
}

// The window work runs inline on the handler's task, under the port's lock.
struct LockedPort {
  std::mutex mu;
  RecordingPort port;
};

rt::Awaitable<void> run_inline(LockedPort* locked, std::function<void(WindowPort&)> work) {
  std::lock_guard lock(locked->mu);
  work(locked->port);
  co_return;
}

class HostEvents : public ::testing::Test {
 protected:
  HostEvents() : app_(std::vector<std::string>{"pontra"}, context_) {
    LogCapture::get().take();
    (void)commands::take_pending_host_settings();
    config::Config c;
    c.device_id = "123456789";
    c.name = "Biuro";
    app_.manage(std::make_unique<app::AppState>(dir_.path(), trust::TrustStore(dir_.path()), c, std::nullopt));
    app_.start_runtime(2);
    bridge_.windows = [this](std::function<void(WindowPort&)> work) { return run_inline(&port_, std::move(work)); };
    bridge_.watch_window_state = [this](const std::string& label) { record("watch " + label); };
    bridge_.ink = &ink_;
    bridge_.consent = &consent_;
    bridge_.clock = &clock_;
    bridge_.cells = &cells_;
    bridge_.push_device_name = [this](app::App&) { record("push_device_name"); };
    bridge_.open_viewer_window = [this](app::App&, commands::ViewerWindowRequest r) -> rt::Awaitable<Result<void>> {
      record("viewer " + r.target);
      co_return fail("no viewer here");
    };
    bridge_.open_session_frames = [this](app::App&, bool any) { record(any ? "frames on" : "frames off"); };
    bridge_.refresh_tray = [](app::App&) {};
    bridge_.stash_keyed_json = [this](app::App&, std::string_view s, const json::Value&) {
      record("stash " + std::string(s));
    };
    bridge_.start_update_task = [this](app::App&) { record("update"); };
    app_.host_wiring.on_event = [this](app::App& a, host::HostEvent e) {
      return commands::on_host_event(a, commands::convert_host_event(std::move(e)), bridge_);
    };
    auto [tx, rx] = rt::Channel<host::HostEvent>();
    host_ = std::make_unique<FakeHost>(std::move(tx));
    state().host.with([&](std::optional<host::HostHandle>& h) { h = host_->handle(); });
    app_.runtime()->spawn(commands::host_event_task(app_, std::move(rx)));
  }

  ~HostEvents() override {
    state().host.with([](std::optional<host::HostHandle>& h) { h.reset(); });
    host_.reset();
    app_.stop_runtime(5s);
  }

  app::AppState& state() { return *app_.state(); }

  void record(std::string step) {
    std::lock_guard lock(steps_mu_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> steps() {
    std::lock_guard lock(steps_mu_);
    return steps_;
  }

  // Sends the events and waits until the handler has finished the last of them (a closing "console_allowed"
  // marks it; its delivery is taken out again).
  void send(std::vector<host::HostEvent> events) {
    for (auto& e : events) ASSERT_TRUE(host_->emit(std::move(e)));
    ASSERT_TRUE(host_->emit(ev::ConsoleAllowed{true}));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(port_.mu);
      auto& out = port_.port.emitted;
      if (out.empty() || type_of(out.back().payload) != "console_allowed") return false;
      out.pop_back();
      return true;
    })) << "the handler did not finish";
  }

  template <class F>
  decltype(auto) port(F f) {
    std::lock_guard lock(port_.mu);
    return f(port_.port);
  }

  // "target type-or-event" of every delivery so far.
  std::vector<std::string> deliveries() {
    return port([](RecordingPort& p) {
      std::vector<std::string> out;
      for (const Emitted& e : p.emitted) {
        out.push_back(e.target + " " + (e.event == "host-event" ? type_of(e.payload) : e.event));
      }
      return out;
    });
  }

  std::vector<std::string> log_lines(log::Level level) {
    std::vector<std::string> out;
    for (const auto& r : LogCapture::get().take()) {
      if (r.level == level) out.push_back(r.target + ": " + r.message);
    }
    return out;
  }

  template <class C>
  std::vector<C> sent() {
    return host_->with_commands([](std::vector<host::HostCmd>& all) {
      std::vector<C> out;
      for (host::HostCmd& c : all) {
        if (auto* found = std::get_if<C>(&c)) out.push_back(*found);
      }
      return out;
    });
  }

  TempDir dir_;
  appconfig::AppContext context_;
  app::App app_;
  LockedPort port_;
  commands::InkWindows ink_;
  commands::ConsentQueue consent_;
  util::ManualClock clock_;
  commands::ControlCells cells_;
  commands::EventBridge bridge_;
  std::unique_ptr<FakeHost> host_;
  std::mutex steps_mu_;
  std::vector<std::string> steps_;
};

TEST_F(HostEvents, EventsReachThePagesInTheHostsOrderWithTheirTargets) {
  port([](RecordingPort& p) { p.all = {monitor(0, 0)}; });
  ev::BitlockerKeyShow show;
  show.session = "s1";
  show.id = 7;
  show.drive = "C:";
  show.value = "111111-222222-333333-444444";
  ev::SupportRequest support{"r1", "555666777", "Mama"};
  ev::DiagUpload diag{"s1", "crash"};
  send({incoming("s1"), stroke(1), show, support, diag, ev::Chat{"s1", "hej"}});

  EXPECT_EQ(deliveries(),
            (std::vector<std::string>{"* incoming_request", "accept-s1 bitlocker_key_show", "* support-request",
                                      "* support_request", "* diag-upload", "* diag_upload", "* chat"}));
  const std::string key_payload = port([](RecordingPort& p) { return p.emitted.at(1).payload; });
  EXPECT_EQ(key_payload.find("111111"), std::string::npos) << key_payload;
  const std::string side = port([](RecordingPort& p) { return p.emitted.at(2).payload; });
  EXPECT_EQ(side, R"({"device":"555666777","name":"Mama"})");

  state().shown_bitlocker_keys.with([](app::KeyedMap<app::ShownBitlockerKeys>& shown) {
    ASSERT_EQ(shown.count("s1"), 1u);
    const app::ShownBitlockerKeys& entry = shown.at("s1");
    EXPECT_EQ(entry.request_id, 7u);
    ASSERT_EQ(entry.items.size(), 1u);
    EXPECT_EQ(entry.items[0].id, "C:");
    EXPECT_EQ(entry.items[0].key, "111111-222222-333333-444444");
  });
  // The consent window was asked for and brought forward; the drawing made its overlay.
  port([](RecordingPort& p) {
    EXPECT_TRUE(p.exists("accept-s1"));
    EXPECT_TRUE(p.exists("ink-0"));
  });
  const auto s = steps();
  EXPECT_NE(std::find(s.begin(), s.end(), "viewer 555666777"), s.end());
  EXPECT_NE(std::find(s.begin(), s.end(), "watch accept-s1"), s.end());
  const auto warnings = log_lines(log::Level::warn);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"app: link dla bliskich: nie otworzono okna połączenia: no viewer here"}));
}

TEST_F(HostEvents, TheSessionTableStatusAndCameraSetFollowTheSession) {
  send({ev::Registered{"123456789", "Biuro", true}, incoming("s1")});
  EXPECT_EQ(state().registration.copy(), app::StatusView(app::status::Online{"123456789", "Biuro", true}));
  state().sessions.with([](app::KeyedMap<app::SessionInfo>& t) {
    ASSERT_EQ(t.count("s1"), 1u);
    EXPECT_FALSE(t.at("s1").active);
    EXPECT_EQ(t.at("s1").from_id, "987654321");
  });

  session::Perm perm;
  perm.input = true;
  ev::SessionStarted go = started("s1", "consent");
  send({go, ev::PermChanged{"s1", perm}, ev::Camera{"s1", true, "Technik"}});
  state().sessions.with([&](app::KeyedMap<app::SessionInfo>& t) {
    EXPECT_TRUE(t.at("s1").active);
    EXPECT_EQ(t.at("s1").access, "consent");
    EXPECT_TRUE(t.at("s1").perm && t.at("s1").perm->input);
  });
  EXPECT_EQ(state().camera_sessions.copy().count("s1"), 1u);

  send({ev::Camera{"s1", false, "Technik"}});
  EXPECT_TRUE(port([](RecordingPort& p) { return p.exists("accept-s1"); })) << "the camera going off closes nothing";
  send({ev::Camera{"s1", true, "Technik"}, ev::SessionEnded{"s1", "viewer_left"}, ev::SignalDisconnected{30}});
  EXPECT_TRUE(state().sessions.copy().empty());
  EXPECT_TRUE(state().camera_sessions.copy().empty());
  EXPECT_EQ(state().registration.copy(), app::StatusView(app::status::Offline{30}));
  const auto s = steps();
  EXPECT_EQ(s.back(), "frames off");
}

TEST_F(HostEvents, ASessionWithoutARequestGetsAnActiveEntryAndAConsentWindowThatIsNotRaised) {
  send({started("own1", "own_device")});
  state().sessions.with([](app::KeyedMap<app::SessionInfo>& t) {
    ASSERT_EQ(t.count("own1"), 1u);
    EXPECT_TRUE(t.at("own1").active);
    EXPECT_EQ(t.at("own1").from_id, "");
  });
  port([](RecordingPort& p) {
    ASSERT_TRUE(p.exists("accept-own1"));
    EXPECT_FALSE(p.windows.at("accept-own1").setup.focus);
    EXPECT_EQ(std::count(p.ops.begin(), p.ops.end(), "focus accept-own1"), 0);
  });
}

TEST_F(HostEvents, ConsentWindowsOpenOneAtATimeInTheOrderOfTheRequests) {
  const auto open = [this] {
    return port([](RecordingPort& p) {
      std::vector<std::string> labels;
      for (const auto& [label, w] : p.windows) labels.push_back(label);
      return labels;
    });
  };
  const auto raised = [this](const std::string& label) {
    return port([&](RecordingPort& p) { return std::count(p.ops.begin(), p.ops.end(), "focus " + label) > 0; });
  };
  send({incoming("s1"), incoming("s2"), incoming("s3")});
  EXPECT_EQ(open(), std::vector<std::string>{"accept-s1"});
  EXPECT_EQ(state().sessions.copy().size(), 3u) << "the waiting requests are known to the pages";

  // Refused: the next in line comes forward; admitted: the one after it, while the admitted keeps its window.
  send({ev::SessionEnded{"s1", "rejected"}});
  EXPECT_EQ(open(), (std::vector<std::string>{"accept-s1", "accept-s2"}));
  EXPECT_TRUE(raised("accept-s2"));
  send({started("s2", "consent")});
  EXPECT_EQ(open(), (std::vector<std::string>{"accept-s1", "accept-s2", "accept-s3"}));
  EXPECT_TRUE(raised("accept-s3"));

  // A waiting request that ends leaves the line without a window; one admitted while it waited gets its window
  // as its drawer, not brought forward, and leaves the line too.
  send({incoming("s4"), incoming("s5"), incoming("s6"), ev::SessionEnded{"s4", "timeout"}, started("s5", "consent")});
  EXPECT_EQ(open(), (std::vector<std::string>{"accept-s1", "accept-s2", "accept-s3", "accept-s5"}));
  EXPECT_FALSE(raised("accept-s5"));
  send({ev::SessionEnded{"s3", "rejected"}});
  EXPECT_TRUE(port([](RecordingPort& p) { return p.exists("accept-s6"); }));
  send({ev::SessionEnded{"s6", "rejected"}, incoming("s7")});
  EXPECT_TRUE(port([](RecordingPort& p) { return p.exists("accept-s7"); }))
      << "with nothing shown a request opens at once";
}

TEST_F(HostEvents, TheMainWindowIsMinimizedOnlyWhenAnAttendedSessionIsKnown) {
  struct Row {
    std::string first_access;
    bool minimized;
  };
  for (const Row& row : {Row{"unattended", false}, Row{"consent", true}}) {
    SCOPED_TRACE(row.first_access);
    state().sessions.with([](app::KeyedMap<app::SessionInfo>& t) { t.clear(); });
    port([](RecordingPort& p) {
      p.windows.clear();
      p.windows["main"] = RecordingPort::Win{};
    });
    LogCapture::get().take();
    send({incoming("a"), started("a", row.first_access)});
    port([](RecordingPort& p) { p.windows["main"].minimized = false; });
    LogCapture::get().take();
    send({started("b", "own_device")});
    EXPECT_EQ(port([](RecordingPort& p) { return p.windows["main"].minimized; }), row.minimized);
    const auto info = log_lines(log::Level::info);
    const bool logged = std::find(info.begin(), info.end(), "app: sesja b: minimalizuję główne okno") != info.end();
    EXPECT_EQ(logged, row.minimized);
  }
}

TEST_F(HostEvents, TheMainWindowComesBackWhenTheLastSessionItMinimizedForEnds) {
  struct Row {
    std::string name;
    bool minimised_before;  // the person had minimised the window before the sessions
    bool back;
  };
  for (const Row& row : {Row{"minimised by the program", false, true}, Row{"minimised by the person", true, false}}) {
    SCOPED_TRACE(row.name);
    state().sessions.with([](app::KeyedMap<app::SessionInfo>& t) { t.clear(); });
    port([&](RecordingPort& p) {
      p.windows.clear();
      p.windows["main"] = RecordingPort::Win{};
      p.windows["main"].minimized = row.minimised_before;
    });
    send({incoming("a"), started("a", "consent"), incoming("b"), started("b", "consent")});
    ASSERT_TRUE(port([](RecordingPort& p) { return p.windows["main"].minimized; }));
    send({ev::SessionEnded{"a", "host_ended"}});
    EXPECT_TRUE(port([](RecordingPort& p) { return p.windows["main"].minimized; })) << "a session still runs";
    send({ev::SessionEnded{"b", "viewer_left"}});
    EXPECT_EQ(port([](RecordingPort& p) { return !p.windows["main"].minimized; }), row.back);
  }
}

TEST_F(HostEvents, RegistrationSavesOnlyANewIdAndPushesAPendingName) {
  const auto config_file = dir_.path() / "config.json";
  send({ev::Registered{"123456789", std::nullopt, false}});
  EXPECT_FALSE(std::filesystem::exists(config_file)) << "the stored id is not saved again";
  EXPECT_TRUE(steps().empty());

  state().config.with([](config::Config& c) {
    c.device_id.reset();
    c.name_pending = true;
  });
  send({ev::Registered{"222333444", std::nullopt, false}});
  ASSERT_TRUE(std::filesystem::exists(config_file));
  std::ifstream in(config_file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("222333444"), std::string::npos);
  EXPECT_EQ(steps(), (std::vector<std::string>{"push_device_name"}));
}

TEST_F(HostEvents, SettingsFromASessionApplyMemberByMember) {
  ev::HostSettingsChanged change;
  change.session = "s1";
  change.from_name = "Technik";
  change.changed = {"name", "record_auto", "allow_own_device_files"};
  json::Value settings = json::Value::object();
  settings.add("name", std::string(65, 'n'));
  settings.add("record_auto", true);
  settings.add("allow_own_device_files", true);
  settings.add("keep_awake", "yes");  // of another type: skipped
  change.settings = settings;
  const std::size_t before = sent<cmd::ApplyHostSettings>().size();
  send({change});

  const config::Config c = state().config.copy();
  EXPECT_EQ(c.name, "Biuro");
  EXPECT_TRUE(c.record_auto);
  EXPECT_FALSE(c.ask_own_device_files);
  ASSERT_TRUE(host_->wait_until([](const std::vector<host::HostCmd>& all) {
    return std::any_of(all.begin(), all.end(),
                       [](const host::HostCmd& x) { return std::holds_alternative<cmd::SetOwnDeviceFiles>(x); });
  }));
  EXPECT_TRUE(sent<cmd::SetOwnDeviceFiles>().back().on);
  EXPECT_TRUE(sent<cmd::SetKeepAwake>().empty());
  EXPECT_EQ(sent<cmd::ApplyHostSettings>().size(), before);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "config.json"));
  EXPECT_EQ(log_lines(log::Level::warn),
            (std::vector<std::string>{
                "app: ustawienia tego komputera zmienione z Technik: name, record_auto, allow_own_device_files"}));

  // A value that is no object applies nothing, but is saved and logged.
  change.settings = json::Value::array();
  send({change});
  EXPECT_EQ(log_lines(log::Level::warn).size(), 1u);

  // A new name is pushed to the host and the device-name step.
  json::Value renamed = json::Value::object();
  renamed.add("name", "  Nowa nazwa  ");
  change.settings = renamed;
  send({change});
  EXPECT_EQ(state().config.copy().name, "Nowa nazwa");
  EXPECT_TRUE(host_->wait_until([&](const std::vector<host::HostCmd>& all) {
    return std::count_if(all.begin(), all.end(), [](const host::HostCmd& x) {
             return std::holds_alternative<cmd::ApplyHostSettings>(x);
           }) > static_cast<long>(before);
  }));
  EXPECT_EQ(steps().back(), "push_device_name");
}

TEST_F(HostEvents, SettingsEventWithAnEmptySlotChangesAndLogsNothing) {
  ev::HostSettingsChanged change;
  change.session = "s1";
  change.from_name = "Technik";
  // Handled without the conversion: nothing was parked.
  auto done = std::make_shared<std::atomic<bool>>(false);
  app_.runtime()->spawn([](app::App& a, commands::EventBridge b, host::HostEvent e,
                           std::shared_ptr<std::atomic<bool>> flag) -> rt::Awaitable<void> {
    co_await commands::on_host_event(a, std::move(e), std::move(b));
    *flag = true;
  }(app_, bridge_, change, done));
  ASSERT_TRUE(eventually([&] { return done->load(); }));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "config.json"));
  EXPECT_TRUE(log_lines(log::Level::warn).empty());
  EXPECT_EQ(deliveries(), (std::vector<std::string>{"* host_settings_changed"}));
}

TEST_F(HostEvents, AFinalKeyStateWithTheConsentWindowClosedIsAnsweredHidden) {
  ev::BitlockerKeyShow show;
  show.session = "s1";
  show.id = 3;
  show.value = "KEY";
  send({show, ev::BitlockerKeyState{"s1", 3, "sent"}});
  EXPECT_EQ(state().shown_bitlocker_keys.with([](auto& m) { return m.count("s1"); }), 1u);
  EXPECT_TRUE(sent<cmd::AnswerRequest>().empty());

  send({ev::BitlockerKeyState{"s1", 3, "timeout"}});
  EXPECT_EQ(state().shown_bitlocker_keys.with([](auto& m) { return m.count("s1"); }), 0u);
  ASSERT_TRUE(host_->wait_until([](const std::vector<host::HostCmd>& all) {
    return std::any_of(all.begin(), all.end(),
                       [](const host::HostCmd& x) { return std::holds_alternative<cmd::AnswerRequest>(x); });
  }));
  const cmd::AnswerRequest answer = sent<cmd::AnswerRequest>().at(0);
  EXPECT_EQ(answer.session, "s1");
  EXPECT_EQ(answer.id, 3u);
  EXPECT_EQ(answer.answer, "hidden");

  // With the consent window open nothing is answered.
  port([](RecordingPort& p) { p.windows["accept-s2"] = RecordingPort::Win{}; });
  send({ev::BitlockerKeyState{"s2", 4, "closed"}});
  EXPECT_EQ(sent<cmd::AnswerRequest>().size(), 1u);
}

TEST_F(HostEvents, NetworkFactsKeepTheLastOfEachKindInKeyOrder) {
  ev::Relays first;
  first.active = "r1";
  ev::Relays second;
  second.active = "r2";
  send({first, ev::Network{"mapped", "203.0.113.5", 4444}, second});
  const std::string facts = json::write(state().network_status.copy(), json::Style::compact, json::KeyOrder::as_built);
  EXPECT_LT(facts.find("\"network\""), facts.find("\"relays\"")) << facts;
  EXPECT_NE(facts.find("\"r2\""), std::string::npos) << facts;
  EXPECT_EQ(facts.find("\"r1\""), std::string::npos) << facts;
}

TEST(HostEventConversion, ServerErrorsAreLoggedByCodeAndSettingsAreParked) {
  LogCapture::get().take();
  (void)commands::convert_host_event(ev::SignalError{"rate_limited", "za dużo"});
  (void)commands::convert_host_event(ev::SignalError{"RATE_LIMITED", "za dużo"});
  const auto records = LogCapture::get().take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::warn);
  EXPECT_EQ(records[0].message, "serwer odrzucił rejestrację: rate_limited (za dużo)");
  EXPECT_EQ(records[1].level, log::Level::info);
  EXPECT_EQ(records[1].message, "serwer zgłosił błąd: RATE_LIMITED (za dużo)");

  ev::HostSettingsChanged a, b;
  a.settings = json::Value(1);
  b.settings = json::Value(2);
  const host::HostEvent converted = commands::convert_host_event(a);
  (void)commands::convert_host_event(b);
  EXPECT_TRUE(std::get<ev::HostSettingsChanged>(converted).settings.is_null());
  EXPECT_EQ(commands::take_pending_host_settings(), json::Value(2));
  EXPECT_FALSE(commands::take_pending_host_settings());
}

TEST(EventWindowGeometry, TheHelpPopupSitsAboveTheBottomRightCorner) {
  const ui::WindowSetup s = commands::help_popup_setup("1", "c", "e", monitor(0, 0));
  ASSERT_TRUE(s.position);
  EXPECT_EQ(*s.position, (ui::PhysicalPoint{1524, 874}));
  EXPECT_EQ(s.page, "help-popup.html?id=1&category=c&excerpt=e");
  EXPECT_FALSE(commands::help_popup_setup("1", "c", "e", std::nullopt).position);
}

TEST(EventWindowGeometry, OverlaysPutThePrimaryFirstAndShareTheDrawingSpace) {
  const std::vector<ui::Monitor> two = {monitor(0, 0), monitor(1920, 0)};
  const auto targets = commands::ink_targets(stroke(1), monitor(1920, 0), two);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].monitor.position.x, 1920);
  EXPECT_EQ(targets[0].vp, (std::array<double, 4>{0.5, 0, 0.5, 1}));
  EXPECT_EQ(targets[1].vp, (std::array<double, 4>{0, 0, 0.5, 1}));

  const auto fifth = commands::ink_targets(stroke(1, 5), monitor(1920, 0), two);
  ASSERT_EQ(fifth.size(), 1u);
  EXPECT_EQ(fifth[0].index, 0u);
  EXPECT_EQ(fifth[0].vp, (std::array<double, 4>{0, 0, 1, 1}));

  ev::Draw on_rect = stroke(1, 0);
  on_rect.rect = std::array<double, 4>{1.0, 0.5, 1919.0, 1080.0};
  EXPECT_EQ(commands::ink_targets(on_rect, monitor(1920, 0), two).at(0).index, 1u) << "the rect names the monitor";

  const auto flat = commands::ink_targets(stroke(1), std::nullopt, {monitor(0, 0, 0, 0)});
  ASSERT_EQ(flat.size(), 1u);
  commands::InkStroke s{"s", "n", 1, {}, flat[0].vp};
  EXPECT_EQ(commands::ink_stroke_json(s), R"({"session":"s","name":"n","id":1,"pts":[],"vp":[null,null,null,null]})");
  EXPECT_TRUE(commands::ink_targets(stroke(1), std::nullopt, {}).empty());
}

TEST(EventWindowGeometry, TheStateLineWritesOptionalValues) {
  commands::WindowStateFacts f;
  f.visible = true;
  f.minimized = false;
  f.position = ui::PhysicalPoint{10, 20};
  f.size = ui::PhysicalSize{440, 680};
  f.monitor = monitor(0, 0);
  EXPECT_EQ(commands::window_state_line("accept-x", f),
            "okno accept-x: widoczne Some(true), zminimalizowane Some(false), fokus None, pozycja Some((10, 20)), "
            "rozmiar Some((440, 680)), monitor Some((0, 0, 1920, 1080))");
}

TEST(InkOverlays, StrokesWaitForThePageThenArriveAsEvents) {
  RecordingPort port;
  port.all = {monitor(0, 0)};
  commands::InkWindows ink;
  util::ManualClock clock;
  commands::draw_on_overlays(port, ink, clock.now(), stroke(1));
  ASSERT_TRUE(port.exists("ink-0"));
  EXPECT_EQ(port.ops, (std::vector<std::string>{"create ink-0", "click_through ink-0", "position ink-0", "size ink-0",
                                                "show ink-0"}));
  EXPECT_TRUE(port.emitted.empty());
  for (std::uint32_t id = 2; id <= 201; ++id) commands::draw_on_overlays(port, ink, clock.now(), stroke(id));

  const auto parked = ink.take_ready("ink-0");
  ASSERT_EQ(parked.size(), 200u);
  EXPECT_EQ(parked.front().id, 1u);
  EXPECT_EQ(parked.back().id, 200u) << "the 201st is dropped";
  EXPECT_TRUE(ink.take_ready("ink-0").empty()) << "handed out once";

  commands::draw_on_overlays(port, ink, clock.now(), stroke(300));
  ASSERT_EQ(port.emitted.size(), 1u);
  EXPECT_EQ(port.emitted[0].target, "ink-0");
  EXPECT_EQ(port.emitted[0].event, "ink");
  EXPECT_EQ(port.emitted[0].payload,
            R"({"session":"s1","name":"Technik","id":300,"pts":[[0.25,0.5]],"vp":[0.0,0.0,1.0,1.0]})");

  int destroyed = 0;
  clock.advance(4900ms);
  EXPECT_FALSE(ink.close_if_idle("ink-0", clock.now(), [&] { ++destroyed; }));
  clock.advance(100ms);
  EXPECT_TRUE(ink.close_if_idle("ink-0", clock.now(), [&] { ++destroyed; }));
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(ink.contains("ink-0"));
  EXPECT_FALSE(ink.close_if_idle("ink-0", clock.now(), [&] { ++destroyed; })) << "no entry: nothing";
}

TEST(InkOverlays, AnOverlayThatCannotBeMadeLeavesNoEntry) {
  RecordingPort port;
  port.all = {monitor(0, 0)};
  port.fail_create = true;
  commands::InkWindows ink;
  commands::draw_on_overlays(port, ink, util::ManualClock().now(), stroke(1));
  EXPECT_FALSE(ink.contains("ink-0"));
  ev::Draw empty = stroke(2);
  empty.pts.clear();
  port.ops.clear();
  commands::draw_on_overlays(port, ink, util::ManualClock().now(), empty);
  EXPECT_TRUE(port.ops.empty());
}

}  // namespace
}  // namespace pontra::test

namespace pontra::test {
namespace {

class InkCommands : public CommandTest {
 protected:
  std::string from_overlay(std::string_view command) {
    ui::Invocation inv;
    inv.window = "ink-9";
    inv.command = std::string(command);
    inv.args = json::Value::object();
    return call_in(table_, std::move(inv));
  }
};

TEST_F(InkCommands, TheOverlayCollectsItsParkedStrokesOnceAndClosesWhenIdle) {
  commands::InkWindows& ink = commands::ink_windows();
  EXPECT_EQ(from_overlay("ink_idle"), ok("null")) << "no entry: nothing";
  ASSERT_FALSE(ink.note_stroke("ink-9", commands::InkStroke{"s", "n", 4, {{1, 2}}, {0, 0, 1, 1}}, clock_.now()));
  EXPECT_EQ(from_overlay("ink_ready"),
            ok(R"([{"session":"s","name":"n","id":4,"pts":[[1.0,2.0]],"vp":[0.0,0.0,1.0,1.0]}])"));
  EXPECT_EQ(from_overlay("ink_ready"), ok("[]"));

  clock_.advance(4900ms);
  EXPECT_EQ(from_overlay("ink_idle"), ok("null"));
  EXPECT_TRUE(ink.contains("ink-9"));
  clock_.advance(100ms);
  EXPECT_EQ(from_overlay("ink_idle"), ok("null"));
  EXPECT_FALSE(ink.contains("ink-9"));
}

}  // namespace
}  // namespace pontra::test
