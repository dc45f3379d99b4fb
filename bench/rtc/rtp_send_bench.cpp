// The video send path per frame: H.264 packetizing, the RTP session's interceptors (transport-wide numbering,
// send history, NACK history, report counters), SRTP protection and the hand-off to the socket (discarded here).
// Frames are synthetic 1080p-sized access units: a 180 KB key frame (parameter sets and one IDR slice) and a
// 20 KB delta frame. Reported in µs per frame; "packetize" alone shows how the cost splits. The session case adds
// the host session's interceptors (feedback observer, a pacer whose allowance never runs out, key-frame request
// forwarder) to the same path.

#include <benchmark/benchmark.h>

#include <numeric>

#include "engine/media/bwe_chain.hpp"
#include "engine/rtc/h264_rtp.hpp"
#include "engine/rtc/rtp_session.hpp"
#include "engine/rtc/srtp_session.hpp"
#include "media_fixture.hpp"

namespace {

using namespace pontra::rtc;

constexpr std::uint32_t kSsrc = 0x12345678;

Bytes frame(bool key) {
  using pontra::rtc::test::append_nal;
  using pontra::rtc::test::nal_bytes;
  Bytes au;
  if (!key) {
    append_nal(au, nal_bytes(0x41, 20'000, 1));
    return au;
  }
  append_nal(au, nal_bytes(0x67, 14, 1));
  append_nal(au, nal_bytes(0x68, 4, 2));
  append_nal(au, nal_bytes(0x65, 180'000, 3));
  return au;
}

void per_frame(benchmark::State& state) {
  state.counters["us/frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void send_path(benchmark::State& state, bool session_chain) {
  const Bytes au = frame(state.range(0) != 0);
  Bytes material(2 * (srtp_master_key_length(SrtpProfile::aead_aes_128_gcm) +
                      srtp_master_salt_length(SrtpProfile::aead_aes_128_gcm)));
  std::iota(material.begin(), material.end(), 1);
  auto srtp =
      SrtpSession::create(srtp_keys_from_material(SrtpProfile::aead_aes_128_gcm, material, true).value()).value();
  Bytes buf(2048);
  std::uint64_t sent_bytes = 0;
  auto protect_and_send = [&](Packet p) {
    std::copy(p.begin(), p.end(), buf.begin());
    auto n = srtp->protect_rtp(buf.data(), p.size(), buf.size());
    if (!n) return false;
    sent_bytes += *n;
    benchmark::DoNotOptimize(buf.data());
    return true;
  };
  RtpSessionConfig cfg;
  cfg.send_rtp = protect_and_send;
  cfg.send_rtcp = [](Packet) { return true; };
  RtpSession session(std::move(cfg));
  if (session_chain) {
    auto bwe = pontra::media::SharedBwe::create(7257600);
    session.chain().add(position::feedback_observer, std::make_shared<pontra::media::TwccFeedbackObserver>(bwe));
    session.chain().add(position::pacer,
                        std::make_shared<Pacer>(Pacer::Config{
                            .rate = 1e15, .burst_bits = 1e300, .initial_allowance_bits = 1e300, .queue_limit = 2048}));
    session.chain().add(position::keyframe_request_forwarder,
                        std::make_shared<pontra::media::KeyframeRequestForwarder>());
  }
  ExtmapTable ext;
  ext.add(3, kExtTransportCc);
  LocalTrack& track = session.add_local_track({MediaKind::video, kSsrc, 102, 90000, ext, true, true});
  H264RtpPacketizer pk({1100, 102, kSsrc, 0, 0});
  std::size_t packets = 0;
  for (auto _ : state) {
    auto list = pk.packetize(au, 3000);
    if (!list) state.SkipWithError("packetize");
    for (const Bytes& p : *list)
      if (!track.write_rtp(p)) state.SkipWithError("send");
    packets += list->size();
    session.tick();
  }
  per_frame(state);
  state.counters["packets/frame"] = static_cast<double>(packets) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(sent_bytes));
}

void BM_SendPath(benchmark::State& state) { send_path(state, false); }
void BM_SendPathSessionChain(benchmark::State& state) { send_path(state, true); }

void BM_PacketizeOnly(benchmark::State& state) {
  const Bytes au = frame(state.range(0) != 0);
  H264RtpPacketizer pk({1100, 102, kSsrc, 0, 0});
  for (auto _ : state) {
    auto list = pk.packetize(au, 3000);
    benchmark::DoNotOptimize(list);
  }
  per_frame(state);
}

BENCHMARK(BM_SendPath)->ArgName("key")->Arg(1)->Arg(0);
BENCHMARK(BM_SendPathSessionChain)->ArgName("key")->Arg(1)->Arg(0);
BENCHMARK(BM_PacketizeOnly)->ArgName("key")->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
