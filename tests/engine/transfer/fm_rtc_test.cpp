#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "engine/protocol/blob.hpp"
#include "engine/rtc/pc_pair.hpp"
#include "engine/session/loop.hpp"
#include "engine/session/perm_change.hpp"
#include "engine/session/rtc_channel.hpp"
#include "engine/transfer/blob_send.hpp"
#include "engine/transfer/fm_upload.hpp"
#include "engine/transfer/receive.hpp"
#include "fm_fixture_session.hpp"
#include "support/eventually.hpp"

namespace pontra::transfer::test {
namespace {

using namespace std::chrono_literals;
namespace vm = session::viewer_msg;

// 8 MiB a way: enough to cut a transfer off mid-file and resume it, and a few seconds under the sanitizers (the
// whole bytes of a larger file add nothing the cut and the resume do not prove already).
constexpr std::size_t kFmRtcSize = 8u << 20;
constexpr std::size_t kFmRtcCut = 2u << 20;

std::vector<std::uint8_t> rtc_pattern() {
  std::vector<std::uint8_t> data(kFmRtcSize);
  std::uint32_t x = 777;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return data;
}

std::string file_sha(const fs::path& p) {
  const auto text = pontra::test::slurp(p);
  return session::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// One pair of peer connections on 127.0.0.1 with the "clip-bin" channel open, each end as the session sees it.
struct FmRtcLink {
  FmRtcLink() {
    host_pc = *rtc::PeerConnection::create(strand.executor(), rtc::test::loopback_config());
    viewer_pc = *rtc::PeerConnection::create(strand.executor(), rtc::test::loopback_config());
    strand.on([&] {
      viewer_pc->on_data_channel([&](std::shared_ptr<rtc::DataChannel> dc) {
        auto end = session::rtc_peer_channel(strand.executor(), dc);
        journal.note([&] { viewer = end; });
      });
      rtc::DataChannelOptions options;
      options.label = "clip-bin";
      auto dc = host_pc->create_data_channel(options);
      ASSERT_TRUE(dc);
      host = session::rtc_peer_channel(strand.executor(), *dc);
      rtc::test::negotiate(*host_pc, *viewer_pc);
    });
    EXPECT_TRUE(journal.wait_for([&] { return viewer != nullptr; })) << "the channel did not open";
  }
  // The link's ends go out of every clipboard state they were put in before the link's own executor goes.
  ~FmRtcLink() {
    for (auto* c : attached) c->clip_bin.set(nullptr);
    close();
  }
  void attach(ClipShared& clip, std::shared_ptr<session::PeerChannel> end) {
    clip.clip_bin.set(std::move(end));
    attached.push_back(&clip);
  }
  // The viewer's side goes away at once, as a killed viewer would.
  void kill_viewer() {
    strand.on([&] { viewer_pc->close(); });
  }
  void close() {
    strand.on([&] {
      host_pc->close();
      viewer_pc->close();
    });
  }

  rtc::test::Strand strand;
  rtc::test::Journal journal;
  std::shared_ptr<rtc::PeerConnection> host_pc;
  std::shared_ptr<rtc::PeerConnection> viewer_pc;
  std::shared_ptr<session::PeerChannel> host;
  std::shared_ptr<session::PeerChannel> viewer;
  std::vector<ClipShared*> attached;
};

struct FmRtc : FmSessionFixture {
  FmRtc() {
    perms(session::Perm{.files = true, .files_browse = true});
    answer = "allow";
    clip->pacing = std::make_shared<BlobPacing>();  // real time on a real link
    auto [tx, rx] = rt::Channel<session::SessionToHost>();
    viewer_host = std::move(rx);
    viewer_clip = std::make_shared<ClipShared>("viewer", platform, perm, std::move(tx));
  }
  // The viewer's sender of one upload blob: entry 0 of `xid` from `at`.
  rt::Task send_from(const fs::path& source, std::uint32_t xid, std::uint64_t at, Result<void>& out) {
    return runtime.spawn([](ClipShared& c, fs::path src, std::uint32_t x, std::uint64_t from,
                            Result<void>& result) -> rt::Awaitable<void> {
      const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
      ::lseek(fd, static_cast<off_t>(from), SEEK_SET);
      auto send = clip_blob_send(c, "fm", kFmRtcSize - from, x, 0u, from, BlobFile{fd, {}});
      result = co_await std::move(send);
      ::close(fd);
    }(*viewer_clip, source, xid, at, out));
  }
  std::uint32_t put(std::uint32_t id) {
    request(vm::FmPut{id, (home / "in").string(), {recv_file(0, "big.bin", kFmRtcSize)}});
    auto ready = tagged("fm_ready");
    EXPECT_FALSE(ready.empty());
    return ready.empty() ? 0 : static_cast<std::uint32_t>(*ready.back().find("xid")->as_u64());
  }
  std::uint64_t have() {
    const auto ready = tagged("fm_ready");
    return *ready.back().find("have")->if_array()->at(0).as_u64();
  }

  rt::Receiver<session::SessionToHost> viewer_host;
  std::shared_ptr<ClipShared> viewer_clip;
};

TEST(FmRtc, KilledViewerUploadResumesFromTheStagedBytes) {
  FmRtc f;
  const auto data = rtc_pattern();
  const auto source = f.root / "source.bin";
  pontra::test::put(source, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  fs::create_directories(f.home / "in");
  const auto final_path = f.home / "in" / "big.bin";

  fs::path staged;
  {
    FmRtcLink link;
    ASSERT_TRUE(link.viewer);
    auto reader = f.runtime.spawn(clip_bin_receive_task(f.clip, f.env, link.host));
    const auto xid = f.put(1);
    ASSERT_NE(xid, 0u);
    staged = f.clip->fm_uploads.with([&](auto& m) { return m.at(xid).staging / "big.bin"; });
    link.attach(*f.viewer_clip, link.viewer);
    Result<void> sent = fail("not run");
    auto sender = f.send_from(source, xid, 0, sent);
    ASSERT_TRUE(pontra::test::eventually(
        [&] {
          std::error_code ec;
          return fs::file_size(staged, ec) >= kFmRtcCut && !ec;
        },
        60s));
    link.kill_viewer();
    ASSERT_TRUE(sender.wait_for(60s).has_value());
    EXPECT_FALSE(sent);
    ASSERT_TRUE(reader.wait_for(60s).has_value()) << "the host's reader did not see the channel close";
    f.viewer_clip->clip_bin.set(nullptr);  // before its link goes
  }
  EXPECT_FALSE(fs::exists(final_path));
  const auto kept = fs::file_size(staged);
  ASSERT_GE(kept, kFmRtcCut);
  ASSERT_LT(kept, kFmRtcSize);

  FmRtcLink link;
  ASSERT_TRUE(link.viewer);
  auto reader = f.runtime.spawn(clip_bin_receive_task(f.clip, f.env, link.host));
  const auto xid = f.put(2);
  EXPECT_EQ(f.have(), kept);
  link.attach(*f.viewer_clip, link.viewer);
  Result<void> sent = fail("not run");
  auto sender = f.send_from(source, xid, kept, sent);
  ASSERT_TRUE(sender.wait_for(60s).has_value());
  ASSERT_TRUE(sent) << sent.error().message;
  ASSERT_TRUE(pontra::test::eventually([&] { return !f.tagged("fm_done").empty(); }, 60s));
  EXPECT_EQ(file_sha(final_path), file_sha(source));
  f.viewer_clip->clip_bin.set(nullptr);
  link.kill_viewer();
  ASSERT_TRUE(reader.wait_for(30s).has_value());
}

TEST(FmRtc, KilledViewerDownloadResumesFromThePartialFile) {
  FmRtc f;
  const auto data = rtc_pattern();
  const auto source = f.home / "big.bin";
  pontra::test::put(source, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  const auto partial = f.root / "partial.bin";
  auto partial_size = [&] {
    std::error_code ec;
    const auto n = fs::file_size(partial, ec);
    return ec ? 0 : n;
  };
  auto tags = [&] {
    std::string out;
    for (const auto& t : f.tags()) out += t + " ";
    return out;
  };

  // The viewer's side: every piece of the blob appended to the partial file.
  auto receive = [&](std::shared_ptr<session::PeerChannel> channel) {
    return f.runtime.spawn([](std::shared_ptr<session::PeerChannel> ch, fs::path out) -> rt::Awaitable<void> {
      std::ofstream file(out, std::ios::binary | std::ios::app);
      auto rx = ch->take_incoming();
      for (;;) {
        auto next = rx.recv();
        auto msg = co_await std::move(next);
        if (!msg) break;
        if (msg->binary) {
          file.write(reinterpret_cast<const char*>(msg->data.data()), static_cast<std::streamsize>(msg->data.size()));
          file.flush();
        }
      }
    }(std::move(channel), partial));
  };
  {
    FmRtcLink link;
    ASSERT_TRUE(link.viewer);
    link.attach(*f.clip, link.host);
    auto viewer = receive(link.viewer);
    auto get = f.start(vm::FmGet{1, source.string(), {}});
    ASSERT_TRUE(pontra::test::eventually([&] { return partial_size() >= kFmRtcCut; }, 60s))
        << "the partial file has " << partial_size() << " bytes; the control channel saw: " << tags();
    link.kill_viewer();
    ASSERT_TRUE(get.wait_for(90s).has_value()) << "the download did not end";
    EXPECT_TRUE(f.tagged("fm_done").empty());
    f.clip->clip_bin.set(nullptr);
    // A locally closed channel stays open for its own reader: it is stopped instead.
    viewer.cancel();
    ASSERT_TRUE(viewer.wait_for(30s).has_value());
  }
  const auto kept = fs::file_size(partial);
  ASSERT_LT(kept, kFmRtcSize);

  FmRtcLink link;
  ASSERT_TRUE(link.viewer);
  link.attach(*f.clip, link.host);
  auto viewer = receive(link.viewer);
  f.request(vm::FmGet{2, source.string(), {{"big.bin", kept}}});
  const auto files = f.tagged("fm_files");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].find("at")->if_array()->at(0).as_u64(), kept);
  ASSERT_EQ(f.tagged("fm_done").size(), 1u);
  ASSERT_TRUE(pontra::test::eventually([&] { return fs::file_size(partial) == kFmRtcSize; }, 60s));
  EXPECT_EQ(file_sha(partial), file_sha(source));
  f.clip->clip_bin.set(nullptr);
  viewer.cancel();
  ASSERT_TRUE(viewer.wait_for(30s).has_value());
}

// A permission change at the computer during a running upload: the session loop's cancel reaches the viewer as
// "fm_err" "revoked", the record says "cancelled", and what was staged stays for a later resume.
TEST(FmRtc, WithdrawnFilesStopARunningUploadAndKeepItsStagedBytes) {
  FmRtc f;
  const auto data = rtc_pattern();
  const auto source = f.root / "source.bin";
  pontra::test::put(source, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  fs::create_directories(f.home / "in");
  auto shared = std::make_shared<session::SessionShared>();
  shared->session_id = f.clip->session;
  shared->platform = f.platform;
  shared->perm = f.perm;
  shared->clip = f.clip;
  session::LoopState st(shared, session::SessionStart{}, shared->clock->now());

  FmRtcLink link;
  ASSERT_TRUE(link.viewer);
  auto reader = f.runtime.spawn(clip_bin_receive_task(f.clip, f.env, link.host));
  const auto xid = f.put(1);
  ASSERT_NE(xid, 0u);
  const auto staged = f.clip->fm_uploads.with([&](auto& m) { return m.at(xid).staging / "big.bin"; });
  link.attach(*f.viewer_clip, link.viewer);
  Result<void> sent = fail("not run");
  auto sender = f.send_from(source, xid, 0, sent);
  ASSERT_TRUE(pontra::test::eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(staged, ec) >= kFmRtcCut && !ec;
      },
      60s));

  session::perm_change(st, session::Perm{.files_browse = true});
  ASSERT_EQ(st.cancels.size(), 1u);
  f.run(session::loop_run_cancels(st, f.runtime));
  EXPECT_TRUE(f.clip->fm_uploads.with([](auto& m) { return m.empty(); }));
  const auto errs = f.tagged("fm_err");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].find("code")->as_string(), std::optional<std::string_view>("revoked"));
  const auto states = f.states_of(xid);
  EXPECT_NE(std::find(states.begin(), states.end(), "cancelled"), states.end());

  ASSERT_TRUE(sender.wait_for(60s).has_value());
  const auto kept = fs::file_size(staged);
  EXPECT_GE(kept, kFmRtcCut);
  EXPECT_FALSE(fs::exists(f.home / "in" / "big.bin"));
  f.viewer_clip->clip_bin.set(nullptr);
  link.kill_viewer();
  ASSERT_TRUE(reader.wait_for(30s).has_value());
}

}  // namespace
}  // namespace pontra::transfer::test
