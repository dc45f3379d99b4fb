// The host start against stand-in hosts: what each new host is told and in which order, the swap of the running
// host, the protected-screen guard, the stored banking list and the task that carries each host's events.

#include "shell/commands/host_start.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/host/service.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/json_writer.hpp"
#include "shell/support/fake_host.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;
namespace cmd = host::cmd;

constexpr std::string_view kChosenUrl = "wss://chosen.test/ws";

config::Config base_config() {
  config::Config c;
  c.device_id = "123456789";
  c.device_key = std::string(64, 'a');
  c.name = "Biuro";
  c.unattended_password_hash = "$argon2id$hash";
  c.signal_url = "wss://configured.test/ws";
  c.force_relay = true;
  c.console = false;
  return c;
}

std::vector<std::size_t> startup_kinds() {
  return {kind_of<cmd::LoadUpdateGrace>(),   kind_of<cmd::SetPassesPath>(),   kind_of<cmd::LoadTrusted>(),
          kind_of<cmd::LoadAccount>(),       kind_of<cmd::LoadInvites>(),     kind_of<cmd::SetOwnDevicesNoPassword>(),
          kind_of<cmd::SetMaskPasswords>(),  kind_of<cmd::SetMaskOwn>(),      kind_of<cmd::SetFinance>(),
          kind_of<cmd::SetOwnDeviceFiles>(), kind_of<cmd::SetKeepAwake>(),    kind_of<cmd::SetAllowList>(),
          kind_of<cmd::SetInviteOnly>(),     kind_of<cmd::CameraAvailable>(), kind_of<cmd::SetCameraUnattended>(),
          kind_of<cmd::SetIdleProtection>(), kind_of<cmd::SetClipSync>(),     kind_of<cmd::SetNetwork>(),
          kind_of<cmd::ApplyHostSettings>()};
}

std::vector<std::size_t> with(std::vector<std::size_t> kinds, std::initializer_list<std::size_t> more) {
  kinds.insert(kinds.end(), more);
  return kinds;
}

// The first command of kind C a host got.
template <class C>
std::optional<C> first(FakeHost& host) {
  return host.with_commands([](std::vector<host::HostCmd>& sent) -> std::optional<C> {
    for (host::HostCmd& c : sent) {
      if (auto* found = std::get_if<C>(&c)) return std::move(*found);
    }
    return std::nullopt;
  });
}

host::HostEvent registered(std::string id) {
  host::event::Registered e;
  e.id = std::move(id);
  return e;
}

std::vector<std::string> messages_with(std::string_view part) {
  std::vector<std::string> out;
  for (const auto& r : LogCapture::get().take()) {
    if (r.message.find(part) != std::string::npos) out.push_back(r.message);
  }
  return out;
}

class HostStart : public ::testing::Test {
 protected:
  HostStart() : app_(std::vector<std::string>{"pontra"}, context_) {
    LogCapture::get().take();
    app_.manage(
        std::make_unique<app::AppState>(dir_.path(), trust::TrustStore(dir_.path()), base_config(), std::nullopt));
    app_.start_runtime(2);
    app::HostWiring& w = app_.host_wiring;
    w.start = [this](app::App&, host::HostStartArgs args, rt::Sender<host::HostEvent> events) {
      std::lock_guard lock(mu_);
      starts_.push_back(std::move(args));
      hosts_.push_back(std::make_unique<FakeHost>(std::move(events)));
      return hosts_.back()->handle();
    };
    w.enable_codec = [this](const std::filesystem::path& dir, bool allowed) {
      std::lock_guard lock(mu_);
      codec_.emplace_back(dir, allowed);
    };
    w.choose_signal_url = [this](std::string_view configured) {
      std::unique_lock lock(mu_);
      chosen_from_.emplace_back(configured);
      choice_cv_.notify_all();
      // A probe of servers that do not answer, until the test lets it end.
      choice_cv_.wait_for(lock, 10s, [&] { return !hold_choice_; });
      return std::string(kChosenUrl);
    };
    w.check_finance_list = [this](const cmd::SetFinanceList&) {
      std::lock_guard lock(mu_);
      return finance_answer_;
    };
    w.start_finance_list_task = [this](app::App&, std::string url) {
      std::lock_guard lock(mu_);
      refresh_tasks_.push_back(std::move(url));
    };
    w.on_event = [this](app::App&, host::HostEvent event) { return handle_event(this, std::move(event)); };
  }

