// The loop's dispatch of requests, answers and transfers, and permission changes during a session.
#include "engine/session/dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "appconfig/hosts.hpp"
#include "engine/rt/async.hpp"
#include "engine/session/perm_change.hpp"
#include "engine/session/task.hpp"
#include "engine/session/window_journal.hpp"
#include "engine/transfer/clip_shared.hpp"
#include "engine/util/json_writer.hpp"
#include "engine/transfer/fm_request.hpp"
#include "support/eventually.hpp"
#include "support/session_harness.hpp"
#include "support/temp_dir.hpp"

namespace pontra::session {
namespace {

namespace dvm = viewer_msg;

struct Dispatch : ::testing::Test {
  Dispatch() {
    h.build();
    st.emplace(h.shared, SessionStart{}, h.clock.now());
    (void)h.logs();
  }
  void authorize(Perm perm) {
    session_cmd::Authorize a;
    a.perm = perm;
    admit(*st, a, CapsProbe{});
    st->outbox.clear();
  }
  void run(SessionCmd cmd) { (void)loop_command(*st, std::move(cmd), h.clock.now()); }
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& m : std::exchange(st->outbox, {})) out.push_back(host_msg_json(m));
    return out;
  }
  static std::vector<std::string> paths(const std::vector<FileEntry>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path);
    return out;
  }
  static FileEntry file(std::string path) {
    FileEntry e;
    e.path = std::move(path);
    e.size = 1;
    return e;
  }
  std::size_t log_lines(std::string_view text) {
    std::size_t n = 0;
    for (const auto& r : h.logs()) n += r.message == text;
    return n;
  }

  test::SessionHarness h;
  std::optional<LoopState> st;
};

TEST_F(Dispatch, FmPutGetsItsKeptPartsInArrivalOrderThenItsOwnList) {
  authorize(Perm{.files = true});
  run(session_cmd::Fm{dvm::FmPut{8, "/tmp", {file("own")}}});
  run(session_cmd::Fm{dvm::FmPutPart{7, {file("a"), file("b")}}});
  run(session_cmd::Fm{dvm::FmPutPart{7, {file("c")}}});
  run(session_cmd::Fm{dvm::FmPut{7, "/tmp", {file("d")}}});
  run(session_cmd::Fm{dvm::FmList{9, "/tmp"}});
  ASSERT_EQ(st->transfers.fm.size(), 3u) << "a part starts no task";
  const auto* alone = std::get_if<dvm::FmPut>(&st->transfers.fm[0].request);
  ASSERT_TRUE(alone);
  EXPECT_EQ(paths(alone->files), std::vector<std::string>{"own"});
  const auto* merged = std::get_if<dvm::FmPut>(&st->transfers.fm[1].request);
  ASSERT_TRUE(merged);
  EXPECT_EQ(paths(merged->files), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(std::holds_alternative<dvm::FmList>(st->transfers.fm[2].request));
  EXPECT_TRUE(h.shared->clip->pending_uploads.with([](auto& m) { return m.empty(); }));
  EXPECT_TRUE(sent().empty());
}

TEST_F(Dispatch, ModuleRunsAndBitlockerRequestsAreOnTheTimelineBeforeTheirTasks) {
  authorize(Perm{.modules = true});
  (void)st->recorder.take_pending();
  run(session_cmd::ModuleRun{3, "events", json::Value::object()});
  run(session_cmd::BitlockerKey{4, "C:"});
  std::vector<std::string> got;
  for (auto& e : st->recorder.take_pending()) got.push_back(e.kind + " " + json::write(e.data));
  EXPECT_EQ(got, (std::vector<std::string>{R"(module {"id":3,"module":"events"})", R"(bitlocker_key {"id":4})"}));
  EXPECT_EQ(st->module_runs.size(), 1u);
  EXPECT_EQ(st->bitlocker_requests.size(), 1u);
}

TEST_F(Dispatch, ALateNoCancelsTheRunningRequestALateYesAndUnknownIdsDoNothing) {
  authorize(Perm{});
  auto request = request_register(h.shared, 5);
  auto [tx, rx] = rt::Oneshot<bool>();
  auto question = question_register(h.shared, std::move(tx));
  auto asked_for = question_for_request(h.shared, question.number, 5);

  run(session_cmd::Answer{question.number, true});
  EXPECT_EQ(rx.try_recv(), std::optional<bool>(true));
  EXPECT_FALSE(request.cancel->load());

  run(session_cmd::Answer{question.number, true});  // late "yes"
  EXPECT_FALSE(request.cancel->load());
  EXPECT_FALSE(request.cancelled.try_recv());

  run(session_cmd::Answer{question.number + 2, false});  // a question nobody asked
  EXPECT_FALSE(request.cancel->load());

  run(session_cmd::Answer{question.number, false});  // late "no"
  EXPECT_TRUE(request.cancel->load());
  auto notice = request.cancelled.try_recv();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->request, 5u);
  EXPECT_EQ(notice->by, "person");

  // Once the request ended a "no" finds nothing to cancel.
  request.guard.reset();
  run(session_cmd::Answer{question.number, false});
  EXPECT_TRUE(sent().empty());
}

