// The viewer-message readers over the session harness: the gate, the hello, the handlers run on the reader and the
// kinds forwarded to the loop.
#include "engine/session/readers.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "engine/rt/async.hpp"
#include "engine/transfer/clip_shared.hpp"
#include "support/eventually.hpp"
#include "support/session_harness.hpp"

namespace pontra::session {
namespace {

using namespace std::chrono_literals;

struct Readers : ::testing::Test {
  Readers() {
    h.args.activity = std::make_shared<Activity>();
    h.build();
    h.shared->fingerprints.set({"sha-256 AA", "sha-256 BB"});
  }

  void take(const std::string& text, ReaderChannel ch = ReaderChannel::control) { reader_take(*h.shared, ch, text); }
  void authorize(Perm perm) { h.shared->perm->set(perm); }
  static Perm all_perm() {
    Perm p;
    p.input = p.clipboard = p.files = p.draw = p.diag = true;
    return p;
  }
  std::vector<SessionCmd> loop_cmds() {
    std::vector<SessionCmd> out;
    while (auto c = h.inbox.try_recv()) out.push_back(std::move(*c));
    return out;
  }
  template <class T>
  std::vector<T> host_of() {
    std::vector<T> out;
    for (auto& m : h.host_messages())
      if (auto* t = std::get_if<T>(&m)) out.push_back(std::move(*t));
    return out;
  }
  static std::size_t lines_with(const std::vector<test::LogRecord>& logs, std::string_view part) {
    std::size_t n = 0;
    for (const auto& r : logs) n += r.message.find(part) != std::string::npos;
    return n;
  }
  std::uint64_t wall_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(h.clock.wall().time_since_epoch()).count());
  }

  test::SessionHarness h;
};

TEST_F(Readers, GateBeforeAndAfterAuthorisationWithThrottledRefusalLine) {
  take(R"({"t":"kd","code":"KeyA","mods":[]})");
  take(R"({"t":"stay"})");
  EXPECT_TRUE(h.logs().empty());
  EXPECT_EQ(h.shared->activity->last_ms.load(), 0u);

  Perm no_input = all_perm();
  no_input.input = false;
  authorize(no_input);
  take(R"({"t":"kd","code":"KeyA","mods":[]})");
  h.clock.advance(2s);
  take(R"({"t":"mb","b":0,"d":true})");
  take(R"({"t":"ku","code":"KeyA","mods":[]})");  // refused, never logged
  auto logs = h.logs();
  ASSERT_EQ(lines_with(logs, "wejscie odrzucone"), 1u);
  EXPECT_EQ(lines_with(logs, fmt::format("sesja sess-1: wejscie odrzucone - brak uprawnienia (perm {})",
                                         perm_json(no_input))),
            1u);
  h.clock.advance(1s);
  take(R"({"t":"wh","dx":0,"dy":3})");
  EXPECT_EQ(lines_with(h.logs(), "wejscie odrzucone"), 1u);
  EXPECT_EQ(h.shared->activity->last_ms.load(), 0u);  // refused input renews nothing

  take(R"({"t":"stay"})");
  EXPECT_EQ(h.shared->activity->last_ms.load(), wall_ms());
  h.clock.advance(1s);
  take(R"({"t":"chat","text":"hej"})");
  EXPECT_EQ(h.shared->activity->last_ms.load(), wall_ms());

  // Text that is not UTF-8 or not a message is dropped without a line.
  take("{\"t\":\"chat\",\"text\":\"\xff\xfe\"}");
  take("not json");
  EXPECT_TRUE(h.logs().empty());
  EXPECT_EQ(host_of<to_host::Chat>().size(), 1u);
  EXPECT_EQ(h.shared->chat_in.load(), 1u);
}

