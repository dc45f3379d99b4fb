#include "crypto/phc.hpp"

namespace pontra::crypto {
namespace {

constexpr std::size_t kMaxSymbol = 32;
// Long enough for any sane salt and hash; a stored string that is larger is refused rather than decoded.
constexpr std::size_t kMaxText = 1024;

bool is_symbol(std::string_view s) {
  if (s.empty() || s.size() > kMaxSymbol) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool is_value(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+' ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<std::string_view> PhcString::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::uint32_t> parse_phc_decimal(std::string_view text) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<PhcString> parse_phc(std::string_view text) {
  if (text.size() > kMaxText || !text.starts_with('$')) return std::nullopt;
  auto fields = split(text.substr(1), '$');
  std::size_t at = 0;

  PhcString phc;
  if (!is_symbol(fields[at])) return std::nullopt;
  phc.id = std::string(fields[at++]);

  if (at < fields.size() && fields[at].starts_with("v=")) {
    auto v = parse_phc_decimal(fields[at].substr(2));
    if (!v) return std::nullopt;
    phc.version = *v;
    ++at;
  }
  if (at < fields.size() && fields[at].find('=') != std::string_view::npos) {
    for (std::string_view item : split(fields[at], ',')) {
      std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      std::string_view name = item.substr(0, eq);
      std::string_view value = item.substr(eq + 1);
      if (!is_symbol(name) || !is_value(value) || phc.param(name)) return std::nullopt;
      phc.params.emplace_back(std::string(name), std::string(value));
    }
    ++at;
  }
  if (at < fields.size()) {
    auto salt = base64_decode(fields[at]);
    if (fields[at].empty() || !salt) return std::nullopt;
    phc.salt = std::move(salt).value();
    ++at;
  }
  if (at < fields.size()) {
    auto hash = base64_decode(fields[at]);
    if (fields[at].empty() || !hash) return std::nullopt;
    phc.hash = std::move(hash).value();
    ++at;
  }
  if (at != fields.size()) return std::nullopt;
  return phc;
}

std::string format_phc(const PhcString& phc) {
  std::string out = "$" + phc.id;
  if (phc.version) out += "$v=" + std::to_string(*phc.version);
  if (!phc.params.empty()) {
    out += '$';
    for (std::size_t i = 0; i < phc.params.size(); ++i) {
      if (i != 0) out += ',';
      out += phc.params[i].first + '=' + phc.params[i].second;
    }
  }
  if (phc.salt) {
    out += '$' + base64_encode(*phc.salt);
    if (phc.hash) out += '$' + base64_encode(*phc.hash);
  }
  return out;
}

}  // namespace pontra::crypto
