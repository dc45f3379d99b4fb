// The consent window's commands through the real glue against a stand-in host: the remote-input guards and their
// log lines, the shell's session records they change, what reaches the host and what never does.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "crypto/encoding.hpp"
#include "engine/protocol/perm.hpp"
#include "shell/commands/session_control.hpp"
#include "shell/support/fake_host.hpp"
#include "support/log_capture.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;
using Wall = util::Clock::wall_time_point;
namespace cmd = host::cmd;

constexpr std::uint64_t kSessionNowMs = 1'700'000'000'000;

std::string all_eleven(const session::Perm& p) { return session::permissions_json(session::to_permissions(p)); }

class SessionCommands : public CommandTest {
 protected:
  SessionCommands() {
    clock_.set_wall(Wall(std::chrono::milliseconds(kSessionNowMs)));
    LogCapture::get().take();
  }
  ~SessionCommands() override { drop_host(); }

  void start_host(FakeHost::Options options = {}) {
    host_ = std::make_unique<FakeHost>(std::move(options));
    state().host.with([&](std::optional<host::HostHandle>& h) { h = host_->handle(); });
  }
  void drop_host() {
    state().host.with([](std::optional<host::HostHandle>& h) { h.reset(); });
    host_.reset();
  }

  // Remote input `ms` ago; none: no input since start.
  void input_ago(std::optional<std::uint64_t> ms) { cells_.last_remote_input_ms->store(ms ? kSessionNowMs - *ms : 0); }
  void full_control(bool on) { cells_.full_settings_control = on; }

  void add_session(const std::string& id, std::optional<session::Perm> perm, bool active = false) {
    state().sessions.with([&](app::KeyedMap<app::SessionInfo>& s) {
      app::SessionInfo info;
      info.session = id;
      info.from_id = "987654321";
      info.from_name = "Technik";
      info.active = active;
      info.perm = perm;
      s[id] = std::move(info);
    });
  }

  std::string call_from(std::string window, std::string_view name, std::string_view args) {
    ui::Invocation inv;
    inv.window = std::move(window);
    inv.command = std::string(name);
    inv.args = *json::parse(args);
    return call_in(table_, std::move(inv));
  }

  // Every command the host received so far: a marker sent after them comes back last.
  std::vector<host::HostCmd> settle() {
    host_->handle().send(cmd::SetConsole{true});
    EXPECT_TRUE(host_->wait_until([this](const std::vector<host::HostCmd>& all) {
      return all.size() > seen_ && std::holds_alternative<cmd::SetConsole>(all.back());
    }));
    return host_->with_commands([this](std::vector<host::HostCmd>& all) {
      std::vector<host::HostCmd> out;
      for (std::size_t i = seen_; i + 1 < all.size(); ++i) out.push_back(std::move(all[i]));
      seen_ = all.size();
      return out;
    });
  }
  template <class C>
  std::vector<C> sent() {
    std::vector<C> out;
    for (host::HostCmd& c : settle()) {
      if (auto* found = std::get_if<C>(&c)) out.push_back(std::move(*found));
    }
    return out;
  }

  static std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const LogRecord& r : LogCapture::get().take()) {
      if (r.target == "app") out.push_back((r.level == log::Level::warn ? "W " : "I ") + r.message);
    }
    return out;
  }

  std::unique_ptr<FakeHost> host_;
  std::size_t seen_ = 0;  // commands that `settle` handed out already
};