TEST_F(Readers, FirstHelloGoesToTheHostWithTheVerifiedKeyAndTheCutWindowToken) {
  h.shared->verified_viewer_key.set("viewer-key");
  std::string win;
  for (int i = 0; i < 100; ++i) win += "ż";
  take(fmt::format(R"({{"t":"hello","password":"tajne","pake":true,"name":"Imie","idle":true,"win":"{}"}})", win));
  take(R"({"t":"hello","password":"","name":"Drugi","win":"w2"})");  // ignored by the flag
  auto hellos = host_of<to_host::Hello>();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].session, "sess-1");
  EXPECT_EQ(hellos[0].offer_fp, "sha-256 AA");
  EXPECT_EQ(hellos[0].answer_fp, "sha-256 BB");
  std::string cut;
  for (int i = 0; i < 64; ++i) cut += "ż";
  EXPECT_EQ(hellos[0].name, cut);
  EXPECT_EQ(hellos[0].device_key, std::optional<std::string>("viewer-key"));
  EXPECT_TRUE(hellos[0].pake);
  EXPECT_TRUE(h.shared->activity->idle.load());
  auto logs = h.logs();
  EXPECT_EQ(lines_with(logs, "sesja sess-1: jawne haslo w hello odrzucone (tylko PAKE)"), 1u);
  for (const auto& r : logs) EXPECT_EQ(r.message.find("tajne"), std::string::npos);

  authorize(all_perm());
  take(R"({"t":"hello","win":"w3"})");
  EXPECT_TRUE(host_of<to_host::Hello>().empty());
}

TEST_F(Readers, HelloNeverCarriesAKeyThatDidNotVerifyForThisConnection) {
  // No statement over this connection's offer verified: whatever key the viewer claims, none goes on.
  take(R"({"t":"hello","password":"","win":"w"})");
  auto hellos = host_of<to_host::Hello>();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_FALSE(hellos[0].device_key.has_value());
  EXPECT_TRUE(h.logs().empty());  // an empty password warns of nothing
}

TEST_F(Readers, PakeReplyOnlyAfterAHelloAndOnlyOnce) {
  take(R"({"t":"pake","msg":"m0","confirm":"c0"})");
  EXPECT_TRUE(host_of<to_host::PakeReply>().empty());
  take(R"({"t":"hello","pake":true,"win":"w"})");
  take(R"({"t":"pake","msg":"m1","confirm":"c1"})");
  take(R"({"t":"pake","msg":"m2","confirm":"c2"})");
  auto replies = host_of<to_host::PakeReply>();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].msg, "m1");
  EXPECT_EQ(replies[0].confirm, "c1");
}

TEST_F(Readers, DrawBudgetCountsEveryPieceAndClampsWhatGoes) {
  authorize(all_perm());
  auto stroke = [](std::size_t n, double x = 0.5) {
    std::string pts;
    for (std::size_t i = 0; i < n; ++i) pts += fmt::format("{}[{},0.5]", i ? "," : "", x);
    return fmt::format(R"({{"t":"draw","id":7,"pts":[{}],"end":true}})", pts);
  };
  h.shared->shown_display.store(1);
  take(stroke(2, 1.5));
  auto draws = host_of<to_host::Draw>();
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].pts, (std::vector<std::pair<double, double>>{{1.0, 0.5}, {1.0, 0.5}}));
  EXPECT_EQ(draws[0].display, 1u);
  EXPECT_EQ(draws[0].id, 7u);
  EXPECT_TRUE(draws[0].end);

  h.clock.advance(1s);  // a new window
  take(stroke(65));     // too long: dropped, still counted
  take(stroke(1435));   // dropped; the window holds 1500 now
  take(stroke(1));      // over the budget
  EXPECT_TRUE(host_of<to_host::Draw>().empty());
  h.clock.advance(1s);
  take(stroke(1000));
  take(stroke(600));
  take(stroke(10));  // the window's 1600 points exceed the budget
  EXPECT_TRUE(host_of<to_host::Draw>().empty());
  h.clock.advance(1s);
  take(stroke(10));
  EXPECT_EQ(host_of<to_host::Draw>().size(), 1u);
}

