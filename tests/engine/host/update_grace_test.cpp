#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "admission_bench.hpp"
#include "engine/util/fs.hpp"
#include "support/log_capture.hpp"

namespace pontra::host::test {
namespace {

namespace sc = session::session_cmd;
namespace th = session::to_host;

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

std::size_t count_logged(const std::vector<pontra::test::LogRecord>& logs, std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(logs.begin(), logs.end(), [&](const pontra::test::LogRecord& r) { return r.message == text; }));
}

// A running session of viewer `from_id`, not idle, with `perm` granted.
SessionEntry& running(Bench& b, const std::string& id, const std::string& from_id, session::Perm perm) {
  auto& e = b.add(id, from_id, phase::Active{});
  e.granted = perm;
  e.activity->last_ms.store(now_unix_ms(b.now));
  return e;
}

TEST(HostRestartWindow, SavedForFifteenMinutesAndDroppedWhenNoRestartCameIn120Seconds) {
  auto& logs = pontra::test::LogCapture::get();
  logs.take();
  Bench b;
  running(b, "s1", "111", session::Perm{true, true}).owner_basis = "basis-1";
  host_on_session_msg(b.s, th::RestartGrace{"s1"}, b.now);

  const auto file = b.dir.path() / "restart-grace.json";
  const GraceEntry expected{"111", session::Perm{true, true}, b.unix() + 900, "key-111", "basis-1", b.unix()};
  EXPECT_EQ(util::read_file_bounded(file, 4096), grace_json({expected})) << "one entry in a list";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(b.s.restart_grace_saved_at, b.now.mono);
  EXPECT_EQ(count_logged(logs.take(), "restart: 111 moze wrocic bez akceptacji przez 900 s"), 1u);

  b.advance(119s);
  host_tick(b.s, b.now);
  EXPECT_TRUE(std::filesystem::exists(file));
  b.advance(1s);
  host_tick(b.s, b.now);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(b.s.restart_grace_saved_at);
  EXPECT_EQ(
      count_logged(logs.take(), "restart: komputer nie uruchomil sie ponownie - okno powrotu bez akceptacji skasowane"),
      1u);
}

TEST(HostRestartWindow, OnlyAnAuthorisedSessionWithoutInvitationSavesOne) {
  struct Case {
    const char* name;
    bool invitation;
    bool authorised;
    bool data_dir;
  };
  for (const auto& c : {Case{"invitation session", true, true, true}, Case{"not authorised", false, false, true},
                        Case{"no data folder", false, true, false}}) {
    SCOPED_TRACE(c.name);
    Bench b;
    auto& e = running(b, "s1", "111", session::Perm{true});
    if (c.invitation) e.via_invite = signal::Invite{};
    if (!c.authorised) e.granted.reset();
    if (!c.data_dir) b.s.deps.data_dir.reset();
    host_on_session_msg(b.s, th::RestartGrace{"s1"}, b.now);
    host_on_session_msg(b.s, th::RestartGrace{"gone"}, b.now);
    EXPECT_FALSE(std::filesystem::exists(b.dir.path() / "restart-grace.json"));
    EXPECT_FALSE(b.s.restart_grace_saved_at);
  }
}

TEST(HostRestartWindow, AFailedSaveIsLoggedAndStartsNoCountdown) {
  auto& logs = pontra::test::LogCapture::get();
  Bench b;
  ASSERT_TRUE(util::write_file_atomic(b.dir.path() / "plik", "x"));
  b.s.deps.data_dir = b.dir.path() / "plik";
  running(b, "s1", "111", session::Perm{true});
  logs.take();
  host_on_session_msg(b.s, th::RestartGrace{"s1"}, b.now);
  EXPECT_FALSE(b.s.restart_grace_saved_at);
  const auto records = logs.take();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const pontra::test::LogRecord& r) {
    return r.level == log::Level::warn && r.message.starts_with("restart: zapis ");
  }));
}

