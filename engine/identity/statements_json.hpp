#pragma once

// The JSON forms of the signed DTLS binding and of the password-exchange messages, between the wire's values
// and the crypto library's plain records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/identity.hpp"
#include "crypto/pake.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::identity {

// {"fp": ..., "sig": ..., "v": 1}.
json::Value dtls_binding_value(const crypto::DtlsBinding& binding);
// The members of a received binding; nothing when it is absent or not an object.
std::optional<crypto::DtlsBindingFields> dtls_binding_fields(const json::Value* binding);

// crypto::verify_dtls_binding over a received JSON value (nullptr: no binding).
crypto::Expected<std::string, crypto::DtlsBindingError> verify_dtls_binding(std::optional<std::string_view> pinned,
                                                                            std::optional<std::string_view> server,
                                                                            std::string_view session,
                                                                            std::string_view role, std::string_view sdp,
                                                                            const json::Value* binding);

// {"sig": ..., "ts": ...}: the trusted-device proof around a signature from crypto::sign_trusted.
json::Value trusted_proof_value(std::string_view sig, std::uint64_t ts);

// The host's opening with the members in the order "t", "alg", "ver", "m", "i", "p", "len", "salt", "msg".
json::Value pake_params_value(const crypto::PakeParams& params);
// Reads the opening as the viewer received it: a number counts only when it is an integer literal from 0 to
// 2^32 - 1 (so 19456.0 counts as missing), "alg" only when it is a string, "salt" and "msg" are empty unless
// strings. Anything but an object reads as all members missing.
crypto::PakeParamsInput pake_params_input(const json::Value& params);

// {"t": "pake", "msg": ..., "confirm": ...}.
json::Value pake_reply_value(const crypto::PakeReply& reply);

}  // namespace pontra::identity
