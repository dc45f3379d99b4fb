#include "engine/transfer/fm_jobs.hpp"
#include "engine/transfer/place.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/rt/rt_test.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/fs.hpp"
#include "fm_fixture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::transfer {
namespace fmtest {

constexpr std::uint64_t kJobsReserve = kFreeSpaceReserve;

MountEntry volume(std::string point, std::uint64_t avail) {
  return MountEntry{std::move(point), [avail] { return std::optional<std::uint64_t>(avail); }};
}

// Plenty of room unless a test says otherwise.
FmContext roomy(FmContext ctx) {
  ctx.mounts = std::vector<MountEntry>{volume("/", std::uint64_t{1} << 40)};
  return ctx;
}

TEST(FmIoErrorCode, ErrnoTable) {
  const std::pair<int, const char*> cases[] = {
      {ENOENT, "not_found"},    {EACCES, "access_denied"}, {EPERM, "access_denied"}, {EEXIST, "exists"},
      {ENOTEMPTY, "not_empty"}, {ENOSPC, "no_space"},      {EROFS, "io_error"},      {EDQUOT, "io_error"},
      {EIO, "io_error"},        {ENOTDIR, "io_error"},     {ELOOP, "io_error"},
  };
  for (const auto& [err, code] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(fm_io_error_code(err), code);
  }
  EXPECT_EQ(fm_io_error_code(Error("not_empty")), "not_empty");
  EXPECT_EQ(fm_io_error_code(Error("exists")), "exists");
  EXPECT_EQ(fm_io_error_code(Error("disk on fire")), "io_error");
}

TEST(FmJobs, CodesPassThroughAndAJobThatThrowsOrIsDroppedIsAnIoError) {
  rt::Runtime runtime;
  std::function<Result<void>()> refusing = []() -> Result<void> { return fail("too_deep"); };
  std::function<Result<void>()> throwing = []() -> Result<void> { throw std::runtime_error("boom"); };
  auto first = rt::test::run_on(runtime, fm_run_job(runtime.blocking(), refusing));
  EXPECT_EQ(first.error().message, "too_deep");
  auto second = rt::test::run_on(runtime, fm_run_job(runtime.blocking(), throwing));
  EXPECT_EQ(second.error().message, "io_error");

  rt::BlockingPool closed;
  closed.shutdown(std::chrono::seconds(1));
  auto dropped = rt::test::run_on(runtime, fm_run_job(closed, refusing));
  EXPECT_EQ(dropped.error().message, "io_error");
}

TEST(FmJobs, ListRenameAndMkdirJobsRunTheOperations) {
  FmHome h;
  touch(h / "a.txt", "a");
  rt::Runtime runtime;
  auto places = rt::test::run_on(runtime, fm_list_job(runtime.blocking(), h.ctx, ""));
  ASSERT_TRUE(places.has_value());
  EXPECT_EQ(places->entries.front().name, "home");

  auto checked = rt::test::run_on(runtime, fm_paths_check_job(runtime.blocking(), h.ctx, (h / "a.txt").string(), "b"));
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->target, h / "b");
  auto renamed = rt::test::run_on(runtime, fm_rename_job(runtime.blocking(), h.ctx, checked->source.string(), "b"));
  EXPECT_TRUE(renamed.has_value());
  EXPECT_EQ(pontra::test::slurp(h / "b"), "a");
  // The operation's code comes back through the job, not only its success.
  auto refused = rt::test::run_on(runtime, fm_rename_job(runtime.blocking(), h.ctx, (h / "a.txt").string(), "c"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "not_found");

  auto made = rt::test::run_on(runtime, fm_mkdir_job(runtime.blocking(), h.ctx, h.home().string(), "made"));
  EXPECT_TRUE(made.has_value());
  EXPECT_TRUE(fs::is_directory(h / "made"));
  auto again = rt::test::run_on(runtime, fm_mkdir_job(runtime.blocking(), h.ctx, h.home().string(), "made"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "exists");

  auto deleted =
      rt::test::run_on(runtime, fm_delete_job(runtime.blocking(), h.ctx, {(h / "b").string(), (h / "nope").string()}));
  EXPECT_EQ(deleted.error().message, "not_found");
  EXPECT_FALSE(fs::exists(h / "b"));
}

TEST(FmUploadPrepare, StagesInsideTheTargetAndARetryFindsWhatWasStaged) {
  FmHome h;
  const auto ctx = roomy(h.ctx);
  fs::create_directories(h / "up");
  const std::vector<session::FileEntry> entries = {
      {0, "pics", 0, true}, {1, "pics/a.jpg", 10, false}, {2, "empty/e.txt", 0, false}, {3, "b.bin", 4, false}};
  const auto first = fm_upload_prepare(ctx, h / "up", entries, 14);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->staging, fm_stage_path(h / "up" / "krv-fm", h / "up", entries));
  EXPECT_EQ(first->have, (std::vector<std::uint64_t>{0, 0, 0, 0}));
  EXPECT_TRUE(fs::is_directory(first->staging / "pics"));
  EXPECT_TRUE(fs::is_regular_file(first->staging / "empty" / "e.txt"));

  // What the blob receiver wrote before the connection broke: 6 bytes of a.jpg, a b.bin too long to be ours.
  touch(first->staging / "pics" / "a.jpg", "123456");
  touch(first->staging / "b.bin", "toolong");
  const auto again = fm_upload_prepare(ctx, h / "up" / ".", entries, 14);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->staging, first->staging);
  EXPECT_EQ(again->have, (std::vector<std::uint64_t>{0, 6, 0, 0}));
  EXPECT_TRUE(fs::is_regular_file(again->staging / "empty" / "e.txt"));
}

