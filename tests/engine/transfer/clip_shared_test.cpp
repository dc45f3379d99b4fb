#include "engine/transfer/clip_shared.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clip_fixture.hpp"
#include "support/env_setting.hpp"
#include "support/temp_dir.hpp"

namespace pontra::transfer::test {
namespace {

namespace fs = std::filesystem;
using pontra::test::TempDir;

TEST(ClipShared, PermissionsBusyAndAnswers) {
  ClipFixture f;
  const auto none = clip_perm_snapshot(*f.clip);
  EXPECT_EQ(none, session::Perm{});
  session::Perm p;
  p.files = true;
  f.perm->set(p);
  EXPECT_TRUE(clip_state_lock(*f.clip).files);

  EXPECT_FALSE(clip_busy(*f.clip));
  f.clip->blobs_in = 1;
  EXPECT_TRUE(clip_busy(*f.clip));
  f.clip->blobs_in = 0;
  f.clip->incoming.with([](auto& m) { m[1] = IncomingOffer{}; });
  EXPECT_TRUE(clip_busy(*f.clip));

  auto [tx, rx] = rt::Oneshot<bool>();
  f.clip->answers.with([&](auto& m) { m.emplace(3, std::move(tx)); });
  clip_request_answer(*f.clip, 4, false);  // unknown: nothing
  clip_request_answer(*f.clip, 3, true);
  EXPECT_EQ(rx.try_recv(), std::optional<bool>(true));
  EXPECT_TRUE(f.clip->answers.with([](auto& m) { return m.empty(); }));
}

TEST(ClipShared, ProgressAtMostEvery250Milliseconds) {
  ClipFixture f;
  f.clip->incoming.with([](auto& m) { m[2] = IncomingOffer{{}, {}, 1000, 0, std::nullopt, std::nullopt, 0}; });
  for (int i = 0; i < 100; ++i) {  // one second in 10 ms steps
    clip_progress_add(*f.clip, 2, 10);
    clip_progress_add(*f.clip, 77, 10);  // unknown offer
    f.clock.advance(std::chrono::milliseconds(10));
  }
  const auto events = f.transfers();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].done, 10u);
  EXPECT_EQ(events[1].done, 260u);
  EXPECT_EQ(events[1].state, "progress");
  EXPECT_EQ(events[1].direction, "to_host");
  EXPECT_EQ(f.clip->incoming.with([](auto& m) { return m[2].received; }), 1000u);
}

TEST(ClipShared, FingerprintSamplesAndSize) {
  std::vector<std::uint8_t> a(100000, 1);
  auto b = a;
  b[5000] = 2;  // skipped region: 4,096..28,671
  EXPECT_EQ(clip_fingerprint(100, 250, a), clip_fingerprint(100, 250, b));
  b[100] = 2;  // first sample
  EXPECT_NE(clip_fingerprint(100, 250, a), clip_fingerprint(100, 250, b));
  EXPECT_NE(clip_fingerprint(100, 250, a), clip_fingerprint(250, 100, a));
  EXPECT_EQ(clip_fingerprint(0, 0, {}), clip_fingerprint(0, 0, {}));

  ClipFixture f;
  f.clip->last_image.set(5u);
  f.clip->last_files.set({"/x"});
  clip_fingerprint_refresh(*f.clip);  // the fake clipboard holds nothing
  EXPECT_EQ(f.clip->last_image.copy(), std::nullopt);
  EXPECT_TRUE(f.clip->last_files.copy().empty());
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string user_name() { return "krv-" + std::to_string(::getuid()); }

// What a local user may have left under the per-user folder's name before: a link to a folder of theirs, a folder
// open to everyone, and (root can hand one over) a folder of someone else. Each plants at `at`; false when it
// cannot be made here.
struct Plant {
  const char* what;
  bool (*make)(const fs::path& at, const fs::path& elsewhere);
};
const Plant kPlants[] = {
    {"a link",
     [](const fs::path& at, const fs::path& elsewhere) {
       fs::create_directory_symlink(elsewhere, at);
       return true;
     }},
    {"a folder open to all",
     [](const fs::path& at, const fs::path&) {
       fs::create_directory(at);
       return ::chmod(at.c_str(), 0777) == 0;
     }},
    {"someone else's folder",
     [](const fs::path& at, const fs::path&) {
       fs::create_directory(at);
       ::chmod(at.c_str(), 0700);
       return ::getuid() == 0 && ::chown(at.c_str(), 65534, 65534) == 0;
     }},
};

// The staging folder lives in a per-user folder that only this user can reach: without a runtime folder, one made
// by mkdtemp in the temporary folder, so a folder planted under the name anyone can guess changes nothing.
TEST(ClipShared, TempDirIsPrivateAndReduced) {
  TempDir tmp;
  TempDir elsewhere;
  const auto guessable = tmp / user_name();
  ASSERT_TRUE(kPlants[1].make(guessable, elsewhere.path()));
  auto p = clip_temp_dir_in(tmp.path(), "ab/c d-9", 12);
  ASSERT_TRUE(p) << p.error().message;
  const auto user = p->parent_path().parent_path().parent_path();
  EXPECT_EQ(user.parent_path(), tmp.path());
  EXPECT_TRUE(user.filename().native().starts_with(user_name() + "-")) << user;
  EXPECT_EQ(user.filename().native().size(), user_name().size() + 7);
  EXPECT_EQ(*p, user / "krv-clip" / "abcd-9" / "12");
  EXPECT_EQ(mode_of(user), 0700u);
  EXPECT_FALSE(fs::exists(user / "krv-clip"));  // nothing below is made
  EXPECT_TRUE(fs::is_empty(guessable));

  // The same folder for the process's later offers.
  auto bare = clip_temp_dir_in(tmp.path(), "/ /", 3);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, user / "krv-clip" / "3");

  // One no longer private (or removed) is left for a fresh one.
  ASSERT_EQ(::chmod(user.c_str(), 0755), 0);
  auto next = clip_temp_dir_in(tmp.path(), "s", 1);
  ASSERT_TRUE(next);
  const auto fresh = next->parent_path().parent_path().parent_path();
  EXPECT_NE(fresh, user);
  EXPECT_EQ(mode_of(fresh), 0700u);
}