TEST_F(Dispatch, TypedTextReachesOnlyTheWaitingRequestAndASecondDiagnosticsRequestIsIgnored) {
  authorize(Perm{.diag = true});
  auto [tx, rx] = rt::Channel<std::string>();
  auto waiting = pending_text_register(h.shared, 4, std::move(tx));
  run(session_cmd::RequestText{6, "other"});
  run(session_cmd::RequestText{4, "hidden"});
  EXPECT_EQ(rx.try_recv(), std::optional<std::string>("hidden"));
  EXPECT_FALSE(rx.try_recv());
  waiting.reset();
  run(session_cmd::RequestText{4, "again"});
  EXPECT_FALSE(rx.try_recv());

  run(session_cmd::Diag{});
  EXPECT_TRUE(std::exchange(st->diag_request, false)) << "the first request queues a report task";
  EXPECT_TRUE(h.shared->diag_running.load()) << "and holds the running flag for it";
  run(session_cmd::Diag{});  // while that report is being produced
  EXPECT_FALSE(st->diag_request);
  EXPECT_TRUE(h.shared->diag_running.load()) << "the running report's flag is left alone";
  run(session_cmd::ConsoleClose{77, "viewer"});  // no such console
  EXPECT_TRUE(sent().empty());
}

TEST_F(Dispatch, CancelsCarryTheirReasonsAndARefusedOfferIsAnswered) {
  authorize(Perm{});
  run(session_cmd::FilesCancel{3});
  run(session_cmd::TransferCancel{4});
  EXPECT_EQ(st->cancels, (std::vector<TransferCancelStep>{
                             {TransferCancelStep::Kind::clip, 3, std::nullopt},
                             {TransferCancelStep::Kind::clip, 4, std::string("cancelled_by_host")},
                         }));
  run(session_cmd::FilesOfferRefused{9, "no_permission"});
  EXPECT_EQ(sent(), std::vector<std::string>{R"({"t":"files_cancel","id":9,"reason":"no_permission"})"});
  run(session_cmd::FilesOffer{dvm::FilesOffer{11, {file("x")}, std::nullopt}});
  run(session_cmd::FilesGet{12});
  ASSERT_EQ(st->transfers.offers.size(), 1u);
  EXPECT_EQ(st->transfers.offers[0].id, 11u);
  EXPECT_EQ(st->transfers.fetches, std::vector<std::uint32_t>{12});

  run(session_cmd::FmWithoutConsent{true});
  run(session_cmd::OwnDeviceFiles{true});
  EXPECT_TRUE(h.shared->clip->fm_unattended.load());
  EXPECT_TRUE(h.shared->clip->no_ask.load());
}

TEST_F(Dispatch, APermissionChangeBeforeAdmissionOnlyKeepsTheNewestSet) {
  run(session_cmd::SetPerm{Perm{.input = true, .files = true}});
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(h.shared->perm->copy());
  EXPECT_EQ(st->last_host_perm, (Perm{.input = true, .files = true}));
  EXPECT_TRUE(st->cancels.empty());
}

