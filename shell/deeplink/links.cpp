#include "shell/deeplink/links.hpp"

#include <glib.h>

#include "engine/util/json.hpp"

namespace pontra::deeplink {
namespace {

constexpr std::string_view kLoginStart = "pontra://login";
constexpr std::string_view kHelpStart = "pontra://help/";
constexpr std::string_view kInviteStart = "pontra://invite/";

bool link_char_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::optional<std::string> login_token(std::string_view link) {
  if (!link.starts_with(kLoginStart)) return std::nullopt;
  const std::string_view rest = link.substr(kLoginStart.size());
  const std::size_t at = rest.find("t=");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view token = token_prefix(rest.substr(at + 2));
  if (!token.starts_with(kLoginTokenPrefix) || token.size() < kLoginTokenMin || token.size() > kLoginTokenMax) {
    return std::nullopt;
  }
  return std::string(token);
}

std::optional<std::string> help_code(std::string_view link) {
  std::string_view text;
  if (link.starts_with(kHelpStart)) {
    text = link.substr(kHelpStart.size());
  } else if (const std::size_t at = link.find("/p/"); at != std::string_view::npos) {
    text = link.substr(at + 3);
  } else {
    return std::nullopt;
  }
  std::string code = normalize_help_code(code_prefix(text));
  if (code.size() != kHelpCodeLength) return std::nullopt;
  return code;
}

}  // namespace

std::string_view token_prefix(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && (link_char_alnum(text[n]) || text[n] == '_' || text[n] == '-')) ++n;
  return text.substr(0, n);
}

std::string_view code_prefix(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && (link_char_alnum(text[n]) || text[n] == '-')) ++n;
  return text.substr(0, n);
}

std::string normalize_help_code(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '-') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

std::optional<std::string> parse_short_link(std::string_view link) {
  std::string_view text;
  if (link.starts_with(kInviteStart)) {
    text = link.substr(kInviteStart.size());
  } else if (const std::size_t i = link.find("/i/"); i != std::string_view::npos) {
    text = link.substr(i + 3);
  } else if (const std::size_t r = link.find("/r/"); r != std::string_view::npos) {
    text = link.substr(r + 3);
  } else {
    return std::nullopt;
  }
  const std::string_view code = token_prefix(text);
  if (code.size() < kInviteCodeMin || code.size() > kInviteCodeMax) return std::nullopt;
  return std::string(code);
}

std::optional<LinkAction> classify_link(std::string_view link) {
  if (auto token = login_token(link)) return LinkAction{LinkKind::login, std::move(*token)};
  if (auto code = help_code(link)) return LinkAction{LinkKind::help, std::move(*code)};
  if (auto code = parse_short_link(link)) return LinkAction{LinkKind::invite, std::move(*code)};
  return std::nullopt;
}

std::optional<std::string> serialize_url(std::string_view text) {
  const std::string z(text);
  if (z.size() != text.size()) return std::nullopt;  // an embedded NUL
  GUri* uri = g_uri_parse(z.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri) return std::nullopt;
  char* written = g_uri_to_string(uri);
  std::string out = written ? written : "";
  g_free(written);
  g_uri_unref(uri);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> parse_link_payload(std::string_view payload) {
  auto parsed = json::parse(payload);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value& item : *parsed->if_array()) {
    const auto text = item.as_string();
    if (!text) return std::nullopt;
    auto url = serialize_url(*text);
    if (!url) return std::nullopt;
    out.push_back(std::move(*url));
  }
  return out;
}

}  // namespace pontra::deeplink