  ~HostStart() override { app_.stop_runtime(5s); }

  app::AppState& state() { return *app_.state(); }

  FakeHost& host(std::size_t i) {
    std::lock_guard lock(mu_);
    return *hosts_.at(i);
  }

  void write_list(std::string_view text) { std::ofstream(dir_.path() / "finance-list.json", std::ios::binary) << text; }

  // The ids of the registration events handled so far, in order.
  std::vector<std::string> handled() {
    std::lock_guard lock(mu_);
    return handled_;
  }
  bool wait_handled(std::size_t count) {
    std::unique_lock lock(mu_);
    return handled_cv_.wait_for(lock, 5s, [&] { return handled_.size() >= count; });
  }

  static rt::Awaitable<void> handle_event(HostStart* self, host::HostEvent event) {
    const auto* registered = std::get_if<host::event::Registered>(&event);
    if (!registered) co_return;
    if (registered->id == "gate") {
      std::optional<rt::OneshotReceiver<bool>> gate;
      {
        std::lock_guard lock(self->mu_);
        gate = std::move(self->gate_);
      }
      if (gate) co_await gate->recv();
    }
    {
      std::lock_guard lock(self->mu_);
      self->handled_.push_back(registered->id);
    }
    self->handled_cv_.notify_all();
    if (registered->id == "boom") throw std::runtime_error("boom");
  }

  TempDir dir_;
  appconfig::AppContext context_;
  std::mutex mu_;
  std::condition_variable handled_cv_;
  std::vector<host::HostStartArgs> starts_;
  std::vector<std::unique_ptr<FakeHost>> hosts_;
  std::vector<std::pair<std::filesystem::path, bool>> codec_;
  std::vector<std::string> chosen_from_;
  std::vector<std::string> refresh_tasks_;
  Result<std::uint64_t> finance_answer_ = std::uint64_t{42};
  std::vector<std::string> handled_;
  std::optional<rt::OneshotReceiver<bool>> gate_;
  bool hold_choice_ = false;
  std::condition_variable choice_cv_;
  app::App app_;
};