// Which transfers a withdrawn group stops, in the order the cancels run: the viewer's offers, the host's named
// offers, uploads, downloads.
TEST_F(Dispatch, AWithdrawnGroupStopsExactlyItsTransfers) {
  using K = TransferCancelStep::Kind;
  const std::string revoked = "revoked";
  struct Case {
    const char* name;
    Perm perm;
    std::vector<TransferCancelStep> cancels;
    bool consent_kept;
  };
  const Perm all{.input = true, .clipboard = true, .files = true, .files_from_host = true, .files_browse = true};
  Perm no_files = all;
  no_files.files = false;
  Perm no_browse = all;
  no_browse.files_browse = false;
  Perm no_host = all;
  no_host.files_from_host = false;
  const std::vector<Case> cases = {
      {"files", no_files, {{K::clip, 21, revoked}, {K::clip, 22, revoked}, {K::fm, 41, revoked}}, false},
      {"files_browse", no_browse, {{K::fm, 51, revoked}}, true},
      {"files_from_host", no_host, {{K::clip, 31, revoked}}, true},
      {"nothing", all, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& clip = *h.shared->clip;
    authorize(all);
    st->cancels.clear();
    clip.incoming.with([](auto& m) {
      m.clear();
      m[21] = transfer::IncomingOffer{};
      m[22] = transfer::IncomingOffer{};
    });
    clip.offers.with([](auto& m) {
      m.clear();
      m[31] = transfer::OutgoingOffer{};
      m[32] = transfer::OutgoingOffer{};
      m[32].names_withheld = true;
    });
    clip.fm_uploads.with([](auto& m) {
      m.clear();
      m[41] = transfer::FmUpload{};
    });
    clip.fm_downloads.with([](auto& m) {
      m.clear();
      m[51] = transfer::FmDownloadEntry{std::make_shared<std::atomic<bool>>(false), 1};
    });
    transfer::fm_put_part_add(clip, 9, {file("kept")});
    clip.fm_write_granted.store(true);
    (void)h.logs();

    run(session_cmd::SetPerm{c.perm});
    EXPECT_EQ(st->cancels, c.cancels);
    EXPECT_EQ(clip.fm_write_granted.load(), c.consent_kept);
    EXPECT_EQ(clip.pending_uploads.with([](auto& m) { return m.contains(9); }), c.consent_kept);
    const auto lines = h.logs();
    for (const auto& step : c.cancels) {
      const auto want = fmt::format("{}: transfer {} przerwany - odebrane uprawnienie",
                                    step.kind == K::clip ? "schowek" : "pliki", step.id);
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& r) { return r.message == want; }), 1)
          << want;
    }
    const auto out = sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].rfind(R"({"t":"perm")", 0), 0u) << out[0];
    EXPECT_EQ(out[1], R"({"t":"clip_policy","send":true,"receive":true})");
  }
}

TEST_F(Dispatch, WithdrawnInputReleasesHeldInputThenClosesTheConsoleOtherFlagsLeaveIt) {
  std::vector<std::string> calls;
  st->console_closer = [&](std::optional<std::uint32_t> id, const std::string& reason) -> std::optional<std::uint32_t> {
    const bool released = !h.shared->held_buttons.copy()[0] && h.shared->held_keys.copy().empty();
    calls.push_back(fmt::format("{}:{}:{}", id.has_value(), reason, released));
    return 6;
  };
  const Perm with_input{.input = true, .clipboard = true, .files = true};
  authorize(with_input);
  h.shared->held_buttons.set({true, false, false});
  h.shared->held_keys.set({"KeyA"});
  Perm no_files = with_input;
  no_files.files = false;
  run(session_cmd::SetPerm{no_files});
  EXPECT_TRUE(calls.empty());
  (void)sent();

  Perm no_input = no_files;
  no_input.input = false;
  run(session_cmd::SetPerm{no_input});
  EXPECT_EQ(calls, std::vector<std::string>{"false:revoked:true"});
  EXPECT_EQ(h.platform->injected().size(), 2u) << "the button and the key";
  const auto out = sent();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2], R"({"t":"console","id":6,"state":"closed","reason":"revoked"})");
  const auto controls = h.journal_entries("control");
  ASSERT_FALSE(controls.empty());
  EXPECT_EQ(controls.back().find("on")->as_bool(), std::optional<bool>(false));
}

