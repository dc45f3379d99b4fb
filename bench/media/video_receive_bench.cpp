// The viewer's video receive path on 1920×1080 screen-like access units: RTP payloads through reordering,
// assembly, decoding and the type-0 frame build, beside the same units decoded by the library driven directly
// (the limit). Both load Debian's build of the library; the units are encoded once, by our encoder.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <wels/codec_api.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "engine/capture/encoder.hpp"
#include "engine/capture/openh264_decoder.hpp"
#include "engine/capture/openh264_lib.hpp"
#include "engine/media/video_receive.hpp"
#include "engine/rtc/h264_rtp.hpp"
#include "screen_frames.hpp"

namespace pontra::media {
namespace {

constexpr int kFrames = 60;
constexpr std::size_t kWidth = 1920, kHeight = 1080;
constexpr std::size_t kMaxPayload = 1100 - 12;

capture::LibrarySource debian_library() {
  static capture::H264Lib* lib = new capture::H264Lib();
  static const std::string digest = [] {
    std::ifstream in(PONTRA_BENCH_OPENH264_SO, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return capture::sha256_hex(bytes);
  }();
  return [] { return lib->open(PONTRA_BENCH_OPENH264_SO, digest); };
}

// The access units of the screen frames, the first a key frame, encoded once.
const std::vector<Bytes>& units() {
  static const std::vector<Bytes> out = [] {
    std::vector<Bytes> v;
    auto enc = capture::openh264_encoder_new({kWidth, kHeight, 4'000'000, 30, capture::CodecProfile::H264High}, 40,
                                             debian_library());
    if (!enc) return v;
    for (const auto& f : capture::screen_frames(kWidth, kHeight, kFrames)) {
      auto e = enc->encode(f, v.empty());
      if (!e) return std::vector<Bytes>();
      if (!e->bytes.empty()) v.push_back(std::move(e->bytes));
    }
    return v;
  }();
  return out;
}

// One frame a round: its payloads pass the reader's rules into the queue, the unit is taken as the decoder thread
// takes it, decoded, built into its type-0 frame, left in the slot and taken as the writer takes it.
void BM_ReceivePath(benchmark::State& state) {
  const auto& aus = units();
  if (aus.size() < 2) return state.SkipWithError("cannot encode the frames");
  std::vector<std::vector<rtc::RtpPayload>> payloads;
  for (const auto& au : aus) payloads.push_back(rtc::h264_packetize(au, kMaxPayload));
  auto library = debian_library()();
  if (!library) return state.SkipWithError("cannot load the library");
  auto decoder = capture::OpenH264Decoder::create(std::move(*library));
  if (!decoder) return state.SkipWithError(decoder.error().message.c_str());

  auto slot = std::make_shared<FrameSlot>(rt::BoundedSender<FrameWake>());
  auto [tx, rx] = rt::BoundedChannel<Bytes>(kDecoderQueue);
  VideoReceiver receiver(slot, std::move(tx));
  std::uint16_t seq = 0;
  std::size_t i = 0, frames = 0;
  auto now = rt::SteadyClock::now();
  for (auto _ : state) {
    for (const auto& p : payloads[i]) receiver.on_packet(0x1234, seq++, p.marker, p.data, now);
    (void)receiver.pli_due(now);
    i = (i + 1) % payloads.size();
    auto unit = rx.try_recv();
    if (!unit) return state.SkipWithError("no access unit");
    slot->queued.fetch_sub(1);
    auto pic = (*decoder)->decode(*unit);
    if (!pic) return state.SkipWithError(pic.error().message.c_str());
    if (!*pic) continue;
    slot->put(picture_frame(*slot, **pic));
    if (auto frame = slot->take()) slot->recycle(std::move(*frame));
    ++frames;
    now += std::chrono::milliseconds(33);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
}

// The library alone, decoding the same units one by one.
void BM_DirectDecode(benchmark::State& state) {
  const auto& aus = units();
  if (aus.size() < 2) return state.SkipWithError("cannot encode the frames");
  void* handle = dlopen(PONTRA_BENCH_OPENH264_SO, RTLD_LAZY);
  auto create = handle ? reinterpret_cast<long (*)(ISVCDecoder**)>(dlsym(handle, "WelsCreateDecoder")) : nullptr;
  auto destroy = handle ? reinterpret_cast<void (*)(ISVCDecoder*)>(dlsym(handle, "WelsDestroyDecoder")) : nullptr;
  ISVCDecoder* dec = nullptr;
  if (create == nullptr || destroy == nullptr || create(&dec) != 0) return state.SkipWithError("cannot load");
  int quiet = WELS_LOG_QUIET;
  dec->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  SDecodingParam param;
  std::memset(&param, 0, sizeof param);
  param.eEcActiveIdc = ERROR_CON_DISABLE;
  param.sVideoProperty.size = sizeof param.sVideoProperty;
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_DEFAULT;
  dec->Initialize(&param);
  std::size_t i = 0, frames = 0;
  for (auto _ : state) {
    const Bytes& au = aus[i];
    i = (i + 1) % aus.size();
    unsigned char* planes[3] = {};
    SBufferInfo info;
    std::memset(&info, 0, sizeof info);
    if (dec->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info) != 0)
      return state.SkipWithError("decode failed");
    if (info.iBufferStatus == 1) ++frames;
    benchmark::DoNotOptimize(info.pDst[0]);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  dec->Uninitialize();
  destroy(dec);
  dlclose(handle);
}

BENCHMARK(BM_ReceivePath)->Iterations(600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectDecode)->Iterations(600)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pontra::media

BENCHMARK_MAIN();