TEST_F(SessionCommands, AcceptRefusesRecentRemoteInputEvenUnderFullControl) {
  start_host();
  struct Case {
    std::optional<std::uint64_t> ago;
    bool full;
    bool passes;
  };
  for (const Case& c : {Case{2'500, false, false}, Case{2'500, true, false}, Case{0, true, false},
                        Case{2'501, false, true}, Case{std::nullopt, false, true}}) {
    input_ago(c.ago);
    full_control(c.full);
    const std::string answer = call("accept", R"({"session":"s1","perm":{"input":true,"clipboard":false}})");
    const auto accepts = sent<cmd::Accept>();
    if (c.passes) {
      EXPECT_EQ(answer, ok("null"));
      EXPECT_EQ(accepts.size(), 1u);
      EXPECT_EQ(lines(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(answer, err("perm.remote_input"));
      EXPECT_TRUE(accepts.empty());
      EXPECT_EQ(lines(), std::vector<std::string>{"W sesja s1: akceptacja odrzucona - zdalne wejście"});
    }
  }
}

TEST_F(SessionCommands, AcceptRecordsTheChoiceSavesTheScamWarningOnceAndAlwaysTellsTheHost) {
  start_host();
  add_session("s1", std::nullopt);
  const std::filesystem::path saved = dir_.path() / "config.json";

  EXPECT_EQ(call("accept", R"({"session":"s1","perm":{"input":true,"clipboard":false,"files":true}})"), ok("null"));
  session::Perm chosen;
  chosen.input = true;
  chosen.files = true;
  chosen.diag = true;  // a missing "diag" counts as on
  auto info = json::parse(call("get_session", R"({"session":"s1"})"));
  ASSERT_TRUE(info);
  const json::Value* value = info->find("value");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(json::write(*value->find("perm"), json::Style::compact, json::KeyOrder::as_built), all_eleven(chosen));
  EXPECT_EQ(value->find("access")->as_string(), "attended");
  EXPECT_TRUE(state().config.copy().scam_warning_seen);
  ASSERT_TRUE(std::filesystem::exists(saved));

  // The second accept, for a session the shell never heard of, finds the flag set and saves nothing; its
  // permissions come as their flags in order.
  std::filesystem::remove(saved);
  EXPECT_EQ(call("accept", R"({"session":"s2","perm":[false,true]})"), ok("null"));
  EXPECT_FALSE(std::filesystem::exists(saved));
  EXPECT_EQ(call("get_session", R"({"session":"s2"})"), ok("null"));

  const auto accepts = sent<cmd::Accept>();
  ASSERT_EQ(accepts.size(), 2u);
  EXPECT_EQ(accepts[0].session, "s1");
  EXPECT_EQ(accepts[0].perm, chosen);
  EXPECT_EQ(accepts[1].session, "s2");
  EXPECT_TRUE(accepts[1].perm.clipboard);
}

TEST_F(SessionCommands, SetPermissionGuardsGrantsAndAnswersTheWholeSet) {
  start_host();
  session::Perm perm;
  perm.input = true;
  perm.diag = true;
  add_session("s1", perm);
  add_session("waiting", std::nullopt);

  struct Case {
    std::optional<std::uint64_t> ago;
    bool full;
    const char* args;
    std::string answer;
    const char* warning;
  };
  session::Perm no_input = perm;
  no_input.input = false;
  session::Perm with_draw = no_input;
  with_draw.draw = true;
  const Case cases[] = {
      {std::nullopt, false, R"({"session":"s1","name":"diag","value":false,"confirmed":true})", err("perm.unknown"),
       nullptr},
      {std::nullopt, false, R"({"session":"s1","name":"Input","value":false,"confirmed":true})", err("perm.unknown"),
       nullptr},
      // A withdrawal during remote input, unconfirmed, passes.
      {100, false, R"({"session":"s1","name":"input","value":false,"confirmed":false})", ok(all_eleven(no_input)),
       nullptr},
      {100, false, R"({"session":"s1","name":"input","value":true,"confirmed":true})", err("perm.local_only"),
       "W sesja s1: nadanie input odrzucone - zdalne wejście"},
      // The confirmation is checked before the lookup.
      {std::nullopt, false, R"({"session":"nope","name":"input","value":true,"confirmed":false})",
       err("perm.need_confirm"), nullptr},
      {std::nullopt, false, R"({"session":"nope","name":"input","value":true,"confirmed":true})", err("err.not_found"),
       nullptr},
      {std::nullopt, false, R"({"session":"waiting","name":"input","value":false,"confirmed":true})",
       err("perm.unknown"), nullptr},
      {100, true, R"({"session":"s1","name":"draw","value":true,"confirmed":true})", ok(all_eleven(with_draw)),
       nullptr},
  };
  for (const Case& c : cases) {
    input_ago(c.ago);
    full_control(c.full);
    EXPECT_EQ(call("set_permission", c.args), c.answer) << c.args;
    const std::vector<std::string> logged = lines();
    if (c.warning) {
      EXPECT_EQ(logged, std::vector<std::string>{c.warning}) << c.args;
    }
  }
  const auto sets = sent<cmd::SetPermission>();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].perm, no_input);
  EXPECT_EQ(sets[1].perm, with_draw);

  // Without a host the entry still changes and the answer is the same.
  drop_host();
  input_ago(std::nullopt);
  session::Perm with_audio = with_draw;
  with_audio.audio = true;
  EXPECT_EQ(call("set_permission", R"({"session":"s1","name":"audio","value":true,"confirmed":true})"),
            ok(all_eleven(with_audio)));
  EXPECT_EQ(lines(), std::vector<std::string>{"I sesja s1: uprawnienie audio = true"});
  auto info = json::parse(call("get_session", R"({"session":"s1"})"));
  ASSERT_TRUE(info);
  EXPECT_EQ(json::write(*info->find("value")->find("perm"), json::Style::compact, json::KeyOrder::as_built),
            all_eleven(with_audio));
}

TEST_F(SessionCommands, ForwardersSendOneCommandEachAndLogAsTheyShould) {
  start_host();
  // Remote input under full control: the lifted guards pass.
  input_ago(10);
  full_control(true);
  struct Case {
    const char* command;
    const char* args;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"reject", R"({"session":"s1"})", {}},
      {"end", R"({"session":"s1"})", {}},
      {"end_and_revoke", R"({"session":"s1"})", {"I sesja s1: zakończona z cofnięciem przepustki"}},
      {"send_chat", R"({"session":"s1","text":"dzień dobry"})", {}},
      {"cancel_transfer",
       R"({"session":"s1","id":4294967295})",
       {"I sesja s1: transfer 4294967295 przerwany przez użytkownika"}},
      {"close_console", R"({"session":"s1"})", {"I sesja s1: konsola zamknięta przy komputerze"}},
      {"disable_input_guard", R"({"session":"s1"})", {"W sesja s1: ochrona okien wyłączona przez użytkownika"}},
      {"report_scam", R"({"session":"s1"})", {"W sesja s1: Zgłoś oszusta"}},
      {"stay_connected", R"({"session":"s1"})", {}},
      {"cancel_lock_after", R"({"session":"s1"})", {}},
      {"mask_window",
       R"({"id":18446744073709551615,"on":false})",
       {"I okno 18446744073709551615: zasłonięte ręcznie = false"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.command, c.args), ok("null")) << c.command;
    EXPECT_EQ(lines(), c.logged) << c.command;
  }
  const std::vector<host::HostCmd> got = settle();
  const std::vector<std::size_t> kinds = [&] {
    std::vector<std::size_t> k;
    for (const host::HostCmd& c : got) k.push_back(c.kind());
    return k;
  }();
  EXPECT_EQ(kinds, (std::vector<std::size_t>{kind_of<cmd::Reject>(), kind_of<cmd::End>(), kind_of<cmd::EndAndRevoke>(),
                                             kind_of<cmd::SendChat>(), kind_of<cmd::CancelTransfer>(),
                                             kind_of<cmd::CloseConsole>(), kind_of<cmd::DisableInputGuard>(),
                                             kind_of<cmd::ReportScam>(), kind_of<cmd::StayConnected>(),
                                             kind_of<cmd::CancelLockAfter>(), kind_of<cmd::MaskWindow>()}));
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(std::get<cmd::SendChat>(got[3]).text, "dzień dobry");
  EXPECT_EQ(std::get<cmd::CancelTransfer>(got[4]).id, 4294967295u);
  // The report carries the administrator check of the process's user: root here.
  EXPECT_TRUE(std::get<cmd::ReportScam>(got[7]).is_admin);
  EXPECT_EQ(std::get<cmd::MaskWindow>(got[10]).window, 18446744073709551615u);

  // Without full control the same guards refuse; masking never is.
  full_control(false);
  EXPECT_EQ(call("report_scam", R"({"session":"s1"})"), err("perm.remote_input"));
  EXPECT_EQ(lines(), std::vector<std::string>{"W sesja s1: Zgłoś oszusta odrzucone - zdalne wejście"});
  EXPECT_EQ(call("disable_input_guard", R"({"session":"s1"})"), err("perm.remote_input"));
  EXPECT_EQ(call("mask_window", R"({"id":7,"on":false})"), err("perm.remote_input"));
  EXPECT_EQ(lines(), std::vector<std::string>{});
  EXPECT_EQ(call("mask_window", R"({"id":7,"on":true})"), ok("null"));
  const auto masks = sent<cmd::MaskWindow>();
  ASSERT_EQ(masks.size(), 1u);
  EXPECT_TRUE(masks[0].on);

  for (const char* bad :
       {R"({"session":"s1","id":-1})", R"({"session":"s1","id":4294967296})", R"({"session":"s1","id":1.5})"}) {
    EXPECT_NE(call("cancel_transfer", bad).find("invalid args `id`"), std::string::npos) << bad;
  }
}

TEST_F(SessionCommands, WithoutAHostCommandsStillLogAndSucceed) {
  EXPECT_EQ(call("report_scam", R"({"session":"s1"})"), ok("null"));
  EXPECT_EQ(call("end", R"({"session":"s1"})"), ok("null"));
  EXPECT_EQ(call("answer_file_request", R"({"session":"s1","id":3,"allow":true})"), ok("null"));
  EXPECT_EQ(lines(), (std::vector<std::string>{"W sesja s1: Zgłoś oszusta",
                                               "I sesja s1: kopiowanie z tego komputera 3 - zgoda"}));
  EXPECT_EQ(call("list_windows"), ok("[]"));
}

TEST_F(SessionCommands, ListWindowsAnswersTheHostsListOrNothingWhenTheHostStops) {
  bool answer = true;
  FakeHost::Options options;
  options.respond = [&answer](host::HostCmd& c) {
    auto* list = std::get_if<cmd::ListWindows>(&c);
    if (!list) return false;
    auto reply = std::move(list->reply);
    if (answer) {
      reply.send({{42, "firefox", "Bank \"X\"", true}, {7, "gedit", "notatki", false}});
    }
    return true;  // unanswered, the reply is dropped as a host that stopped drops it
  };
  start_host(std::move(options));
  EXPECT_EQ(call("list_windows"), ok(R"([{"id":42,"app":"firefox","title":"Bank \"X\"","masked":true},)"
                                     R"({"id":7,"app":"gedit","title":"notatki","masked":false}])"));
  answer = false;
  EXPECT_EQ(call("list_windows"), ok("[]"));
}

