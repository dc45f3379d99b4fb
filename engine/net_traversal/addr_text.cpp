#include "engine/net_traversal/addr_text.hpp"

#include <arpa/inet.h>

#include <string>

#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::net_traversal {

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = util::utf8_next(text, pos);
    if (util::is_unicode_space(c)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::optional<std::array<unsigned char, 4>> ipv4_bytes(std::string_view text) {
  std::array<unsigned char, 4> b{};
  if (inet_pton(AF_INET, std::string(text).c_str(), b.data()) != 1) return std::nullopt;
  return b;
}

bool ipv4_is_local(const std::array<unsigned char, 4>& b) {
  return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xC0) == 64);
}

}  // namespace pontra::net_traversal