TEST_F(Readers, ClipboardTextOnlyWhileTheHostReceives) {
  authorize(all_perm());
  h.shared->clip_host_receives.store(false);
  take(R"({"t":"clip","text":"kopia"})");
  EXPECT_EQ(lines_with(h.logs(), "sesja sess-1: schowek od podgladu odrzucony - przyjmowanie wylaczone na tym komputerze"),
            1u);
  EXPECT_TRUE(h.platform->clipboard_writes().empty());
  EXPECT_FALSE(h.shared->last_viewer_clip.copy().has_value());

  h.shared->clip_host_receives.store(true);
  take(R"({"t":"clip","text":"kopia"})");
  EXPECT_EQ(h.shared->last_viewer_clip.copy(), std::optional<std::string>("kopia"));
  // The finished text transfer: the shell hears it and the journal gets its record.
  std::vector<to_host::Transfer> done;
  ASSERT_TRUE(test::eventually([&] {
    for (auto& t : host_of<to_host::Transfer>()) done.push_back(std::move(t));
    return !done.empty();
  }));
  EXPECT_EQ(h.platform->clipboard_writes(), std::vector<std::string>{"kopia"});
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].kind, "text");
  EXPECT_EQ(done[0].state, "done");
  EXPECT_EQ(done[0].total, 5u);
  EXPECT_EQ(transfer::clip_journal_take(*h.shared->clip).size(), 1u);

  // Once the end began nothing more reaches the desktop.
  h.shared->ending.store(true);
  take(R"({"t":"clip","text":"po koncu"})");
  take(R"({"t":"draw","id":1,"pts":[[0.1,0.1]]})");
  EXPECT_EQ(h.platform->clipboard_writes().size(), 1u);
  EXPECT_TRUE(host_of<to_host::Draw>().empty());
}

TEST_F(Readers, ClipPolicyAndWatchSwitches) {
  authorize(Perm{});
  h.shared->clip_viewer_accepts.store(true);
  take(R"({"t":"clip_policy","send":true,"receive":false})");
  EXPECT_FALSE(h.shared->clip_viewer_accepts.load());
  EXPECT_EQ(transfer::clip_policy(*h.shared->clip), (transfer::ClipPolicy{false, true}));
  EXPECT_EQ(lines_with(h.logs(), "sesja sess-1: schowek podgladu - wysylanie true, przyjmowanie false"), 1u);

  take(R"({"t":"text_focus_watch","on":true})");
  take(R"({"t":"journal_watch","on":true})");
  take(R"({"t":"type_keys_stop"})");  // passes without "input"
  EXPECT_TRUE(h.shared->text_focus_watch.load());
  EXPECT_TRUE(h.shared->type_keys_stop.load());
  std::lock_guard lock(h.shared->journal_mu);
  EXPECT_TRUE(h.shared->journal->watch);
}

TEST_F(Readers, RefusedFileOfferIsAnsweredThroughTheLoop) {
  Perm p = all_perm();
  p.files = false;
  authorize(p);
  take(R"({"t":"files_offer","id":12,"files":[]})");
  EXPECT_EQ(lines_with(h.logs(), "sesja sess-1: oferta plikow 12 od podgladu odrzucona - brak uprawnienia files"), 1u);
  auto cmds = loop_cmds();
  ASSERT_EQ(cmds.size(), 1u);
  auto* refused = std::get_if<session_cmd::FilesOfferRefused>(&cmds[0]);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->id, 12u);
  EXPECT_EQ(refused->reason, "no_permission");
}

TEST_F(Readers, HostServiceRequestsAndOneLogUploadPerSession) {
  authorize(Perm{});
  take(R"({"t":"host_settings_get"})");
  take(R"({"t":"host_settings","set":{"x":1}})");
  take(R"({"t":"trust_request"})");
  take(R"({"t":"diag_upload","reason":"fps"})");
  take(R"({"t":"diag_upload","reason":"again"})");
  auto msgs = h.host_messages();
  ASSERT_EQ(msgs.size(), 4u);
  auto& get = std::get<to_host::HostSettings>(msgs[0]);
  EXPECT_FALSE(get.values.has_value());
  auto& set = std::get<to_host::HostSettings>(msgs[1]);
  ASSERT_TRUE(set.values.has_value());
  EXPECT_NE(set.values->find("x"), nullptr);
  EXPECT_EQ(std::get<to_host::TrustRequest>(msgs[2]).session, "sess-1");
  EXPECT_EQ(std::get<to_host::WeakSession>(msgs[3]).reason, "fps");
}

