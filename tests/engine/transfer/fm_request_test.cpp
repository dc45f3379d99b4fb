#include "engine/transfer/fm_request.hpp"

#include <gtest/gtest.h>

#include "engine/transfer/fm_upload.hpp"
#include "engine/util/json.hpp"
#include "fm_fixture_session.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace pontra::transfer::test {
namespace {

namespace vm = session::viewer_msg;
using fmtest::touch;

session::Perm browse_only() { return session::Perm{.files_browse = true}; }
session::Perm full_files() { return session::Perm{.files = true, .files_browse = true}; }

std::string code_of(const json::Value& v) { return std::string(v.find("code")->as_string().value_or("")); }

TEST(FmRequests, CancelRunsInPrivacyModeWithoutPermissionOrConsent) {
  FmSessionFixture f;
  f.perms(session::Perm{});
  f.env.system_action = [] { return std::shared_ptr<void>(); };  // privacy mode
  FmUpload up;
  up.request = 5;
  up.target = "/tmp";
  f.clip->fm_uploads.with([&](auto& m) { m[kFmIdOffset + 9] = std::move(up); });
  f.request(vm::FmCancel{5});
  EXPECT_TRUE(f.questions().empty());
  EXPECT_TRUE(f.texts().empty());
  EXPECT_TRUE(f.clip->fm_uploads.with([](auto& m) { return m.empty(); }));
  EXPECT_EQ(f.states_of(kFmIdOffset + 9), std::vector<std::string>{"cancelled"});
}

TEST(FmRequests, BrowsePermissionAsksNothing) {
  FmSessionFixture f;
  f.perms(browse_only());
  f.request(vm::FmList{1, f.home.home().string()});
  EXPECT_TRUE(f.questions().empty());
  EXPECT_TRUE(f.tagged("fm_wait").empty());
  ASSERT_EQ(f.tagged("fm_list").size(), 1u);
}

TEST(FmRequests, ConcurrentListsPutOneQuestionAndShareSessionConsent) {
  FmSessionFixture f;
  f.perms(session::Perm{.files = true});
  f.browse = FmSessionFixture::BrowseAnswer::yes;
  auto first = f.start(vm::FmList{1, f.home.home().string()});
  auto second = f.start(vm::FmList{2, f.home.home().string()});
  ASSERT_TRUE(pontra::test::eventually([&] { return f.open_count() == 1; }));
  EXPECT_EQ(f.questions().size(), 1u);
  ASSERT_TRUE(f.answer_open(std::nullopt));
  ASSERT_TRUE(first.wait_for(std::chrono::seconds(10)).has_value());
  ASSERT_TRUE(second.wait_for(std::chrono::seconds(10)).has_value())
      << f.questions().size() << " " << f.open_count() << " " << f.texts().size() << " " << f.question_lock->locked();
  EXPECT_EQ(f.questions().size(), 1u);
  EXPECT_EQ(f.questions()[0].kind, "files_browse");
  EXPECT_EQ(f.tagged("fm_list").size(), 2u);
  EXPECT_TRUE(f.perm->copy()->files_browse);
  auto granted = f.records_of("browse_granted");
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(json::write(granted[0]), R"({"op":"browse_granted","session":true,"via":"fm"})");
  // The first listing tells the application once.
  ASSERT_TRUE(f.host_settled());
  int browse_events = 0;
  for (const auto& e : f.fm_events()) browse_events += e.state == "browse" && e.direction == "from_host";
  EXPECT_EQ(browse_events, 1);
}

TEST(FmRequests, HostRefusalOrSilenceKeepsAskingPerRequest) {
  for (auto answer : {FmSessionFixture::BrowseAnswer::no, FmSessionFixture::BrowseAnswer::silent}) {
    FmSessionFixture f;
    f.perms(session::Perm{.files = true});
    f.browse = answer;
    f.browse_limit = std::chrono::milliseconds(20);
    f.answer = "allow";
    f.request(vm::FmList{1, f.home.home().string()});
    f.request(vm::FmList{2, f.home.home().string()});
    EXPECT_EQ(f.questions().size(), 2u);
    EXPECT_EQ(f.tagged("fm_list").size(), 2u);
    EXPECT_FALSE(f.perm->copy()->files_browse);
    EXPECT_EQ(f.tagged("fm_wait").size(), 2u);
  }
}

TEST(FmRequests, RefusedBrowseIsRecordedAnsweredAndToldToTheHost) {
  FmSessionFixture f;
  f.perms(session::Perm{.files = true});
  f.answer = "timeout";
  f.request(vm::FmList{4, f.home.home().string()});
  auto errs = f.tagged("fm_err");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(json::write(errs[0]), R"({"code":"timeout","id":4,"t":"fm_err"})");
  EXPECT_EQ(f.records_of("browse").size(), 1u);
  ASSERT_TRUE(pontra::test::eventually([&] {
    std::lock_guard lock(f.mu);
    return f.states.size() == 1;
  }));
  EXPECT_EQ(f.states[0].module, "files_browse");
  EXPECT_EQ(f.states[0].state, "denied");
  EXPECT_EQ(f.states[0].detail, "timeout");
  EXPECT_EQ(f.states[0].id, f.questions()[0].number);
}

TEST(FmRequests, ChangesCheckPrivacyModeFirstThenTheFilesPermission) {
  const auto home_dir = [](FmSessionFixture& f) { return f.home.home().string(); };
  struct Case {
    const char* name;
    bool privacy;
    session::Perm perm;
    const char* code;
  } cases[] = {
      {"privacy mode without files", true, browse_only(), "privacy_mode"},
      {"browse only", false, browse_only(), "no_permission"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FmSessionFixture f;
    f.perms(c.perm);
    if (c.privacy) f.env.system_action = [] { return std::shared_ptr<void>(); };
    touch(f.home / "a.txt", "abc");
    const std::vector<FmRequest> changes = {
        vm::FmPut{1, home_dir(f), {recv_file(0, "n.txt", 1)}}, vm::FmRename{2, (f.home / "a.txt").string(), "b.txt"},
        vm::FmMkdir{3, home_dir(f), "new"}, vm::FmDelete{4, {(f.home / "a.txt").string()}}};
    for (const auto& r : changes) f.request(r);
    auto errs = f.tagged("fm_err");
    ASSERT_EQ(errs.size(), 4u);
    for (const auto& e : errs) EXPECT_EQ(code_of(e), c.code);
    EXPECT_EQ(f.records_of("change").size(), 4u);
    EXPECT_TRUE(fs::exists(f.home / "a.txt"));
    // Reading goes on in both cases.
    f.request(vm::FmList{5, home_dir(f)});
    f.request(vm::FmGet{6, (f.home / "a.txt").string(), {}});
    EXPECT_EQ(f.tagged("fm_list").size(), 1u);
    EXPECT_EQ(f.tagged("fm_done").size(), 1u);
  }
}

TEST(FmRequests, UnattendedSessionAsksForNoChangeButStillForBrowsing) {
  FmSessionFixture f;
  f.perms(session::Perm{.files = true});
  f.clip->fm_unattended.store(true);
  f.answer = "allow";
  touch(f.home / "a.txt", "abc");
  f.request(vm::FmMkdir{1, f.home.home().string(), "made"});
  f.request(vm::FmRename{2, (f.home / "a.txt").string(), "b.txt"});
  f.request(vm::FmDelete{3, {(f.home / "b.txt").string()}});
  EXPECT_TRUE(fs::is_directory(f.home / "made"));
  EXPECT_FALSE(fs::exists(f.home / "b.txt"));
  // Only the browse questions: each request asked, since the host service did not grant it for the session.
  for (const auto& q : f.questions()) EXPECT_EQ(q.kind, "files_browse");
  EXPECT_EQ(f.questions().size(), 3u);
  EXPECT_EQ(f.tagged("fm_ok").size(), 3u);
}

TEST(FmRequests, WriteConsentOnceRenameAndDeleteEachTime) {
  FmSessionFixture f;
  f.perms(full_files());
  f.answer = "allow";
  touch(f.home / "a.txt", "abc");
  touch(f.home / "c.txt", "abc");
  f.request(vm::FmMkdir{1, f.home.home().string(), "one"});
  f.request(vm::FmMkdir{2, f.home.home().string(), "two"});
  f.request(vm::FmRename{3, (f.home / "a.txt").string(), "b.txt"});
  f.request(vm::FmDelete{4, {(f.home / "c.txt").string()}});
  std::vector<std::string> kinds;
  for (const auto& q : f.questions()) kinds.push_back(q.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"files_write", "files_rename", "files_delete"}));
  const auto q = f.questions();
  EXPECT_EQ(json::write(q[1].details),
            json::write(json::Value(
                json::Object{{"path", json::Value(json::Array{json::Value((f.home / "a.txt").string()),
                                                              json::Value((f.home / "b.txt").string())})}})));
  auto oks = f.tagged("fm_ok");
  ASSERT_EQ(oks.size(), 4u);
  EXPECT_EQ(
      json::write(oks[2]),
      json::write(json::Value(json::Object{
          {"id", json::Value(3)}, {"path", json::Value((f.home / "b.txt").string())}, {"t", json::Value("fm_ok")}})));
  EXPECT_EQ(json::write(oks[3]), R"({"id":4,"t":"fm_ok"})");
  EXPECT_EQ(f.records_of("write_granted").size(), 1u);
  EXPECT_EQ(json::write(f.records_of("rename")[0]),
            json::write(fm_sorted({{"op", json::Value("rename")},
                                   {"path", json::Value((f.home / "a.txt").string())},
                                   {"to", json::Value((f.home / "b.txt").string())},
                                   {"via", json::Value("fm")}})));
  // A refused rename keeps the file and says why.
  f.answer = "denied";
  f.request(vm::FmRename{5, (f.home / "b.txt").string(), "z.txt"});
  EXPECT_TRUE(fs::exists(f.home / "b.txt"));
  EXPECT_EQ(code_of(f.tagged("fm_err").back()), "denied");
}

