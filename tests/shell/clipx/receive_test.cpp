#include "shell/clipx/receive.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "clipx_fixture.hpp"
#include "support/env_setting.hpp"
#include "support/log_capture.hpp"

namespace pontra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2025-01-31 14:05:09 UTC.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const auto kOfferTime = std::chrono::system_clock::time_point(std::chrono::seconds(1'738'332'309));

class ClipxReceive : public ClipxTest {
 protected:
  ClipxReceive() { clock_.set_wall(kOfferTime); }

  std::string begin(std::uint32_t id, std::string_view files_json) {
    return call("clipx_recv_begin", fmt::format(R"({{"id":{},"files":{}}})", id, files_json));
  }
  std::string end(std::uint32_t id, std::uint64_t i, std::string_view sha) {
    return call("clipx_recv_file_end", fmt::format(R"({{"id":{},"i":{},"sha256":"{}"}})", id, i, sha));
  }
  std::string done(std::uint32_t id) { return call("clipx_recv_done", fmt::format(R"({{"id":{}}})", id)); }
  std::string cancel(std::uint32_t id) { return call("clipx_recv_cancel", fmt::format(R"({{"id":{}}})", id)); }
  std::string reveal_target(std::string_view dir) {
    auto got = clipx::clipx_reveal_target(dir);
    return got ? got->string() : "<" + got.error().message + ">";
  }
  fs::path offer_dir(std::uint32_t id) { return base() / clipx::offer_folder_name(kOfferTime, id); }
};

TEST_F(ClipxReceive, FolderNameIsUtcTimeAndId) {
  EXPECT_EQ(clipx::offer_folder_name(kOfferTime, 17), "2025-01-31_14-05-09-17");
  EXPECT_EQ(clipx::offer_folder_name(std::chrono::system_clock::time_point(-5s), 0), "1970-01-01_00-00-00-0");
}

TEST_F(ClipxReceive, OfferLandsUnderItsPartNamesAndTakesNamesOnMatchingDigests) {
  LogCapture::get().take();
  const std::string x = "hello ", y = "world";
  ASSERT_EQ(begin(17, R"([{"i":0,"path":"a/x.txt","size":6},{"i":1,"path":"a/y.txt","size":5},)"
                      R"({"i":2,"path":"b.txt","size":0},{"i":3,"path":"d//e","dir":true}])"),
            ok("null"));
  const fs::path dir = offer_dir(17);
  EXPECT_TRUE(fs::is_directory(dir / "d/e"));
  EXPECT_EQ(chunk("hel", "+17", "0"), ok("null"));
  EXPECT_EQ(chunk("lo ", "17", "0"), ok("null"));
  EXPECT_EQ(chunk("!", "17", "0"), err("too_large"));
  EXPECT_EQ(slurp(dir / "a/x.txt.krv-part"), x);
  EXPECT_FALSE(fs::exists(dir / "a/x.txt"));
  EXPECT_EQ(end(17, 0, upper(sha_of(x))), ok("null"));
  EXPECT_EQ(chunk("x", "17", "0"), err("unknown_offer"));
  EXPECT_EQ(end(17, 0, sha_of(x)), err("unknown_offer"));
  EXPECT_EQ(slurp(dir / "a/x.txt"), x);
  EXPECT_FALSE(fs::exists(dir / "a/x.txt.krv-part"));
  EXPECT_EQ(chunk(y, "17", "1"), ok("null"));
  EXPECT_EQ(end(17, 1, sha_of(y)), ok("null"));
  EXPECT_EQ(end(17, 2, sha_of("")), ok("null"));  // no chunk: an empty file is made
  EXPECT_TRUE(fs::is_regular_file(dir / "b.txt"));
  EXPECT_EQ(fs::file_size(dir / "b.txt"), 0u);

  auto taken = clipx::clipx_recv_take(clip(), 17);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->dir, dir.string());
  EXPECT_EQ(taken->tops,
            (std::vector<std::string>{(dir / "a").string(), (dir / "b.txt").string(), (dir / "d").string()}));
  EXPECT_EQ(done(17), err("unknown_offer"));
  EXPECT_EQ(cancel(17), ok("null"));
  EXPECT_TRUE(fs::exists(dir / "a/y.txt"));

  std::vector<std::string> lines;
  for (const auto& r : LogCapture::get().take()) {
    if (r.target == "dunmar_remote_lib::clipx") lines.push_back(r.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{fmt::format("pliki: odbiór oferty 17 do {} (4 pozycji)", dir.string()),
                                             "pliki: oferta 17 pozycja 0 odebrana, sha256 zgodny",
                                             "pliki: oferta 17 pozycja 1 odebrana, sha256 zgodny",
                                             "pliki: oferta 17 pozycja 2 odebrana, sha256 zgodny"}));
}

TEST_F(ClipxReceive, UnfinishedOrRefusedFilesMakeTheOfferIncomplete) {
  LogCapture::get().take();
  ASSERT_EQ(begin(5, R"([{"i":0,"path":"f","size":3},{"i":1,"path":"g","size":1}])"), ok("null"));
  const fs::path dir = offer_dir(5);
  EXPECT_EQ(chunk("abc", "5", "0"), ok("null"));
  EXPECT_EQ(end(5, 0, sha_of("abd")), err("checksum"));
  EXPECT_FALSE(fs::exists(dir / "f.krv-part"));
  EXPECT_EQ(chunk("g", "5", "1"), ok("null"));
  EXPECT_EQ(end(5, 1, sha_of("g")), ok("null"));
  // Every open file is ended, but one was refused: the set is not put on the clipboard.
  EXPECT_EQ(done(5), err("incomplete"));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(done(5), err("unknown_offer"));

  // A host lost mid-file leaves only the part file; done with it open removes the folder.
  ASSERT_EQ(begin(6, R"([{"i":0,"path":"h","size":10}])"), ok("null"));
  EXPECT_EQ(chunk("12345", "6", "0"), ok("null"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(offer_dir(6))) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"h.krv-part"});
  EXPECT_EQ(done(6), err("incomplete"));
  EXPECT_FALSE(fs::exists(offer_dir(6)));
  bool warned = false;
  for (const auto& r : LogCapture::get().take()) {
    warned = warned || (r.level == log::Level::warn && r.target == "dunmar_remote_lib::clipx" &&
                        r.message == "pliki: oferta 6 niekompletna - brak 1 plików, usuwam");
  }
  EXPECT_TRUE(warned);
}

TEST_F(ClipxReceive, BeginRefusesUnsafePathsAndUnfittingTotals) {
  for (const char* bad : {"../x", "a/../b", "./x", ".", "/etc/x", "a\\\\b", "c:x", ""}) {
    EXPECT_EQ(begin(1, fmt::format(R"([{{"i":0,"path":"{}","size":1}}])", bad)), err("bad_path")) << bad;
  }
  EXPECT_EQ(begin(1, R"([{"i":0,"path":"a/./b","size":1},{"i":1,"path":"a//c","size":1}])"), ok("null"));
  EXPECT_EQ(chunk("x", "1", "0"), ok("null"));
  EXPECT_TRUE(fs::exists(offer_dir(1) / "a/b.krv-part"));
  EXPECT_EQ(begin(2, R"([{"i":0,"path":"a","size":18446744073709551615},{"i":1,"path":"b","size":1}])"),
            err("no_space"));
  EXPECT_FALSE(fs::exists(offer_dir(2)));
  EXPECT_EQ(begin(3, "[]"), ok("null"));
  EXPECT_TRUE(fs::is_directory(offer_dir(3)));
  auto empty = clipx::clipx_recv_take(clip(), 3);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->tops.empty());
}

TEST_F(ClipxReceive, ChunkHeadersAndPlantedLinks) {
  ASSERT_EQ(begin(17, R"([{"i":0,"path":"f","size":4}])"), ok("null"));
  for (const char* bad : {"", "17a", "-17", "+", "1 7", "18446744073709551616"}) {
    EXPECT_EQ(chunk("x", bad, "0"), err("bad_body")) << bad;
  }
  EXPECT_EQ(chunk("x", std::nullopt, "0"), err("bad_body"));
  EXPECT_EQ(chunk("x", "17", std::nullopt), err("bad_body"));
  EXPECT_EQ(call("clipx_recv_chunk", R"({"id":17})"), err("bad_body"));
  EXPECT_EQ(chunk("x", "18", "0"), err("unknown_offer"));
  EXPECT_EQ(chunk("x", "17", "1"), err("unknown_offer"));
  // The low 32 bits of "x-id" name the offer.
  EXPECT_EQ(chunk("x", "4294967313", "0"), ok("null"));
  put(files() / "outside", "");
  fs::remove(offer_dir(17) / "f.krv-part");
  fs::create_symlink(files() / "outside", offer_dir(17) / "f.krv-part");
  EXPECT_EQ(chunk("y", "17", "0"), err("write_error"));
  EXPECT_EQ(slurp(files() / "outside"), "");
  EXPECT_EQ(cancel(17), ok("null"));
  EXPECT_FALSE(fs::exists(offer_dir(17)));
  EXPECT_EQ(cancel(99), ok("null"));
}

TEST_F(ClipxReceive, RevealStaysInsideTheTransferFolderAndShowsFoldersOnly) {
  fs::create_directories(base() / "o");
  put(base() / "o/run.sh", "#!/bin/sh\n");
  EXPECT_EQ(reveal_target(base().string()), base().string());
  EXPECT_EQ(reveal_target((base() / "o").string()), (base() / "o").string());
  EXPECT_EQ(reveal_target((base() / "o/run.sh").string()), (base() / "o").string());
  EXPECT_EQ(reveal_target(base().parent_path().string()), "<bad_path>");
  EXPECT_EQ(reveal_target(base().string() + "-other"), "<bad_path>");
  EXPECT_EQ(reveal_target((base() / "o/../..").string()), "<bad_path>");
  EXPECT_EQ(call("clipx_reveal", R"({"dir":"/etc"})"), err("bad_path"));
}

TEST_F(ClipxReceive, NoDownloadsFolderFallsBackToThePrivateTemporaryFolder) {
  fs::remove(home_ / ".config/user-dirs.dirs");
  const TempDir tmp;
  const TempDir runtime;
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  const EnvSetting tmpdir("TMPDIR", tmp.path().string());
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  // Without a runtime folder: a folder of its own made by mkdtemp, never the guessable <tmp>/krv-<uid>.
  {
    const EnvSetting no_runtime("XDG_RUNTIME_DIR", std::nullopt);
    auto base_dir = clipx::clipx_base_dir(true);
    ASSERT_TRUE(base_dir) << base_dir.error().message;
    const fs::path user_dir = base_dir->parent_path();
    EXPECT_EQ(base_dir->filename(), "Pontra");
    EXPECT_EQ(user_dir.parent_path(), tmp.path());
    EXPECT_TRUE(user_dir.filename().native().starts_with(fmt::format("krv-{}-", ::getuid()))) << user_dir;
    EXPECT_EQ(mode(user_dir), 0700u);
    auto known = clipx::clipx_base_dir(false);
    ASSERT_TRUE(known);
    EXPECT_EQ(*known, *base_dir);
  }
  const EnvSetting with_runtime("XDG_RUNTIME_DIR", runtime.path().string());
  auto base_dir = clipx::clipx_base_dir(true);
  ASSERT_TRUE(base_dir) << base_dir.error().message;
  const fs::path user_dir = runtime.path() / fmt::format("krv-{}", ::getuid());
  EXPECT_EQ(*base_dir, user_dir / "Pontra");
  EXPECT_EQ(mode(user_dir), 0700u);
}

}  // namespace
}  // namespace pontra::test
