#pragma once

// Text forms of binary values: unpadded base64 (URL-safe for the wire, standard for PHC strings), padded standard
// base64 (pictures from the pages) and hexadecimal.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/result.hpp"

namespace pontra::crypto {

using Bytes = std::vector<std::uint8_t>;

// The byte view of a text, for hashing and signing texts exactly as written.
inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Base64 of RFC 4648 without "=" padding: the URL-safe alphabet ("-", "_") or the standard one ("+", "/").
// The decoders are strict: "=" and any character outside the alphabet, a length that leaves a single character
// over, and non-zero bits left in the last character are refused with a short lower-case text.
std::string base64url_encode(std::span<const std::uint8_t> data);
Expected<Bytes> base64url_decode(std::string_view text);
std::string base64_encode(std::span<const std::uint8_t> data);
// `base64_encode` appended to `out`.
void base64_encode_append(std::string& out, std::span<const std::uint8_t> data);
Expected<Bytes> base64_decode(std::string_view text);
// Padded standard Base64: the standard alphabet with "=" filling the last group to four characters.
std::string base64_padded_encode(std::span<const std::uint8_t> data);
// Canonical padded standard Base64: a length that is a multiple of four, exactly the "=" the last group needs and
// nowhere else, zero bits left in the last character. Whitespace, line breaks and a "data:" prefix are refused.
Expected<Bytes> base64_padded_decode(std::string_view text);

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> data);
// Digits of either case; an odd length or another character gives nothing.
std::optional<Bytes> hex_decode(std::string_view text);

// Decodes the well-formed UTF-8 sequence at the start of `s` into `cp`; 0 when there is none (overlong forms,
// surrogates and values past U+10FFFF are not well formed).
std::size_t decode_utf8(std::string_view s, char32_t& cp);
bool is_utf8(std::string_view s);

}  // namespace pontra::crypto
