#pragma once

// Text helpers shared by every module: Unicode case mapping and white space from ICU (root locale, so the result
// never depends on the user's language), and the small ASCII-only comparisons that protocols and URLs call for.
// All texts are UTF-8; bytes that are not valid UTF-8 are never taken for letters or white space.

#include <cstddef>
#include <string>
#include <string_view>

namespace pontra::util {

// Full Unicode lower-casing, independent of the locale: "İ" becomes "i̇" (i and U+0307), "ẞ" becomes "ß",
// a final capital sigma becomes "ς". Ill-formed UTF-8 is replaced by U+FFFD first.
std::string to_lower(std::string_view text);

// Whether `c` has the Unicode White_Space property (space, tab, line breaks, no-break space, U+3000, ...).
bool is_unicode_space(char32_t c) noexcept;

// Whether `c` has the Unicode Alphabetic property (letters of every script, letter numbers, some marks).
bool is_unicode_alphabetic(char32_t c) noexcept;

// Whether `c` is a number by its general category: decimal digits (Nd), letter numbers (Nl) such as Roman
// numerals, and other numbers (No) such as "²" and "½".
bool is_unicode_numeric(char32_t c) noexcept;

// `text` without the characters with the White_Space property at its ends.
std::string_view trim(std::string_view text) noexcept;
std::string_view trim_start(std::string_view text) noexcept;
std::string_view trim_end(std::string_view text) noexcept;

// Empty or nothing but White_Space characters.
bool is_blank(std::string_view text) noexcept;

// The number of Unicode scalar values in `text`; each maximal ill-formed subsequence counts as one, as it would
// once replaced by U+FFFD.
std::size_t char_count(std::string_view text) noexcept;

// ASCII case only: letters A to Z and a to z; every other byte is left alone.
// ASCII letters and digits only, whatever the locale.
constexpr bool is_ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
// The characters of ids, tokens and tags: ASCII letters, digits, '-' and '_'.
constexpr bool is_word_char(char c) noexcept { return is_ascii_alnum(c) || c == '-' || c == '_'; }

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool equals_ascii_ci(std::string_view a, std::string_view b) noexcept;
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) noexcept;

}  // namespace pontra::util
