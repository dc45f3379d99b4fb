#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "engine/protocol/blob.hpp"
#include "engine/rt/timer.hpp"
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
// A cut sender is held once this much has gone through: the receiver gets the cut whatever the buffers below take,
// and the transfer is mid-file however much the buffers would have taken (they hold more than the whole file).
constexpr std::size_t kFmRtcHold = kFmRtcCut + (1u << 20);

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

// A sender's end of the link that takes binary messages until `hold_after` bytes went through, then holds the
// sender in its next binary send until released: a transfer cut there stays mid-file, however much the channel's
// queue and the stacks' buffers would have taken (a viewer killed mid-file is one whose transfer had more to send).
class HeldChannel final : public session::PeerChannel {
 public:
  HeldChannel(std::shared_ptr<session::PeerChannel> inner, std::size_t hold_after)
      : inner_(std::move(inner)), hold_after_(hold_after) {}

  const std::string& label() const override { return inner_->label(); }
  rt::Awaitable<Result<void>> send_text(std::string text) override { return inner_->send_text(std::move(text)); }
  rt::Awaitable<Result<void>> send_binary(std::vector<std::uint8_t> data) override {
    std::vector<std::vector<std::uint8_t>> one;
    one.push_back(std::move(data));
    return send_binaries(std::move(one));
  }
  rt::Awaitable<Result<void>> send_binaries(std::vector<std::vector<std::uint8_t>> messages) override {
    if (passed_.load() >= hold_after_) {
      holding_.store(true);
      while (!released_.load()) co_await rt::sleep_for(1ms);
    }
    for (const auto& m : messages) passed_ += m.size();
    co_return co_await inner_->send_binaries(std::move(messages));
  }
  rt::Awaitable<std::size_t> buffered_amount() override { return inner_->buffered_amount(); }
  rt::Awaitable<bool> close(rt::Duration limit) override { return inner_->close(limit); }
  rt::Receiver<Message> take_incoming() override { return inner_->take_incoming(); }

  // Whether a sender waits in a send.
  bool holding() const { return holding_.load(); }
  void release() { released_.store(true); }

 private:
  std::shared_ptr<session::PeerChannel> inner_;
  const std::size_t hold_after_;
  std::atomic<std::size_t> passed_{0};
  std::atomic<bool> holding_{false};
  std::atomic<bool> released_{false};
};