// With a runtime folder, the per-user folder is <runtime>/krv-<uid>; whatever is found there that is not a private
// folder of ours is passed over for a fresh folder beside it, with nothing made in or through it.
TEST(ClipShared, TheRuntimeFolderHoldsThePerUserFolderAndWhatIsFoundThereIsChecked) {
  TempDir tmp;
  TempDir runtime;
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  auto own = private_temp_dir(tmp.path(), runtime.path());
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(*own, runtime / user_name());
  EXPECT_EQ(mode_of(*own), 0700u);

  for (const Plant& plant : kPlants) {
    SCOPED_TRACE(plant.what);
    TempDir place;
    TempDir elsewhere;
    ASSERT_EQ(::chmod(place.path().c_str(), 0700), 0);
    const auto found = place / user_name();
    if (!plant.make(found, elsewhere.path())) continue;
    auto dir = private_temp_dir(tmp.path(), place.path());
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(dir->parent_path(), place.path());
    EXPECT_TRUE(dir->filename().native().starts_with(user_name() + "-")) << *dir;
    EXPECT_EQ(mode_of(*dir), 0700u);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    if (!fs::is_symlink(found)) EXPECT_TRUE(fs::is_empty(found));
  }

  // A runtime folder open to others is not used.
  TempDir open_runtime;
  ASSERT_EQ(::chmod(open_runtime.path().c_str(), 0755), 0);
  auto in_tmp = private_temp_dir(tmp.path(), open_runtime.path());
  ASSERT_TRUE(in_tmp);
  EXPECT_EQ(in_tmp->parent_path(), tmp.path());

  // From the environment.
  const pontra::test::EnvSetting xdg("XDG_RUNTIME_DIR", runtime.path().string());
  auto from_env = private_temp_dir();
  ASSERT_TRUE(from_env);
  EXPECT_EQ(*from_env, runtime / user_name());
  EXPECT_EQ(private_temp_known(), runtime / user_name());
}

TEST(ClipShared, NameHelpers) {
  EXPECT_EQ(transfer_file_names({"/a/b.txt", "/", "c"}), (std::vector<std::string>{"b.txt", "c"}));
  EXPECT_EQ(transfer_file_list({{0, "d", 0, true}, {1, "d/x", 4, false}}),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"d/x", 4}}));
  const std::uint8_t bytes[] = {0x00, 0xab, 0x0f};
  EXPECT_EQ(hex_token(bytes), "00ab0f");
  EXPECT_EQ(hex_token({}), "");
}

}  // namespace
}  // namespace pontra::transfer::test
