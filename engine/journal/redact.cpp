#include "engine/journal/redact.hpp"

#include <algorithm>
#include <string>

#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::journal {

namespace {

// Matched inside the lower-cased title.
constexpr std::string_view kPasswordWords[] = {
    "password",     "passwd",     "passphrase", "hasł",  "hasl",  "passwort", "kennwort", "contraseña",
    "mot de passe", "wachtwoord", "senha",      "heslo", "şifre", "parola",   "пароль",   "パスワード",
};

constexpr std::string_view kEdgePunctuation = "!\"'(),.:;?[]";

bool ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_letter(char32_t c) { return ascii_letter(c) || (c >= 0xAA && util::is_unicode_alphabetic(c)); }

bool is_email(std::string_view w) {
  const std::size_t at = w.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  if (w.substr(0, at).find(':') != std::string_view::npos) return false;
  const std::string_view domain = w.substr(at + 1);
  if (domain.find('.') == std::string_view::npos) return false;
  return std::all_of(domain.begin(), domain.end(), [](char c) {
    return ascii_letter(static_cast<unsigned char>(c)) || ascii_digit(static_cast<unsigned char>(c)) || c == '-' ||
           c == '.';
  });
}

bool is_path(std::string_view w) {
  if (w.starts_with("/") || w.starts_with("~/") || w.starts_with("\\\\")) return true;
  return w.size() >= 3 && ascii_letter(static_cast<unsigned char>(w[0])) && w[1] == ':' &&
         (w[2] == '/' || w[2] == '\\');
}

bool looks_secret(std::string_view piece) {
  std::string_view w = piece;
  while (!w.empty() && kEdgePunctuation.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
  while (!w.empty() && kEdgePunctuation.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  const std::size_t n = util::char_count(w);
  if (n <= 5) return false;
  for (std::string_view prefix : {"http://", "https://", "www."}) {
    if (util::starts_with_ascii_ci(w, prefix)) return false;
  }
  if (is_email(w) || is_path(w)) return false;
  if (std::all_of(w.begin(), w.end(), [](char c) { return ascii_digit(static_cast<unsigned char>(c)); })) {
    return false;
  }

  bool letter = false;
  bool digit = false;
  bool special = false;
  for (std::size_t pos = 0; pos < w.size();) {
    const char32_t c = util::utf8_next(w, pos);
    if (is_letter(c)) {
      letter = true;
    } else if (ascii_digit(c)) {
      digit = true;
    } else if (!(c >= 0xB2 && util::is_unicode_numeric(c)) && c != U',' && c != U'-' && c != U'.' && c != U'/' &&
               c != U':') {
      special = true;
    }
  }
  if (letter && digit) return n >= 8 || special;
  if (letter) return n >= 8 && special;
  return n >= 8 && digit && special;
}

json::Value hidden(std::string_view app) {
  json::Object obj;
  obj.emplace_back("app", json::Value(app));
  obj.emplace_back("hidden", json::Value(true));
  obj.emplace_back("title", json::Value());
  return json::Value(std::move(obj));
}

}  // namespace

json::Value title_redact_passwords(std::string_view app, std::string_view title, bool hide) {
  if (hide) return hidden(app);
  const std::string lower = util::to_lower(title);
  for (std::string_view word : kPasswordWords) {
    if (lower.find(word) != std::string::npos) return hidden(app);
  }

  const std::string valid = util::utf8_lossy(title);
  const std::string_view text(valid);
  std::string joined;
  std::size_t start = 0;
  auto take = [&](std::size_t end) {
    if (end == start) return;
    const std::string_view piece = text.substr(start, end - start);
    if (!joined.empty()) joined += ' ';
    joined += looks_secret(piece) ? kTitleMask : piece;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    if (util::is_unicode_space(util::utf8_next(text, pos))) {
      take(at);
      start = pos;
    }
  }
  take(text.size());

  json::Object obj;
  obj.emplace_back("app", json::Value(app));
  obj.emplace_back("title", json::Value(util::utf8_prefix(joined, kTitleChars)));
  return json::Value(std::move(obj));
}

}  // namespace pontra::journal
