#include "shell/fmx/receive.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/util/json.hpp"
#include "fmx_fixture.hpp"

namespace pontra::test {
namespace {

namespace fs = std::filesystem;
using fmx::Item;

class FmxReceive : public FmxTest {
 protected:
  Result<fmx::FmRecv> prepare(std::string_view src, std::vector<Item> files, std::vector<std::uint64_t> at) {
    return fmx::fmx_recv_prepare(ctx(), dest().string(), src, std::move(files), std::move(at));
  }
  std::string prepare_error(std::string_view src, std::vector<Item> files, std::vector<std::uint64_t> at) {
    auto got = prepare(src, std::move(files), std::move(at));
    return got ? std::string("ok") : got.error().message;
  }
  // A begin through the command; `files` and `at` are JSON arrays.
  std::string begin(std::uint32_t id, std::string_view src, std::string_view files, std::string_view at) {
    return call("fmx_recv_begin", fmt::format(R"({{"id":{},"dir":"{}","src":"{}","files":{},"at":{}}})", id,
                                              dest().string(), src, files, at));
  }
  std::string seg(std::uint32_t id, std::uint64_t i, std::uint64_t at) {
    return call("fmx_seg", fmt::format(R"({{"id":{},"i":{},"at":{}}})", id, i, at));
  }
  std::string seg_end(std::uint32_t id, std::uint64_t at, std::string_view sha) {
    return call("fmx_seg_end", fmt::format(R"({{"id":{},"at":{},"sha256":"{}"}})", id, at, sha));
  }
  std::string have(std::string_view src, std::string_view files) {
    return call("fmx_have", fmt::format(R"({{"dir":"{}","src":"{}","files":{}}})", dest().string(), src, files));
  }
  // One file sent as one segment in chunks of `piece` bytes.
  void send_file(std::uint32_t id, std::uint64_t i, std::uint64_t at, std::string_view bytes, std::size_t piece) {
    ASSERT_EQ(seg(id, i, at), ok("null"));
    for (std::size_t n = 0; n < bytes.size(); n += piece) {
      ASSERT_EQ(chunk(std::string(bytes.substr(n, piece)), std::to_string(id)), ok("null"));
    }
    ASSERT_EQ(seg_end(id, at, sha_of(bytes)), ok("null"));
  }
  fs::path staging(std::string_view src) { return fmx::fmx_staging_dir(fs::canonical(dest()), src); }
  void room(std::uint64_t bytes) {
    fmx().mounts = std::vector<transfer::MountEntry>{
        {"/", [bytes]() -> std::optional<std::uint64_t> { return bytes + transfer::kFreeSpaceReserve; }}};
  }
};

std::vector<Item> many_files(std::size_t n) {
  std::vector<Item> out;
  for (std::size_t k = 0; k < n; ++k) out.push_back({k, fmt::format("Many/f{}", k), false, 1});
  return out;
}

TEST_F(FmxReceive, BeginRefusesWhatCannotBeOneDownload) {
  room(UINT64_MAX / 2);
  EXPECT_EQ(prepare_error("/r/Many", many_files(10'000), std::vector<std::uint64_t>(10'000, 0)), "ok");
  EXPECT_EQ(prepare_error("/r/Many", many_files(10'001), std::vector<std::uint64_t>(10'001, 0)), "bad_offer");
  EXPECT_EQ(prepare_error("/r/Many", {}, {}), "bad_offer");
  EXPECT_EQ(prepare_error("/r/Many", many_files(3), {0, 0}), "bad_offer");
  EXPECT_EQ(prepare_error("/r/Photos", {{0, "Photos/a.jpg", false, 1}, {1, "Other/b.jpg", false, 1}}, {0, 0}),
            "bad_offer");
  // A hidden name comes only under its own name; the source may use either separator.
  EXPECT_EQ(prepare_error("/home/u/notes.txt", {{0, ".bashrc", false, 1}}, {0}), "bad_offer");
  EXPECT_EQ(prepare_error("C:\\Users\\u\\.profile.d\\", {{0, ".profile.d/x", false, 1}}, {0}), "ok");
  EXPECT_EQ(prepare_error("/", {{0, "x", false, 1}}, {0}), "bad_offer");
  EXPECT_EQ(prepare_error("/r/Photos", {{0, "Photos/a.jpg", false, 5}}, {6}), "bad_offer");
  EXPECT_EQ(prepare_error("/r/Photos", {{0, "Photos/../a.jpg", false, 5}}, {0}), "bad_path");
  // Every entry is judged where it would land, before any byte travels.
  EXPECT_EQ(prepare_error("/r/Photos", {{0, "Photos/.ssh/id_rsa", false, 5}}, {0}), "protected");
  EXPECT_EQ(prepare_error("/r/Photos", {{0, "Photos/.config/autostart/x.desktop", false, 5}}, {0}), "autostart");
  EXPECT_EQ(begin(1, "/r/Photos", R"([{"i":0,"path":"Photos/a.jpg","size":1}])", "[0]"), ok("null"));
  EXPECT_EQ(call("fmx_recv_begin", R"({"id":1,"dir":"relative","src":"/r/x","files":[],"at":[]})"), err("bad_path"));
}

TEST_F(FmxReceive, SizesAddUpWithoutWrappingAndOnlyMissingBytesNeedRoom) {
  room(UINT64_MAX / 2);
  constexpr std::uint64_t kLimit = 107'374'182'400;
  EXPECT_EQ(prepare_error("/r/Big", {{0, "Big/a", false, kLimit - 10}, {1, "Big/b", false, 10}}, {0, 0}), "ok");
  EXPECT_EQ(prepare_error("/r/Big", {{0, "Big/a", false, kLimit - 10}, {1, "Big/b", false, 11}}, {0, 0}), "too_large");
  EXPECT_EQ(prepare_error("/r/Big", {{0, "Big/a", false, UINT64_MAX}, {1, "Big/b", false, 2}}, {0, 0}), "too_large");

  const std::vector<Item> files = {{0, "Part/a", false, 1000}, {1, "Part/b", false, 3000}};
  room(3600);
  EXPECT_EQ(prepare_error("/r/Part", files, {400, 0}), "ok");
  room(3599);
  EXPECT_EQ(prepare_error("/r/Part", files, {400, 0}), "no_space");
}

TEST_F(FmxReceive, TheStagingFolderHoldsResumedAndEmptyFilesAtOnce) {
  auto got = prepare("/r/Photos",
                     {{0, "Photos", true, 0},
                      {1, "Photos/empty", false, 0},
                      {2, "Photos/new", false, 9},
                      {3, "Photos/sub/resumed", false, 10}},
                     {0, 0, 0, 4});
  ASSERT_TRUE(got) << got.error().message;
  const fs::path s = staging("/r/Photos");
  EXPECT_EQ(got->staging, s);
  EXPECT_TRUE(fs::is_regular_file(s / "Photos" / "empty"));
  EXPECT_EQ(fs::file_size(s / "Photos" / "empty"), 0u);
  EXPECT_FALSE(fs::exists(s / "Photos" / "new"));
  EXPECT_EQ(fs::file_size(s / "Photos" / "sub" / "resumed"), 4u);
  EXPECT_FALSE(fs::exists(dest() / "Photos"));
}

TEST_F(FmxReceive, SegmentsAndChunksKeepToTheirPlaces) {
  ASSERT_EQ(begin(7, "/r/D", R"([{"i":0,"path":"D","dir":true},{"i":1,"path":"D/f","size":10}])", "[0,0]"), ok("null"));
  EXPECT_EQ(seg(8, 1, 0), err("unknown_offer"));
  EXPECT_EQ(seg(7, 1, 3), err("bad_offset"));
  EXPECT_EQ(seg(7, 0, 0), err("bad_offset"));
  EXPECT_EQ(seg(7, 2, 0), err("bad_offset"));
  EXPECT_EQ(chunk("abc", "7"), err("bad_offset"));
  ASSERT_EQ(seg(7, 1, 0), ok("null"));
  for (const auto& bad :
       {std::optional<std::string>(), std::optional<std::string>("-1"), std::optional<std::string>("abc"),
        std::optional<std::string>(""), std::optional<std::string>("4294967296"), std::optional<std::string>("+")}) {
    EXPECT_EQ(chunk("abc", bad), err("bad_body")) << bad.value_or("<none>");
  }
  EXPECT_EQ(call("fmx_recv_chunk", R"({"x-id":"7"})"), err("bad_body"));
  EXPECT_EQ(chunk("abc", "+8"), err("unknown_offer"));
  EXPECT_EQ(chunk("0123456", "+7"), ok("null"));
  EXPECT_EQ(chunk("abcd", "7"), err("too_large"));
  EXPECT_EQ(chunk("abc", "7"), ok("null"));
  EXPECT_EQ(seg_end(7, 0, sha_of("0123456abc") + "0"), err("checksum"));
  // The checksum cut the file back; the same segment is taken again, and an upper-case digest is as good.
  EXPECT_EQ(fs::file_size(staging("/r/D") / "D" / "f"), 0u);
  ASSERT_EQ(seg(7, 1, 0), ok("null"));
  EXPECT_EQ(chunk("0123456789", "7"), ok("null"));
  std::string upper = sha_of("0123456789");
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(seg_end(7, 0, upper), ok("null"));
  EXPECT_EQ(slurp(staging("/r/D") / "D" / "f"), "0123456789");
  EXPECT_EQ(seg_end(7, 0, upper), err("bad_offset"));
}

TEST_F(FmxReceive, AWrongDigestCutsBackToTheSegmentStartOnly) {
  ASSERT_EQ(begin(3, "/r/f.bin", R"([{"i":0,"path":"f.bin","size":8}])", "[0]"), ok("null"));
  send_file(3, 0, 0, "abcd", 4);
  ASSERT_EQ(seg(3, 0, 4), ok("null"));
  ASSERT_EQ(chunk("efgh", "3"), ok("null"));
  EXPECT_EQ(seg_end(3, 4, sha_of("xxxx")), err("checksum"));
  EXPECT_EQ(slurp(staging("/r/f.bin") / "f.bin"), "abcd");
  EXPECT_EQ(seg(3, 0, 8), err("bad_offset"));
  send_file(3, 0, 4, "efgh", 2);
  EXPECT_EQ(call("fmx_recv_done", R"({"id":3})"), ok(fmt::format(R"(["{}"])", (dest() / "f.bin").string())));
  EXPECT_EQ(slurp(dest() / "f.bin"), "abcdefgh");
}

TEST_F(FmxReceive, DoneWaitsForEveryByteAndMovesUnderFreeNames) {
  put(dest() / "report.pdf", "old");
  put(dest() / "report (1).pdf", "older");
  fs::create_directories(dest() / "Photos");
  put(dest() / "notes", "n");
  ASSERT_EQ(begin(1, "/r/report.pdf", R"([{"i":0,"path":"report.pdf","size":3}])", "[0]"), ok("null"));
  ASSERT_EQ(
      begin(2, "/r/Photos", R"([{"i":0,"path":"Photos","dir":true},{"i":1,"path":"Photos/a","size":1}])", "[0,0]"),
      ok("null"));
  ASSERT_EQ(begin(3, "/r/notes", R"([{"i":0,"path":"notes","size":0}])", "[0]"), ok("null"));
  EXPECT_EQ(call("fmx_recv_done", R"({"id":1})"), err("incomplete"));
  send_file(1, 0, 0, "pdf", 3);
  send_file(2, 1, 0, "A", 1);
  const std::string report = (dest() / "report (2).pdf").string();
  EXPECT_EQ(call("fmx_recv_done", R"({"id":1})"), ok(fmt::format(R"(["{}"])", report)));
  EXPECT_EQ(call("fmx_recv_done", R"({"id":1})"), err("unknown_offer"));
  EXPECT_EQ(call("fmx_recv_done", R"({"id":2})"), ok(fmt::format(R"(["{}"])", (dest() / "Photos (1)").string())));
  EXPECT_EQ(call("fmx_recv_done", R"({"id":3})"), ok(fmt::format(R"(["{}"])", (dest() / "notes (1)").string())));
  EXPECT_EQ(slurp(dest() / "report.pdf"), "old");
  EXPECT_EQ(slurp(report), "pdf");
  EXPECT_EQ(slurp(dest() / "Photos (1)" / "a"), "A");
  EXPECT_FALSE(fs::exists(staging("/r/report.pdf")));
  std::lock_guard lock(fmx().revealable_mutex);
  EXPECT_EQ(fmx().revealable.size(), 3u);
}

TEST_F(FmxReceive, CancelKeepsTheStagedBytesAndDiscardDropsThem) {
  const std::string files = R"([{"i":0,"path":"Box","dir":true},{"i":1,"path":"Box/a","size":6},)"
                            R"({"i":2,"path":"Box/b","size":4},{"i":3,"path":"Box/../x","size":4}])";
  ASSERT_EQ(begin(5, "/r/Box",
                  R"([{"i":0,"path":"Box","dir":true},{"i":1,"path":"Box/a","size":6},)"
                  R"({"i":2,"path":"Box/b","size":4}])",
                  "[0,0,0]"),
            ok("null"));
  ASSERT_EQ(begin(6, "/r/Other/Box", R"([{"i":0,"path":"Box/a","size":6}])", "[0]"), ok("null"));
  EXPECT_NE(staging("/r/Box"), staging("/r/Other/Box"));
  send_file(5, 1, 0, "abc", 3);
  EXPECT_EQ(call("fmx_recv_cancel", R"({"id":5})"), ok("null"));
  EXPECT_EQ(call("fmx_recv_cancel", R"({"id":5})"), ok("null"));
  EXPECT_EQ(seg(5, 1, 3), err("unknown_offer"));
  EXPECT_EQ(have("/r/Box", files), ok(R"({"Box/a":3})"));
  EXPECT_EQ(have("/r/Other/Box", files), ok("{}"));
  EXPECT_EQ(call("fmx_discard", fmt::format(R"({{"dir":"{}","src":"/r/Box"}})", dest().string())), ok("null"));
  EXPECT_EQ(have("/r/Box", files), ok("{}"));
  EXPECT_FALSE(fs::exists(staging("/r/Box")));
  EXPECT_TRUE(fs::exists(staging("/r/Other/Box")));
  EXPECT_EQ(call("fmx_discard", fmt::format(R"({{"dir":"{}","src":"/r/Box"}})", dest().string())), ok("null"));
}

TEST_F(FmxReceive, ADownloadStoppedMidSegmentResumesFromWhatArrived) {
  constexpr std::size_t kSize = 64u << 20;
  constexpr std::size_t kChunk = 512u << 10;
  constexpr std::size_t kSegment = 16u << 20;
  const std::string data = pattern(kSize, 7);
  const std::string files = fmt::format(R"([{{"i":0,"path":"big.bin","size":{}}}])", kSize);
  ASSERT_EQ(begin(11, "/srv/big.bin", files, "[0]"), ok("null"));
  const std::size_t stop = kSegment + 3 * kChunk + 1000;  // within the second segment
  send_file(11, 0, 0, std::string_view(data).substr(0, kSegment), kChunk);
  ASSERT_EQ(seg(11, 0, kSegment), ok("null"));
  for (std::size_t n = kSegment; n < stop; n += kChunk) {
    ASSERT_EQ(chunk(data.substr(n, std::min(kChunk, stop - n)), "11"), ok("null"));
  }
  // The host is gone: the page drops the receive, and a new session asks what is there.
  ASSERT_EQ(call("fmx_recv_cancel", R"({"id":11})"), ok("null"));
  ASSERT_EQ(have("/srv/big.bin", files), ok(fmt::format(R"({{"big.bin":{}}})", stop)));
  EXPECT_FALSE(fs::exists(dest() / "big.bin"));
  ASSERT_EQ(begin(12, "/srv/big.bin", files, fmt::format("[{}]", stop)), ok("null"));
  for (std::size_t at = stop; at < kSize; at += kSegment) {
    send_file(12, 0, at, std::string_view(data).substr(at, std::min(kSegment, kSize - at)), kChunk);
    EXPECT_FALSE(fs::exists(dest() / "big.bin"));
  }
  ASSERT_EQ(call("fmx_recv_done", R"({"id":12})"), ok(fmt::format(R"(["{}"])", (dest() / "big.bin").string())));
  EXPECT_EQ(sha_of(slurp(dest() / "big.bin")), sha_of(data));
}

TEST_F(FmxReceive, FailedWritesAnswerTheirKindAndKeepTheOffset) {
  int fault_errno = 0;
  std::string fault_step;
  fmx().fault = [&](std::string_view step, const fs::path&) { return step == fault_step ? fault_errno : 0; };
  const std::string big = pattern(600'000, 3);
  ASSERT_EQ(begin(4, "/r/w.bin", fmt::format(R"([{{"i":0,"path":"w.bin","size":{}}}])", big.size() + 10), "[0]"),
            ok("null"));
  ASSERT_EQ(seg(4, 0, 0), ok("null"));
  // A chunk larger than the buffer is written at once: the failure is the chunk's.
  fault_step = "write";
  fault_errno = ENOSPC;
  EXPECT_EQ(chunk(big, "4"), err("no_space"));
  fault_errno = EACCES;
  EXPECT_EQ(chunk(big, "4"), err("access_denied"));
  fault_errno = 0;
  ASSERT_EQ(chunk(big, "4"), ok("null"));
  // A buffered chunk fails at the segment's end: the offset falls back to the segment's start.
  ASSERT_EQ(chunk("0123456789", "4"), ok("null"));
  fault_step = "flush";
  fault_errno = EACCES;
  EXPECT_EQ(seg_end(4, 0, sha_of(big + "0123456789")), err("access_denied"));
  fault_errno = ENOSPC;
  EXPECT_EQ(seg(4, 0, big.size() + 10), err("bad_offset"));
  ASSERT_EQ(seg(4, 0, 0), ok("null"));
  ASSERT_EQ(chunk(big, "4"), ok("null"));
  ASSERT_EQ(chunk("0123456789", "4"), ok("null"));
  EXPECT_EQ(seg_end(4, 0, sha_of(big + "0123456789")), err("no_space"));
  fault_errno = 0;
  send_file(4, 0, 0, big + "0123456789", 300'000);
  EXPECT_EQ(call("fmx_recv_done", R"({"id":4})"), ok(fmt::format(R"(["{}"])", (dest() / "w.bin").string())));
  EXPECT_EQ(slurp(dest() / "w.bin"), big + "0123456789");
}

TEST_F(FmxReceive, LinksInTheStagingFolderAreNeverFollowed) {
  TempDir elsewhere;
  const fs::path s = staging("/r/L");
  fs::create_directory_symlink(elsewhere.path(), s);
  EXPECT_EQ(begin(1, "/r/L", R"([{"i":0,"path":"L","size":3}])", "[0]"), err("access_denied"));
  fs::remove(s);

  ASSERT_EQ(begin(2, "/r/L", R"([{"i":0,"path":"L","size":3}])", "[0]"), ok("null"));
  put(elsewhere / "target", "keep");
  fs::create_symlink(elsewhere / "target", s / "L");
  EXPECT_EQ(seg(2, 0, 0), err("io_error"));
  EXPECT_EQ(slurp(elsewhere / "target"), "keep");
}

}  // namespace
}  // namespace pontra::test