TEST_F(HostStart, FirstStartSendsTheStartupCommandsInOrderThenTheConsoleAndTheStoredList) {
  write_list(R"({"payload":"p","sig":"s","kid":"k","extra":1})");
  commands::start_host(app_);

  FakeHost& h = host(0);
  const auto expected = with(startup_kinds(), {kind_of<cmd::SetConsole>(), kind_of<cmd::SetFinanceList>()});
  ASSERT_TRUE(h.wait_count(expected.size()));
  EXPECT_EQ(h.kinds(), expected);

  ASSERT_EQ(starts_.size(), 1u);
  const host::HostStartArgs& args = starts_[0];
  EXPECT_EQ(args.signal_url, kChosenUrl);
  EXPECT_EQ(args.device_key, std::string(64, 'a'));
  EXPECT_EQ(args.name, "Biuro");
  EXPECT_EQ(args.device_id, "123456789");
  EXPECT_EQ(args.password_hash, "$argon2id$hash");
  EXPECT_TRUE(args.force_relay);
  EXPECT_EQ(chosen_from_.front(), "wss://configured.test/ws");
  EXPECT_EQ(state().signal_url_in_use.copy(), kChosenUrl);
  EXPECT_TRUE(std::holds_alternative<app::status::Connecting>(state().registration.copy()));
  ASSERT_EQ(codec_.size(), 1u);
  EXPECT_EQ(codec_[0], std::pair(dir_.path(), true));

  EXPECT_EQ(first<cmd::LoadUpdateGrace>(h)->path, (dir_.path() / "update-grace.json").string());
  EXPECT_EQ(first<cmd::SetPassesPath>(h)->path, (dir_.path() / "session-passes.json").string());
  EXPECT_EQ(first<cmd::LoadTrusted>(h)->path, (dir_.path() / "trusted-operators.json").string());
  EXPECT_EQ(first<cmd::LoadAccount>(h)->path, (dir_.path() / "account.json").string());
  EXPECT_EQ(first<cmd::LoadInvites>(h)->path, (dir_.path() / "invites.json").string());
  EXPECT_TRUE(first<cmd::SetOwnDevicesNoPassword>(h)->on);
  EXPECT_FALSE(first<cmd::CameraAvailable>(h)->on);
  EXPECT_FALSE(first<cmd::SetInviteOnly>(h)->retry);
  EXPECT_FALSE(first<cmd::SetConsole>(h)->on);
  const auto list = first<cmd::SetFinanceList>(h);
  EXPECT_EQ(list->list + list->sig + list->key, "psk");
  EXPECT_EQ(messages_with("ochrona bankowa"),
            std::vector<std::string>{"ochrona bankowa: lista domen z pliku, wersja 42"});
  EXPECT_EQ(refresh_tasks_, std::vector<std::string>{std::string(kChosenUrl)});
  EXPECT_EQ(chosen_from_.size(), 1u) << "one probe gives the address of the host and of the refresh task";

  // A restart: a new host with the same commands, the old one told to stop, no second refresh task.
  commands::start_host(app_);
  ASSERT_TRUE(host(1).wait_count(expected.size()));
  EXPECT_EQ(host(1).kinds(), expected);
  ASSERT_TRUE(h.wait_count(expected.size() + 1));
  EXPECT_EQ(h.kinds().back(), kind_of<cmd::Shutdown>());
  EXPECT_EQ(refresh_tasks_.size(), 1u);
  send_host_request(state(), app::host_request::ForceRelay{false});
  EXPECT_TRUE(host(1).wait_count(expected.size() + 1)) << "the new host is the running one";
}

// Servers that do not answer keep the probe waiting for seconds: the start returns at once with the status
// "connecting", and the host follows once the address is chosen, from one probe.
TEST_F(HostStart, AChoiceThatBlocksRunsOffTheCallersThread) {
  app_.host_wiring.choice_blocks = true;
  {
    std::lock_guard lock(mu_);
    hold_choice_ = true;
  }
  state().registration.set(app::status::Online{"123456789", std::nullopt, false});
  const auto before = std::chrono::steady_clock::now();
  commands::start_host(app_);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_TRUE(std::holds_alternative<app::status::Connecting>(state().registration.copy()));
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(choice_cv_.wait_for(lock, 5s, [&] { return !chosen_from_.empty(); }));
    EXPECT_TRUE(starts_.empty()) << "no host before the address is chosen";
    hold_choice_ = false;
  }
  choice_cv_.notify_all();
  ASSERT_TRUE(eventually([&] { return state().host.copy().has_value(); }, 5s));
  FakeHost& h = host(0);
  ASSERT_TRUE(h.wait_count(startup_kinds().size() + 1));
  // The list's refresh task follows the host's start on the probe's thread.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu_);
    return !refresh_tasks_.empty();
  }, 5s));
  std::lock_guard lock(mu_);
  EXPECT_EQ(chosen_from_, std::vector<std::string>{"wss://configured.test/ws"});
  ASSERT_EQ(starts_.size(), 1u);
  EXPECT_EQ(starts_[0].signal_url, kChosenUrl);
  EXPECT_EQ(refresh_tasks_, std::vector<std::string>{std::string(kChosenUrl)});
  EXPECT_EQ(state().signal_url_in_use.copy(), kChosenUrl);
}

