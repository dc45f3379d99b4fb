#include "engine/session/recording_writer.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "engine/mp4/mp4_streams.hpp"
#include "engine/mp4/recorder.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::session {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(RecordingStamp, MicrosecondsSinceTheFirstInstant) {
  std::optional<Clock::time_point> base;
  const auto t0 = Clock::now();
  EXPECT_EQ(recording_stamp(base, t0), 0u);
  EXPECT_EQ(recording_stamp(base, t0 + 1500ms), 1'500'000u);
  EXPECT_EQ(recording_stamp(base, t0 + 2s + 1999ns), 2'000'001u);
  EXPECT_EQ(recording_stamp(base, t0 - 1s), 0u);
}

to_host::HostRecording recording_end(rt::Receiver<SessionToHost>& host) {
  auto m = host.recv_for(30s);
  if (!m || !std::holds_alternative<to_host::HostRecording>(*m)) return {};
  return std::get<to_host::HostRecording>(std::move(*m));
}

TEST(RecordingWriter, NoFrameGivesAWarningAndNoFile) {
  test::LogCapture::get().take();
  test::TempDir dir;
  auto [host_tx, host_rx] = rt::Channel<SessionToHost>();
  auto key = std::make_shared<std::atomic<bool>>(false);
  auto tx = recording_thread_start({dir / "rec", "empty", "s1"}, key, host_tx);
  ASSERT_TRUE(tx);
  tx->reset();
  const auto end = recording_end(host_rx);
  EXPECT_EQ(end.session, "s1");
  EXPECT_TRUE(end.files.empty());
  EXPECT_FALSE(end.on);
  bool warned = false;
  for (const auto& r : test::LogCapture::get().take()) {
    if (r.level == log::Level::warn && r.message == "nagrywanie: zamkniecie: brak pliku") warned = true;
  }
  EXPECT_TRUE(warned);
  EXPECT_FALSE(std::filesystem::exists(dir / "rec" / "empty.mp4"));
}

TEST(RecordingWriter, WritesTheFileAndAsksForAKeyFrameWhileWaiting) {
  test::TempDir dir;
  auto [host_tx, host_rx] = rt::Channel<SessionToHost>();
  auto key = std::make_shared<std::atomic<bool>>(false);
  auto tx = recording_thread_start({dir / "rec", "host", "s2"}, key, host_tx);
  ASSERT_TRUE(tx);
  using namespace mp4::test;
  const auto t0 = Clock::now();
  ASSERT_TRUE(tx->try_send({annex_b({h264_sps(160, 120), h264_pps(), h264_p(1)}), t0}).sent());
  EXPECT_TRUE(test::eventually([&] { return key->load(); }));
  ASSERT_TRUE(tx->try_send({annex_b({h264_sps(160, 120), h264_pps(), h264_idr(2)}), t0 + 33ms}).sent());
  ASSERT_TRUE(tx->try_send({annex_b({h264_p(3)}), t0 + 66ms}).sent());
  tx->reset();
  const auto end = recording_end(host_rx);
  EXPECT_EQ(end.session, "s2");
  ASSERT_EQ(end.files, std::vector<std::string>{(dir / "rec" / "host.mp4").string()});
  const std::string bytes = test::slurp(end.files[0]);
  EXPECT_NE(bytes.find("moof"), std::string::npos);
}

// A disk that is full for the writes numbered in `full` (from 1, over every file): they fail with ENOSPC.
class FillingDisk : public mp4::Mp4Output {
 public:
  explicit FillingDisk(std::set<int> full) : full_(std::make_shared<std::set<int>>(std::move(full))) {}
  Result<void> create_folder(const std::filesystem::path&) override { return {}; }
  Result<std::unique_ptr<mp4::Mp4File>> create_new(const std::filesystem::path&) override {
    struct File : mp4::Mp4File {
      std::shared_ptr<std::set<int>> full;
      std::shared_ptr<int> writes;
      Result<void> write(std::span<const std::span<const std::uint8_t>>) override {
        if (full->contains(++*writes)) return fail("No space left on device", ENOSPC);
        return {};
      }
    };
    auto f = std::make_unique<File>();
    f->full = full_;
    f->writes = writes_;
    return std::unique_ptr<mp4::Mp4File>(std::move(f));
  }

