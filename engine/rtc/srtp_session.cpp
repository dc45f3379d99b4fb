#include "engine/rtc/srtp_session.hpp"

#include <srtp2/srtp.h>

#include <climits>
#include <cstring>
#include <mutex>

namespace pontra::rtc {
namespace {

static_assert(SrtpSession::kMaxOverhead >= SRTP_MAX_TRAILER_LEN + 4);

// The largest packet handed to libsrtp, whose lengths are ints.
constexpr std::size_t kMaxPacket = 65536;

const char* status_name(srtp_err_status_t s) {
  switch (s) {
    case srtp_err_status_auth_fail:
      return "auth_fail";
    case srtp_err_status_replay_fail:
      return "replay_fail";
    case srtp_err_status_replay_old:
      return "replay_old";
    case srtp_err_status_bad_param:
      return "bad_param";
    case srtp_err_status_no_ctx:
      return "no_ctx";
    case srtp_err_status_cipher_fail:
      return "cipher_fail";
    case srtp_err_status_alloc_fail:
      return "alloc_fail";
    case srtp_err_status_init_fail:
      return "init_fail";
    default:
      return "fail";
  }
}

Unexpected<Error> srtp_fail(std::string_view what, srtp_err_status_t s) {
  return fail("srtp " + std::string(what) + ": " + status_name(s));
}

// libsrtp's one start for the process; it is never shut down because sessions may live until exit.
srtp_err_status_t ensure_init() {
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_ok;
  std::call_once(once, [] {
    status = srtp_init();
    // A second srtp_init in one process (another library of it got there first) finds the kernel ready and fails
    // only on registering its debug module again.
    if (status == srtp_err_status_bad_param) status = srtp_err_status_ok;
  });
  return status;
}

void set_policy(srtp_crypto_policy_t* p, SrtpProfile profile) {
  switch (profile) {
    case SrtpProfile::aes128_cm_sha1_80:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(p);
      return;
    case SrtpProfile::aead_aes_128_gcm:
      srtp_crypto_policy_set_aes_gcm_128_16_auth(p);
      return;
    case SrtpProfile::aead_aes_256_gcm:
      srtp_crypto_policy_set_aes_gcm_256_16_auth(p);
      return;
  }
}

Result<srtp_t> make_context(SrtpProfile profile, const Bytes& key, srtp_ssrc_type_t direction) {
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  set_policy(&policy.rtp, profile);
  set_policy(&policy.rtcp, profile);
  policy.ssrc.type = direction;
  policy.key = const_cast<unsigned char*>(key.data());
  // Video at high rates reorders more than libsrtp's default window of 128 packets covers.
  policy.window_size = 1024;
  // The NACK responder sends a lost packet again with its original sequence number.
  policy.allow_repeat_tx = 1;
  srtp_t ctx = nullptr;
  if (auto s = srtp_create(&ctx, &policy); s != srtp_err_status_ok) return srtp_fail("create", s);
  return ctx;
}

Result<std::size_t> run(srtp_err_status_t (*op)(srtp_t, void*, int*), srtp_t ctx, std::uint8_t* buf, std::size_t size,
                        std::string_view what) {
  if (size > kMaxPacket) return fail("srtp " + std::string(what) + ": pakiet za dlugi");
  int len = static_cast<int>(size);
  if (auto s = op(ctx, buf, &len); s != srtp_err_status_ok) return srtp_fail(what, s);
  return static_cast<std::size_t>(len);
}

Result<void> grow_and_run(Result<std::size_t> (SrtpSession::*op)(std::uint8_t*, std::size_t, std::size_t),
                          SrtpSession& s, Bytes& packet) {
  const std::size_t size = packet.size();
  packet.resize(size + SrtpSession::kMaxOverhead);
  auto n = (s.*op)(packet.data(), size, packet.size());
  if (!n) {
    packet.resize(size);
    return fail(n.error());
  }
  packet.resize(*n);
  return {};
}

}  // namespace

std::string_view srtp_profile_name(SrtpProfile p) {
  switch (p) {
    case SrtpProfile::aes128_cm_sha1_80:
      return "AES_CM_128_HMAC_SHA1_80";
    case SrtpProfile::aead_aes_128_gcm:
      return "AEAD_AES_128_GCM";
    case SrtpProfile::aead_aes_256_gcm:
      return "AEAD_AES_256_GCM";
  }
  return "";
}

std::optional<SrtpProfile> srtp_profile_from_id(std::uint16_t id) {
  switch (id) {
    case 0x0001:
      return SrtpProfile::aes128_cm_sha1_80;
    case 0x0007:
      return SrtpProfile::aead_aes_128_gcm;
    case 0x0008:
      return SrtpProfile::aead_aes_256_gcm;
    default:
      return std::nullopt;
  }
}

std::size_t srtp_master_key_length(SrtpProfile p) { return p == SrtpProfile::aead_aes_256_gcm ? 32 : 16; }

std::size_t srtp_master_salt_length(SrtpProfile p) { return p == SrtpProfile::aes128_cm_sha1_80 ? 14 : 12; }

Result<SrtpKeys> srtp_keys_from_material(SrtpProfile profile, std::span<const std::uint8_t> material,
                                         bool local_is_client) {
  const std::size_t k = srtp_master_key_length(profile);
  const std::size_t s = srtp_master_salt_length(profile);
  if (material.size() != 2 * (k + s)) return fail("srtp: zla dlugosc materialu kluczy");
  auto client_key = material.subspan(0, k);
  auto server_key = material.subspan(k, k);
  auto client_salt = material.subspan(2 * k, s);
  auto server_salt = material.subspan(2 * k + s, s);
  SrtpKeys keys;
  keys.profile = profile;
  auto join = [](std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt) {
    Bytes out(key.begin(), key.end());
    out.insert(out.end(), salt.begin(), salt.end());
    return out;
  };
  keys.local = local_is_client ? join(client_key, client_salt) : join(server_key, server_salt);
  keys.remote = local_is_client ? join(server_key, server_salt) : join(client_key, client_salt);
  return keys;
}

Result<std::unique_ptr<SrtpSession>> SrtpSession::create(const SrtpKeys& keys) {
  const std::size_t want = srtp_master_key_length(keys.profile) + srtp_master_salt_length(keys.profile);
  if (keys.local.size() != want || keys.remote.size() != want) return fail("srtp: zla dlugosc klucza");
  if (auto s = ensure_init(); s != srtp_err_status_ok) return srtp_fail("init", s);
  auto tx = make_context(keys.profile, keys.local, ssrc_any_outbound);
  if (!tx) return fail(tx.error());
  auto rx = make_context(keys.profile, keys.remote, ssrc_any_inbound);
  if (!rx) {
    srtp_dealloc(*tx);
    return fail(rx.error());
  }
  return std::unique_ptr<SrtpSession>(new SrtpSession(keys.profile, *tx, *rx));
}

SrtpSession::~SrtpSession() {
  srtp_dealloc(tx_);
  srtp_dealloc(rx_);
}

Result<std::size_t> SrtpSession::protect_rtp(std::uint8_t* buf, std::size_t size, std::size_t capacity) {
  if (capacity < size + SRTP_MAX_TRAILER_LEN) return fail("srtp protect: za malo miejsca w buforze");
  return run(srtp_protect, tx_, buf, size, "protect");
}

Result<std::size_t> SrtpSession::protect_rtcp(std::uint8_t* buf, std::size_t size, std::size_t capacity) {
  if (capacity < size + SRTP_MAX_TRAILER_LEN + 4) return fail("srtcp protect: za malo miejsca w buforze");
  return run(srtp_protect_rtcp, tx_, buf, size, "protect_rtcp");
}

Result<std::size_t> SrtpSession::unprotect_rtp(std::uint8_t* buf, std::size_t size) {
  return run(srtp_unprotect, rx_, buf, size, "unprotect");
}

Result<std::size_t> SrtpSession::unprotect_rtcp(std::uint8_t* buf, std::size_t size) {
  return run(srtp_unprotect_rtcp, rx_, buf, size, "unprotect_rtcp");
}

Result<void> SrtpSession::protect_rtp(Bytes& packet) { return grow_and_run(&SrtpSession::protect_rtp, *this, packet); }

Result<void> SrtpSession::protect_rtcp(Bytes& packet) {
  return grow_and_run(&SrtpSession::protect_rtcp, *this, packet);
}

Result<void> SrtpSession::unprotect_rtp(Bytes& packet) {
  auto n = unprotect_rtp(packet.data(), packet.size());
  if (!n) return fail(n.error());
  packet.resize(*n);
  return {};
}

Result<void> SrtpSession::unprotect_rtcp(Bytes& packet) {
  auto n = unprotect_rtcp(packet.data(), packet.size());
  if (!n) return fail(n.error());
  packet.resize(*n);
  return {};
}

}  // namespace pontra::rtc