// A new address set while the old one is probed: the old probe's start is dropped, the new address's start stays.
TEST_F(HostStart, AStartForAnAddressChangedMeanwhileIsDropped) {
  app_.host_wiring.choice_blocks = true;
  {
    std::lock_guard lock(mu_);
    hold_choice_ = true;
  }
  commands::start_host(app_);
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(choice_cv_.wait_for(lock, 5s, [&] { return chosen_from_.size() == 1; }));
  }
  state().config.with([](config::Config& c) { c.signal_url = "wss://other.test/ws"; });
  commands::start_host(app_);
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(choice_cv_.wait_for(lock, 5s, [&] { return chosen_from_.size() == 2; }));
    hold_choice_ = false;
  }
  choice_cv_.notify_all();
  ASSERT_TRUE(eventually([&] { return state().host.copy().has_value(); }, 5s));
  ASSERT_TRUE(host(0).wait_count(startup_kinds().size() + 1));
  std::lock_guard lock(mu_);
  EXPECT_EQ(chosen_from_, (std::vector<std::string>{"wss://configured.test/ws", "wss://other.test/ws"}));
  EXPECT_EQ(starts_.size(), 1u) << "only the current address starts a host";
}

TEST_F(HostStart, SettingsRowsCarryTheirDerivedValues) {
  struct Case {
    bool clip_sync;
    std::string clip_dir;
    bool send, receive;
    std::uint32_t idle_minutes;
    std::chrono::seconds idle;
    bool ask_own_device_files;
    std::string relay;
  };
  const Case cases[] = {
      {false, "to_remote", false, false, 15, 900s, true, ""}, {true, "to_remote", true, false, 0, 0s, false, "r-eu"},
      {true, "to_me", false, true, 30, 1800s, true, ""},      {true, "both", true, true, 1, 60s, false, ""},
      {true, "sideways", true, true, 1, 60s, false, ""},
  };
  std::size_t i = 0;
  for (const Case& c : cases) {
    state().config.with([&](config::Config& cfg) {
      cfg.clip_sync = c.clip_sync;
      cfg.clip_dir = c.clip_dir;
      cfg.idle_minutes = c.idle_minutes;
      cfg.lock_on_end = true;
      cfg.ask_own_device_files = c.ask_own_device_files;
      cfg.relay = c.relay;
      cfg.direct_port = 40123;
      cfg.upnp = true;
    });
    commands::start_host(app_);
    FakeHost& h = host(i++);
    ASSERT_TRUE(h.wait_count(startup_kinds().size()));
    SCOPED_TRACE(c.clip_dir);
    EXPECT_EQ(first<cmd::SetClipSync>(h)->send, c.send);
    EXPECT_EQ(first<cmd::SetClipSync>(h)->receive, c.receive);
    EXPECT_EQ(first<cmd::SetIdleProtection>(h)->idle, c.idle);
    EXPECT_TRUE(first<cmd::SetIdleProtection>(h)->lock_after);
    EXPECT_EQ(first<cmd::SetOwnDeviceFiles>(h)->on, !c.ask_own_device_files);
    const json::Value settings = first<cmd::ApplyHostSettings>(h)->settings;
    EXPECT_EQ(settings.find("allow_own_device_files")->as_bool(), !c.ask_own_device_files);
    const host::NetworkSettings net = first<cmd::SetNetwork>(h)->settings;
    EXPECT_EQ(net.preferred_relay, c.relay.empty() ? std::nullopt : std::optional(c.relay));
    EXPECT_EQ(net.manual_port, 40123);
    EXPECT_TRUE(net.upnp);
  }
}

