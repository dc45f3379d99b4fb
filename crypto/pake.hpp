#pragma once

// The password exchange of unattended access. The host runs SPAKE2 side B with the Argon2 output stored in its
// PHC string; the viewer recomputes that output from the typed password and the host's parameters and runs side
// A. The identities are the fingerprint lists of the session's offer and answer, so a confirmation made inside
// one WebRTC connection proves nothing inside another. Key confirmations are HMAC-SHA256 under the session key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/primitives.hpp"
#include "crypto/result.hpp"
#include "crypto/spake2.hpp"

namespace pontra::crypto {

// Limits a viewer puts on the host's parameters before running Argon2, so a host cannot make it fill more than
// 256 MiB over 16 passes.
inline constexpr std::uint32_t kPakeMaxPasses = 16;
inline constexpr std::uint32_t kPakeMaxMemoryKiB = 262144;
inline constexpr std::uint32_t kPakeMaxLanes = 8;
inline constexpr std::uint32_t kPakeMinSecret = 16;
inline constexpr std::uint32_t kPakeMaxSecret = 64;

// The host's opening message ("t": "pake" on the control channel).
struct PakeParams {
  std::string alg;  // "argon2id", "argon2i" or "argon2d"
  std::uint32_t ver = 19;
  std::uint32_t m = 0;
  std::uint32_t i = 0;
  std::uint32_t p = 0;
  std::uint32_t len = 0;
  std::string salt;  // base64url
  std::string msg;   // base64url of the 33-byte SPAKE2 message
};

// The opening as a viewer received it: each member present only when the JSON held the right kind there
// (a string for "alg"; a non-negative integer within 32 bits for the numbers). "salt" and "msg" are empty when
// missing or not strings. Parameters that were not a JSON object read as all members missing.
struct PakeParamsInput {
  std::optional<std::string> alg;
  std::optional<std::uint32_t> m, i, p, len, ver;
  std::string salt;
  std::string msg;
};
PakeParamsInput to_input(const PakeParams& params);

// The viewer's answer ("t": "pake").
struct PakeReply {
  std::string msg;
  std::string confirm;
};

struct PakeViewerResult {
  Digest key{};
  std::string session;
  PakeReply reply;
  ~PakeViewerResult() { wipe(key.data(), key.size()); }
  PakeViewerResult() = default;
  PakeViewerResult(const PakeViewerResult&) = default;
  PakeViewerResult(PakeViewerResult&&) = default;
  PakeViewerResult& operator=(const PakeViewerResult&) = default;
  PakeViewerResult& operator=(PakeViewerResult&&) = default;
};

// What the host keeps from its opening until the viewer's answer.
struct PakeHostPending {
  Spake2 state;
  PakeParams params;
  std::string session;
};

struct PakeIdentities {
  std::string viewer;  // "krv-viewer|<offer list>", side A
  std::string host;    // "krv-host|<answer list>", side B
};
PakeIdentities pake_identities(std::string_view offer_list, std::string_view answer_list);

// Nothing when the stored string is not an Argon2 PHC string with readable m, t and p, a salt and a hash output
// of at most 64 bytes; the host then decides without the exchange.
std::optional<PakeHostPending> pake_host_start(std::string_view stored_phc, std::string_view session,
                                               std::string_view offer_list, std::string_view answer_list);

// The viewer's side: checks the parameters in a fixed order (the first failure's text is returned and shown to
// the user), runs Argon2 and SPAKE2 and makes the viewer's confirmation. Slow: run it off the UI thread.
// A wrong password does not fail here; the host detects it.
Expected<PakeViewerResult> pake_viewer_respond(std::string_view password, const PakeParamsInput& params,
                                               std::string_view session, std::string_view offer_list,
                                               std::string_view answer_list);

// Consumes the pending state; the host's confirmation, or nothing when the viewer did not prove the password.
std::optional<std::string> pake_host_finish(PakeHostPending&& pending, std::string_view msg, std::string_view confirm);

// base64url of HMAC-SHA256(key, "pfl-drzt-b3|<role>|<session>"); role "viewer" or "host".
std::string pake_confirm_make(const Digest& key, std::string_view role, std::string_view session);
bool pake_confirm_verify(const Digest& key, std::string_view role, std::string_view session,
                         std::string_view confirmation);

}  // namespace pontra::crypto