TEST_F(Dispatch, ClipboardDirectionsAreToldOnEveryChangeAndWithheldWithoutThePermission) {
  authorize(Perm{.clipboard = true});
  run(session_cmd::ClipPolicy{true, true});  // as before
  EXPECT_TRUE(sent().empty());
  run(session_cmd::ClipPolicy{true, false});
  EXPECT_EQ(sent(), std::vector<std::string>{R"({"t":"clip_policy","send":true,"receive":false})"});
  EXPECT_EQ(log_lines(fmt::format("sesja {}: schowek hosta - wysylanie true, przyjmowanie false", h.shared->session_id)),
            1u);
  EXPECT_EQ(transfer::clip_policy(*h.shared->clip), (transfer::ClipPolicy{true, false}));

  run(session_cmd::SetPerm{Perm{}});
  (void)sent();
  run(session_cmd::ClipPolicy{false, true});
  EXPECT_EQ(sent(), std::vector<std::string>{R"({"t":"clip_policy","send":false,"receive":false})"});
}

TEST(FinanceGuardActive, OnlyASetFlagOrAFinanceLabelCounts) {
  struct Case {
    bool flag;
    std::vector<bool> flags;
    std::vector<std::string> labels;
    std::map<std::string, bool, std::less<>> keyed;
    bool want;
  };
  const std::vector<Case> cases = {
      {false, {}, {}, {}, false},
      {false, {false, false}, {"Browser passwords"}, {{"other", true}}, false},
      {false, {}, {"finance"}, {{"finance", true}}, false},
      {false, {}, {"finance:bank.example"}, {}, true},
      {false, {}, {}, {{"finance:bank.example", false}}, true},
      {false, {false, true}, {}, {}, true},
      {true, {}, {}, {}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(finance_guard_active(c.flag, c.flags, c.labels, c.keyed), c.want) << i;
  }
}

rt::Awaitable<void> dispatch_road_loop(const SessionEnv* env, std::shared_ptr<SessionShared> shared,
                                       SessionStart start, rt::Receiver<SessionCmd> inbox) {
  auto loop = run_session_loop(*env, std::move(shared), std::move(start), std::move(inbox));
  (void)co_await std::move(loop);
}

// The session loop running on the harness with one open "control" channel from the viewer.
struct RoadLoop {
  explicit RoadLoop(test::SessionHarness& h) {
    auto [channels_tx, channels_rx] = rt::Channel<std::shared_ptr<PeerChannel>>();
    (void)channels_tx.send(control);
    SessionStart start;
    start.channels = std::move(channels_rx);
    env.runtime = &h.runtime;
    env.clock = &h.clock;
    task.emplace(h.runtime.spawn(dispatch_road_loop(&env, h.shared, std::move(start), std::move(h.inbox))));
  }
  std::shared_ptr<test::MemoryPeerChannel> control = std::make_shared<test::MemoryPeerChannel>("control");
  SessionEnv env;
  std::optional<rt::Task> task;
};

// Through the running loop: the option flag reaches the file manager, its request runs as a task, the browse
// question is answered through the loop, and no write question follows in an unattended session.
TEST(DispatchRoad, AnUnattendedFileManagerRequestRunsWithOnlyTheBrowseQuestion) {
  test::SessionHarness h;
  h.build();
  test::TempDir dir;
  const auto folder = std::filesystem::canonical(dir.path());
  RoadLoop road(h);
  auto& control = road.control;
  auto& loop = *road.task;

  (void)h.inbox_tx.send(session_cmd::Authorize{Perm{.files = true}, std::nullopt});
  (void)h.inbox_tx.send(session_cmd::FmWithoutConsent{true});
  (void)h.inbox_tx.send(session_cmd::Fm{dvm::FmMkdir{5, folder.string(), "made"}});
  auto browse = h.next_question();
  ASSERT_TRUE(browse);
  EXPECT_EQ(browse->module, "files_browse");
  (void)h.inbox_tx.send(session_cmd::Answer{browse->id, true});
  // The host service is then asked whether browsing holds for the rest of the session: not here.
  bool browse_told = false;
  for (int i = 0; i < 50 && !browse_told; ++i) {
    auto m = h.host.recv_for(std::chrono::milliseconds(100));
    if (!m) continue;
    if (auto* b = std::get_if<to_host::BrowseRequest>(&*m)) {
      (void)b->reply.send(false);
      browse_told = true;
    }
  }
  EXPECT_TRUE(browse_told);
  ASSERT_TRUE(test::eventually([&] { return !control->sent_tagged("fm_ok").empty(); }));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "made"));
  EXPECT_FALSE(h.next_question(std::chrono::milliseconds(200))) << "no write question";

  (void)h.inbox_tx.send(session_cmd::Stop{});
  EXPECT_TRUE(loop.wait_for(std::chrono::seconds(10)).has_value());
}