TEST(FmRequests, DeleteBoundsAndAFailureMidway) {
  FmSessionFixture f;
  f.perms(full_files());
  f.answer = "allow";
  f.request(vm::FmDelete{1, {}});
  f.request(vm::FmDelete{2, std::vector<std::string>(1001, (f.home / "x").string())});
  auto errs = f.tagged("fm_err");
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(code_of(errs[0]), "bad_path");
  EXPECT_EQ(code_of(errs[1]), "bad_path");
  EXPECT_TRUE(f.records_of("delete").empty());
  EXPECT_TRUE(f.questions().empty());

  for (const char* n : {"one", "two", "three"}) touch(f.home / n, "x");
  const auto second = f.home / "two";
  f.env.fm.fault = [second](std::string_view step, const fs::path& p) {
    return step == "remove" && p == second ? EACCES : 0;
  };
  f.request(vm::FmDelete{3, {(f.home / "one").string(), second.string(), (f.home / "three").string()}});
  EXPECT_FALSE(fs::exists(f.home / "one"));
  EXPECT_TRUE(fs::exists(second));
  EXPECT_TRUE(fs::exists(f.home / "three"));
  EXPECT_EQ(code_of(f.tagged("fm_err").back()), "access_denied");
  auto recs = f.records_of("delete");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].find("error")->as_string(), "access_denied");
  EXPECT_EQ(recs[0].find("paths")->if_array()->size(), 3u);
}