// Each forwarded text and the `SessionCmd` it must become; the loop gets them in channel order.
TEST_F(Readers, ForwardedKindsReachTheLoopInChannelOrder) {
  authorize(all_perm());
  const struct {
    const char* text;
    std::function<bool(const SessionCmd&)> check;  // empty: nothing reaches the loop
  } cases[] = {
      {R"({"t":"audio","on":true})", [](auto& c) { return std::get<session_cmd::Audio>(c).on; }},
      {R"({"t":"camera","on":true})", [](auto& c) { return std::get<session_cmd::Camera>(c).on; }},
      {R"({"t":"camera_ack","seq":4})", [](auto& c) { return std::get<session_cmd::CameraAck>(c).seq == 4; }},
      {R"({"t":"voice","talk":true})", [](auto& c) { return std::get<session_cmd::Voice>(c).talk; }},
      {R"({"t":"voice_mic","on":true})", [](auto& c) { return std::get<session_cmd::VoiceMic>(c).on; }},
      {R"({"t":"module_run","id":3,"module":"events","args":{}})",
       [](auto& c) { return std::get<session_cmd::ModuleRun>(c).module == "events"; }},
      {R"({"t":"bitlocker_key","id":3,"drive":"C:"})",
       [](auto& c) { return std::get<session_cmd::BitlockerKey>(c).drive == "C:"; }},
      {R"({"t":"screen","id":2})", [](auto& c) { return std::get<session_cmd::SelectDisplay>(c).index == 2; }},
      {R"({"t":"power","action":"lock"})",
       [](auto& c) { return std::get<session_cmd::Power>(c).action == PowerAction::lock; }},
      {R"({"t":"lock_after","on":true})", [](auto& c) { return std::get<session_cmd::LockAfter>(c).on; }},
      {R"({"t":"console_open","id":5,"shell":"bash"})",
       [](auto& c) { return std::get<session_cmd::ConsoleOpen>(c).id == 5; }},
      {R"({"t":"console_window","shell":"bash"})",
       [](auto& c) { return std::get<session_cmd::ConsoleWindow>(c).shell == "bash"; }},
      {R"({"t":"console_run","id":5,"seq":1,"cmd":"ls"})",
       [](auto& c) { return std::get<session_cmd::ConsoleRun>(c).cmd == "ls"; }},
      {R"({"t":"console_close","id":5})",
       [](auto& c) {
         auto& m = std::get<session_cmd::ConsoleClose>(c);
         return m.id == 5u && m.reason == "viewer";
       }},
      {R"({"t":"privacy_mode","on":true})", [](auto& c) { return std::get<session_cmd::PrivacyMode>(c).on; }},
      {R"({"t":"diag"})", [](auto& c) { return std::holds_alternative<session_cmd::Diag>(c); }},
      {R"({"t":"files_offer","id":9,"files":[]})", [](auto& c) { return std::get<session_cmd::FilesOffer>(c).id == 9; }},
      {R"({"t":"files_get","id":9})", [](auto& c) { return std::get<session_cmd::FilesGet>(c).id == 9; }},
      {R"({"t":"files_cancel","id":9,"reason":"user"})",
       [](auto& c) { return std::get<session_cmd::FilesCancel>(c).id == 9; }},
      {R"({"t":"recording","on":true})", [](auto& c) { return std::get<session_cmd::Recording>(c).on; }},
      {R"({"t":"resize_request","w":800,"h":600})", [](auto& c) { return std::get<session_cmd::Resize>(c).w == 800; }},
      {R"({"t":"displays"})", [](auto& c) { return std::holds_alternative<session_cmd::Displays>(c); }},
      {R"({"t":"wallpaper","hide":true})",
       [](auto& c) { return std::get<session_cmd::Wallpaper>(c).hide == std::optional<bool>(true); }},
      {R"({"t":"vstats","dec_fps":30,"drop_s":0})",
       [](auto& c) { return std::get<session_cmd::Vstats>(c).dec_fps == 30; }},
      {R"({"t":"quality"})",
       [](auto& c) { return std::get<session_cmd::Quality>(c).mode == std::optional(QualityMode::automatic); }},
      {R"({"t":"quality","mode":"speed"})",
       [](auto& c) { return std::get<session_cmd::Quality>(c).mode == std::optional(QualityMode::speed); }},
      {R"({"t":"cursor_mode","mode":"mouse"})", {}},
      {R"({"t":"cursor_mode","mode":"hidden"})",
       [](auto& c) { return std::get<session_cmd::CursorMode>(c).mode == "hidden"; }},
      {R"({"t":"select_display"})", {}},
      {R"({"t":"select_display","id":1,"all":true})",
       [](auto& c) { return std::get<session_cmd::SelectDisplay>(c).index == kAllDisplays; }},
      {R"({"t":"select_display","id":1})",
       [](auto& c) { return std::get<session_cmd::SelectDisplay>(c).index == 1; }},
      {R"({"t":"fm_list","id":1,"path":"/home"})",
       [](auto& c) { return std::get<viewer_msg::FmList>(std::get<session_cmd::Fm>(c).request).path == "/home"; }},
      {R"({"t":"fm_get","id":2,"path":"/d","have":{}})",
       [](auto& c) { return std::holds_alternative<viewer_msg::FmGet>(std::get<session_cmd::Fm>(c).request); }},
      {R"({"t":"fm_put","id":3,"dir":"/up","files":[]})",
       [](auto& c) { return std::holds_alternative<viewer_msg::FmPut>(std::get<session_cmd::Fm>(c).request); }},
      {R"({"t":"fm_put_part","id":3,"files":[]})",
       [](auto& c) { return std::holds_alternative<viewer_msg::FmPutPart>(std::get<session_cmd::Fm>(c).request); }},
      {R"({"t":"fm_rename","id":4,"path":"/a","name":"b"})",
       [](auto& c) { return std::holds_alternative<viewer_msg::FmRename>(std::get<session_cmd::Fm>(c).request); }},
      {R"({"t":"fm_mkdir","id":5,"path":"/a","name":"c"})",
       [](auto& c) { return std::holds_alternative<viewer_msg::FmMkdir>(std::get<session_cmd::Fm>(c).request); }},
      {R"({"t":"fm_delete","id":6,"paths":["/a"]})",
       [](auto& c) { return std::holds_alternative<viewer_msg::FmDelete>(std::get<session_cmd::Fm>(c).request); }},
      {R"({"t":"fm_cancel","id":7})",
       [](auto& c) { return std::get<viewer_msg::FmCancel>(std::get<session_cmd::Fm>(c).request).id == 7; }},
      // Handled on the reader: nothing reaches the loop.
      {R"({"t":"module_cancel","id":7})", {}},
      {R"({"t":"console_cancel","id":5})", {}},
      {R"({"t":"privacy_close","id":3})", {}},
      {R"({"t":"cad"})", {}},
      {R"({"t":"kd","code":"KeyA","mods":[]})", {}},
  };
  std::vector<const char*> expected;
  for (const auto& c : cases) {
    take(c.text);
    if (c.check) expected.push_back(c.text);
  }
  auto cmds = loop_cmds();
  ASSERT_EQ(cmds.size(), expected.size());
  std::size_t i = 0;
  for (const auto& c : cases) {
    if (!c.check) continue;
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(c.check(cmds[i++]));
  }
}

