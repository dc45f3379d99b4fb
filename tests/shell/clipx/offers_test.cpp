#include "shell/clipx/offers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "clipx_fixture.hpp"
#include "engine/platform/clipboard/clipboard.hpp"
#include "engine/util/json_writer.hpp"
#include "shell/ui/dialogs.hpp"
#include "support/scripted_dialogs.hpp"

namespace pontra::test {
namespace {

namespace fs = std::filesystem;

std::string entries_text(const clipx::ClipWalk& walk) { return commands::local_file_list_json(walk.entries); }

class ClipxOffers : public ClipxTest {
 protected:
  std::string read(std::optional<std::uint32_t> token, std::uint64_t i, std::uint64_t offset) {
    auto got = clipx::clipx_read(clip(), token, i, offset);
    return got ? *got : "<" + got.error().message + ">";
  }
  std::string digest(std::optional<std::uint32_t> token, std::uint64_t i) {
    auto got = clipx::clipx_read_sha(clip(), token, i);
    return got ? *got : "<" + got.error().message + ">";
  }
  std::string pick_list(std::uint32_t token) {
    return call("clipx_pick_list", fmt::format(R"({{"token":{}}})", token));
  }
};

TEST_F(ClipxOffers, ClipboardEntriesBecomeRootsAndFoldersWalkInByteOrder) {
  const fs::path x = files() / "x";
  fs::create_directories(x / "sub");
  put(x / "b.txt", "bb");
  put(x / "A.txt", "a");
  put(x / "sub/c.txt", "ccc");
  put(x / "a\\b.txt", "q");
  fs::create_symlink(x / "b.txt", x / "link");
  ::mkfifo((x / "pipe").c_str(), 0600);
  put(files() / "a b.txt", "12345");
  fs::create_symlink(x, files() / "alias");
  namespace cb = platform::clipboard;
  const std::vector<fs::path> roots = {
      cb::entry_to_path("file://localhost" + files().string() + "/x/"),
      cb::entry_to_path("file://" + files().string() + "/a%20b.txt"),
      cb::entry_to_path("file://" + files().string() + "/alias"),  // a copied link: nothing
      fs::path("/"),
      fs::path(""),
      files() / "x/..",  // no final name: skipped
  };
  auto walk = clipx::clipx_walk_roots(roots);
  ASSERT_TRUE(walk) << walk.error().message;
  EXPECT_EQ(entries_text(*walk),
            R"([{"i":0,"path":"x","size":0,"dir":true},{"i":1,"path":"x/A.txt","size":1,"dir":false},)"
            R"({"i":2,"path":"x/a/b.txt","size":1,"dir":false},{"i":3,"path":"x/b.txt","size":2,"dir":false},)"
            R"({"i":4,"path":"x/sub","size":0,"dir":true},{"i":5,"path":"x/sub/c.txt","size":3,"dir":false},)"
            R"({"i":6,"path":"a b.txt","size":5,"dir":false}])");
  EXPECT_EQ(walk->paths[5], x / "sub/c.txt");
  EXPECT_EQ(cb::entry_to_path("file:///tmp/100%"), fs::path("/tmp/100%"));
  EXPECT_EQ(cb::entry_to_path("file:///tmp/%41"), fs::path("/tmp/A"));
  EXPECT_EQ(cb::entry_to_path("file:///tmp/%4g"), fs::path("/tmp/%4g"));
  EXPECT_EQ(cb::entry_to_path("/tmp/plain.txt"), fs::path("/tmp/plain.txt"));
}

TEST_F(ClipxOffers, RootSplitsFollowPathSemantics) {
  using Split = std::optional<std::pair<fs::path, fs::path>>;
  const std::vector<std::pair<std::string, Split>> cases = {
      {"/a/b", Split({"/a", "b"})},
      {"//a///b/", Split({"/a", "b"})},
      {"/a/./b/.", Split({"/a", "b"})},
      {"rel", Split({"", "rel"})},
      {"./rel", Split({".", "rel"})},
      {"/top", Split({"/", "top"})},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"/a/..", std::nullopt},
      {".", std::nullopt},
  };
  for (const auto& [root, expect] : cases) EXPECT_EQ(clipx::split_root(root), expect) << root;
}

TEST_F(ClipxOffers, WalkLimitsCountEntriesAndBytesOverAllRoots) {
  const fs::path many = files() / "many";
  fs::create_directories(many);
  for (int n = 0; n < 9'999; ++n) put(many / fmt::format("{:05}", n), "");
  auto full = clipx::clipx_walk_roots({many});
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->entries.size(), 10'000u);
  put(files() / "one.txt", "");
  auto over = clipx::clipx_walk_roots({many, files() / "one.txt"});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "too_large");

  // Sparse files: 100 GiB in total pass, one byte more does not.
  const fs::path big = files() / "big";
  fs::create_directories(big);
  for (const char* name : {"a", "b"}) {
    ASSERT_EQ(::truncate((put(big / name, ""), (big / name).c_str()), 53'687'091'200), 0);
  }
  EXPECT_TRUE(clipx::clipx_walk_roots({big}));
  put(files() / "byte", "1");
  auto too_big = clipx::clipx_walk_roots({big, files() / "byte"});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message, "too_large");

  auto gone = clipx::clipx_walk_roots({files() / "missing"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "No such file or directory");
}

TEST_F(ClipxOffers, ReadsServeChunksAndHashOnlyInOrder) {
  std::string bytes(150'000, '\0');
  for (std::size_t n = 0; n < bytes.size(); ++n) bytes[n] = static_cast<char>(n * 7 + n / 251);
  put(files() / "f.bin", bytes);
  fs::create_directories(files() / "dir");
  clipx::clipx_store_current(clip(), {files() / "f.bin", files() / "dir"});
  const std::string empty_sha = sha_of("");

  EXPECT_EQ(read(std::nullopt, 0, 65'536).size(), 65'536u);  // out of order: served, not hashed
  EXPECT_EQ(read(std::nullopt, 0, 0).size(), 65'536u);
  EXPECT_EQ(read(std::nullopt, 0, 65'536).size(), 65'536u);
  // A snapshot of the same paths keeps the running digest.
  clipx::clipx_store_current(clip(), {files() / "f.bin", files() / "dir"});
  clipx::clipx_store_current(clip(), {});
  EXPECT_EQ(read(std::nullopt, 0, 131'072), bytes.substr(131'072));
  EXPECT_EQ(read(std::nullopt, 0, 150'000), "");
  EXPECT_EQ(digest(std::nullopt, 0), sha_of(bytes));
  EXPECT_EQ(digest(std::nullopt, 0), empty_sha);

  // Offset 0 restarts the digest.
  read(std::nullopt, 0, 0);
  read(std::nullopt, 0, 0);
  EXPECT_EQ(digest(std::nullopt, 0), sha_of(bytes.substr(0, 65'536)));

  EXPECT_EQ(read(std::nullopt, 1, 0), "<read_error>");
  EXPECT_EQ(read(std::nullopt, 2, 0), "<unknown_offer>");
  EXPECT_EQ(digest(std::nullopt, 7), empty_sha);  // the index is not checked

  // A link swapped in after the walk is not followed.
  fs::remove(files() / "f.bin");
  put(files() / "secret", "s");
  fs::create_symlink(files() / "secret", files() / "f.bin");
  EXPECT_EQ(read(std::nullopt, 0, 0), "<read_error>");

  // A different list replaces the snapshot.
  clipx::clipx_store_current(clip(), {files() / "secret"});
  EXPECT_EQ(read(std::nullopt, 0, 0), "s");
  EXPECT_EQ(read(std::nullopt, 1, 0), "<unknown_offer>");
}

TEST_F(ClipxOffers, ReadsWithoutSnapshotOrListedPickAreUnknown) {
  EXPECT_EQ(read(std::nullopt, 0, 0), "<unknown_offer>");
  EXPECT_EQ(digest(std::nullopt, 0), "<unknown_offer>");
  put(files() / "p.txt", "pick");
  const std::uint32_t token = clipx::clipx_pick_paths(clip(), {files() / "p.txt"});
  EXPECT_EQ(token, 0u);
  EXPECT_EQ(read(token, 0, 0), "<unknown_offer>");
  EXPECT_EQ(pick_list(token), ok(R"([{"i":0,"path":"p.txt","size":4,"dir":false}])"));
  EXPECT_EQ(call("clipx_read", fmt::format(R"({{"i":0,"offset":0,"token":{}}})", token)), ui::bytes_envelope("pick"));
  EXPECT_EQ(call("clipx_read_sha", fmt::format(R"({{"i":0,"token":{}}})", token)), ok("\"" + sha_of("pick") + "\""));
  EXPECT_EQ(call("clipx_read", R"({"i":0,"offset":0,"token":null})"), err("unknown_offer"));
  EXPECT_EQ(call("clipx_pick_free", fmt::format(R"({{"token":{}}})", token)), ok("null"));
  EXPECT_EQ(call("clipx_pick_free", fmt::format(R"({{"token":{}}})", token)), ok("null"));
  EXPECT_EQ(pick_list(token), err("unknown_offer"));
  EXPECT_EQ(read(token, 0, 0), "<unknown_offer>");
}

TEST_F(ClipxOffers, PickFreedDuringItsListingStoresNothing) {
  put(files() / "p.txt", "x");
  const std::uint32_t token = clipx::clipx_pick_paths(clip(), {files() / "p.txt"});
  clipx::clipx_pick_free(clip(), token);
  EXPECT_FALSE(clipx::clipx_store_pick_files(clip(), token, {files() / "p.txt"}));
  EXPECT_TRUE(clip().picks.empty());
  // A failed walk leaves the pick as it was.
  const std::uint32_t gone = clipx::clipx_pick_paths(clip(), {files() / "missing"});
  EXPECT_EQ(pick_list(gone), err("No such file or directory"));
  ASSERT_EQ(clip().picks.count(gone), 1u);
  EXPECT_FALSE(clip().picks.at(gone).files);
}

TEST_F(ClipxOffers, DialogPicksRegisterFromTokenZeroAndCancelRegistersNothing) {
  ScriptedDialogs::install_files(std::nullopt);
  EXPECT_EQ(call("clipx_pick"), ok("null"));
  ScriptedDialogs::install_files(std::vector<fs::path>{});
  EXPECT_EQ(call("clipx_pick"), ok("null"));
  EXPECT_TRUE(clip().picks.empty());
  put(files() / "chosen.txt", "c");
  ScriptedDialogs::install_files(std::vector<fs::path>{files() / "chosen.txt"});
  EXPECT_EQ(call("clipx_pick"), ok("0"));
  EXPECT_EQ(call("clipx_pick"), ok("1"));
  ui::set_file_dialogs(nullptr);
  EXPECT_EQ(pick_list(1), ok(R"([{"i":0,"path":"chosen.txt","size":1,"dir":false}])"));
}

TEST_F(ClipxOffers, FixedAnswers) {
  for (int n = 0; n < 2; ++n) {
    EXPECT_EQ(call("clipx_stamp"), ok("null"));
    EXPECT_EQ(call("clipx_demo"), ok(R"({"offer":false,"autoget":false})"));
  }
}

}  // namespace
}  // namespace pontra::test