TEST(FmRequests, LongListingArrivesInBoundedParts) {
  FmSessionFixture f;
  f.perms(browse_only());
  const auto big = f.home / "big";
  fs::create_directories(big);
  for (int k = 0; k < 5000; ++k) pontra::test::put(big / ("file-" + std::to_string(k) + ".txt"), "");
  pontra::test::put(big / ".hidden", "");
  f.request(vm::FmList{9, big.string()});
  auto parts = f.tagged("fm_part");
  auto lists = f.tagged("fm_list");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_GE(parts.size(), 2u);
  std::size_t total = 0;
  for (const auto* batch_msg : {&parts, &lists}) {
    for (const auto& m : *batch_msg) {
      const auto* entries = m.find("entries")->if_array();
      std::size_t cost = 0;
      for (const auto& e : *entries) {
        cost += json::write(e).size() + 1;
        EXPECT_EQ(e.find("prot"), nullptr);
        const bool hidden = e.find("name")->as_string() == ".hidden";
        EXPECT_EQ(e.find("hidden") != nullptr, hidden);
      }
      EXPECT_LT(cost, kFmPartBytes);
      total += entries->size();
      EXPECT_EQ(m.find("id")->as_u64(), 9u);
    }
  }
  EXPECT_EQ(total, 5000u);  // the listing's own limit
  // The named places have no parent.
  f.request(vm::FmList{10, ""});
  EXPECT_TRUE(f.tagged("fm_list").back().find("parent")->is_null());
}

