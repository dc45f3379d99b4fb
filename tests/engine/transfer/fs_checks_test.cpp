#include "engine/transfer/fs_checks.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>

#include "support/temp_dir.hpp"

namespace pontra::transfer {
namespace {

namespace fs = std::filesystem;
using pontra::test::TempDir;

MountEntry mount(std::string point, std::uint64_t avail) {
  return MountEntry{std::move(point), [avail] { return std::optional<std::uint64_t>(avail); }};
}

TEST(FreeSpace, LongestWholeComponentMountDecides) {
  constexpr std::uint64_t kReserve = 268'435'456;
  const std::vector<MountEntry> mounts = {mount("/", 0), mount("/home", kReserve + 100), mount("/homework", 0)};
  struct Case {
    std::string path;
    std::uint64_t needed;
    bool room;
  };
  const std::vector<Case> cases = {
      {"/home/u/x", 100, true},   {"/home/u/x", 101, false}, {"/home", 1, true},
      {"/homework/x", 1, false},  {"/homeless", 1, false},   {"/anything", 0, true},
      {"/home/u/../../homework/y", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(free_space_for_path(c.path, c.needed, mounts), c.room);
  }
  // Exactly the reserve available: not even one byte.
  const std::vector<MountEntry> full = {mount("/", kReserve)};
  EXPECT_FALSE(free_space_for_path("/x", 1, full));
  EXPECT_TRUE(free_space_for_path("/x", 0, full));
  // No volume matches: room.
  EXPECT_TRUE(free_space_for_path("/x", 1, std::vector<MountEntry>{mount("/data", 0)}));
  // Equal mount points: the later one wins.
  const std::vector<MountEntry> twice = {mount("/", 0), mount("/", kReserve + 10)};
  EXPECT_TRUE(free_space_for_path("/x", 10, twice));
}

// A linked folder is measured where it leads.
TEST(FreeSpace, ResolvesLinksOfTheExistingPart) {
  TempDir dir;
  fs::create_directories(dir / "big");
  fs::create_directories(dir / "small");
  fs::create_symlink(dir / "big", dir / "small" / "to-big");
  const std::vector<MountEntry> mounts = {mount("/", 0), mount((dir / "big").string(), 1ull << 40),
                                          mount((dir / "small").string(), 0)};
  EXPECT_TRUE(free_space_for_path(dir / "small" / "to-big" / "new" / "file", 1000, mounts));
  EXPECT_FALSE(free_space_for_path(dir / "small" / "new", 1000, mounts));
  // The real volume answers for a real folder, a chroot's (whose mount table shows nothing above its root) too,
  // and for a path still to be made in it.
  EXPECT_TRUE(free_space_for_path(dir.path(), 1));
  EXPECT_FALSE(free_space_for_path(dir.path(), UINT64_MAX));
  EXPECT_FALSE(free_space_for_path(dir / "not" / "yet", UINT64_MAX));
  EXPECT_FALSE(system_mounts().empty());
}

TEST(DirWritable, CreatesProbesAndKeepsErrno) {
  TempDir dir;
  const auto folder = dir / "a" / "b";
  std::vector<fs::path> probes;
  auto r = dir_writable(folder, [&](std::string_view step, const fs::path& p) {
    if (step == "open") probes.push_back(p);
    return 0;
  });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_TRUE(probes[0].filename().string().starts_with(".krv-write-test-" + std::to_string(::getpid()) + "-"));
  ASSERT_TRUE(dir_writable(folder, [&](std::string_view step, const fs::path& p) {
    if (step == "open") probes.push_back(p);
    return 0;
  }));
  EXPECT_NE(probes[0], probes[1]);

  for (const char* step : {"mkdir", "open", "unlink"}) {
    SCOPED_TRACE(step);
    auto failed = dir_writable(folder, [step](std::string_view s, const fs::path&) { return s == step ? EROFS : 0; });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().sys_errno, EROFS);
  }

  // A link planted at the probe's name is not written through.
  TempDir other;
  const auto target = other / "victim";
  auto planted = dir_writable(folder, [&](std::string_view s, const fs::path& p) {
    if (s == "open") fs::create_symlink(target, p);
    return 0;
  });
  EXPECT_FALSE(planted);
  EXPECT_FALSE(fs::exists(target));
}

TEST(OfferWalk, DepthFirstInByteOrderWithoutLinks) {
  TempDir dir;
  fs::create_directories(dir / "a" / "sub");
  fs::create_directories(dir / "b");
  std::ofstream(dir / "a" / "Z.txt") << "12";
  std::ofstream(dir / "a" / "sub" / "x") << "123";
  std::ofstream(dir / "a" / "y") << "1";
  fs::create_symlink(dir / "a" / "y", dir / "a" / "link");
  fs::create_symlink(dir / "b", dir / "blink");
  auto r = collect_offer_files({dir / "a", dir / "blink", dir / "b"});
  ASSERT_TRUE(r) << r.error().message;
  std::vector<std::string> got;
  for (const auto& e : r->entries) got.push_back(fmt::format("{}:{}:{}:{}", e.i, e.path, e.size, e.dir));
  EXPECT_EQ(got, (std::vector<std::string>{"0:a:0:true", "1:a/Z.txt:2:false", "2:a/sub:0:true", "3:a/sub/x:3:false",
                                           "4:a/y:1:false", "5:b:0:true"}));
  ASSERT_EQ(r->sources.size(), 6u);
  EXPECT_EQ(r->sources[0], std::nullopt);
  EXPECT_EQ(r->sources[1], dir / "a" / "Z.txt");

  for (const fs::path& bad : {fs::path("/"), dir / "a" / "..", dir / "."}) {
    SCOPED_TRACE(bad.string());
    auto b = collect_offer_files({dir / "a", bad});
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message, "bad_path");
  }