TEST_F(Readers, PrivacyCloseClosesOnlyATabOfTheLastPrivacyMessageWithItsLogLine) {
  h.shared->masked_tabs.set({4711, 99});
  take(R"({"t":"privacy_close","id":4711})");
  EXPECT_TRUE(h.platform->closed_windows.empty()) << "nothing before authorisation";
  Perm view_only = all_perm();
  view_only.input = false;
  authorize(view_only);
  take(R"({"t":"privacy_close","id":4711})");
  EXPECT_TRUE(h.platform->closed_windows.empty()) << "nothing without remote control";
  authorize(all_perm());
  for (const char* text :
       {R"({"t":"privacy_close","id":0})", R"({"t":"privacy_close","id":5})", R"({"t":"privacy_close","id":4711})"}) {
    take(text);
  }
  // The tab is closed on the blocking pool.
  const auto closed = [&] {
    std::lock_guard lock(h.platform->closed_mu);
    return h.platform->closed_windows;
  };
  EXPECT_TRUE(test::eventually([&] { return !closed().empty(); }));
  const auto logs = h.logs();
  EXPECT_EQ(lines_with(logs, "sesja sess-1: zamknij karte ze strona hasel (okno 4711)"), 1u);
  EXPECT_EQ(lines_with(logs, "zamknij karte"), 1u) << "unlisted windows and 0 leave no line";
  h.shared->masked_tabs.set({});
  take(R"({"t":"privacy_close","id":4711})");
  EXPECT_EQ(lines_with(h.logs(), "zamknij karte"), 0u) << "a window no longer masked is not closed";
  EXPECT_EQ(closed(), (std::vector<std::uint64_t>{4711}));
  EXPECT_TRUE(loop_cmds().empty());
}

