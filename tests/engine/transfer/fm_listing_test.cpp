#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/transfer/fm_jobs.hpp"
#include "engine/transfer/fm_ops.hpp"
#include "fm_fixture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::transfer {
namespace fmtest {

std::vector<std::string> listed_names(const FmListing& l) {
  std::vector<std::string> out;
  for (const auto& e : l.entries) out.push_back(e.name);
  return out;
}

const FmDirEntry& listed(const FmListing& l, std::string_view name) {
  auto it = std::find_if(l.entries.begin(), l.entries.end(), [&](const FmDirEntry& e) { return e.name == name; });
  if (it == l.entries.end()) throw std::runtime_error("not listed: " + std::string(name));
  return *it;
}

// A file of `size` bytes that takes no room on the disk.
void sparse(const fs::path& p, std::uint64_t size) {
  fs::create_directories(p.parent_path());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

TEST(FmListing, HomeListingMarksProtectedAndHiddenAndSortsFoldersFirst) {
  FmHome h;
  fs::create_directories(h / ".ssh");
  fs::create_directories(h / "Zeta");
  touch(h / "alpha", "12345");
  touch(h / ".bashrc");
  touch(h / "\xc3\x89z");  // "Éz": lowered "éz", after "éa"
  touch(h /
        "\xc3\xa9"
        "a");
  touch(h / "Ez");
  fs::create_directory_symlink(h / "Zeta", h / "folder-link");
  fs::create_symlink(h / "alpha", h / "file-link");
  fs::create_symlink("no-such-target", h / "dangling");
  fs::create_symlink(h / ".ssh", h / "looks-harmless");

  const auto l = fm_list_dir(h.ctx, h.home()).value();
  EXPECT_EQ(l.path, h.home().string());
  EXPECT_EQ(l.parent, h.root().string());
  EXPECT_FALSE(l.more);
  const std::vector<std::string> folders_then_files = {".config",
                                                       ".ssh",
                                                       "Desktop",
                                                       "Documents",
                                                       "Downloads",
                                                       "folder-link",
                                                       "looks-harmless",
                                                       "Zeta",
                                                       ".bashrc",
                                                       "alpha",
                                                       "dangling",
                                                       "Ez",
                                                       "file-link",
                                                       "\xc3\xa9"
                                                       "a",
                                                       "\xc3\x89z"};
  EXPECT_EQ(listed_names(l), folders_then_files);
  EXPECT_TRUE(std::is_sorted(l.entries.begin(), l.entries.end(), fm_listing_order));

  EXPECT_TRUE(listed(l, ".ssh").prot);
  EXPECT_TRUE(listed(l, ".ssh").hidden);
  EXPECT_TRUE(listed(l, "looks-harmless").prot);  // through its canonical path
  EXPECT_TRUE(listed(l, ".bashrc").hidden);
  EXPECT_FALSE(listed(l, "alpha").hidden);
  EXPECT_FALSE(listed(l, "alpha").prot);
  EXPECT_EQ(listed(l, "alpha").path, (h / "alpha").string());
  EXPECT_GT(listed(l, "alpha").mtime, 0u);
  EXPECT_EQ(listed(l, "file-link").size, 5u);
  EXPECT_TRUE(listed(l, "folder-link").dir);
  EXPECT_EQ(listed(l, "folder-link").size, 0u);
  EXPECT_FALSE(listed(l, "dangling").dir);
  EXPECT_EQ(listed(l, "dangling").size, std::string("no-such-target").size());
}

TEST(FmListing, OrderKeepsFoldersFirstAndShorterPrefixesFirst) {
  std::vector<FmDirEntry> entries = {{"b", "", false}, {"A", "", true},   {"a", "", false},
                                     {"C", "", false}, {"ab", "", false}, {"B", "", false}};
  std::stable_sort(entries.begin(), entries.end(), fm_listing_order);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "ab", "b", "B", "C"}));
}