// Two sessions of viewer 111, an invitation session, one waiting for consent, and windows in every state.
struct UpdateBench : Bench {
  UpdateBench() {
    auto& a = running(*this, "a", "111", session::Perm{true, true});
    a.owner_basis = "basis-1";
    a.accepted_at = now.mono - 5s;
    running(*this, "b", "111", session::Perm{true}).device_key = "key-111-b";
    running(*this, "c", "333", session::Perm{true}).via_invite = signal::Invite{};
    add("d", "444", phase::AwaitConsent{});
    const session::Perm w{false, true};
    s.reconnect_windows["111"] = ReconnectWindow{"key-111-w", std::nullopt, w, now.mono - 10s};
    s.reconnect_windows["222"] = ReconnectWindow{"key-222", "basis-2", w, now.mono - 30s};
    s.reconnect_windows["555"] = ReconnectWindow{"key-555", std::nullopt, w, now.mono + 500s};  // loaded ahead
    s.reconnect_windows["666"] = ReconnectWindow{"key-666", std::nullopt, w, now.mono - 120s};
    s.reconnect_windows["777"] = ReconnectWindow{"key-777", std::nullopt, w, now.mono - 119500ms};
  }
  std::uint64_t prepare(const std::filesystem::path& path) {
    auto [tx, rx] = rt::Oneshot<std::uint64_t>();
    on_cmd(s, cmd::PrepareUpdate{path.string(), std::move(tx)}, now);
    return rx.try_recv().value_or(999);
  }
};

TEST(HostUpdateWindow, PrepareUpdateSavesTheSessionsAndOpenWindowsThenEndsEverySession) {
  UpdateBench b;
  const auto file = b.dir.path() / "update-grace.json";
  EXPECT_EQ(b.prepare(file), 4u);

  const std::uint64_t t = b.unix();
  const session::Perm w{false, true};
  const std::vector<GraceEntry> expected{
      {"111", session::Perm{true, true}, t + 120, "key-111", "basis-1", std::nullopt},
      {"111", session::Perm{true}, t + 120, "key-111-b", std::nullopt, std::nullopt},
      {"222", w, t + 90, "key-222", "basis-2", std::nullopt},
      // A window loaded after a restart keeps no more than a full window.
      {"555", w, t + 120, "key-555", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(util::read_file_bounded(file, 4096), grace_json(expected));
  EXPECT_EQ(mode_of(file), 0600u);

  EXPECT_TRUE(b.s.sessions.empty());
  EXPECT_TRUE(b.s.updating);
  std::vector<std::string> ended;
  for (const auto& e : all_of_kind<event::SessionEnded>(b.all_events())) {
    EXPECT_EQ(e.reason, "updating");
    ended.push_back(e.session);
  }
  EXPECT_EQ(ended, (std::vector<std::string>{"a", "b", "c", "d"}));
  for (const char* id : {"a", "b", "c", "d"}) {
    EXPECT_EQ(all_of_kind<sc::Updating>(b.cmds(id)).size(), 1u) << id;
  }
  const auto byes = all_of_kind<signal::signal_out::Bye>(b.sent());
  ASSERT_EQ(byes.size(), 4u);
  EXPECT_EQ(byes[0], (signal::signal_out::Bye{"a", "updating", true, 5}));
  for (const auto& bye : byes) EXPECT_EQ(bye.reason, "updating");

  // After the update: every saved window opens for the rest of its time.
  Bench next;
  next.now = b.now;
  on_cmd(next.s, cmd::LoadUpdateGrace{file.string()}, next.now);
  EXPECT_FALSE(std::filesystem::exists(file));
  ASSERT_EQ(next.s.reconnect_windows.size(), 3u);
  EXPECT_EQ(next.s.reconnect_windows.at("555").since, next.now.mono);
  EXPECT_EQ(next.s.reconnect_windows.at("222").since, next.now.mono - 30s);
}

TEST(HostUpdateWindow, AFailedWriteRepliesZero) {
  auto& logs = pontra::test::LogCapture::get();
  UpdateBench b;
  ASSERT_TRUE(util::write_file_atomic(b.dir.path() / "plik", "x"));
  logs.take();
  EXPECT_EQ(b.prepare(b.dir.path() / "plik" / "update-grace.json"), 0u);
  EXPECT_TRUE(b.s.sessions.empty()) << "the sessions end all the same";
  const auto records = logs.take();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const pontra::test::LogRecord& r) {
    return r.level == log::Level::warn && r.message.starts_with("aktualizacja: zapis ");
  }));
}

TEST(HostUpdateWindow, LoadOpensOnlyEntriesWithinAWindowAndRemovesTheFile) {
  for (const std::uint64_t ahead : {120u, 121u}) {
    SCOPED_TRACE(ahead);
    Bench b;
    const auto file = b.dir.path() / "update-grace.json";
    ASSERT_TRUE(util::write_file_atomic(
        file, grace_json({GraceEntry{"111", session::Perm{true}, b.unix() + ahead, "key-111", {}, {}}})));
    on_cmd(b.s, cmd::LoadUpdateGrace{file.string()}, b.now);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(b.s.reconnect_windows.contains("111"), ahead == 120);
  }
}

}  // namespace
}  // namespace pontra::host::test
