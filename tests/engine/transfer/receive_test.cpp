#include "engine/transfer/receive.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "engine/platform/clipboard/clipboard.hpp"
#include "engine/transfer/records.hpp"
#include "engine/util/json.hpp"
#include "recv_fixture.hpp"
#include "support/log_capture.hpp"

namespace pontra::transfer::test {
namespace {

using pontra::test::LogCapture;
using pontra::test::put;
using pontra::test::slurp;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

std::string recv_cancel(std::uint32_t id, const std::string& reason) {
  return R"({"t":"files_cancel","id":)" + std::to_string(id) + R"(,"reason":")" + reason + R"("})";
}
std::string recv_get(std::uint32_t id) { return R"({"t":"files_get","id":)" + std::to_string(id) + "}"; }

bool recv_logged(const std::vector<pontra::test::LogRecord>& logs, const std::string& text) {
  return std::any_of(logs.begin(), logs.end(), [&](const auto& r) { return r.message.find(text) != std::string::npos; });
}

std::vector<std::string> recv_states(const std::vector<session::to_host::Transfer>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.state);
  return out;
}

std::vector<session::FileEntry> many_files(std::size_t n) {
  std::vector<session::FileEntry> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(recv_file(static_cast<std::uint32_t>(i), "f" + std::to_string(i), 1));
  return out;
}

// --- Offer checks ---

struct OfferCase {
  const char* what;
  std::vector<session::FileEntry> files;
  std::optional<std::string> dest;
  std::string reason;
  std::function<void(RecvFixture&)> setup = {};
};

TEST(OfferReceive, RefusalsInTheirOrderLeaveNoStaging) {
  const std::vector<OfferCase> cases = {
      {"privacy mode", {recv_file(0, "a", 1)}, {}, "privacy_mode",
       [](RecvFixture& f) { f.env.system_action = [] { return std::shared_ptr<void>(); }; }},
      {"receiving off", {recv_file(0, "a", 1)}, {}, "clip_policy",
       [](RecvFixture& f) { clip_policy_set(*f.clip, ClipPolicy{true, false}); }},
      {"no entries", {}, {}, "bad_offer"},
      {"10,001 entries", many_files(10'001), {}, "bad_offer"},
      {"index off its position", {recv_file(0, "a", 1), recv_file(2, "b", 1)}, {}, "bad_path"},
      {"dot-dot", {recv_file(0, "a/../b", 1)}, {}, "bad_path"},
      {"backslash", {recv_file(0, "a\\b", 1)}, {}, "bad_path"},
      {"colon", {recv_file(0, "c:x", 1)}, {}, "bad_path"},
      {"leading slash", {recv_file(0, "/etc/x", 1)}, {}, "bad_path"},
      {"NUL", {recv_file(0, std::string("a\0b", 3), 1)}, {}, "bad_path"},
      {"100 GiB and a byte, folders counted", {session::FileEntry{0, "d", 1, true}, recv_file(1, "d/x", 100 * kGiB)}, {}, "too_large"},
      {"capital destination", {recv_file(0, "a", 1)}, "Desktop", "bad_offer"},
      {"destination the system does not know", {recv_file(0, "a", 1)}, "documents", "write_error",
       [](RecvFixture& f) { f.platform->places.erase("documents"); }},
      {"destination not writable", {recv_file(0, "a", 1)}, "downloads", "dest_denied",
       [](RecvFixture& f) { f.env.fm.fault = [](std::string_view step, const fs::path&) { return step == "open" ? EACCES : 0; }; }},
      {"no room", {recv_file(0, "a", 1000)}, {}, "no_space", [](RecvFixture& f) { f.room(268'435'456 + 999); }},
      {"staging cannot be made", {recv_file(0, "a", 1)}, {}, "write_error",
       [](RecvFixture& f) { f.env.fm.fault = [](std::string_view step, const fs::path&) { return step == "mkdir" ? EIO : 0; }; }},
      {"sixteen offers open", {recv_file(0, "a", 1)}, {}, "bad_offer",
       [](RecvFixture& f) {
         f.clip->incoming.with([](auto& m) {
           for (std::uint32_t i = 100; i < 116; ++i) m[i] = IncomingOffer{};
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecvFixture f;
    if (c.setup) c.setup(f);
    f.offer(7, c.files, c.dest);
    EXPECT_EQ(f.texts(), std::vector<std::string>{recv_cancel(7, c.reason)});
    EXPECT_FALSE(fs::exists(f.staging(7)));
    EXPECT_FALSE(f.has_offer(7));
    EXPECT_TRUE(clip_journal_take(*f.clip).empty());
  }
}

TEST(OfferReceive, LimitsThemselvesPass) {
  struct Case {
    const char* what;
    std::vector<session::FileEntry> files;
  };
  const std::vector<Case> cases = {
      {"10,000 entries", many_files(10'000)},
      {"exactly 100 GiB, folders counted", {session::FileEntry{0, "d", 1, true}, recv_file(1, "d/x", 100 * kGiB - 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecvFixture f;
    f.offer(3, c.files);
    ASSERT_EQ(f.texts().size(), 2u);
    EXPECT_EQ(f.texts()[1], recv_get(3));
    EXPECT_TRUE(f.has_offer(3));
    EXPECT_TRUE(fs::is_directory(f.staging(3)));
  }
}

TEST(OfferReceive, FoldersOnlyArePlacedAtOnceWithoutAskingForFiles) {
  RecvFixture f;
  f.offer(4, {recv_dir(0, "d"), recv_dir(1, "d/e")});
  const auto staging = f.staging(4);
  EXPECT_TRUE(fs::is_directory(staging / "d" / "e"));
  for (const auto& t : f.texts()) EXPECT_EQ(t.find("files_get"), std::string::npos) << t;
  EXPECT_EQ(f.platform->clipboard_file_list_set(), std::vector<fs::path>{staging / "d"});
  EXPECT_EQ(recv_states(f.transfers()), (std::vector<std::string>{"start", "done"}));
  EXPECT_FALSE(f.has_offer(4));
}

// --- Blob targets ---

TEST(BlobSink, PicturesUpTo32MiBWhileReceivingIsOn) {
  RecvFixture f;
  EXPECT_EQ(clip_blob_sink(*f.clip, "image", 33'554'432, {}, {}).kind, BlobSink::Kind::memory);
  EXPECT_EQ(clip_blob_sink(*f.clip, "image", 33'554'433, {}, {}).kind, BlobSink::Kind::refused);
  clip_policy_set(*f.clip, ClipPolicy{true, false});
  EXPECT_EQ(clip_blob_sink(*f.clip, "image", 10, {}, {}).kind, BlobSink::Kind::refused);
}

TEST(BlobSink, FilesOnlyForAKnownEntryOfItsSize) {
  RecvFixture f;
  f.offer(5, {recv_file(0, "a.txt", 10), recv_dir(1, "d"), recv_file(2, "d/b.txt", 4)});
  struct Case {
    const char* what;
    std::uint64_t size;
    std::optional<std::uint32_t> offer;
    std::optional<std::uint32_t> item;
    bool taken;
  };
  const Case cases[] = {
      {"right", 10, 5, 0, true},         {"nested", 4, 5, 2, true},       {"a byte short", 9, 5, 0, false},
      {"a byte more", 11, 5, 0, false},  {"out of range", 10, 5, 3, false}, {"a folder", 0, 5, 1, false},
      {"unknown offer", 10, 6, 0, false}, {"no index", 10, 5, {}, false},
  };
  for (const auto& c : cases) {
    auto sink = clip_blob_sink(*f.clip, "file", c.size, c.offer, c.item);
    EXPECT_EQ(sink.kind == BlobSink::Kind::file, c.taken) << c.what;
    clip_blob_discard(sink);
  }
  f.perm->set(session::Perm{.clipboard = true});
  EXPECT_EQ(clip_blob_sink(*f.clip, "file", 10, 5, 0).kind, BlobSink::Kind::refused);
}

TEST(BinReceive, RefusedAndOverlongBlobsLeaveTheOfferWaitingAndTheLastFilePlacesOnce) {
  RecvFixture f;
  LogCapture::get().take();
  f.offer(8, {recv_file(0, "a.txt", 10), recv_file(1, "b.txt", 5)});
  const auto staging = f.staging(8);
  const auto a = recv_pattern(10, 1);
  const auto b = recv_pattern(5, 2);
  f.start_reader();
  f.header(20, "file", 9, 8, 0);  // one byte off the entry: refused, its pieces dropped
  f.pieces(recv_pattern(9));
  f.end(20, session::sha256_hex(recv_pattern(9)));
  f.header(21, "file", 10, 8, 0);  // overlong
  f.pieces(recv_pattern(12));
  f.end(21, session::sha256_hex(recv_pattern(12)));
  f.blob(22, "file", a, 8, 0);
  f.blob(23, "file", b, 8, 1);
  f.blob(24, "file", a, 8, 0);  // the offer is gone: nothing
  f.stop_reader();
  const auto logs = LogCapture::get().take();
  EXPECT_TRUE(recv_logged(logs, "schowek: blob 21 dluzszy niz zapowiedziany"));
  EXPECT_TRUE(recv_logged(logs, "schowek: oferta 8 gotowa - 2 pozycji w schowku"));
  EXPECT_EQ(f.platform->clipboard_file_writes, 1);
  EXPECT_EQ(f.platform->clipboard_file_list_set(), (std::vector<fs::path>{staging / "a.txt", staging / "b.txt"}));
  EXPECT_EQ(f.clip->last_files.copy(), (std::vector<fs::path>{staging / "a.txt", staging / "b.txt"}));
  EXPECT_EQ(slurp(staging / "a.txt"), std::string(a.begin(), a.end()));
  EXPECT_EQ(recv_states(f.transfers()), (std::vector<std::string>{"start", "done"}));
  for (const auto& t : f.texts()) EXPECT_EQ(t.find("files_cancel"), std::string::npos) << t;
}

TEST(BinReceive, AnUpperCaseDigestGivesTheOfferUp) {
  RecvFixture f;
  f.offer(9, {recv_file(0, "a.txt", 10)});
  const auto a = recv_pattern(10);
  f.start_reader();
  f.header(30, "file", 10, 9, 0);
  f.pieces(a);
  auto digest = session::sha256_hex(a);
  for (auto& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  f.end(30, digest);
  f.stop_reader();
  EXPECT_TRUE(f.sent(recv_cancel(9, "checksum")));
  EXPECT_FALSE(fs::exists(f.staging(9)));
  EXPECT_FALSE(f.has_offer(9));
}

TEST(BinReceive, ALinkPlantedAtAStagedPathIsNotFollowed) {
  RecvFixture f;
  f.offer(10, {recv_file(0, "a.txt", 4)});
  const auto outside = f.root / "outside.txt";
  put(outside, "keep");
  fs::create_symlink(outside, f.staging(10) / "a.txt");
  f.start_reader();
  f.blob(40, "file", recv_pattern(4), 10, 0);
  f.stop_reader();
  EXPECT_EQ(slurp(outside), "keep");
  EXPECT_TRUE(f.has_offer(10));
  EXPECT_EQ(f.platform->clipboard_file_writes, 0);
}

// A file's open and its writes can take their time: they run on the blocking pool, never on a worker of the
// runtime, and without the offers' lock.
TEST(BinReceive, StagedFilesOpenAndWriteOffTheWorkersWithoutTheOffersLock) {
  RecvFixture f;
  f.offer(8, {recv_file(0, "a.txt", 10), recv_file(1, "b.txt", 4)});
  auto ex = f.runtime.executor();
  const auto* io = ex.target<boost::asio::io_context::executor_type>();
  ASSERT_NE(io, nullptr);
  std::atomic<int> calls{0}, on_worker{0}, locked{0};
  f.env.fm.fault = [&](std::string_view step, const fs::path&) {
    if (step != "open_file" && step != "write") return 0;
    calls.fetch_add(1);
    if (io->running_in_this_thread()) on_worker.fetch_add(1);
    auto probe = std::async(std::launch::async, [&] { return f.has_offer(8); });
    if (probe.wait_for(std::chrono::seconds(2)) != std::future_status::ready) locked.fetch_add(1);
    return 0;
  };
  f.start_reader();
  f.blob(1, "file", recv_pattern(10), 8, 0);
  f.stop_reader();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(on_worker.load(), 0);
  EXPECT_EQ(locked.load(), 0);
  const auto want = recv_pattern(10);
  EXPECT_EQ(slurp(f.staging(8) / "a.txt"), std::string(want.begin(), want.end()));
}

TEST(BinReceive, AFullDiskMidFileCancelsTheOffer) {
  RecvFixture f;
  f.offer(11, {recv_file(0, "big.bin", 40'000)});
  int writes = 0;
  f.env.fm.fault = [&](std::string_view step, const fs::path&) { return step == "write" && ++writes == 3 ? ENOSPC : 0; };
  f.start_reader();
  f.blob(50, "file", recv_pattern(40'000), 11, 0);
  f.stop_reader();
  EXPECT_TRUE(f.sent(recv_cancel(11, "no_space")));
  EXPECT_EQ(recv_states(f.transfers()).back(), "cancelled");
  const auto texts = f.texts();
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                          [](const std::string& t) { return t.find(R"("state":"cancelled")") != std::string::npos; }));
  EXPECT_FALSE(fs::exists(f.staging(11)));
  EXPECT_FALSE(f.has_offer(11));
}

TEST(BinReceive, AConnectionLostMidFileLeavesNoPartialFileNorStaging) {
  RecvFixture f;
  f.offer(12, {recv_file(0, "a.txt", 20'000)}, "downloads");
  f.start_reader();
  f.header(60, "file", 20'000, 12, 0);
  f.pieces(recv_pattern(10'000));
  f.stop_reader();
  EXPECT_FALSE(fs::exists(f.staging(12) / "a.txt"));
  EXPECT_TRUE(fs::is_empty(f.place("downloads")));
  clip_incoming_clear(*f.clip);  // the session's end
  EXPECT_FALSE(fs::exists(f.staging(12)));
  EXPECT_FALSE(f.has_offer(12));
}

// Messages that wait for the reader are taken in bursts: pieces written together, the text behind them still
// handled in its turn, and a fault inside a burst treated as it would be piece by piece.
TEST(BinReceive, PiecesWaitingInABurstLandInOrderAndFaultsInsideItAreHandled) {
  struct Case {
    const char* what;
    std::size_t size;   // of the first file
    std::size_t sent;   // bytes sent for it
    int failing_write;  // 0: none
    bool placed;
  };
  const std::vector<Case> cases = {
      {"more than one burst of pieces", 3'000'000, 3'000'000, 0, true},
      {"overlong inside a burst", 40'000, 60'000, 0, false},
      {"full disk inside a burst", 200'000, 200'000, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecvFixture f;
    LogCapture::get().take();
    f.offer(8, {recv_file(0, "a.bin", c.size), recv_file(1, "b.bin", 5000)});
    const auto staging = f.staging(8);
    int writes = 0;
    f.env.fm.fault = [&](std::string_view step, const fs::path&) {
      return step == "write" && ++writes == c.failing_write ? ENOSPC : 0;
    };
    const auto a = recv_pattern(c.sent, 1);
    const auto b = recv_pattern(5000, 2);
    // Everything waits before the reader starts.
    f.header(20, "file", c.size, 8, 0);
    f.pieces(a);
    f.end(20, session::sha256_hex(a));
    f.blob(21, "file", b, 8, 1);
    f.start_reader();
    f.stop_reader();
    const auto logs = LogCapture::get().take();
    EXPECT_EQ(recv_logged(logs, "schowek: blob 20 dluzszy niz zapowiedziany"), c.sent > c.size);
    EXPECT_EQ(f.sent(recv_cancel(8, "no_space")), c.failing_write != 0);
    if (c.placed) {
      EXPECT_EQ(writes, static_cast<int>((c.sent + 8191) / 8192 + 1));
      EXPECT_EQ(slurp(staging / "a.bin"), std::string(a.begin(), a.end()));
      EXPECT_EQ(slurp(staging / "b.bin"), std::string(b.begin(), b.end()));
      EXPECT_EQ(f.platform->clipboard_file_writes, 1);
      EXPECT_EQ(recv_states(f.transfers()), (std::vector<std::string>{"start", "done"}));
    } else {
      EXPECT_EQ(f.platform->clipboard_file_writes, 0);
    }
  }
}

// --- Placing ---

TEST(OfferPlace, AClashInDownloadsTakesTheNextFreeName) {
  RecvFixture f;
  put(f.place("downloads") / "a.txt", "old");
  f.offer(13, {recv_file(0, "a.txt", 3), recv_file(1, "d/c.txt", 2)}, "downloads");
  const auto staging = f.staging(13);
  f.start_reader();
  f.blob(70, "file", {'n', 'e', 'w'}, 13, 0);
  f.blob(71, "file", {'c', 'c'}, 13, 1);
  f.stop_reader();
  EXPECT_EQ(slurp(f.place("downloads") / "a.txt"), "old");
  EXPECT_EQ(slurp(f.place("downloads") / "a (1).txt"), "new");
  EXPECT_EQ(slurp(f.place("downloads") / "d" / "c.txt"), "cc");  // nested alone: placed through "d"
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(recv_states(f.transfers()), (std::vector<std::string>{"start", "saved_downloads", "done"}));
  auto records = clip_journal_take(*f.clip);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(json::write(records[1].value), R"({"dest":"downloads","dir":"to_host","id":13,"state":"placed"})");
  EXPECT_EQ(f.platform->clipboard_file_writes, 0);
}

struct LateCase {
  const char* what;
  std::string dest;
  std::vector<session::FileEntry> files;
  std::function<void(RecvFixture&)> setup;
};

TEST(OfferPlace, ADestinationFailingLateSendsTheFilesToTheClipboard) {
  const std::vector<LateCase> cases = {
      {"unwritable at the end", "downloads", {recv_file(0, "a.txt", 2)},
       [](RecvFixture& f) { f.env.fm.fault = [](std::string_view step, const fs::path&) { return step == "move" ? EACCES : 0; }; }},
      {"refused by the protection check", "documents", {recv_dir(0, "autostart"), recv_file(1, "autostart/x.desktop", 2)},
       [](RecvFixture& f) {
         fs::create_directories(f.root / "home" / ".config");
         f.platform->places["documents"] = f.root / "home" / ".config";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecvFixture f;
    c.setup(f);
    f.offer(14, c.files, c.dest);
    const auto staging = f.staging(14);
    const auto folder = f.platform->places[c.dest];
    f.env.fm.fault = nullptr;
    c.setup(f);
    f.start_reader();
    f.blob(80, "file", {'h', 'i'}, 14, static_cast<std::uint32_t>(c.files.size() - 1));
    f.stop_reader();
    EXPECT_TRUE(f.sent(recv_cancel(14, "dest_clipboard")));
    EXPECT_EQ(recv_states(f.transfers()).back(), "error");
    EXPECT_EQ(f.platform->clipboard_file_list_set(), std::vector<fs::path>{staging / c.files[0].path});
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_TRUE(fs::exists(staging / c.files.back().path));
  }
}

TEST(OfferPlace, AClipboardThatRefusesTheFilesIsAnErrorAndKeepsThem) {
  RecvFixture f;
  f.platform->clipboard_files_refused = true;
  f.offer(15, {recv_file(0, "a.txt", 2)});
  f.start_reader();
  f.blob(90, "file", {'o', 'k'}, 15, 0);
  f.stop_reader();
  EXPECT_TRUE(f.sent(recv_cancel(15, "write_error")));
  EXPECT_EQ(recv_states(f.transfers()).back(), "error");
  EXPECT_EQ(slurp(f.staging(15) / "a.txt"), "ok");
}

// --- Pictures ---

// A PNG whose header declares `w` × `h` pixels, with no image data.
RecvBytes png_declaring(std::uint32_t w, std::uint32_t h) {
  auto be = [](RecvBytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  RecvBytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  be(out, 13);
  RecvBytes ihdr = {'I', 'H', 'D', 'R'};
  be(ihdr, w);
  be(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  std::uint32_t crc = 0xFFFFFFFFu;
  for (auto byte : ihdr) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  out.insert(out.end(), ihdr.begin(), ihdr.end());
  be(out, ~crc);
  out.insert(out.end(), {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82});
  return out;
}

TEST(BinReceive, PicturesLandOnTheClipboardAndAHugeDeclaredOneIsRefused) {
  RecvFixture f;
  LogCapture::get().take();
  platform::clipboard::Picture pic{3, 2, recv_pattern(24)};
  auto png = platform::clipboard::encode_png(pic);
  ASSERT_TRUE(png);
  f.start_reader();
  f.blob(100, "image", png_declaring(100'000, 100'000));
  f.blob(101, "image", *png);
  f.stop_reader();
  const auto logs = LogCapture::get().take();
  EXPECT_TRUE(recv_logged(logs, "schowek: niepoprawny PNG"));
  EXPECT_TRUE(recv_logged(logs, "schowek: obraz 3x2 od podgladu"));
  EXPECT_EQ(f.platform->clipboard_images(), (std::vector<platform::ClipboardImage>{{3, 2, pic.rgba}}));
  EXPECT_EQ(f.clip->last_image.copy(), clip_fingerprint(3, 2, pic.rgba));
  const auto events = f.transfers();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "image");
  EXPECT_EQ(events[0].total, png->size());
}

}  // namespace
}  // namespace pontra::transfer::test