 private:
  std::shared_ptr<std::set<int>> full_;
  std::shared_ptr<int> writes_ = std::make_shared<int>(0);
};

// A recording on a disk that fills up and frees again, twice: the person recording is told of each streak with its
// reason and of its end, and each streak of failed fragments is one line when it starts and one with its count when
// it ends.
TEST(RecordingWriter, EachFullDiskStreakIsToldWithItsEndAndLoggedTwice) {
  test::LogCapture::get().take();
  // The first key frame writes the file's header, each later one the fragment before it, the close the last one;
  // a frame whose fragment write fails is lost with it, so the next key frame has nothing to write.
  auto disk = std::make_shared<FillingDisk>(std::set<int>{3, 4, 5, 7, 8});
  auto [host_tx, host_rx] = rt::Channel<SessionToHost>();
  auto key = std::make_shared<std::atomic<bool>>(false);
  auto tx = recording_thread_start({"/nowhere", "host", "s3", disk}, key, host_tx);
  ASSERT_TRUE(tx);
  using namespace mp4::test;
  const auto t0 = Clock::now();
  for (int n = 1; n <= 14; ++n) {
    ASSERT_TRUE(tx->try_send({annex_b({h264_sps(160, 120), h264_pps(), h264_idr(n)}), t0 + n * 33ms}).sent());
  }
  tx->reset();
  // Each streak is told with its reason when it starts, and its end when writing goes on again.
  for (const char* said : {"no_space", "resumed", "no_space", "resumed"}) {
    auto told = host_rx.recv_for(30s);
    ASSERT_TRUE(told && std::holds_alternative<to_host::HostRecording>(*told)) << said;
    const auto& gaps = std::get<to_host::HostRecording>(*told);
    EXPECT_EQ(gaps.session, "s3");
    EXPECT_TRUE(gaps.on);
    EXPECT_EQ(gaps.gaps, said);
  }
  const auto end = recording_end(host_rx);
  EXPECT_FALSE(end.on);
  EXPECT_TRUE(end.gaps.empty());
  EXPECT_EQ(end.files.size(), 1u);
  std::vector<std::string> lines;
  for (const auto& r : test::LogCapture::get().take()) {
    if (r.level == log::Level::warn && r.message.starts_with("nagrywanie:")) lines.push_back(r.message);
  }
  const std::vector<std::string> expected = {
      "nagrywanie: No space left on device",
      "nagrywanie: 3 nieudanych zapisow pod rzad - w nagraniu sa przerwy",
      "nagrywanie: No space left on device",
      "nagrywanie: 2 nieudanych zapisow pod rzad - w nagraniu sa przerwy",
  };
  EXPECT_EQ(lines, expected);
}

TEST(RecordingForward, StampsFramesAndAsksForAKeyFrameOnEveryDrop) {
  auto [out_tx, out_rx] = rt::BoundedChannel<RecordedFrame>(1);
  auto key = std::make_shared<std::atomic<bool>>(false);
  auto tx = recording_forward_start(out_tx, key);
  ASSERT_TRUE(tx);
  out_tx.reset();
  const auto t0 = Clock::now();
  auto send = [&](std::uint8_t tag, Clock::time_point at) {
    ASSERT_TRUE(tx->try_send({std::vector<std::uint8_t>{tag}, at}).sent());
  };
  send(1, t0);
  ASSERT_TRUE(test::eventually([&] { return out_rx.size() == 1; }));
  EXPECT_FALSE(key->load());
  for (std::uint8_t tag : {2, 3}) {
    send(tag, t0 + 10ms);
    ASSERT_TRUE(test::eventually([&] { return key->load(); })) << int(tag);
    key->store(false);
  }
  const std::vector<std::pair<Clock::time_point, std::uint64_t>> later{{t0 + 1500ms, 1'500'000}, {t0 - 1s, 0}};
  auto first = out_rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, std::vector<std::uint8_t>{1});
  EXPECT_EQ(first->ts_us, 0u);
  for (const auto& [at, stamp] : later) {
    send(9, at);
    auto f = out_rx.recv_for(30s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->ts_us, stamp);
  }
  EXPECT_FALSE(key->load());
  tx->reset();
  EXPECT_TRUE(test::eventually([&] {
    out_rx.try_recv();
    return out_rx.closed();
  }));
}

}  // namespace
}  // namespace pontra::session