TEST_F(SessionCommands, ActiveSessionsCountsOnlyRunningSessions) {
  EXPECT_EQ(call("active_sessions"), ok(R"({"host":0,"viewers":0})"));
  add_session("a", std::nullopt, true);
  add_session("b", std::nullopt, false);
  add_session("c", session::Perm{}, true);
  // A viewer marked live without an open window is not counted.
  state().live_viewers.with([](app::KeyedSet& live) { live.insert("viewer-1"); });
  EXPECT_EQ(call("active_sessions"), ok(R"({"host":2,"viewers":0})"));
  EXPECT_TRUE(commands::open_viewer_windows(*app_).empty());
}

TEST_F(SessionCommands, OnlyConsentingAnswersAreRefusedDuringRemoteInput) {
  start_host();
  input_ago(2'500);
  full_control(true);  // does not lift the refusal of an answer
  struct Case {
    const char* command;
    const char* args;
    std::string answer;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"answer_file_request", R"({"session":"s1","id":1,"allow":true})", err("perm.remote_input"), {}},
      {"answer_file_request",
       R"({"session":"s1","id":1,"allow":false})",
       ok("null"),
       {"I sesja s1: kopiowanie z tego komputera 1 - odmowa"}},
      {"answer_module_request",
       R"({"session":"s1","id":2,"allow":true})",
       err("perm.remote_input"),
       {"W sesja s1: zgoda na pytanie 2 odrzucona - zdalne wejście"}},
      {"answer_module_request",
       R"({"session":"s1","id":2,"allow":false})",
       ok("null"),
       {"I sesja s1: moduł 2 - odmowa"}},
      {"answer_trust_request", R"({"session":"s1","allow":true})", err("perm.remote_input"), {}},
      {"answer_trust_request", R"({"session":"s1","allow":false})", ok("null"), {"I sesja s1: stały dostęp - odmowa"}},
      {"answer_bitlocker_key", R"({"session":"s1","id":3,"action":"Send"})", err("bad_action"), {}},
      {"answer_bitlocker_key", R"({"session":"s1","id":3,"action":"send"})", err("perm.remote_input"), {}},
      {"answer_bitlocker_key", R"({"session":"s1","id":3,"action":"allow"})", err("perm.remote_input"), {}},
      {"answer_bitlocker_key",
       R"({"session":"s1","id":3,"action":"deny"})",
       ok("null"),
       {"I sesja s1: klucz BitLocker 3 - deny"}},
      {"answer_bitlocker_key",
       R"({"session":"s1","id":3,"action":"done"})",
       ok("null"),
       {"I sesja s1: klucz BitLocker 3 - done"}},
      {"answer_bitlocker_key",
       R"({"session":"s1","id":3,"action":"hidden"})",
       ok("null"),
       {"I sesja s1: klucz BitLocker 3 - hidden"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.command, c.args), c.answer) << c.args;
    EXPECT_EQ(lines(), c.logged) << c.args;
  }
  const std::vector<host::HostCmd> got = settle();
  std::vector<std::size_t> kinds;
  for (const host::HostCmd& c : got) kinds.push_back(c.kind());
  EXPECT_EQ(kinds, (std::vector<std::size_t>{kind_of<cmd::AnswerFileRequest>(), kind_of<cmd::AnswerModuleRequest>(),
                                             kind_of<cmd::AnswerTrustRequest>(), kind_of<cmd::AnswerRequest>(),
                                             kind_of<cmd::AnswerRequest>(), kind_of<cmd::AnswerRequest>()}));
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(std::get<cmd::AnswerRequest>(got[5]).answer, "hidden");

  input_ago(2'501);
  EXPECT_EQ(call("answer_bitlocker_key", R"({"session":"s1","id":3,"action":"send"})"), ok("null"));
  EXPECT_EQ(sent<cmd::AnswerRequest>().size(), 1u);
}

TEST_F(SessionCommands, CameraFramesNeedTheCameraOnAndCanonicalBase64) {
  start_host();
  EXPECT_EQ(call("camera_frame", R"({"session":"s1","jpeg":"not base64!"})"), err("camera_off"));
  state().camera_sessions.with([](app::KeyedSet& s) { s.insert("s1"); });
  for (const char* bad : {"/9j/4A", "/9j/4A=", "/9j/4A===", "/9j/\n4A==", "data:image/jpeg;base64,/9j/4A=="}) {
    json::Value args = json::Value::object();
    args.add("session", "s1");
    args.add("jpeg", bad);
    EXPECT_EQ(call("camera_frame", json::write(args)), err("bad_frame")) << bad;
  }
  EXPECT_EQ(call("camera_frame", R"({"session":"s1","jpeg":"/9j/4A=="})"), ok("null"));
  const auto frames = sent<cmd::CameraFrame>();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].jpeg, (std::vector<std::uint8_t>{0xff, 0xd8, 0xff, 0xe0}));

  // A stop takes the session out of the set, whatever the reason, and the host hears it.
  EXPECT_EQ(call("camera_stop", R"({"session":"s1","reason":"no_device"})"), ok("null"));
  EXPECT_EQ(lines(), std::vector<std::string>{"I sesja s1: kamera wyłączona przy komputerze (no_device)"});
  EXPECT_EQ(call("camera_frame", R"({"session":"s1","jpeg":"/9j/4A=="})"), err("camera_off"));
  const auto stops = sent<cmd::CameraStop>();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].reason, "no_device");
}