TEST(FmRequests, PutPartsNeedFilesAndABadPathPoisonsTheUpload) {
  FmSessionFixture f;
  f.perms(browse_only());
  fm_put_part_add(*f.clip, 1, {recv_file(0, "a.txt", 1)});
  EXPECT_TRUE(f.clip->pending_uploads.with([](auto& m) { return m.empty(); }));

  f.perms(full_files());
  f.answer = "allow";
  fm_put_part_add(*f.clip, 2, {recv_file(0, "../x", 1)});
  auto files = fm_put_parts_take(*f.clip, 2, {recv_file(1, "b.txt", 1)});
  f.request(vm::FmPut{2, f.home.home().string(), std::move(files)});
  auto errs = f.tagged("fm_err");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(code_of(errs[0]), "bad_path");
  EXPECT_TRUE(f.tagged("fm_ready").empty());
}

TEST(FmRequests, BeyondSixtyFourRequestsUnderWayTheNextIsBusyUntilOneEnds) {
  FmSessionFixture f;
  f.perms(session::Perm{.files = true});  // every listing waits for the browse question, one at a time
  const std::string home = f.home.home().string();
  std::vector<rt::Task> waiting;
  for (std::uint32_t id = 1; id <= 64; ++id) waiting.push_back(f.start(vm::FmList{id, home}));
  ASSERT_TRUE(pontra::test::eventually([&] { return f.clip->fm_requests.load() == 64 && f.open_count() == 1; }));

  pontra::test::LogCapture::get().take();
  f.request(vm::FmList{65, home});
  f.request(vm::FmMkdir{66, home, "x"});
  auto errs = f.tagged("fm_err");
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(json::write(errs[0]), R"({"code":"busy","id":65,"t":"fm_err"})");
  EXPECT_EQ(json::write(errs[1]), R"({"code":"busy","id":66,"t":"fm_err"})");
  std::size_t lines = 0;
  for (const auto& r : pontra::test::LogCapture::get().take())
    lines += r.message.find("odrzucona") != std::string::npos;
  EXPECT_EQ(lines, 1u) << "a flood is logged once";
  // A cancel is never refused.
  f.request(vm::FmCancel{65});
  EXPECT_EQ(f.tagged("fm_err").size(), 2u);

  // The first request is refused at the computer: its place goes to the next request.
  ASSERT_TRUE(f.answer_open(std::string("denied")));
  ASSERT_TRUE(pontra::test::eventually([&] { return f.clip->fm_requests.load() == 63; }));
  auto next = f.start(vm::FmList{67, home});
  ASSERT_TRUE(pontra::test::eventually([&] { return f.clip->fm_requests.load() == 64; }));
  for (const auto& e : f.tagged("fm_err")) EXPECT_NE(e.find("id")->as_u64().value_or(0), 67u);

  // Every question refused from here on: all requests end and give their places back.
  {
    std::lock_guard lock(f.mu);
    f.answer = "denied";
  }
  ASSERT_TRUE(pontra::test::eventually([&] {
    while (f.answer_open(std::string("denied"))) {
    }
    return f.clip->fm_requests.load() == 0;
  }));
}

}  // namespace
}  // namespace pontra::transfer::test
