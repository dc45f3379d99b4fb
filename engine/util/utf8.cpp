#include "engine/util/utf8.hpp"

#include <cstdint>

namespace pontra::util {

namespace {

// Table 3-7 of the Unicode standard: the allowed range of the second byte depends on the lead byte; every later
// byte is 80..BF. A subsequence stops being a valid prefix at the first byte outside its range.
struct LeadInfo {
  std::size_t length;   // total length of the sequence, 0 for a byte that cannot start one
  std::uint8_t lo, hi;  // range of the second byte
};

constexpr LeadInfo lead_info(std::uint8_t b) noexcept {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t* bad_len) noexcept {
  if (bytes.empty()) {
    if (bad_len) *bad_len = 0;
    return 0;
  }
  const auto lead = static_cast<std::uint8_t>(bytes[0]);
  const LeadInfo info = lead_info(lead);
  if (info.length == 1) return 1;
  std::size_t i = 1;
  if (info.length != 0) {
    for (; i < info.length && i < bytes.size(); ++i) {
      const auto b = static_cast<std::uint8_t>(bytes[i]);
      const std::uint8_t lo = i == 1 ? info.lo : 0x80;
      const std::uint8_t hi = i == 1 ? info.hi : 0xBF;
      if (b < lo || b > hi) break;
    }
    if (i == info.length) return i;
  }
  if (bad_len) *bad_len = i;
  return 0;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<std::uint8_t>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t n = utf8_sequence_length(bytes.substr(pos));
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<std::uint8_t>(bytes[pos]) < 0x80) {
      out.push_back(bytes[pos++]);
      continue;
    }
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence_length(bytes.substr(pos), &bad);
    if (n != 0) {
      out.append(bytes.substr(pos, n));
      pos += n;
    } else {
      out.append("\xEF\xBF\xBD");
      pos += bad;
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) noexcept {
  std::size_t end = 0;
  for (std::size_t n = 0; n < max_chars && end < text.size(); ++n) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence_length(text.substr(end), &bad);
    end += len != 0 ? len : bad;
  }
  return text.substr(0, end);
}

char32_t utf8_next(std::string_view text, std::size_t& pos) noexcept {
  std::size_t bad = 0;
  const std::string_view rest = text.substr(pos);
  const std::size_t len = utf8_sequence_length(rest, &bad);
  if (len == 0) {
    pos += bad;
    return U'\uFFFD';
  }
  pos += len;
  const auto b0 = static_cast<std::uint8_t>(rest[0]);
  if (len == 1) return b0;
  char32_t c = b0 & (0x7Fu >> len);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<std::uint8_t>(rest[i]) & 0x3Fu);
  return c;
}

std::vector<char32_t> utf8_code_points(std::string_view bytes) {
  std::vector<char32_t> out;
  std::size_t pos = 0;
  while (pos < bytes.size()) out.push_back(utf8_next(bytes, pos));
  return out;
}

void utf8_append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace pontra::util
