#pragma once

// UTF-8 validation and lossy decoding of untrusted bytes.

#include <string>
#include <string_view>
#include <vector>

namespace pontra::util {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` with every maximal ill-formed subsequence replaced by one U+FFFD, the substitution the Unicode
// standard recommends and WHATWG decoders use: "\xF0\x9F\x98" (a truncated 4-byte form) is one U+FFFD,
// "\xC0\xAF" (overlong) is two, "\xED\xA0\x80" (a surrogate) is three. Valid input is returned unchanged.
std::string utf8_lossy(std::string_view bytes);

// Length of the well-formed sequence starting at `bytes[0]`, or 0 when it starts a maximal ill-formed
// subsequence; in that case `*bad_len` (when given) receives that subsequence's length (at least 1).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t* bad_len = nullptr) noexcept;

// The first `max_chars` characters of `text`, never cutting a sequence; a maximal ill-formed subsequence counts as
// one character and is kept as it is.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) noexcept;

// The character starting at `text[pos]`, moving `pos` past it; a maximal ill-formed subsequence reads as one
// U+FFFD. `pos` must be below `text.size()`.
char32_t utf8_next(std::string_view text, std::size_t& pos) noexcept;
// The code points of `bytes`, with each maximal ill-formed subsequence decoded as one U+FFFD (as utf8_lossy).
std::vector<char32_t> utf8_code_points(std::string_view bytes);
// Appends the UTF-8 form of the code point `c` (at most U+10FFFF) to `out`.
void utf8_append(std::string& out, char32_t c);

}  // namespace pontra::util
