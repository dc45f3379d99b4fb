#include "engine/transfer/clip_shared.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clip_fixture.hpp"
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

// The staging folder lives in a per-user folder that only this user can reach.
TEST(ClipShared, TempDirIsPrivateAndReduced) {
  TempDir tmp;
  const auto user = tmp / ("krv-" + std::to_string(::getuid()));
  auto p = clip_temp_dir_in(tmp.path(), "ab/c d-9", 12);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(*p, user / "krv-clip" / "abcd-9" / "12");
  struct stat st {};
  ASSERT_EQ(::lstat(user.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(user / "krv-clip"));  // nothing below is made

  auto bare = clip_temp_dir_in(tmp.path(), "/ /", 3);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, user / "krv-clip" / "3");

  // Open to others: refused.
  ASSERT_EQ(::chmod(user.c_str(), 0777), 0);
  EXPECT_FALSE(clip_temp_dir_in(tmp.path(), "s", 1));

  // A link planted in its place: refused, and nothing is made through it.
  TempDir other;
  fs::remove(user);
  fs::create_symlink(other.path(), user);
  auto linked = clip_temp_dir_in(tmp.path(), "s", 1);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "write_error");
  EXPECT_TRUE(fs::is_empty(other.path()));
  fs::remove(user);

  // Owned by someone else (root may hand it over): refused.
  if (::getuid() == 0) {
    fs::create_directory(user);
    ::chmod(user.c_str(), 0700);
    ASSERT_EQ(::chown(user.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(clip_temp_dir_in(tmp.path(), "s", 1));
  }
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
