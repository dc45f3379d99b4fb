#include "engine/transfer/fm_upload.hpp"

#include <gtest/gtest.h>

#include "engine/protocol/blob.hpp"
#include "engine/transfer/fm_ops.hpp"
#include "engine/transfer/receive.hpp"
#include "engine/util/json.hpp"
#include "fm_fixture_session.hpp"
#include "support/eventually.hpp"

namespace pontra::transfer::test {
namespace {

using fmtest::touch;
namespace vm = session::viewer_msg;

std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

struct FmUploads : FmSessionFixture {
  FmUploads() {
    perms(session::Perm{.files = true, .files_browse = true});
    answer = "allow";
    target = home / "in";
    fs::create_directories(target);
  }

  // "fm_put" of `files` into the target folder; the xid of its "fm_ready", 0 without one.
  std::uint32_t put(std::vector<session::FileEntry> files, std::uint32_t id = 1) {
    const auto before = tagged("fm_ready").size();
    request(vm::FmPut{id, target.string(), std::move(files)});
    auto ready = tagged("fm_ready");
    if (ready.size() == before) return 0;
    return static_cast<std::uint32_t>(*ready.back().find("xid")->as_u64());
  }
  std::vector<std::uint64_t> last_have() {
    std::vector<std::uint64_t> out;
    const auto ready = tagged("fm_ready");
    for (const auto& h : *ready.back().find("have")->if_array()) out.push_back(*h.as_u64());
    return out;
  }
  void fm_header(std::uint32_t blob, std::uint32_t xid, std::uint32_t i, std::uint64_t at, std::uint64_t size) {
    session::BinMsg m(session::bin_msg::Blob{blob, "fm", size, xid, i, at});
    ASSERT_TRUE(bin->viewer_send(session::blob_header_json(m)));
  }
  // One whole blob of entry `i` from `at`, with the digest of what is sent unless another is given.
  void fm_blob(std::uint32_t blob, std::uint32_t xid, std::uint32_t i, std::uint64_t at,
               const std::vector<std::uint8_t>& bytes, std::optional<std::string> digest = {}) {
    fm_header(blob, xid, i, at, bytes.size());
    pieces(bytes);
    end(blob, digest ? *digest : session::sha256_hex(bytes));
  }
  // Waits until the reader handled everything sent so far.
  void settle() {
    stop_reader();
    bin = std::make_shared<pontra::test::MemoryPeerChannel>("clip-bin");
    clip->clip_bin.set(bin);
    start_reader();
  }
  bool uploading(std::uint32_t xid) {
    return clip->fm_uploads.with([&](auto& m) { return m.contains(xid); });
  }
  fs::path staged(std::uint32_t xid, const std::string& rel) {
    return clip->fm_uploads.with([&](auto& m) { return m.at(xid).staging / rel; });
  }