TEST_F(HostStart, TheStoredListIsCheckedAndLoggedByItsOutcome) {
  struct Case {
    std::optional<std::string> file;
    Result<std::uint64_t> check;
    bool sent;
    std::vector<std::string> lines;
  };
  const std::string good = R"({"payload":"p","sig":"s","kid":"k"})";
  const Case cases[] = {
      {std::nullopt, std::uint64_t{1}, false, {}},
      {"not json", std::uint64_t{1}, false, {}},
      {R"({"payload":"p","sig":"s"})", std::uint64_t{1}, false, {"ochrona bankowa: zapisana lista (format)"}},
      {R"({"payload":"p","sig":"s","kid":3})", std::uint64_t{1}, false, {"ochrona bankowa: zapisana lista (format)"}},
      {good, fail(std::string("old")), true, {"ochrona bankowa: zapisana lista (old)"}},
      {good, fail(std::string("bad_sig")), false, {"ochrona bankowa: zapisana lista (bad_sig)"}},
      {good, std::uint64_t{7}, true, {"ochrona bankowa: lista domen z pliku, wersja 7"}},
  };
  std::size_t i = 0;
  for (const Case& c : cases) {
    std::filesystem::remove(dir_.path() / "finance-list.json");
    if (c.file) write_list(*c.file);
    finance_answer_ = c.check;
    commands::start_host(app_);
    FakeHost& h = host(i++);
    const std::size_t count = startup_kinds().size() + 1 + (c.sent ? 1 : 0);
    ASSERT_TRUE(h.wait_count(count));
    SCOPED_TRACE(c.file.value_or("<missing>"));
    EXPECT_EQ(first<cmd::SetFinanceList>(h).has_value(), c.sent);
    EXPECT_EQ(messages_with("ochrona bankowa"), c.lines);
  }
}

TEST_F(HostStart, WithoutTheListCheckTheStoredListIsNotSent) {
  app_.host_wiring.check_finance_list = nullptr;
  write_list(R"({"payload":"p","sig":"s","kid":"k"})");
  commands::start_host(app_);
  ASSERT_TRUE(host(0).wait_count(startup_kinds().size() + 1));
  EXPECT_FALSE(first<cmd::SetFinanceList>(host(0)));
  EXPECT_EQ(messages_with("ochrona bankowa"),
            std::vector<std::string>{"ochrona bankowa: zapisana lista (unsupported)"});
}

TEST_F(HostStart, ARestartMovesTheProtectedScreenGuardToTheNewHost) {
  state().guard_holders.with([](app::KeyedSet& s) { s.insert("viewer-1/key"); });
  commands::start_host(app_);
  const auto startup = with(startup_kinds(), {kind_of<cmd::GuardState>(), kind_of<cmd::SetConsole>()});
  ASSERT_TRUE(host(0).wait_count(startup.size()));
  EXPECT_EQ(host(0).kinds(), startup) << "the first host gets the guard that is already on";

  commands::start_host(app_);
  ASSERT_TRUE(host(1).wait_count(startup.size()));
  EXPECT_EQ(host(1).kinds(), startup);
  EXPECT_TRUE(first<cmd::GuardState>(host(1))->on);
  ASSERT_TRUE(host(0).wait_count(startup.size() + 2));
  const auto old = host(0).kinds();
  EXPECT_EQ(std::vector(old.end() - 2, old.end()),
            (std::vector<std::size_t>{kind_of<cmd::GuardState>(), kind_of<cmd::Shutdown>()}));
  host(0).with_commands(
      [&](std::vector<host::HostCmd>& sent) { EXPECT_FALSE(std::get<cmd::GuardState>(sent[sent.size() - 2]).on); });
}

TEST_F(HostStart, OfTwoOverlappingStartsTheLaterStartedHostStays) {
  // Several rounds: a start that could interleave with another would leave the wrong host in some of them.
  constexpr std::size_t kRounds = 20;
  for (std::size_t round = 0; round < kRounds; ++round) {
    std::thread worker([&] { commands::start_host(app_); });
    commands::start_host(app_);
    worker.join();
  }
  std::lock_guard lock(mu_);
  ASSERT_EQ(hosts_.size(), 2 * kRounds);
  for (std::size_t i = 0; i + 1 < hosts_.size(); ++i) {
    EXPECT_TRUE(hosts_[i]->wait_count(startup_kinds().size() + 2));
    EXPECT_EQ(hosts_[i]->shutdowns(), 1) << i;
  }
  EXPECT_EQ(hosts_.back()->shutdowns(), 0);
  state().host.with([](std::optional<host::HostHandle>& h) { h->send(cmd::SetForceRelay{true}); });
  EXPECT_TRUE(hosts_.back()->wait_count(startup_kinds().size() + 2));
}