// Through the running loop, on the viewer's "control" channel: the program's own identifier folders are
// protected on this computer, and a name that is no single valid name is answered "bad_name" rather than dropped.
TEST(DispatchRoad, FileManagerRequestsMeetTheOwnFoldersAndBadNamesWithAnAnswer) {
  test::SessionHarness h;
  h.build();
  test::TempDir dir;
  const auto folder = std::filesystem::canonical(dir.path());
  const auto own = folder / ".config" / appconfig::app_identifier();
  std::filesystem::create_directories(own);
  {
    std::ofstream(folder / "file.txt") << "x";
  }
  RoadLoop road(h);
  auto& control = road.control;
  auto& loop = *road.task;
  (void)h.inbox_tx.send(session_cmd::Authorize{Perm{.files = true, .files_browse = true}, std::nullopt});
  (void)h.inbox_tx.send(session_cmd::FmWithoutConsent{true});
  // The reader lets the file manager through once the viewer is admitted.
  ASSERT_TRUE(test::eventually([&] { return h.shared->perm->copy().has_value(); }));

  const auto mkdir = [](std::uint32_t id, const std::filesystem::path& in, std::string_view name) {
    return fmt::format(R"({{"t":"fm_mkdir","id":{},"path":"{}","name":"{}"}})", id, in.string(), name);
  };
  const auto code_of = [&](std::uint32_t id) -> std::optional<std::string> {
    for (const auto& e : control->sent_tagged("fm_err"))
      if (e.find("id")->as_u64() == id) return std::string(e.find("code")->as_string().value_or(""));
    return std::nullopt;
  };
  struct Case {
    std::uint32_t id;
    std::string text;
    std::string code;
  };
  const std::vector<Case> cases = {
      {1, mkdir(1, own, "made"), "protected"},
      {2, mkdir(2, folder, "a/b"), "bad_name"},
      {3, mkdir(3, folder, ".."), "bad_name"},
      {4, mkdir(4, folder, ""), "bad_name"},
      {5, fmt::format(R"({{"t":"fm_rename","id":5,"path":"{}","name":"x/y"}})", (folder / "file.txt").string()),
       "bad_name"},
  };
  for (const auto& c : cases) ASSERT_TRUE(control->viewer_send(c.text));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(test::eventually([&] { return code_of(c.id).has_value(); })) << "no answer";
    EXPECT_EQ(code_of(c.id), std::optional<std::string>(c.code));
  }
  EXPECT_FALSE(std::filesystem::exists(own / "made"));
  EXPECT_TRUE(std::filesystem::exists(folder / "file.txt"));
  EXPECT_TRUE(control->sent_tagged("fm_ok").empty());

  (void)h.inbox_tx.send(session_cmd::Stop{});
  EXPECT_TRUE(loop.wait_for(std::chrono::seconds(10)).has_value());
}

}  // namespace
}  // namespace pontra::session
