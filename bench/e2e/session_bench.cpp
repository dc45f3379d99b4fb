// Glass to glass: two instances of the program in a session on one computer, the host at 1920×1080. The host's test
// window changes its counter 30 times a second over a moving gradient and notes the wall time of each change; the
// viewer page's frame observer (the one its statistics use) reads the counter from each drawn frame's Y plane and
// notes its arrival. Reported: the median and 95th percentile over 600 changes, the CPU of the host program's own
// process (its web processes apart) over 30 s as a share of one core, and beside them OpenH264 alone on the same
// pictures (time per frame, share of a core) and the frame interval. Targets: median at most one interval plus the
// encode time, 95th percentile at most twice that, host CPU at most 1.5 times the encoder's.
//
//   session_bench [--gtest_filter=...]      (needs Xvfb, dbus-daemon and Debian's libopenh264)

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "codec/openh264_direct.hpp"
#include "e2e/session_pair.hpp"
#include "engine/capture/i420.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;
using Wall = std::chrono::system_clock;

constexpr double kFps = 30;
constexpr double kIntervalMs = 1000.0 / kFps;
constexpr std::size_t kChanges = 600;
constexpr std::size_t kWarmUp = 60;  // changes before the measured ones: the encoder and the rate settle
constexpr auto kCpuWindow = 30s;

double epoch_ms(Wall::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// User and system time of a process in seconds, from /proc.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // The fields after the name, from the third (the state) on; utime and stime are the 14th and 15th.
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; rest >> field;) f.push_back(field);
  if (f.size() < 13) return 0;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(f[11]) + std::stod(f[12])) / ticks;
}

double own_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

capture::I420Frame to_i420(const std::vector<std::uint32_t>& pixels, std::size_t w, std::size_t h) {
  const capture::BgrxImage src{
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pixels.data()), pixels.size() * 4), w * 4, w,
      h};
  return capture::video_to_i420(src, w, h);
}

class SessionBench : public ::testing::Test, protected SessionPair {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }
};

TEST_F(SessionBench, GlassToGlassAndHostCpu) {
  ASSERT_NO_FATAL_FAILURE(connect_and_accept(false));
  ASSERT_TRUE(wait_picture("bench-viewer-live")) << "the host's picture did not show in the viewer";
  ASSERT_TRUE(viewer_->eval(viewer_label_, kCounterObserver));

  // The painter: a change every interval on the wall-clock grid, the time noted once the server has it.
  const std::size_t total = static_cast<std::size_t>(std::chrono::duration<double>(kCpuWindow).count() * kFps);
  std::vector<double> painted(total + 1, 0);
  const double cpu_before = process_cpu_seconds(host_->child().pid());
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 1; i <= total; ++i) {
    std::this_thread::sleep_until(started + std::chrono::microseconds(static_cast<long>(i * 1e6 / kFps)));
    window_->paint(static_cast<std::uint16_t>(i), static_cast<unsigned>(i));
    painted[i] = epoch_ms(Wall::now());
  }
  const double host_cpu =
      (process_cpu_seconds(host_->child().pid()) - cpu_before) /
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::this_thread::sleep_for(1s);  // the last changes arrive

  const auto log = viewer_->eval(viewer_label_, "return window.__counterLog;");
  ASSERT_TRUE(log && log->if_array());
  std::map<std::uint64_t, double> arrived;
  for (const json::Value& e : *log->if_array()) {
    const auto* pair = e.if_array();
    if (!pair || pair->size() != 2) continue;
    const auto v = (*pair)[0].as_u64();
    const auto t = (*pair)[1].as_f64();
    if (v && t && !arrived.count(*v)) arrived[*v] = *t;
  }
  std::vector<double> latencies;
  std::size_t missed = 0;
  for (std::size_t i = kWarmUp + 1; i <= std::min(total, kWarmUp + kChanges); ++i) {
    if (auto it = arrived.find(i); it != arrived.end())
      latencies.push_back(it->second - painted[i]);
    else
      ++missed;
  }

  // OpenH264 alone on the same pictures, configured as the program configures it.
  std::vector<capture::I420Frame> frames;
  for (unsigned i = 0; i < 60; ++i) {
    window_->paint(static_cast<std::uint16_t>(i), i);
    frames.push_back(to_i420(window_->pixels(), kHostW, kHostH));
  }
  capture::DirectOpenH264 direct;
  ASSERT_TRUE(direct.open(PONTRA_BENCH_OPENH264_SO, kHostW, kHostH, 4'000'000, static_cast<std::uint32_t>(kFps)));
  (void)direct.encode(frames[0]);
  const double enc_cpu_before = own_cpu_seconds();
  const auto enc_started = std::chrono::steady_clock::now();
  constexpr int kEncodes = 180;
  for (int i = 1; i <= kEncodes; ++i) (void)direct.encode(frames[static_cast<std::size_t>(i) % frames.size()]);
  const double encode_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - enc_started).count() / kEncodes;
  const double encoder_share = (own_cpu_seconds() - enc_cpu_before) / (kEncodes / kFps);

  const double median = percentile(latencies, 0.5), p95 = percentile(latencies, 0.95);
  const double budget = kIntervalMs + encode_ms;
  std::printf("\nsession at %ux%u, %zu changes measured (%zu not seen in the viewer)\n", kHostW, kHostH,
              latencies.size(), missed);
  std::printf("  glass to glass     median %7.1f ms   p95 %7.1f ms\n", median, p95);
  std::printf("  frame interval             %7.1f ms\n", kIntervalMs);
  std::printf("  OpenH264 alone     %7.2f ms a frame, %5.2f of a core at %.0f fps\n", encode_ms, encoder_share, kFps);
  std::printf("  host process CPU   %5.2f of a core over %.0f s\n", host_cpu,
              std::chrono::duration<double>(kCpuWindow).count());
  std::printf("  targets: median <= %.1f ms %s, p95 <= %.1f ms %s, host CPU <= %.2f %s\n\n", budget,
              median <= budget ? "met" : "MISSED", 2 * budget, p95 <= 2 * budget ? "met" : "MISSED",
              1.5 * encoder_share, host_cpu <= 1.5 * encoder_share ? "met" : "MISSED");
  EXPECT_FALSE(latencies.empty()) << "no change arrived";
}

}  // namespace
}  // namespace pontra::test