// One pair of peer connections on 127.0.0.1 with the "clip-bin" channel open, each end as the session sees it.
struct FmRtcLink {
  FmRtcLink() {
    host_pc = *rtc::PeerConnection::create(strand.executor(), rtc::test::loopback_config());
    viewer_pc = *rtc::PeerConnection::create(strand.executor(), rtc::test::loopback_config());
    strand.on([&] {
      viewer_pc->on_data_channel([&](std::shared_ptr<rtc::DataChannel> dc) {
        auto end = session::rtc_peer_channel(strand.executor(), dc);
        journal.note([&] {
          viewer_dc = dc;
          viewer = end;
        });
      });
      rtc::DataChannelOptions options;
      options.label = "clip-bin";
      auto dc = host_pc->create_data_channel(options);
      ASSERT_TRUE(dc);
      host_dc = *dc;
      host = session::rtc_peer_channel(strand.executor(), *dc);
      rtc::test::negotiate(*host_pc, *viewer_pc);
    });
    EXPECT_TRUE(journal.wait_for([&] { return viewer != nullptr; })) << "the channel did not reach the viewer";
    // The viewer has the channel as soon as the host's open request arrives; the host's end opens (and takes
    // messages) only when the viewer's acknowledgement is back, as a session hands its channels on only then.
    const auto open_by = std::chrono::steady_clock::now() + 20s;
    while (host_dc && strand.on([&] { return host_dc->ready_state() != rtc::DataChannel::ReadyState::open; })) {
      if (std::chrono::steady_clock::now() >= open_by) {
        ADD_FAILURE() << "the host's end did not open";
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  // The tasks that use the link end first (also when a failed check ends the test early), then its ends go out of
  // every clipboard state they were put in, all before the link's own executor goes.
  ~FmRtcLink() {
    for (const auto& t : users) {
      t.cancel();
      EXPECT_TRUE(t.wait_for(30s)) << "a task on the link did not end";
    }
    for (auto* c : attached) c->clip_bin.set(nullptr);
    close();
  }
  void attach(ClipShared& clip, std::shared_ptr<session::PeerChannel> end) {
    clip.clip_bin.set(std::move(end));
    attached.push_back(&clip);
  }
  // `task` uses the link; the link waits for its end before it goes.
  rt::Task uses(rt::Task task) {
    users.push_back(task);
    return task;
  }
  // The viewer's side goes away at once, as a killed viewer would.
  void kill_viewer() {
    strand.on([&] { viewer_pc->close(); });
  }
  // Until `end` (host_dc or viewer_dc) is closed, at most 20 s.
  bool closed(const std::shared_ptr<rtc::DataChannel>& end) {
    return pontra::test::eventually(
        [&] { return strand.on([&] { return end->ready_state() == rtc::DataChannel::ReadyState::closed; }); }, 20s);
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
  std::shared_ptr<rtc::DataChannel> host_dc;
  std::shared_ptr<rtc::DataChannel> viewer_dc;
  std::vector<ClipShared*> attached;
  std::vector<rt::Task> users;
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
    auto reader = link.uses(f.runtime.spawn(clip_bin_receive_task(f.clip, f.env, link.host)));
    const auto xid = f.put(1);
    ASSERT_NE(xid, 0u);
    staged = f.clip->fm_uploads.with([&](auto& m) { return m.at(xid).staging / "big.bin"; });
    auto held = std::make_shared<HeldChannel>(link.viewer, kFmRtcHold);
    link.attach(*f.viewer_clip, held);
    Result<void> sent = fail("not run");
    auto sender = link.uses(f.send_from(source, xid, 0, sent));
    ASSERT_TRUE(pontra::test::eventually([&] { return held->holding(); }, 60s)) << "the upload was not held";
    ASSERT_TRUE(pontra::test::eventually(
        [&] {
          std::error_code ec;
          return fs::file_size(staged, ec) >= kFmRtcCut && !ec;
        },
        60s));
    link.kill_viewer();
    ASSERT_TRUE(link.closed(link.viewer_dc));
    held->release();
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
  auto reader = link.uses(f.runtime.spawn(clip_bin_receive_task(f.clip, f.env, link.host)));
  const auto xid = f.put(2);
  EXPECT_EQ(f.have(), kept);
  link.attach(*f.viewer_clip, link.viewer);
  Result<void> sent = fail("not run");
  auto sender = link.uses(f.send_from(source, xid, kept, sent));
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
    auto held = std::make_shared<HeldChannel>(link.host, kFmRtcHold);
    link.attach(*f.clip, held);
    auto viewer = link.uses(receive(link.viewer));
    auto get = link.uses(f.start(vm::FmGet{1, source.string(), {}}));
    ASSERT_TRUE(pontra::test::eventually([&] { return held->holding(); }, 60s))
        << "the download was not held; the control channel saw: " << tags();
    ASSERT_TRUE(pontra::test::eventually([&] { return partial_size() >= kFmRtcCut; }, 60s))
        << "the partial file has " << partial_size() << " bytes; the control channel saw: " << tags();
    link.kill_viewer();
    ASSERT_TRUE(link.closed(link.host_dc)) << "the host's end did not see the viewer go";
    held->release();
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
  auto viewer = link.uses(receive(link.viewer));
  f.request(vm::FmGet{2, source.string(), {{"big.bin", kept}}});
  const auto files = f.tagged("fm_files");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].find("at")->if_array()->at(0).as_u64(), kept);
  ASSERT_EQ(f.tagged("fm_done").size(), 1u) << "the control channel saw: " << tags();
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
  auto reader = link.uses(f.runtime.spawn(clip_bin_receive_task(f.clip, f.env, link.host)));
  const auto xid = f.put(1);
  ASSERT_NE(xid, 0u);
  const auto staged = f.clip->fm_uploads.with([&](auto& m) { return m.at(xid).staging / "big.bin"; });
  auto held = std::make_shared<HeldChannel>(link.viewer, kFmRtcHold);
  link.attach(*f.viewer_clip, held);
  Result<void> sent = fail("not run");
  auto sender = link.uses(f.send_from(source, xid, 0, sent));
  ASSERT_TRUE(pontra::test::eventually([&] { return held->holding(); }, 60s)) << "the upload was not held";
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

  held->release();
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