TEST_F(Readers, HandlerThatThrowsIsLoggedAndTheReaderGoesOn) {
  authorize(all_perm());
  h.platform->clipboard_write_throws = true;
  take(R"({"t":"clip","text":"x"})");
  take(R"({"t":"chat","text":"dalej"})");
  EXPECT_TRUE(test::eventually([&] { return lines_with(h.logs(), "PANIKA: ") == 1; }));
  EXPECT_EQ(host_of<to_host::Chat>().size(), 1u);
}

TEST_F(Readers, ASlowClipboardHoldsUpNoReaderAndTextsKeepTheirOrder) {
  authorize(all_perm());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  h.platform->clipboard_write_hook = [&] {
    ++waiting;
    (void)released.wait_for(5s);  // bounded, so a reader that waits here shows as a failure, not a hang
  };
  take(R"({"t":"clip","text":"pierwszy"})");
  take(R"({"t":"clip","text":"drugi"})");
  take(R"({"t":"chat","text":"dalej"})");
  EXPECT_EQ(host_of<to_host::Chat>().size(), 1u);
  EXPECT_TRUE(h.platform->clipboard_writes().empty());
  EXPECT_TRUE(test::eventually([&] { return waiting.load() == 1; }));
  release.set_value();
  EXPECT_TRUE(test::eventually([&] { return h.platform->clipboard_writes().size() == 2; }));
  EXPECT_EQ(h.platform->clipboard_writes(), (std::vector<std::string>{"pierwszy", "drugi"}));
}

TEST_F(Readers, PointerChannelTakesOnlyMovesAndItsCloseLeavesTheSession) {
  authorize(all_perm());
  auto ptr = std::make_shared<test::MemoryPeerChannel>("ptr");
  auto control = std::make_shared<test::MemoryPeerChannel>("control");
  auto ptr_task = h.runtime.spawn(input_event_task(h.shared, ptr));
  auto control_task = h.runtime.spawn(control_channel_task(h.shared, control));
  ASSERT_TRUE(ptr->viewer_send(R"({"t":"chat","text":"nie tu"})"));
  ASSERT_TRUE(ptr->viewer_send(R"({"t":"mm","x":0.25,"y":0.75})"));
  ASSERT_TRUE(test::eventually([&] { return h.shared->pointer_pos.copy().has_value(); }));
  EXPECT_EQ(h.shared->pointer_pos.copy(), (std::optional<std::pair<double, double>>{{0.25, 0.75}}));
  EXPECT_EQ(h.shared->pointer_time.copy(), std::optional(h.clock.now()));
  EXPECT_EQ(h.shared->activity->last_ms.load(), 0u);
  ptr->viewer_close();
  ASSERT_TRUE(ptr_task.wait_for(5s).has_value());
  EXPECT_FALSE(h.shared->ended.load());
  EXPECT_TRUE(host_of<to_host::Chat>().empty());

  ASSERT_TRUE(control->viewer_send(R"({"t":"chat","text":"tu"})"));
  control->viewer_close();
  ASSERT_TRUE(control_task.wait_for(5s).has_value());
  EXPECT_TRUE(h.shared->ended.load());
  EXPECT_EQ(h.shared->end_reason, std::optional<std::string>("closed"));
  auto msgs = h.host_messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(std::get<to_host::Chat>(msgs[0]).text, "tu");
  EXPECT_EQ(std::get<to_host::Ended>(msgs[1]).reason, "closed");
}

}  // namespace
}  // namespace pontra::session
