#pragma once

// The window data a session journals: the application name and the title with anything secret kept out. A title
// that speaks of a password (in one of 16 wordings across languages) is hidden whole; otherwise each word that
// looks like a generated password, token or access code becomes "•••", while words, web and e-mail addresses,
// paths and plain numbers stay readable.

#include <string_view>

#include "engine/util/json_value.hpp"

namespace pontra::journal {

// Characters of a redacted title that are kept.
inline constexpr std::size_t kTitleChars = 80;
// What a secret-looking word becomes (three U+2022).
inline constexpr std::string_view kTitleMask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// {"app","hidden":true,"title":null} when `hide` is set or the lower-cased title names a password; otherwise
// {"app","title"} with the title's words joined by single spaces, secret-looking ones masked, cut to 80 characters.
json::Value title_redact_passwords(std::string_view app, std::string_view title, bool hide);

}  // namespace pontra::journal
