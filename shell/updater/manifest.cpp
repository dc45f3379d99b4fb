#include "shell/updater/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "engine/util/json_reader.hpp"

namespace pontra::updater {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Numeric identifiers compare by value (without leading zeros, a longer one is larger), below alphanumeric ones.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  if (na && nb) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const auto ia = split_dots(a);
  const auto ib = split_dots(b);
  for (std::size_t i = 0; i < ia.size() && i < ib.size(); ++i) {
    if (auto c = compare_identifier(ia[i], ib[i]); c != 0) return c;
  }
  return ia.size() <=> ib.size();
}

// Reads exactly `n` digits at `pos` into `out`.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

Result<std::optional<std::string>> optional_string(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  auto s = json::read_string(*v);
  if (!s) return fail(fmt::format("invalid field `{}`: {}", key, s.error().message));
  return std::optional<std::string>(std::move(*s));
}

Result<PlatformEntry> read_entry(const json::Value& v) {
  PlatformEntry e;
  json::Record rec(v, "a platform entry");
  rec.field("url", e.url, json::required).field("signature", e.signature, json::required);
  auto done = rec.finish(std::move(e));
  if (!done) return done;
  if (!is_url(done->url)) return fail("invalid value for `url`: not a URL");
  return done;
}

}  // namespace

Result<SemVer> read_version(std::string_view text) {
  std::string_view core = text;
  while (core.starts_with('v')) core.remove_prefix(1);
  return appconfig::parse_semver(core);
}

std::strong_ordering compare_versions(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_identifiers(a.build, b.build);
}

std::string version_text(const SemVer& v) {
  std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  if (!v.pre.empty()) out += "-" + v.pre;
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

Result<void> check_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  auto sep = [&](char c) {
    if (pos >= s.size()) return false;
    return s[pos++] == c;
  };
  const auto premature = [&]() -> Result<void> {
    return fail(pos >= s.size() ? "premature end of input" : "input contains invalid characters");
  };
  if (!digits(s, pos, 4, year) || !sep('-') || !digits(s, pos, 2, month) || !sep('-') || !digits(s, pos, 2, day)) {
    return premature();
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in(year, month)) return fail("input is out of range");
  if (pos >= s.size()) return fail("premature end of input");
  if (s[pos] != 'T' && s[pos] != 't') return fail("input contains invalid characters");
  ++pos;
  if (!digits(s, pos, 2, hour) || !sep(':') || !digits(s, pos, 2, minute) || !sep(':') || !digits(s, pos, 2, second)) {
    return premature();
  }
  if (hour > 23 || minute > 59 || second > 60) return fail("input is out of range");
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return premature();
  }
  if (pos >= s.size()) return fail("premature end of input");
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    ++pos;
    int oh = 0, om = 0;
    if (!digits(s, pos, 2, oh) || !sep(':') || !digits(s, pos, 2, om)) return premature();
    if (oh > 23 || om > 59) return fail("input is out of range");
  } else {
    return fail("input contains invalid characters");
  }
  if (pos != s.size()) return fail("trailing input");
  return {};
}

bool is_url(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  std::string scheme(text.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == "http" || scheme == "https") {
    const std::string_view rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) return false;
    const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    const std::string_view host = authority.substr(authority.find('@') + 1);
    if (host.empty() || host.front() == ':') return false;
  }
  return true;
}

Result<ReleaseManifest> read_manifest(const json::Value& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "a release manifest"));
  ReleaseManifest m;

  // The keys and their types.
  const json::Value* version = v.find("version");
  const json::Value* name = v.find("name");
  if (version && name) return fail("duplicate field `version`");
  if (!version) version = name;
  if (!version) return fail("missing field `version`");
  auto version_string = json::read_string(*version);
  if (!version_string) return fail(fmt::format("invalid field `version`: {}", version_string.error().message));
  auto parsed = read_version(*version_string);
  if (!parsed) return fail(std::move(parsed).error());
  m.version = std::move(*parsed);

  auto notes = optional_string(v, "notes");
  if (!notes) return fail(std::move(notes).error());
  m.notes = std::move(*notes);
  auto pub_date = optional_string(v, "pub_date");
  if (!pub_date) return fail(std::move(pub_date).error());
  m.pub_date = std::move(*pub_date);

  if (const json::Value* platforms = v.find("platforms"); platforms && !platforms->is_null()) {
    const json::Object* entries = platforms->if_object();
    if (!entries)
      return fail(fmt::format("invalid field `platforms`: {}", json::invalid_type(*platforms, "a map").message));
    m.platforms.emplace();
    for (const json::Member& member : *entries) {
      auto entry = read_entry(member.value);
      if (!entry) return fail(fmt::format("invalid platform `{}`: {}", member.key, entry.error().message));
      m.platforms->emplace_back(member.key, std::move(*entry));
    }
  }
  auto url = optional_string(v, "url");
  if (!url) return fail(std::move(url).error());
  if (*url && !is_url(**url)) return fail("invalid value for `url`: not a URL");
  auto signature = optional_string(v, "signature");
  if (!signature) return fail(std::move(signature).error());

  // The publication date.
  if (m.pub_date) {
    if (auto ok = check_rfc3339(*m.pub_date); !ok) {
      return fail(fmt::format("invalid value for `pub_date`: {}", ok.error().message));
    }
  }

  // The form.
  if (!m.platforms) {
    if (!*url) return fail("the `url` field was not set on the updater response");
    if (!*signature) return fail("the `signature` field was not set on the updater response");
    m.single = PlatformEntry{std::move(**url), std::move(**signature)};
  }
  return m;
}

std::optional<PlatformEntry> find_package(const ReleaseManifest& m, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    if (!m.platforms) return m.single;
    for (const auto& [k, entry] : *m.platforms) {
      if (k == key) return entry;
    }
  }
  return std::nullopt;
}

std::vector<std::string> platform_keys(std::string_view kind) {
  std::vector<std::string> keys;
  if (kind != "unknown") keys.push_back(fmt::format("linux-x86_64-{}", kind));
  keys.emplace_back("linux-x86_64");
  return keys;
}

std::string encode_version(std::string_view version) {
  std::string out;
  for (char c : version) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '+' || u >= 0x7f) {
      out += fmt::format("%{:02X}", u);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string fill_endpoint(std::string_view endpoint, std::string_view version, std::string_view kind) {
  const std::string encoded = encode_version(version);
  const std::pair<std::string_view, std::string_view> names[] = {
      {"current_version", encoded}, {"target", "linux"}, {"arch", "x86_64"}, {"bundle_type", kind}};
  std::string out(endpoint);
  auto replace_all = [&out](std::string_view from, std::string_view to) {
    for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
  };
  for (const auto& [name, value] : names) replace_all(fmt::format("%7B%7B{}%7D%7D", name), value);
  for (const auto& [name, value] : names) replace_all(fmt::format("{{{{{}}}}}", name), value);
  return out;
}

}  // namespace pontra::updater
