#include "crypto/encoding.hpp"

#include <array>

namespace pontra::crypto {
namespace {

constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> reverse_table(std::string_view alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto kUrlReverse = reverse_table(kUrlAlphabet);
constexpr auto kStdReverse = reverse_table(kStdAlphabet);

// Appends the encoding of `data` to `out`, writing into place.
void encode_append(std::string& out, std::span<const std::uint8_t> data, std::string_view alphabet) {
  const std::size_t at = out.size();
  out.resize(at + (data.size() * 4 + 2) / 3);
  char* o = out.data() + at;
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
    o += 4;
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return;
  std::uint32_t v = std::uint32_t{data[i]} << 16;
  if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
  o[0] = alphabet[(v >> 18) & 63];
  o[1] = alphabet[(v >> 12) & 63];
  if (rest == 2) o[2] = alphabet[(v >> 6) & 63];
}

std::string encode(std::span<const std::uint8_t> data, std::string_view alphabet) {
  std::string out;
  encode_append(out, data, alphabet);
  return out;
}

Expected<Bytes> decode(std::string_view text, const std::array<std::int8_t, 256>& reverse) {
  if (text.size() % 4 == 1) return failure("invalid base64 length");
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    std::int8_t v = reverse[static_cast<unsigned char>(c)];
    if (v < 0) return failure("invalid base64 character");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // A canonical encoding leaves only zero bits in the last character.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return failure("invalid base64 trailing bits");
  return out;
}

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> data) { return encode(data, kUrlAlphabet); }
Expected<Bytes> base64url_decode(std::string_view text) { return decode(text, kUrlReverse); }
std::string base64_encode(std::span<const std::uint8_t> data) { return encode(data, kStdAlphabet); }
void base64_encode_append(std::string& out, std::span<const std::uint8_t> data) {
  encode_append(out, data, kStdAlphabet);
}
Expected<Bytes> base64_decode(std::string_view text) { return decode(text, kStdReverse); }

std::string base64_padded_encode(std::span<const std::uint8_t> data) {
  std::string out = encode(data, kStdAlphabet);
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

Expected<Bytes> base64_padded_decode(std::string_view text) {
  if (text.size() % 4 != 0) return failure("invalid base64 length");
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // A third "=" falls to the alphabet check below; with the length a multiple of four, one or two "=" are exactly
  // what the last group needs.
  return decode(text.substr(0, text.size() - padding), kStdReverse);
}

std::string hex_encode(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::size_t decode_utf8(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  std::size_t len = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : c0 >= 0xC2 ? 2 : 0;
  if (len == 0 || len > s.size() || c0 > 0xF4) return 0;
  char32_t v = c0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return len;
}

bool is_utf8(std::string_view s) {
  char32_t cp = 0;
  while (!s.empty()) {
    std::size_t n = decode_utf8(s, cp);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace pontra::crypto
