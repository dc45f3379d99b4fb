#pragma once

// SRTP and SRTCP for one peer connection over libsrtp2: one context protects what we send with our key, one
// unprotects what the peer sends with its key. The keys come from the DTLS handshake (RFC 5764).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/rtc/transport.hpp"
#include "engine/util/result.hpp"

struct srtp_ctx_t_;

namespace pontra::rtc {

// The DTLS-SRTP protection profiles (RFC 5764 and RFC 7714 registry values).
enum class SrtpProfile : std::uint16_t {
  aes128_cm_sha1_80 = 0x0001,
  aead_aes_128_gcm = 0x0007,
  aead_aes_256_gcm = 0x0008,
};

// The crypto-suite names of RFC 4568 and RFC 7714, the names statistics report ("AES_CM_128_HMAC_SHA1_80", ...).
std::string_view srtp_profile_name(SrtpProfile p);
// The profile for a registry value; none for a profile this stack does not offer.
std::optional<SrtpProfile> srtp_profile_from_id(std::uint16_t id);
std::size_t srtp_master_key_length(SrtpProfile p);
std::size_t srtp_master_salt_length(SrtpProfile p);

struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::aes128_cm_sha1_80;
  Bytes local;   // our master key followed by our master salt
  Bytes remote;  // the peer's master key followed by its master salt
};

// Splits DTLS-SRTP keying material (client key, server key, client salt, server salt; RFC 5764 section 4.2) into
// our keys and the peer's.
Result<SrtpKeys> srtp_keys_from_material(SrtpProfile profile, std::span<const std::uint8_t> material,
                                         bool local_is_client);

class SrtpSession {
 public:
  // Bytes a protected packet may grow by (authentication tag, and the SRTCP index for RTCP).
  static constexpr std::size_t kMaxOverhead = 148;

  static Result<std::unique_ptr<SrtpSession>> create(const SrtpKeys& keys);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // In place: `buf` holds `size` bytes of the packet and `capacity` bytes in all. Return the new size.
  Result<std::size_t> protect_rtp(std::uint8_t* buf, std::size_t size, std::size_t capacity);
  Result<std::size_t> protect_rtcp(std::uint8_t* buf, std::size_t size, std::size_t capacity);
  Result<std::size_t> unprotect_rtp(std::uint8_t* buf, std::size_t size);
  Result<std::size_t> unprotect_rtcp(std::uint8_t* buf, std::size_t size);

  // The same on a buffer that grows as needed.
  Result<void> protect_rtp(Bytes& packet);
  Result<void> protect_rtcp(Bytes& packet);
  Result<void> unprotect_rtp(Bytes& packet);
  Result<void> unprotect_rtcp(Bytes& packet);

  SrtpProfile profile() const { return profile_; }

 private:
  SrtpSession(SrtpProfile profile, srtp_ctx_t_* tx, srtp_ctx_t_* rx) : profile_(profile), tx_(tx), rx_(rx) {}
  SrtpProfile profile_;
  srtp_ctx_t_* tx_;
  srtp_ctx_t_* rx_;
};

}  // namespace pontra::rtc