  fs::path target;
};

TEST(FmUploadCheck, ListsAreBoundedAndPathsClean) {
  const auto big = std::uint64_t{60} << 30;
  struct Case {
    const char* name;
    std::vector<session::FileEntry> files;
    const char* code;  // nullptr: accepted
  } cases[] = {
      {"empty", {}, "bad_offer"},
      {"index out of place", {recv_file(0, "a", 1), recv_file(2, "b", 1)}, "bad_path"},
      {"parent", {recv_file(0, "../x", 1)}, "bad_path"},
      {"absolute", {recv_file(0, "/etc/x", 1)}, "bad_path"},
      {"backslash", {recv_file(0, "a\\b", 1)}, "bad_path"},
      {"nul", {recv_file(0, std::string("a\0b", 3), 1)}, "bad_path"},
      {"too large", {recv_file(0, "a", big), recv_file(1, "b", big)}, "too_large"},
      {"exactly 100 GiB",
       {recv_file(0, "a", kFmUploadMaxBytes / 2), recv_file(1, "b", kFmUploadMaxBytes / 2)},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fm_offer_check(c.files);
    if (c.code) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.code);
    } else {
      EXPECT_TRUE(r);
    }
  }
  std::vector<session::FileEntry> many;
  for (std::uint32_t k = 0; k < 10'001; ++k) many.push_back(recv_file(k, "f" + std::to_string(k), 0));
  EXPECT_EQ(fm_offer_check(many).error().message, "bad_offer");
}

TEST(FmUploads, FinishPlacesTopLevelItemsUnderFreeNames) {
  FmUploads f;
  touch(f.target / "a.txt", "old");
  f.start_reader();
  const auto a = fm_bytes(3000, 1), b = fm_bytes(10, 2), c = fm_bytes(700, 3);
  const auto xid = f.put({recv_file(0, "a.txt", a.size()), recv_file(1, "b.txt", b.size()), recv_dir(2, "d"),
                          recv_file(3, "d/c.txt", c.size())});
  ASSERT_NE(xid, 0u);
  EXPECT_EQ(f.last_have(), (std::vector<std::uint64_t>{0, 0, 0, 0}));
  f.fm_blob(10, xid, 0, 0, a);
  f.fm_blob(11, xid, 1, 0, b);
  f.fm_blob(12, xid, 3, 0, c);
  ASSERT_TRUE(pontra::test::eventually([&] { return !f.tagged("fm_done").empty(); }));
  EXPECT_EQ(json::write(f.tagged("fm_done")[0]),
            "{\"count\":3,\"id\":1,\"name\":[\"a (1).txt\",\"b.txt\",\"d\"],\"t\":\"fm_done\",\"xid\":" +
                std::to_string(xid) + "}");
  EXPECT_EQ(pontra::test::slurp(f.target / "a.txt"), "old");
  EXPECT_EQ(pontra::test::slurp(f.target / "a (1).txt"), as_text(a));
  EXPECT_EQ(pontra::test::slurp(f.target / "d" / "c.txt"), as_text(c));
  EXPECT_FALSE(fs::exists(f.target / "krv-fm")) << "the staging root stays behind in the target folder";
  EXPECT_FALSE(f.uploading(xid));
  EXPECT_EQ(f.states_of(xid), (std::vector<std::string>{"start", "done"}));
}

TEST(FmUploads, NothingToReceiveFinishesAtOnceAndCutsTheNameList) {
  FmUploads f;
  std::vector<session::FileEntry> files;
  for (std::uint32_t k = 0; k < 3000; ++k) {
    std::string name = "n" + std::to_string(k);
    name.resize(40, 'x');
    files.push_back(recv_file(k, name, 0));
  }
  const auto xid = f.put(files);
  ASSERT_NE(xid, 0u);
  auto done = f.tagged("fm_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].find("count")->as_u64(), 3000u);
  EXPECT_EQ(done[0].find("name")->if_array()->size(), 1024u);
  EXPECT_FALSE(f.uploading(xid));
  EXPECT_EQ(f.tags(), (std::vector<std::string>{"fm_wait", "fm_ready", "fm_done"}));  // the write question first
}

TEST(FmUploads, CancelKeepsTheStagedBytesForTheNextPut) {
  FmUploads f;
  f.start_reader();
  const auto data = fm_bytes(50'000);
  const std::vector<session::FileEntry> files = {recv_file(0, "big.bin", data.size())};
  const auto xid = f.put(files, 7);
  // Half of the file, then the channel breaks off mid-blob.
  f.fm_header(10, xid, 0, 0, data.size());
  f.pieces(std::vector<std::uint8_t>(data.begin(), data.begin() + 24'576));
  f.settle();
  f.request(vm::FmCancel{7});
  EXPECT_FALSE(f.uploading(xid));
  EXPECT_TRUE(f.tagged("fm_err").empty());
  EXPECT_EQ(f.states_of(xid), (std::vector<std::string>{"start", "cancelled"}));
  EXPECT_FALSE(fs::exists(f.target / "big.bin"));

  const auto again = f.put(files, 8);
  ASSERT_NE(again, 0u);
  EXPECT_EQ(f.last_have(), std::vector<std::uint64_t>{24'576});
  f.fm_blob(11, again, 0, 24'576, std::vector<std::uint8_t>(data.begin() + 24'576, data.end()));
  ASSERT_TRUE(pontra::test::eventually([&] { return !f.tagged("fm_done").empty(); }));
  EXPECT_EQ(pontra::test::slurp(f.target / "big.bin"), as_text(data));
}

TEST(FmUploads, RevokedChecksumAndRacingEndsReportOnce) {
  FmUploads f;
  f.start_reader();
  const auto data = fm_bytes(20'000);
  const std::vector<session::FileEntry> files = {recv_file(0, "x.bin", data.size())};

  // The permission withdrawn: the loop cancels with "revoked".
  auto xid = f.put(files, 1);
  f.run([](ClipShared& c, std::uint32_t x) -> rt::Awaitable<void> {
    (void)co_await fm_transfer_cancel(c, x, std::string("revoked"));
  }(*f.clip, xid));
  EXPECT_EQ(f.tagged("fm_err").back().find("code")->as_string(), "revoked");
  EXPECT_EQ(f.states_of(xid).back(), "cancelled");

  // A resumed blob with a wrong digest: cut back to where it started.
  xid = f.put(files, 2);
  f.fm_blob(20, xid, 0, 0, std::vector<std::uint8_t>(data.begin(), data.end()), std::string(64, '0'));
  f.settle();
  EXPECT_EQ(f.tagged("fm_err").back().find("code")->as_string(), "checksum");
  EXPECT_EQ(f.states_of(xid).back(), "error");
  xid = f.put(files, 3);
  EXPECT_EQ(f.last_have(), std::vector<std::uint64_t>{0});

  // Fail and cancel racing for one upload: exactly one end.
  auto failing = f.runtime.spawn(fm_upload_fail(f.clip, xid, "checksum"));
  auto cancelling = f.runtime.spawn([](ClipShared& c, std::uint32_t x) -> rt::Awaitable<void> {
    (void)co_await fm_transfer_cancel(c, x, std::nullopt);
  }(*f.clip, xid));
  ASSERT_TRUE(failing.wait_for(std::chrono::seconds(10)).has_value());
  ASSERT_TRUE(cancelling.wait_for(std::chrono::seconds(10)).has_value());
  const auto ends = f.states_of(xid);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0], "start");
}

TEST(FmUploads, BlobsThatDisagreeAreRefused) {
  FmUploads f;
  const std::vector<session::FileEntry> files = {recv_file(0, "a.bin", 100), recv_dir(1, "d")};
  const auto xid = f.put(files);
  struct Case {
    const char* name;
    std::uint64_t size;
    std::uint32_t i;
    std::uint64_t at;
    bool opens;
  } cases[] = {
      {"whole", 100, 0, 0, true}, {"at ahead of have", 60, 0, 40, false},  {"size short", 99, 0, 0, false},
      {"folder", 0, 1, 0, false}, {"index past the list", 0, 2, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = fm_upload_open(*f.clip, c.size, xid, c.i, c.at);
    EXPECT_EQ(sink.kind == BlobSink::Kind::fm, c.opens);
    clip_blob_discard(sink);
  }
  f.perms(session::Perm{.files_browse = true});
  auto sink = fm_upload_open(*f.clip, 100, xid, 0, 0);
  EXPECT_EQ(sink.kind, BlobSink::Kind::refused);

  // A refused blob ends the upload with the reason.
  f.perms(session::Perm{.files = true});
  f.start_reader();
  f.fm_blob(30, xid, 0, 5, fm_bytes(95));
  f.settle();
  EXPECT_EQ(f.tagged("fm_err").back().find("code")->as_string(), "bad_offset");
  EXPECT_FALSE(f.uploading(xid));
}

TEST(FmUploads, ProgressAtMostFourEventsASecond) {
  FmUploads f;
  const auto xid = f.put({recv_file(0, "a.bin", 1'000'000)});
  for (int k = 0; k < 100; ++k) {
    f.clock.advance(std::chrono::milliseconds(10));
    EXPECT_TRUE(fm_progress_send(*f.clip, xid, 100));
  }
  ASSERT_TRUE(f.host_settled());
  int progress = 0;
  for (const auto& e : f.fm_events()) progress += e.state == "progress";
  EXPECT_EQ(progress, 4);
  EXPECT_FALSE(fm_progress_send(*f.clip, xid + 1, 100));
}

TEST(FmUploads, FullDiskMidUploadAndDeniedPreparation) {
  FmUploads f;
  f.start_reader();
  const auto data = fm_bytes(40'000);
  const auto xid = f.put({recv_file(0, "a.bin", data.size())});
  int writes = 0;
  f.env.fm.fault = [&](std::string_view step, const fs::path&) {
    return step == "write" && ++writes == 3 ? ENOSPC : 0;
  };
  f.settle();  // the reader takes the new fault
  f.fm_blob(40, xid, 0, 0, data);
  f.settle();
  EXPECT_EQ(f.tagged("fm_err").back().find("code")->as_string(), "no_space");
  f.env.fm.fault = {};
  EXPECT_EQ(f.put({recv_file(0, "a.bin", data.size())}, 2), xid + 1);
  EXPECT_EQ(f.last_have(), std::vector<std::uint64_t>{16'384});

  f.env.fm.fault = [](std::string_view step, const fs::path&) { return step == "open" ? EACCES : 0; };
  EXPECT_EQ(f.put({recv_file(0, "empty", 0)}, 3), 0u);
  EXPECT_EQ(f.tagged("fm_err").back().find("code")->as_string(), "access_denied");
  EXPECT_EQ(f.records_of("put").back().find("error")->as_string(), "access_denied");
}

}  // namespace
}  // namespace pontra::transfer::test