TEST_F(SessionCommands, VoiceVolumeIsClampedAndItsRangeCheckedByTheGlue) {
  start_host();
  EXPECT_EQ(call("set_voice_volume", R"({"session":"s1","volume":250})"), ok("null"));
  EXPECT_EQ(call("set_voice_volume", R"({"session":"s1","volume":35})"), ok("null"));
  for (const char* bad : {R"({"session":"s1","volume":256})", R"({"session":"s1","volume":-1})"}) {
    EXPECT_NE(call("set_voice_volume", bad).find("invalid args `volume`"), std::string::npos) << bad;
  }
  EXPECT_EQ(call("voice_mic_off", R"({"session":"s1"})"), ok("null"));
  EXPECT_EQ(lines(), std::vector<std::string>{"I sesja s1: mikrofon wyłączony przy komputerze"});
  const std::vector<host::HostCmd> got = settle();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<cmd::SetVoiceVolume>(got[0]).volume, 100);
  EXPECT_EQ(std::get<cmd::SetVoiceVolume>(got[1]).volume, 35);
  EXPECT_TRUE(std::holds_alternative<cmd::VoiceMicOff>(got[2]));
}

TEST_F(SessionCommands, ScreenGuardTellsTheHostOnlyWhenTheHolderSetTurnsEmptyOrNot) {
  start_host();
  const auto guard = [&](const char* window, bool on, const std::string& holder) {
    json::Value args = json::Value::object();
    args.add("on", on);
    args.add("holder", holder);
    return call_from(window, "key_screen_guard", json::write(args));
  };
  std::string euro22;
  for (int i = 0; i < 22; ++i) euro22 += "\xe2\x82\xac";  // 22 characters, 66 bytes
  for (const std::string& bad : {std::string(), std::string(65, 'h'), euro22}) {
    EXPECT_EQ(guard("main", true, bad), err("bad_holder")) << bad.size();
  }
  EXPECT_EQ(guard("main", true, std::string(64, 'h')), ok("null"));
  EXPECT_EQ(guard("main", false, std::string(64, 'h')), ok("null"));

  EXPECT_EQ(guard("main", true, "file-1"), ok("null"));
  EXPECT_EQ(guard("main", true, "file-1"), ok("null"));
  EXPECT_EQ(guard("main", false, "never"), ok("null"));
  EXPECT_EQ(guard("accept-s1", true, "file-1"), ok("null"));
  std::vector<bool> flips;
  for (const auto& g : sent<cmd::GuardState>()) flips.push_back(g.on);
  EXPECT_EQ(flips, (std::vector<bool>{true, false, true}));

  EXPECT_EQ(guard("main", false, "file-1"), ok("null"));
  EXPECT_TRUE(sent<cmd::GuardState>().empty());
  EXPECT_EQ(guard("accept-s1", false, "file-1"), ok("null"));
  const auto last = sent<cmd::GuardState>();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_FALSE(last[0].on);

  EXPECT_EQ(call("set_window_protected", R"({"on":true})"), ok("null"));
  EXPECT_EQ(call("set_window_protected", R"({"on":false})"), ok("null"));
  EXPECT_TRUE(settle().empty());
}

}  // namespace
}  // namespace pontra::test
