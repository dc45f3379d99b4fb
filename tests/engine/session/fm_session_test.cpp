#include <gtest/gtest.h>

#include "engine/session/fm_request_session.hpp"
#include "engine/transfer/clip_shared.hpp"
#include "support/eventually.hpp"
#include "support/session_harness.hpp"
#include "support/temp_dir.hpp"

namespace pontra::session {
namespace {

namespace vm = viewer_msg;

// The file manager's questions go through the session's own approval: the host service sees each question with
// its kind and details, the viewer gets "fm_wait" while it is open, and privacy mode stops changes.
TEST(FmSessionAdapter, QuestionsGoThroughTheSessionsApproval) {
  test::SessionHarness h;
  h.build();
  auto control = h.open_control();
  h.shared->perm->set(Perm{.files = true});
  test::TempDir dir;
  const auto folder = std::filesystem::canonical(dir.path());
  transfer::ClipReceiveEnv env;
  env.pool = &h.runtime.blocking();
  auto fm = transfer::fm_session(h.shared, env);
  fm.browse_answer_limit = std::chrono::milliseconds(20);

  auto task = h.runtime.spawn(transfer::fm_request_task(fm, vm::FmMkdir{5, folder.string(), "made"}));
  auto browse = h.next_question();
  ASSERT_TRUE(browse);
  EXPECT_EQ(browse->module, "files_browse");
  ASSERT_TRUE(test::eventually([&] { return !control->sent_tagged("fm_wait").empty(); }));
  ASSERT_TRUE(h.answer_question(browse->id, true));
  auto write = h.next_question();
  ASSERT_TRUE(write);
  EXPECT_EQ(write->module, "files_write");
  EXPECT_EQ(write->args.find("path")->as_string(), folder.string());
  ASSERT_TRUE(h.answer_question(write->id, true));
  ASSERT_TRUE(task.wait_for(std::chrono::seconds(10)).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(folder / "made"));
  EXPECT_EQ(control->sent_tagged("fm_ok").size(), 1u);
  EXPECT_NE(browse->id, write->id);

  // Privacy mode held by a session: no change starts, and nothing is asked for it.
  {
    std::lock_guard lock(h.registry->privacy_mu);
    h.registry->privacy_owner = "other";
  }
  h.shared->perm->set(Perm{.files = true, .files_browse = true});
  auto refused = h.runtime.spawn(transfer::fm_request_task(fm, vm::FmMkdir{6, folder.string(), "more"}));
  ASSERT_TRUE(refused.wait_for(std::chrono::seconds(10)).has_value());
  auto errs = control->sent_tagged("fm_err");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].find("code")->as_string(), "privacy_mode");
  EXPECT_FALSE(std::filesystem::exists(folder / "more"));
}

}  // namespace
}  // namespace pontra::session
