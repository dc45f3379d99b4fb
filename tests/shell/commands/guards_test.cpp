// The remote-input rule, the two guards, the keeping of the control cells and the marker file, and the three
// commands that show that state to the pages.

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "command_fixture.hpp"
#include "support/log_capture.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;
using Wall = util::Clock::wall_time_point;

constexpr std::uint64_t kNowMs = 1'700'000'000'000;

class Guards : public CommandTest {
 protected:
  Guards() { clock_.set_wall(Wall(std::chrono::milliseconds(kNowMs))); }

  void input_ago(std::optional<std::int64_t> ms) {
    cells_.last_remote_input_ms->store(ms ? static_cast<std::uint64_t>(static_cast<std::int64_t>(kNowMs) - *ms) : 0);
  }
  void add_session(std::string id, std::optional<std::string> access) {
    state().sessions.with([&](auto& s) {
      app::SessionInfo info;
      info.session = id;
      info.access = std::move(access);
      s.emplace(std::move(id), std::move(info));
    });
  }
  std::string change() { return text(commands::local_change_guard(state(), cells_, clock_)); }
  std::string signin() { return text(commands::local_signin_guard(state(), cells_, clock_)); }
  static std::string text(const Result<void>& r) { return r ? "pass" : r.error().message; }

  std::filesystem::path marker() const { return dir_ / "session-active"; }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST(RemoteInputRule, WindowOfTwoAndAHalfSeconds) {
  const Wall now{std::chrono::milliseconds(kNowMs)};
  struct Case {
    std::uint64_t last;
    Wall now;
    bool active;
  };
  const Case cases[] = {
      {0, now, false},
      {0, Wall(-1s), false},  // no input stored: the clock does not matter
      {kNowMs, now, true},
      {kNowMs - 2'500, now, true},
      {kNowMs - 2'501, now, false},
      {kNowMs + 60'000, now, true},  // input "in the future": a clock set back counts as active
      {kNowMs, Wall(-1ms), true},    // before the epoch with an input stored
  };
  for (const Case& c : cases) {
    EXPECT_EQ(commands::remote_input_active(c.last, c.now), c.active)
        << c.last << " at " << c.now.time_since_epoch().count();
  }
}

TEST_F(Guards, RefuseDuringRemoteInputThenWhileASessionIsKnown) {
  struct Case {
    std::optional<std::int64_t> input_ago_ms;
    bool session;
    bool full_control;
    const char* change;
    const char* signin;
  };
  const Case cases[] = {
      {2'500, false, false, "perm.local_only", "perm.local_only"},
      {2'501, false, false, "pass", "pass"},
      {std::nullopt, false, false, "pass", "pass"},
      {std::nullopt, true, false, "err.access_after_session", "err.signin_after_session"},
      {0, true, false, "perm.local_only", "perm.local_only"},
      {0, false, true, "perm.local_only", "perm.local_only"},
      {std::nullopt, true, true, "err.access_after_session", "err.signin_after_session"},
  };
  for (const Case& c : cases) {
    state().sessions.with([](auto& s) { s.clear(); });
    if (c.session) add_session("s1", std::nullopt);  // a waiting request: no access yet
    input_ago(c.input_ago_ms);
    cells_.full_settings_control = c.full_control;
    EXPECT_EQ(change(), c.change) << (c.input_ago_ms ? *c.input_ago_ms : -1) << " " << c.session;
    EXPECT_EQ(signin(), c.signin) << (c.input_ago_ms ? *c.input_ago_ms : -1) << " " << c.session;
  }
}

TEST_F(Guards, ClockBeforeTheEpochRefuses) {
  input_ago(10'000);
  EXPECT_EQ(change(), "pass");
  clock_.set_wall(Wall(-5s));
  EXPECT_EQ(change(), "perm.local_only");
  EXPECT_EQ(signin(), "perm.local_only");
}

TEST_F(Guards, SettingsControlFollowsTheSessionTable) {
  LogCapture::get().take();
  auto control_lines = [] {
    std::vector<std::string> out;
    for (const LogRecord& r : LogCapture::get().take()) {
      if (r.message.starts_with("pełne sterowanie")) out.push_back(r.target + ": " + r.message);
    }
    return out;
  };

  add_session("a", "unattended");
  commands::update_settings_control(state(), cells_);
  EXPECT_TRUE(cells_.full_settings_control);
  EXPECT_EQ(read(marker()), std::to_string(::getpid()));
  EXPECT_EQ(cells_.session_epoch_counter, 1u);
  EXPECT_EQ(control_lines(), std::vector<std::string>{"app: pełne sterowanie ustawieniami z sesji: true"});

  add_session("b", std::nullopt);
  commands::update_settings_control(state(), cells_);
  commands::update_settings_control(state(), cells_);
  EXPECT_FALSE(cells_.full_settings_control);
  EXPECT_EQ(cells_.session_epoch_counter, 3u);
  EXPECT_EQ(control_lines(), std::vector<std::string>{"app: pełne sterowanie ustawieniami z sesji: false"});

  state().sessions.with([](auto& s) { s.erase("b"); });
  add_session("c", "own_device");
  commands::update_settings_control(state(), cells_);
  EXPECT_TRUE(cells_.full_settings_control);
  add_session("d", "invite");
  commands::update_settings_control(state(), cells_);
  EXPECT_FALSE(cells_.full_settings_control);
  EXPECT_EQ(cells_.session_epoch_counter, 5u);

  state().sessions.with([](auto& s) { s.clear(); });
  commands::update_settings_control(state(), cells_);
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_FALSE(cells_.full_settings_control);
  EXPECT_EQ(cells_.session_epoch_counter, 5u);
}

TEST_F(Guards, CommandsShowTheStateToThePages) {
  EXPECT_EQ(call("session_epoch"), ok("0"));
  EXPECT_EQ(call("account_change_blocked"), ok("null"));
  EXPECT_EQ(call("remote_input_active"), ok("false"));

  add_session("s1", "unattended");
  commands::update_settings_control(state(), cells_);
  EXPECT_EQ(call("session_epoch"), ok("1"));
  // The refusal is a successful answer.
  EXPECT_EQ(call("account_change_blocked"), ok(R"("err.signin_after_session")"));

  input_ago(100);
  EXPECT_EQ(call("account_change_blocked"), ok(R"("perm.local_only")"));
  EXPECT_EQ(call("remote_input_active"), ok("false"));  // full control from the unattended session
  cells_.full_settings_control = false;
  EXPECT_EQ(call("remote_input_active"), ok("true"));
  clock_.advance(2'401ms);  // 2,501 ms after the input
  EXPECT_EQ(call("remote_input_active"), ok("false"));
}

}  // namespace
}  // namespace pontra::test