// A finished upload leaves the target as the person sees it: no staging folder stays behind, unless another upload
// into the same folder is still staging there.
TEST(FmUploadPrepare, TheStagingRootGoesWithTheLastFinishedUpload) {
  FmHome h;
  const auto ctx = roomy(h.ctx);
  fs::create_directories(h / "up");
  const std::vector<session::FileEntry> one = {{0, "a.txt", 1, false}};
  const std::vector<session::FileEntry> two = {{0, "b.txt", 1, false}};
  const auto first = fm_upload_prepare(ctx, h / "up", one, 1);
  const auto second = fm_upload_prepare(ctx, h / "up", two, 1);
  ASSERT_TRUE(first.has_value() && second.has_value());
  touch(first->staging / "a.txt", "1");
  touch(second->staging / "b.txt", "2");

  ASSERT_TRUE(offer_copy_into_dest(ctx, top_level_items(one, first->staging), h / "up", first->staging).has_value());
  EXPECT_TRUE(fs::is_directory(second->staging));
  ASSERT_TRUE(offer_copy_into_dest(ctx, top_level_items(two, second->staging), h / "up", second->staging).has_value());
  EXPECT_FALSE(fs::exists(h / "up" / "krv-fm"));
  EXPECT_EQ(pontra::test::slurp(h / "up" / "a.txt"), "1");
  EXPECT_EQ(pontra::test::slurp(h / "up" / "b.txt"), "2");
}

