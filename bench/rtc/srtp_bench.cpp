// SRTP protect + unprotect of 1,200-byte RTP packets: SrtpSession beside the same work done by libsrtp2 alone,
// which is the limit. Reported as packets per second (one packet = one protect and one unprotect).

#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <numeric>

#include "engine/rtc/srtp_session.hpp"

namespace {

using pontra::rtc::Bytes;
using pontra::rtc::SrtpProfile;
using pontra::rtc::SrtpSession;

constexpr std::size_t kPacket = 1200;

SrtpProfile profile_of(const benchmark::State& state) { return static_cast<SrtpProfile>(state.range(0)); }

Bytes material_for(SrtpProfile p) {
  Bytes m(2 * (pontra::rtc::srtp_master_key_length(p) + pontra::rtc::srtp_master_salt_length(p)));
  std::iota(m.begin(), m.end(), 3);
  return m;
}

void write_header(std::uint8_t* p, std::uint16_t seq) {
  const std::uint8_t header[12] = {
      0x80, 0x60, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0x10, 0, 0x11, 0x22,
      0x33, 0x44};
  std::memcpy(p, header, sizeof header);
}

void count(benchmark::State& state) {
  state.counters["packets/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPacket));
}

void BM_SrtpSession(benchmark::State& state) {
  const SrtpProfile profile = profile_of(state);
  const Bytes material = material_for(profile);
  auto tx = SrtpSession::create(pontra::rtc::srtp_keys_from_material(profile, material, true).value()).value();
  auto rx = SrtpSession::create(pontra::rtc::srtp_keys_from_material(profile, material, false).value()).value();
  Bytes buf(kPacket + SrtpSession::kMaxOverhead, 0xab);
  std::uint16_t seq = 0;
  for (auto _ : state) {
    write_header(buf.data(), ++seq);
    auto n = tx->protect_rtp(buf.data(), kPacket, buf.size());
    if (!n) state.SkipWithError("protect");
    auto m = rx->unprotect_rtp(buf.data(), *n);
    if (!m || *m != kPacket) state.SkipWithError("unprotect");
    benchmark::DoNotOptimize(buf.data());
  }
  count(state);
}

void BM_Libsrtp2Alone(benchmark::State& state) {
  const SrtpProfile profile = profile_of(state);
  const Bytes material = material_for(profile);
  const auto keys_tx = pontra::rtc::srtp_keys_from_material(profile, material, true).value();
  const auto keys_rx = pontra::rtc::srtp_keys_from_material(profile, material, false).value();
  // libsrtp2 may be started once per process, and SrtpSession owns that start; a throw-away session makes sure it
  // happened even when this benchmark runs alone.
  if (!SrtpSession::create(keys_tx)) state.SkipWithError("srtp_init");
  auto make = [&](const Bytes& key, srtp_ssrc_type_t dir) {
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    auto set = [&](srtp_crypto_policy_t* p) {
      if (profile == SrtpProfile::aes128_cm_sha1_80)
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(p);
      else if (profile == SrtpProfile::aead_aes_128_gcm)
        srtp_crypto_policy_set_aes_gcm_128_16_auth(p);
      else
        srtp_crypto_policy_set_aes_gcm_256_16_auth(p);
    };
    set(&policy.rtp);
    set(&policy.rtcp);
    policy.ssrc.type = dir;
    policy.key = const_cast<unsigned char*>(key.data());
    policy.window_size = 1024;
    policy.allow_repeat_tx = 1;
    srtp_t ctx = nullptr;
    if (srtp_create(&ctx, &policy) != srtp_err_status_ok) state.SkipWithError("srtp_create");
    return ctx;
  };
  srtp_t tx = make(keys_tx.local, ssrc_any_outbound);
  srtp_t rx = make(keys_rx.remote, ssrc_any_inbound);
  Bytes buf(kPacket + SRTP_MAX_TRAILER_LEN, 0xab);
  std::uint16_t seq = 0;
  for (auto _ : state) {
    write_header(buf.data(), ++seq);
    int len = static_cast<int>(kPacket);
    if (srtp_protect(tx, buf.data(), &len) != srtp_err_status_ok) state.SkipWithError("protect");
    if (srtp_unprotect(rx, buf.data(), &len) != srtp_err_status_ok || len != static_cast<int>(kPacket))
      state.SkipWithError("unprotect");
    benchmark::DoNotOptimize(buf.data());
  }
  srtp_dealloc(tx);
  srtp_dealloc(rx);
  count(state);
}

void profiles(benchmark::internal::Benchmark* b) {
  b->ArgName("profile");
  for (auto p : {SrtpProfile::aes128_cm_sha1_80, SrtpProfile::aead_aes_128_gcm, SrtpProfile::aead_aes_256_gcm})
    b->Arg(static_cast<std::int64_t>(p));
}

BENCHMARK(BM_SrtpSession)->Apply(profiles);
BENCHMARK(BM_Libsrtp2Alone)->Apply(profiles);

}  // namespace

BENCHMARK_MAIN();
