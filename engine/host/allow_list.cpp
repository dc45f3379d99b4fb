#include "engine/host/allow_list.hpp"

#include <algorithm>
#include <set>

#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::host {
namespace {

constexpr std::size_t kMaxEntries = 200;
constexpr std::size_t kMaxAccountBytes = 254;
constexpr std::size_t kMaxNameChars = 64;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Decodes one well-formed UTF-8 sequence; ill-formed bytes come back as U+FFFD.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& len) {
  std::size_t bad = 0;
  len = util::utf8_sequence_length(text.substr(pos), &bad);
  if (len == 0) {
    len = bad;
    return 0xFFFD;
  }
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (len == 1) return b0;
  char32_t c = b0 & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  return c;
}

bool is_account(std::string_view text) {
  if (text.size() > kMaxAccountBytes) return false;
  const auto at = text.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = text.substr(at + 1);
  if (domain.empty() || domain.find('.') == std::string_view::npos || domain.front() == '.' ||
      domain.find('@') != std::string_view::npos)
    return false;
  if (text.back() == '.') return false;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t len = 0;
    const char32_t c = decode_at(text, pos, len);
    if (util::is_unicode_space(c) || is_control(c) || c == U',' || c == U';') return false;
    pos += len;
  }
  return true;
}

}  // namespace

std::variant<std::string, AllowListError> parse_allow_entry(std::string_view text) {
  const std::string_view trimmed = util::trim(text);

  std::string digits;
  bool only_digits = true;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    std::size_t len = 0;
    const char32_t c = decode_at(trimmed, pos, len);
    if (!util::is_unicode_space(c) && c != U'-') {
      if (c < '0' || c > '9') only_digits = false;
      digits.append(trimmed.substr(pos, len));
    }
    pos += len;
  }
  if (only_digits && digits.size() == 9) return digits;

  std::string lowered = util::to_lower(trimmed);
  if (util::is_valid_utf8(trimmed) && is_account(lowered)) return lowered;
  return AllowListError{std::string(trimmed)};
}

std::variant<std::vector<std::string>, AllowListError> parse_allow_list(const std::vector<std::string>& items) {
  std::vector<std::string> entries;
  // Each entry once, in the order given; the set keeps a long list from costing a search of all before it.
  std::set<std::string, std::less<>> seen;
  for (const std::string& item : items) {
    std::size_t start = 0;
    while (start <= item.size()) {
      const std::size_t end = std::min(item.find_first_of(",;\n", start), item.size());
      const std::string_view piece = util::trim(std::string_view(item).substr(start, end - start));
      start = end + 1;
      if (piece.empty()) continue;
      auto entry = parse_allow_entry(piece);
      if (auto* error = std::get_if<AllowListError>(&entry)) return std::move(*error);
      std::string& text = std::get<std::string>(entry);
      if (seen.insert(text).second) entries.push_back(std::move(text));
    }
  }
  if (entries.size() > kMaxEntries) return AllowListError{"too_many"};
  return entries;
}

bool valid_device_name(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t len = 0;
    if (is_control(decode_at(text, pos, len))) return false;
    pos += len;
  }
  const std::size_t chars = util::char_count(util::trim(text));
  return chars >= 1 && chars <= kMaxNameChars;
}

bool remote_input_within(const std::atomic<std::uint64_t>& last_remote_input, std::chrono::milliseconds window,
                         const util::Clock& clock) {
  const std::uint64_t last = last_remote_input.load();
  if (last == 0) return false;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall().time_since_epoch()).count();
  if (now < 0) return true;
  const auto now_ms = static_cast<std::uint64_t>(now);
  const std::uint64_t elapsed = now_ms > last ? now_ms - last : 0;
  return window.count() >= 0 && elapsed <= static_cast<std::uint64_t>(window.count());
}

}  // namespace pontra::host