TEST(FmUploadPrepare, RefusedTargetsAndEntries) {
  FmHome h;
  const auto ctx = roomy(h.ctx);
  touch(h / "file.txt", "x");
  fs::create_directories(h / ".ssh");
  fs::create_directories(h / ".config" / "autostart");
  fs::create_directories(h / "up");
  const std::vector<session::FileEntry> plain = {{0, "a.txt", 1, false}};
  struct Case {
    fs::path folder;
    const char* code;
  };
  const Case cases[] = {
      {h / "file.txt", "not_found"},
      {h / "missing", "not_found"},
      {h / ".ssh", "protected"},
      {h / ".config" / "autostart", "autostart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(fm_upload_prepare(ctx, c.folder, plain, 1).error().message, c.code);
    EXPECT_FALSE(fs::exists(c.folder / "krv-fm"));
  }

  const std::vector<session::FileEntry> escaping = {{0, "ok", 0, true}, {1, "../x", 0, false}};
  EXPECT_EQ(fm_upload_prepare(ctx, h / "up", escaping, 0).error().message, "bad_path");
  const auto staging = fm_stage_path(h / "up" / "krv-fm", h / "up", escaping);
  EXPECT_TRUE(fs::is_directory(staging / "ok"));
  EXPECT_FALSE(fs::exists(h / "up" / "krv-fm" / "x"));
  EXPECT_FALSE(fs::exists(h / "up" / "x"));
}

TEST(FmUploadPrepare, ExactlyTheFreeBytesAreNoSpace) {
  FmHome h;
  fs::create_directories(h / "up");
  const std::vector<session::FileEntry> entries = {{0, "a.bin", 1000, false}};
  const std::pair<std::uint64_t, bool> cases[] = {
      {1000, false}, {kJobsReserve + 999, false}, {kJobsReserve + 1000, true}};
  for (const auto& [avail, fits] : cases) {
    SCOPED_TRACE(avail);
    FmContext ctx = h.ctx;
    ctx.mounts = std::vector<MountEntry>{volume("/", avail)};
    const auto r = fm_upload_prepare(ctx, h / "up", entries, 1000);
    EXPECT_EQ(r.has_value(), fits);
    if (!fits) {
      EXPECT_EQ(r.error().message, "no_space");
    }
  }
}

// A "krv-fm" that is not a private folder of ours (a link, a folder open to all, someone else's: anyone who may
// write the target folder can leave one) cannot stop uploads: it is passed over with nothing made in or through it,
// for a private root of ours beside it that a retry finds again and the file manager keeps out of like "krv-fm".
TEST(FmUploadPrepare, AStagingRootThatIsNotPrivatelyOursIsPassedOver) {
  FmHome h;
  const auto ctx = roomy(h.ctx);
  const std::vector<session::FileEntry> entries = {{0, "d", 0, true}, {1, "d/e.txt", 0, false}};
  fs::create_directories(h / "new");
  const auto made = fm_upload_prepare(ctx, h / "new", entries, 0);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->staging.parent_path(), h / "new" / "krv-fm");
  EXPECT_TRUE(util::is_private_dir(h / "new" / "krv-fm"));

  struct Case {
    const char* what;
    std::function<bool(const fs::path& root, const fs::path& elsewhere)> plant;
  };
  const Case cases[] = {
      {"a link",
       [](const fs::path& root, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, root);
         return true;
       }},
      {"a folder open to all",
       [](const fs::path& root, const fs::path&) {
         fs::create_directory(root);
         return ::chmod(root.c_str(), 0777) == 0;
       }},
      {"someone else's folder",
       [](const fs::path& root, const fs::path&) {
         fs::create_directory(root);
         ::chmod(root.c_str(), 0700);
         return ::getuid() == 0 && ::chown(root.c_str(), 65534, 65534) == 0;
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = h / ("shared" + std::to_string(++n));
    const auto elsewhere = h.root() / ("victim" + std::to_string(n));
    fs::create_directories(folder);
    fs::create_directories(elsewhere);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    if (!c.plant(folder / "krv-fm", elsewhere)) continue;
    const auto first = fm_upload_prepare(ctx, folder, entries, 0);
    ASSERT_TRUE(first) << first.error().message;
    const auto root = first->staging.parent_path();
    EXPECT_EQ(root.parent_path(), folder);
    EXPECT_TRUE(fm_is_staging_fallback_name(root.filename().native())) << root;
    EXPECT_TRUE(util::is_private_dir(root));
    EXPECT_EQ(first->staging, fm_stage_path(root, folder, entries));
    EXPECT_TRUE(fs::is_regular_file(first->staging / "d" / "e.txt"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    if (!fs::is_symlink(folder / "krv-fm")) EXPECT_TRUE(fs::is_empty(folder / "krv-fm"));
    EXPECT_TRUE(fm_is_protected(ctx, first->staging / "d"));

    const auto again = fm_upload_prepare(ctx, folder, entries, 0);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->staging, first->staging);
  }
}

TEST(FmUploadPrepare, InjectedFailuresBecomeCodes) {
  FmHome h;
  fs::create_directories(h / "up");
  const std::vector<session::FileEntry> entries = {{0, "d", 0, true}};
  const std::pair<int, const char*> cases[] = {{EACCES, "access_denied"}, {EROFS, "io_error"}, {EDQUOT, "io_error"}};
  for (const auto& [err, code] : cases) {
    SCOPED_TRACE(code);
    FmContext ctx = roomy(h.ctx);
    ctx.fault = [err = err](std::string_view step, const fs::path& p) {
      return step == "mkdir" && p.filename() == "d" ? err : 0;
    };
    EXPECT_EQ(fm_upload_prepare(ctx, h / "up", entries, 0).error().message, code);
  }
  rt::Runtime runtime;
  auto job = rt::test::run_on(runtime, fm_upload_prepare_job(runtime.blocking(), roomy(h.ctx), h / "up", entries, 0));
  ASSERT_TRUE(job.has_value());
  EXPECT_TRUE(fs::is_directory(job->staging / "d"));
}

}  // namespace fmtest
}  // namespace pontra::transfer