TEST(FmListing, FiveThousandAndOneEntriesListFiveThousand) {
  pontra::test::TempDir tmp;
  for (int i = 0; i < 5001; ++i) {
    const int fd = ::open((tmp / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  const auto l = fm_list_dir(FmContext{}, tmp.path()).value();
  EXPECT_EQ(l.entries.size(), 5000u);
  EXPECT_TRUE(l.more);
  EXPECT_EQ(fm_list_dir(FmContext{}, "/").value().parent, "");
}

TEST(FmListing, NamedPlacesOnceEachAndOnlyExistingFolders) {
  // Documents is the home folder itself (not a user folder then), Downloads the same folder as Desktop.
  FmHome h("Desktop", "", "Desktop");
  pontra::test::put(
      h / ".config" / "user-dirs.dirs",
      "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME\"\nXDG_DOWNLOAD_DIR=\"$HOME/Desktop\"\n");
  auto l = fm_named_places(h.ctx);
  EXPECT_EQ(listed_names(l), (std::vector<std::string>{"home", "desktop", "/"}));
  EXPECT_EQ(l.entries[1].path, (h / "Desktop").string());
  EXPECT_FALSE(l.parent.has_value());
  EXPECT_EQ(l.path, "");

  fs::remove(h / "Desktop");
  l = fm_list_blocking(h.ctx, "").value();
  EXPECT_EQ(listed_names(l), (std::vector<std::string>{"home", "/"}));
  EXPECT_EQ(fm_list_blocking(h.ctx, (h / ".ssh").string()).error().message, "protected");
}

TEST(FmCollect, ProtectedAndLinkedItemsAreLeftOut) {
  FmHome h;
  touch(h / "keys" / "id_rsa", "k");
  touch(h / "share" / "b.txt", "bb");
  touch(h / "share" / "a" / "x.txt", "x");
  touch(h / "share" / "Login Data", "secret");
  fs::create_symlink(h / "keys" / "id_rsa", h / "share" / "sneaky");
  fs::create_symlink(h / "share" / "b.txt", h / "lonely-link");

  EXPECT_EQ(fm_collect_download(h.ctx, h / "lonely-link").error().message, "protected");
  EXPECT_EQ(fm_collect_download(h.ctx, h / "keys" / "id_rsa").error().message, "protected");
  EXPECT_EQ(fm_collect_download(h.ctx, "/").error().message, "bad_path");
  EXPECT_EQ(fm_collect_download(h.ctx, h / "gone").error().message, "not_found");

  const auto c = fm_collect_download(h.ctx, h / "share").value();
  EXPECT_EQ(c.skipped, 1u);
  const std::vector<session::FileEntry> expected = {
      {0, "share", 0, true}, {1, "share/a", 0, true}, {2, "share/a/x.txt", 1, false}, {3, "share/b.txt", 2, false}};
  EXPECT_EQ(c.entries, expected);
  EXPECT_EQ(c.host_paths, (std::vector<fs::path>{{}, {}, h / "share" / "a" / "x.txt", h / "share" / "b.txt"}));
}

TEST(FmCollect, TenThousandRecordsPassAndOneMoreIsTooMany) {
  pontra::test::TempDir tmp;
  fs::create_directories(tmp / "many");
  for (int i = 0; i < 9999; ++i) {
    const int fd = ::open((tmp / "many" / std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_EQ(fm_collect_download(FmContext{}, tmp / "many").value().entries.size(), 10'000u);
  touch(tmp / "many" / "one-more");
  EXPECT_EQ(fm_collect_download(FmContext{}, tmp / "many").error().message, "too_many");
}

TEST(FmCollect, ExactlyOneHundredGibibytesPassAndOneByteMoreIsTooLarge) {
  pontra::test::TempDir tmp;
  sparse(tmp / "big" / "a.bin", kFmDownloadMaxBytes / 2);
  sparse(tmp / "big" / "b.bin", kFmDownloadMaxBytes / 2);
  const auto c = fm_collect_download(FmContext{}, tmp / "big");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->entries.size(), 3u);
  sparse(tmp / "big" / "c.bin", 1);
  EXPECT_EQ(fm_collect_download(FmContext{}, tmp / "big").error().message, "too_large");
}

TEST(FmStaging, StageNameIsTheDigestOfFolderAndEntries) {
  const std::vector<session::FileEntry> entries = {{0, "a/b.txt", 5, false}, {1, "a", 0, true}};
  EXPECT_EQ(fm_stage_path("/srv/up/krv-fm", "/srv/up", entries), fs::path("/srv/up/krv-fm/cb75428acd7a194eda0b53f7"));
  auto changed = entries;
  changed[1].dir = false;
  EXPECT_NE(fm_stage_path("/srv/up/krv-fm", "/srv/up", changed), fm_stage_path("/srv/up/krv-fm", "/srv/up", entries));
}

TEST(FmStaging, SweepRemovesOnlyDayOldStagingFolders) {
  pontra::test::TempDir tmp;
  const auto root = tmp / "krv-fm";
  const std::string old_stage = "0123456789abcdef01234567";
  const std::string fresh_stage = "fedcba9876543210fedcba98";
  const std::string upper = "0123456789ABCDEF01234567";
  const std::string old_link = "aaaaaaaaaaaaaaaaaaaaaaaa";
  touch(root / old_stage / "part.bin", "p");
  touch(root / fresh_stage / "part.bin", "p");
  touch(root / upper / "x", "x");
  touch(root / "photos" / "me.jpg", "j");
  touch(tmp / "elsewhere" / "keep.txt", "k");
  fs::create_directory_symlink(tmp / "elsewhere", root / old_link);
  for (const auto& name : {old_stage, upper, std::string("photos"), old_link}) age(root / name, 86'401);
  age(root / fresh_stage, 86'000);

  fm_purge_stale(root);
  EXPECT_FALSE(fs::exists(root / old_stage));
  EXPECT_FALSE(fs::is_symlink(root / old_link));
  EXPECT_TRUE(fs::exists(root / fresh_stage / "part.bin"));
  EXPECT_TRUE(fs::exists(root / upper / "x"));
  EXPECT_TRUE(fs::exists(root / "photos" / "me.jpg"));
  EXPECT_TRUE(fs::exists(tmp / "elsewhere" / "keep.txt"));
}

}  // namespace fmtest
}  // namespace pontra::transfer