TEST_F(HostStart, EventsOfAReplacedHostStillReachTheHandlerInOrder) {
  auto [gate_tx, gate_rx] = rt::Oneshot<bool>();
  gate_ = std::move(gate_rx);
  commands::start_host(app_);
  for (const char* id : {"gate", "a1", "boom", "a2", "a3"}) {
    ASSERT_TRUE(host(0).emit(registered(id)));
  }
  commands::start_host(app_);  // the first host stops while its events still wait behind the gate
  ASSERT_TRUE(host(0).wait_count(startup_kinds().size() + 2));
  EXPECT_TRUE(host(0).stopped());
  EXPECT_FALSE(host(0).emit(registered("late")));
  ASSERT_TRUE(host(1).emit(registered("b1")));
  ASSERT_TRUE(wait_handled(1));
  EXPECT_EQ(handled(), std::vector<std::string>{"b1"}) << "each host has its own task";

  gate_tx.send(true);
  ASSERT_TRUE(wait_handled(6));
  EXPECT_EQ(handled(), (std::vector<std::string>{"b1", "gate", "a1", "boom", "a2", "a3"}));
  EXPECT_EQ(messages_with("PANIKA"), std::vector<std::string>{"PANIKA: boom"});
}

class WindowGuards : public HostStart {
 protected:
  void SetUp() override {
    commands::start_host(app_);
    ASSERT_TRUE(host(0).wait_count(startup_kinds().size() + 1));
  }
  std::size_t guard_offs() {
    return host(0).with_commands([](std::vector<host::HostCmd>& sent) {
      std::size_t n = 0;
      for (auto& c : sent) n += std::get_if<cmd::GuardState>(&c) && !std::get<cmd::GuardState>(c).on ? 1 : 0;
      return n;
    });
  }
};

TEST_F(WindowGuards, TheLastHolderGoingSwitchesTheGuardOffOnce) {
  state().guard_holders.with([](app::KeyedSet& s) { s.insert({"w1/a", "w1/b", "w1x/a", "w2/a"}); });
  struct Step {
    std::string_view label;
    std::size_t offs;
  };
  std::size_t markers = 0;
  for (const Step step : {Step{"w1", 0}, Step{"w3", 0}, Step{"w1x", 0}, Step{"w2", 1}, Step{"w2", 1}, Step{"w4", 1}}) {
    commands::release_window_guards(app_, step.label);
    // A marker behind it: once the marker is there, whatever the release sent has arrived too.
    send_host_request(state(), app::host_request::ForceRelay{false});
    ++markers;
    ASSERT_TRUE(host(0).wait_until([&](const std::vector<host::HostCmd>& sent) {
      return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [](const host::HostCmd& c) {
               return std::holds_alternative<cmd::SetForceRelay>(c);
             })) == markers;
    }));
    EXPECT_EQ(guard_offs(), step.offs) << step.label;
  }
  EXPECT_TRUE(state().guard_holders.copy().empty());
}

TEST(CachedAlias, ChangesOnlyWhileOnline) {
  app::AppState state("/nonexistent", trust::TrustStore("/nonexistent"), config::Config{}, std::nullopt);
  const app::StatusView cases[] = {app::status::Connecting{}, app::status::Offline{30},
                                   app::status::Online{"123456789", std::nullopt, true}};
  for (const app::StatusView& before : cases) {
    state.registration.with([&](app::StatusView& s) { s = before; });
    commands::set_cached_alias(state, "kuchnia");
    const app::StatusView after = state.registration.copy();
    if (const auto* online = std::get_if<app::status::Online>(&before)) {
      app::status::Online expected = *online;
      expected.alias = "kuchnia";
      EXPECT_EQ(after, app::StatusView(expected));
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

}  // namespace
}  // namespace pontra::test
