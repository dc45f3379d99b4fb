// About 2 s of 1080p screen content from our OpenH264 encoder, recorded through Mp4Recorder into a file in a
// temporary folder, beside a plain loop that writes the same access-unit bytes with write(2) (the limit). The
// recorder should stay within 1.5 times the plain writes. Counter: bytes per second.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "engine/capture/encoder.hpp"
#include "engine/capture/openh264_lib.hpp"
#include "engine/mp4/recorder.hpp"
#include "screen_frames.hpp"

namespace pontra::mp4 {
namespace {

constexpr std::uint32_t kFps = 30;

struct Stream {
  std::vector<Bytes> units;
  std::size_t bytes = 0;
  std::string error;
};

// Encoded once per process: a key frame every second.
const Stream& stream_1080p() {
  static const Stream s = [] {
    Stream out;
    const std::filesystem::path so = PONTRA_BENCH_OPENH264_SO;
    std::ifstream in(so, std::ios::binary);
    const std::vector<std::uint8_t> content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    static capture::H264Lib lib;
    const std::string digest = capture::sha256_hex(content);
    auto enc = capture::openh264_encoder_new({1920, 1080, 4'000'000, kFps, capture::CodecProfile::H264High}, 40,
                                             [&] { return lib.open(so, digest); });
    if (!enc) {
      out.error = enc.error().message;
      return out;
    }
    const auto frames = capture::screen_frames(1920, 1080);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto f = enc->encode(frames[i], i % kFps == 0);
      if (!f || f->bytes.empty()) continue;
      out.bytes += f->bytes.size();
      out.units.push_back(std::move(f->bytes));
    }
    return out;
  }();
  return s;
}

std::filesystem::path bench_folder() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pontra-mp4-bench-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

void BM_Recorder(benchmark::State& state) {
  const Stream& s = stream_1080p();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    Mp4Recorder rec(bench_folder(), "bench");
    for (std::size_t i = 0; i < s.units.size(); ++i) {
      auto r = rec.push(s.units[i], i * 1'000'000 / kFps);
      if (!r) state.SkipWithError(r.error().message.c_str());
    }
    if (!rec.close(std::nullopt)) state.SkipWithError("close");
    for (const auto& f : rec.files()) std::filesystem::remove(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
}

void BM_PlainWrite(benchmark::State& state) {
  const Stream& s = stream_1080p();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const auto path = bench_folder() / "plain.h264";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (const auto& u : s.units) {
      if (::write(fd, u.data(), u.size()) != static_cast<ssize_t>(u.size())) state.SkipWithError("write");
    }
    ::close(fd);
    std::filesystem::remove(path);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
}

BENCHMARK(BM_Recorder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pontra::mp4

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove_all(pontra::mp4::bench_folder());
  return 0;
}
