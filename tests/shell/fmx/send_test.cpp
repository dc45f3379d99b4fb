#include "shell/fmx/send.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crypto/encoding.hpp"
#include "fmx_fixture.hpp"
#include "shell/core/clipx_state.hpp"

namespace pontra::test {
namespace {

namespace fs = std::filesystem;

class FmxSend : public FmxTest {
 protected:
  std::string send_begin(const std::vector<std::string>& paths) {
    std::string list = "[";
    for (const auto& p : paths) list += (list.size() > 1 ? ",\"" : "\"") + p + "\"";
    list += "]";
    return call("fmx_send_begin", fmt::format(R"({{"paths":{}}})", list));
  }
  std::string read(std::uint32_t token, std::uint64_t i, std::uint64_t offset, bool first) {
    auto got = fmx::fmx_read(fmx(), token, i, offset, first);
    return got ? *got : "<" + got.error().message + ">";
  }
  std::string digest(std::uint32_t token, std::uint64_t i) {
    auto got = fmx::fmx_read_sha(fmx(), token, i);
    return got ? *got : "<" + got.error().message + ">";
  }
};

TEST_F(FmxSend, RegistrationWalksFoldersInByteOrderAndLeavesLinksOut) {
  const fs::path root = dest() / "Up";
  fs::create_directories(root / "sub");
  put(root / "b", "bb");
  put(root / "a\\b", "x");
  put(root / "sub" / "c", "ccc");
  fs::create_symlink(root / "b", root / "link");
  ::mkfifo((root / "pipe").c_str(), 0600);
  put(dest() / "single.txt", "12345");
  fs::create_symlink(root, dest() / "alias");
  const std::string expect = fmt::format(
      R"({{"token":1,"files":[{{"i":0,"path":"Up","size":0,"dir":true}},{{"i":1,"path":"Up/a/b","size":1,"dir":false}},)"
      R"({{"i":2,"path":"Up/b","size":2,"dir":false}},{{"i":3,"path":"Up/sub","size":0,"dir":true}},)"
      R"({{"i":4,"path":"Up/sub/c","size":3,"dir":false}},{{"i":5,"path":"single.txt","size":5,"dir":false}}]}})");
  // A link given as a path is named after what it points to.
  EXPECT_EQ(send_begin({(dest() / "alias").string(), (dest() / "single.txt").string()}), ok(expect));
  EXPECT_EQ(read(1, 4, 0, true), "ccc");
  EXPECT_EQ(read(1, 1, 0, true), "x");
}

TEST_F(FmxSend, FailedRegistrationsStoreNothingAndTakeNoToken) {
  ::mkfifo((dest() / "pipe").c_str(), 0600);
  put(dest() / "f", "1");
  EXPECT_EQ(send_begin({}), err("nothing"));
  EXPECT_EQ(send_begin({(dest() / "pipe").string()}), err("nothing"));
  EXPECT_EQ(send_begin({"/"}), err("bad_path"));
  EXPECT_EQ(send_begin({"rel"}), err("bad_path"));
  EXPECT_EQ(send_begin({(dest() / "f").string(), (dest() / "missing").string()}), err("not_found"));
  EXPECT_TRUE(fmx().sends.empty());
  EXPECT_EQ(send_begin({(dest() / "f").string()}),
            ok(R"({"token":1,"files":[{"i":0,"path":"f","size":1,"dir":false}]})"));
  EXPECT_EQ(send_begin({(dest() / "f").string()}),
            ok(R"({"token":2,"files":[{"i":0,"path":"f","size":1,"dir":false}]})"));
}

TEST_F(FmxSend, TheWalkStopsAtTenThousandEntriesAndAHundredGibibytes) {
  const fs::path many = dest() / "many";
  fs::create_directories(many);
  for (int n = 0; n < 9'999; ++n) put(many / std::to_string(n), "");
  EXPECT_TRUE(fmx::fmx_send_walk(ctx(), {many.string()}));
  put(many / "one-more", "");
  EXPECT_EQ(fmx::fmx_send_walk(ctx(), {many.string()}).error().message, "too_many");

  const fs::path big = dest() / "big";
  fs::create_directories(big);
  constexpr std::uint64_t kLimit = 107'374'182'400;
  put(big / "a", "");
  fs::resize_file(big / "a", kLimit - 1);
  put(big / "b", "1");
  auto walked = fmx::fmx_send_walk(ctx(), {big.string()});
  ASSERT_TRUE(walked) << walked.error().message;
  EXPECT_EQ(walked->total, kLimit);
  put(big / "c", "1");
  EXPECT_EQ(fmx::fmx_send_walk(ctx(), {big.string()}).error().message, "too_large");
}

TEST_F(FmxSend, ReadsFollowTheirSegmentAndHashFromItsStart) {
  const std::string data = pattern(150'000, 5);
  put(dest() / "data.bin", data);
  ASSERT_EQ(send_begin({(dest() / "data.bin").string()}),
            ok(R"({"token":1,"files":[{"i":0,"path":"data.bin","size":150000,"dir":false}]})"));
  EXPECT_EQ(read(1, 0, 0, false), "<bad_offset>");
  EXPECT_EQ(read(1, 1, 0, true), "<unknown_offer>");
  EXPECT_EQ(read(2, 0, 0, true), "<unknown_offer>");
  EXPECT_EQ(digest(1, 0), "<bad_offset>");
  // A segment from 1,000: 64 KiB reads, each at the end of the one before.
  EXPECT_EQ(read(1, 0, 1000, true), data.substr(1000, 65'536));
  EXPECT_EQ(read(1, 0, 1000, false), "<bad_offset>");
  EXPECT_EQ(read(1, 0, 1000 + 65'536, false), data.substr(1000 + 65'536, 65'536));
  EXPECT_EQ(read(1, 0, 1000 + 131'072, false), data.substr(1000 + 131'072));
  EXPECT_EQ(read(1, 0, 150'000, false), "");
  EXPECT_EQ(read(1, 0, 150'000, false), "");
  EXPECT_EQ(digest(1, 0), sha_of(data.substr(1000)));
  EXPECT_EQ(digest(1, 0), "<bad_offset>");
  // Through the command: the bytes are a binary answer.
  EXPECT_EQ(call("fmx_read", R"({"token":1,"i":0,"offset":0,"first":true})"),
            ui::bytes_envelope(data.substr(0, 65'536)));
  EXPECT_EQ(call("fmx_read_sha", R"({"token":1,"i":0})"), ok(fmt::format("\"{}\"", sha_of(data.substr(0, 65'536)))));
  EXPECT_EQ(call("fmx_send_free", R"({"token":1})"), ok("null"));
  EXPECT_EQ(call("fmx_send_free", R"({"token":9})"), ok("null"));
  EXPECT_EQ(read(1, 0, 0, true), "<unknown_offer>");
}

TEST_F(FmxSend, AFileSwappedForALinkAfterTheWalkIsNotRead) {
  put(dest() / "f", "mine");
  put(dest() / "secret", "theirs");
  ASSERT_EQ(send_begin({(dest() / "f").string()}),
            ok(R"({"token":1,"files":[{"i":0,"path":"f","size":4,"dir":false}]})"));
  fs::remove(dest() / "f");
  fs::create_symlink(dest() / "secret", dest() / "f");
  EXPECT_EQ(read(1, 0, 0, true), "<io_error>");
  EXPECT_EQ(digest(1, 0), "<bad_offset>");
}

TEST_F(FmxSend, ASegmentKeepsReadingTheFileItBeganWith) {
  const std::string mine = pattern(100'000, 3);
  put(dest() / "f", mine);
  put(dest() / "secret", pattern(100'000, 7));
  ASSERT_EQ(send_begin({(dest() / "f").string()}),
            ok(R"({"token":1,"files":[{"i":0,"path":"f","size":100000,"dir":false}]})"));
  EXPECT_EQ(read(1, 0, 0, true), mine.substr(0, 65'536));
  // Swapped for a link in the middle of the segment: the rest still comes from the file that was opened.
  fs::rename(dest() / "f", dest() / "f.old");
  fs::create_symlink(dest() / "secret", dest() / "f");
  EXPECT_EQ(read(1, 0, 65'536, false), mine.substr(65'536));
  EXPECT_EQ(digest(1, 0), sha_of(mine));
  // A new segment opens the path again, and refuses the link.
  EXPECT_EQ(read(1, 0, 0, true), "<io_error>");
}

TEST_F(FmxSend, APickIsTakenOnce) {
  put(dest() / "picked", "p");
  const std::uint32_t first = clipx::clipx_pick_paths(app_->clipx(), {dest() / "picked"});
  EXPECT_EQ(first, 0u);
  const std::uint32_t second = clipx::clipx_pick_paths(app_->clipx(), {dest() / "nothing-here"});
  EXPECT_EQ(second, 1u);
  EXPECT_EQ(call("fmx_send_pick", R"({"pick":0})"),
            ok(R"({"token":1,"files":[{"i":0,"path":"picked","size":1,"dir":false}]})"));
  EXPECT_EQ(call("fmx_send_pick", R"({"pick":0})"), err("unknown_offer"));
  EXPECT_EQ(call("fmx_send_pick", R"({"pick":1})"), err("not_found"));
  EXPECT_EQ(call("fmx_send_pick", R"({"pick":1})"), err("unknown_offer"));
}

}  // namespace
}  // namespace pontra::test
