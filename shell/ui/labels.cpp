#include "shell/ui/labels.hpp"

#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::ui {
namespace {

// Length of the character (or ill-formed subsequence) at the start of `text`, which is not empty.
std::size_t char_length(std::string_view text, bool* ill_formed = nullptr) {
  if (static_cast<unsigned char>(text[0]) < 0x80) {
    if (ill_formed) *ill_formed = false;
    return 1;
  }
  std::size_t bad = 0;
  const std::size_t n = util::utf8_sequence_length(text, &bad);
  if (ill_formed) *ill_formed = n == 0;
  return n != 0 ? n : bad;
}

}  // namespace

std::string alnum_only(std::string_view text) {
  // Bytes of multi-byte UTF-8 sequences are all >= 0x80, so a byte walk drops them whole.
  std::string out;
  for (char ch : text) {
    if (util::is_word_char(ch)) out.push_back(ch);
  }
  return out;
}

std::string char_prefix(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) pos += char_length(text.substr(pos));
  return std::string(text.substr(0, pos));
}

std::string sanitize_file_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      const bool bad =
          c < 0x20 || c == 0x7F || std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos;
      out.push_back(bad ? '-' : static_cast<char>(c));
      ++pos;
      continue;
    }
    bool ill_formed = false;
    const std::size_t n = char_length(text.substr(pos), &ill_formed);
    if (ill_formed) {
      out += "\xEF\xBF\xBD";
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[pos + 1]) <= 0x9F) {
      out.push_back('-');  // C1 controls U+0080..U+009F
    } else {
      out.append(text.substr(pos, n));
    }
    pos += n;
  }
  return out;
}

void viewer_window_labels(std::optional<std::string_view> first, std::span<const std::string> further,
                          std::vector<std::string>& out) {
  auto add = [&out](std::string_view id) { out.push_back("viewer-" + alnum_only(id) + "-"); };
  if (first) add(*first);
  for (const auto& id : further) add(id);
}

std::string percent_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    if (util::is_word_char(ch) || ch == '.') {
      out.push_back(ch);
    } else {
      const auto c = static_cast<unsigned char>(ch);
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace pontra::ui