  auto injected = collect_offer_files({dir / "a"}, [](std::string_view s, const fs::path& p) {
    return s == "readdir" && p.filename() == "sub" ? EIO : 0;
  });
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().sys_errno, EIO);
  auto missing = collect_offer_files({dir / "nothing"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_errno, ENOENT);
}

TEST(OfferWalk, EntryAndSizeLimits) {
  TempDir dir;
  // 9,999 files and their folder: exactly 10,000 entries.
  fs::create_directories(dir / "many");
  for (int i = 0; i < 9999; ++i) std::ofstream(dir / "many" / fmt::format("{:05}", i));
  auto ok = collect_offer_files({dir / "many"});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->entries.size(), 10000u);
  std::ofstream(dir / "one");
  auto over = collect_offer_files({dir / "many", dir / "one"});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "too_many_files");

  // Sparse files: 100 GiB exactly passes, one byte more does not.
  fs::create_directories(dir / "sparse");
  const auto half = 53'687'091'200ull;
  std::ofstream(dir / "sparse" / "a");
  std::ofstream(dir / "sparse" / "b");
  fs::resize_file(dir / "sparse" / "a", half);
  fs::resize_file(dir / "sparse" / "b", half);
  auto exact = collect_offer_files({dir / "sparse"});
  ASSERT_TRUE(exact) << exact.error().message;
  std::ofstream(dir / "extra") << "x";
  auto large = collect_offer_files({dir / "sparse", dir / "extra"});
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message, "too_large");
}

TEST(RestartGrace, RemovedAndMissingIgnored) {
  TempDir dir;
  std::ofstream(dir / "restart-grace.json") << "{}";
  clear_restart_grace(dir.path());
  EXPECT_FALSE(fs::exists(dir / "restart-grace.json"));
  clear_restart_grace(dir.path());
  clear_restart_grace(std::nullopt);
}

}  // namespace
}  // namespace pontra::transfer
