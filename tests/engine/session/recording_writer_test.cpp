#include "engine/session/recording_writer.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/mp4/mp4_streams.hpp"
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
