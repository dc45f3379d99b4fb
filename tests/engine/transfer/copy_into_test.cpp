#include "engine/transfer/copy_into.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/transfer/fm_jobs.hpp"
#include "engine/transfer/place.hpp"
#include "support/temp_dir.hpp"

namespace pontra::transfer::test {
namespace {

namespace fs = std::filesystem;
using pontra::test::put;
using pontra::test::slurp;
using pontra::test::TempDir;

std::vector<std::string> copy_names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FreeName, CandidatesSplitTheExtensionOfFilesOnly) {
  struct Case {
    const char* name;
    bool folder;
    std::uint64_t n;
    const char* expect;
  };
  const Case cases[] = {
      {"report.pdf", false, 2, "report (2).pdf"},   {"photos.2024", true, 1, "photos.2024 (1)"},
      {".env", false, 1, ".env (1)"},               {"archive.tar.gz", false, 1, "archive.tar (1).gz"},
      {"README", false, 3, "README (3)"},           {"trailing.", false, 1, "trailing (1)."},
      {"..", false, 1, ".. (1)"},                   {"a.txt", false, 12, "a (12).txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(free_name_candidate(c.name, c.folder, c.n), c.expect) << c.name;
}

TEST(UniqueCopyInto, ClashingNamesTakeTheFirstFreeNumberAndNothingIsReplaced) {
  TempDir t;
  const auto src = t.path() / "src";
  const auto dest = t.path() / "dest";
  fs::create_directories(src / "photos.2024");
  put(src / "report.pdf", "new");
  put(src / "photos.2024" / "p.jpg", "jpg");
  put(src / ".env", "env");
  fs::create_directories(dest / "photos.2024");
  put(dest / "report.pdf", "old");
  put(dest / "report (1).pdf", "old1");
  put(dest / ".env", "oldenv");

  auto out = unique_copy_into({src / "report.pdf", src / "photos.2024", src / ".env"}, dest);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, (std::vector<fs::path>{dest / "report (2).pdf", dest / "photos.2024 (1)", dest / ".env (1)"}));
  EXPECT_EQ(slurp(dest / "report.pdf"), "old");
  EXPECT_EQ(slurp(dest / "report (1).pdf"), "old1");
  EXPECT_EQ(slurp(dest / "report (2).pdf"), "new");
  EXPECT_EQ(slurp(dest / "photos.2024 (1)" / "p.jpg"), "jpg");
  EXPECT_EQ(slurp(dest / ".env"), "oldenv");
  EXPECT_FALSE(fs::exists(src / "report.pdf"));  // moved within one file system
}

TEST(UniqueCopyInto, MakesTheFolderAndRefusesASourceWithoutPlainName) {
  TempDir t;
  auto none = unique_copy_into({}, t.path() / "a" / "b");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(fs::is_directory(t.path() / "a" / "b"));
  auto bad = unique_copy_into({t.path() / ".."}, t.path() / "a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().sys_errno, EINVAL);
}

TEST(UniqueCopyInto, ANameTakenBetweenTheChoiceAndTheMoveSurvives) {
  TempDir t;
  const auto dest = t.path() / "dest";
  fs::create_directories(dest);
  put(t.path() / "a.txt", "ours");
  bool raced = false;
  FsFault fault = [&](std::string_view step, const fs::path& p) {
    if (step == "move" && !raced) {
      raced = true;
      put(p, "theirs");  // another program takes the chosen name
    }
    return 0;
  };
  auto out = unique_copy_into({t.path() / "a.txt"}, dest, fault);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, std::vector<fs::path>{dest / "a (1).txt"});
  EXPECT_EQ(slurp(dest / "a.txt"), "theirs");
  EXPECT_EQ(slurp(dest / "a (1).txt"), "ours");
}

// A fresh folder in /dev/shm, removed with its content.
struct ShmDir {
  ShmDir() {
    char tmpl[] = "/dev/shm/pontra-copy-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) p = tmpl;
  }
  ~ShmDir() {
    std::error_code ec;
    if (!p.empty()) fs::remove_all(p, ec);
  }
  const fs::path& path() const { return p; }
  fs::path p;
};

// /dev/shm lies on another file system than the test's temporary folder on this machine's disk.
bool other_device(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

TEST(UniqueCopyInto, AcrossFileSystemsCopiesWholeOrLeavesNothing) {
  ShmDir shm;
  TempDir disk;
  if (!other_device(shm.path(), disk.path())) GTEST_SKIP() << "/dev/shm and the temporary folder share a volume";
  const auto staged = shm.path() / "dir";
  fs::create_directories(staged / "sub");
  put(staged / "one.txt", std::string(300'000, 'x'));
  put(staged / "sub" / "two.txt", "two");
  ::chmod((staged / "one.txt").c_str(), 0640);
  fs::create_symlink("/etc/passwd", staged / "link");
  const auto dest = disk.path() / "dest";

  // A write failing halfway through the second file: no final name, no hidden copy, the sources kept.
  int writes = 0;
  FsFault failing = [&](std::string_view step, const fs::path&) { return step == "copy_write" && ++writes == 2 ? ENOSPC : 0; };
  auto broken = unique_copy_into({staged}, dest, failing);
  ASSERT_FALSE(broken);
  EXPECT_EQ(fm_io_error_code(broken.error()), "no_space");
  EXPECT_TRUE(copy_names(dest).empty());
  EXPECT_TRUE(fs::exists(staged / "sub" / "two.txt"));

  auto out = unique_copy_into({staged}, dest);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, std::vector<fs::path>{dest / "dir"});
  EXPECT_EQ(copy_names(dest), std::vector<std::string>{"dir"});
  EXPECT_EQ(slurp(dest / "dir" / "one.txt"), std::string(300'000, 'x'));
  EXPECT_EQ(slurp(dest / "dir" / "sub" / "two.txt"), "two");
  EXPECT_EQ(fs::status(dest / "dir" / "one.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "dir" / "link")));  // links stay behind
  EXPECT_TRUE(fs::exists(staged / "one.txt"));                          // the caller removes the staging
}

TEST(TopLevelItems, DistinctFirstComponentsInOrder) {
  const fs::path s = "/stage";
  struct Case {
    std::vector<session::FileEntry> entries;
    std::vector<fs::path> expect;
  };
  const std::vector<Case> cases = {
      {{{0, "a.txt", 1, false}, {1, "dir", 0, true}, {2, "dir/b.txt", 1, false}}, {s / "a.txt", s / "dir"}},
      {{{0, "d/c.txt", 1, false}}, {s / "d"}},
      {{{0, "x/1", 1, false}, {1, "y", 1, false}, {2, "x/2", 1, false}, {3, "../z", 1, false}}, {s / "x", s / "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(top_level_items(c.entries, s), c.expect);
}

TEST(OfferCopyIntoDest, AProtectedPlannedTargetMovesNothing) {
  TempDir t;
  const auto home = fs::canonical(t.path());
  const auto staging = home / "stage";
  fs::create_directories(staging / "autostart");
  put(staging / "autostart" / "evil.desktop", "[Desktop Entry]");
  put(staging / "fine.txt", "fine");
  const auto config = home / ".config";
  fs::create_directories(config);
  FmContext ctx;
  auto out = offer_copy_into_dest(ctx, {staging / "fine.txt", staging / "autostart"}, config, staging);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "autostart");
  EXPECT_TRUE(copy_names(config).empty());
  EXPECT_TRUE(fs::exists(staging / "fine.txt"));
  EXPECT_TRUE(fs::exists(staging / "autostart" / "evil.desktop"));
}

}  // namespace
}  // namespace pontra::transfer::test
