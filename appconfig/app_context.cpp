#include "appconfig/app_context.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "appconfig/hosts.hpp"

#ifndef PONTRA_PRODUCT_VERSION
#error "PONTRA_PRODUCT_VERSION must be defined by the build"
#endif
#ifndef PONTRA_UPDATER_PUBKEY
#error "PONTRA_UPDATER_PUBKEY must be defined by the build"
#endif

namespace pontra::appconfig {
namespace {

constexpr std::string_view kDevUrl = "http://localhost:1420/";

bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool valid_identifiers(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// A development address must be an http URL with a host and a port; anything else is a defect of the build.
bool valid_dev_url(std::string_view url) {
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::uint64_t port = 0;
  return parse_number(authority.substr(colon + 1), port) && port > 0 && port < 65536;
}

CspMap release_csp() {
  const std::string p(product_host());
  const std::string m(maker_host());
  return {
      {"default-src", "'self'"},
      {"base-uri", "'none'"},
      {"connect-src", fmt::format("'self' ipc: http://ipc.localhost wss://{0} https://{0}/api/ wss://{1} "
                                  "https://{1}/remote/api/ https://{1}/status/status.json ws://127.0.0.1:*",
                                  p, m)},
      {"font-src", "'self'"},
      {"form-action", "'none'"},
      {"frame-ancestors", "'none'"},
      {"img-src", "'self' data: blob:"},
      {"media-src", "'self' blob:"},
      {"object-src", "'none'"},
      {"script-src", "'self' 'wasm-unsafe-eval'"},
      {"style-src", "'self'"},
  };
}

CspMap development_csp() {
  CspMap csp = release_csp();
  const std::string anchor = "http://ipc.localhost";
  std::string& connect = csp["connect-src"];
  connect.insert(connect.find(anchor) + anchor.size(), " ws://localhost:1420");
  csp["style-src"] = "'self' 'unsafe-inline'";
  return csp;
}

WindowDef main_window() {
  WindowDef w;
  w.label = "main";
  w.create_at_start = false;
  w.page = "index.html";
  w.title = "Pontra";
  w.size = {920, 640};
  w.min_size = LogicalSize{720, 520};
  return w;
}

json::Value updater_settings() {
  json::Value endpoints = json::Value::array();
  endpoints.push(fmt::format("https://{}/download/latest.json", product_host()));
  endpoints.push(fmt::format("https://{}/remote/download/latest.json", maker_host()));
  json::Value windows = json::Value::object();
  windows.add("installMode", "quiet");
  json::Value u = json::Value::object();
  u.add("endpoints", std::move(endpoints));
  u.add("pubkey", PONTRA_UPDATER_PUBKEY);
  u.add("windows", std::move(windows));
  return u;
}

json::Value deep_link_settings() {
  json::Value schemes = json::Value::array();
  schemes.push("pontra");
  json::Value desktop = json::Value::object();
  desktop.add("schemes", std::move(schemes));
  json::Value d = json::Value::object();
  d.add("desktop", std::move(desktop));
  return d;
}

std::vector<std::string> strings_of(const json::Value* v) {
  std::vector<std::string> out;
  if (const json::Array* a = v ? v->if_array() : nullptr) {
    for (const json::Value& e : *a) {
      if (const std::string* s = e.if_string()) out.push_back(*s);
    }
  }
  return out;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build)) return fail(fmt::format("invalid version: {}", text));
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre)) return fail(fmt::format("invalid version: {}", text));
    core = core.substr(0, dash);
  }
  const auto d1 = core.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos || !parse_number(core.substr(0, d1), v.major) ||
      !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) || !parse_number(core.substr(d2 + 1), v.patch)) {
    return fail(fmt::format("invalid version: {}", text));
  }
  return v;
}

const WindowDef* AppContext::window(std::string_view label) const noexcept {
  for (const WindowDef& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

std::vector<std::string> AppContext::updater_endpoints() const {
  auto it = facilities.find("updater");
  return strings_of(it == facilities.end() ? nullptr : it->second.find("endpoints"));
}

std::string AppContext::updater_pubkey() const {
  auto it = facilities.find("updater");
  const json::Value* key = it == facilities.end() ? nullptr : it->second.find("pubkey");
  const std::string* s = key ? key->if_string() : nullptr;
  return s ? *s : std::string();
}

std::vector<std::string> AppContext::deep_link_schemes() const {
  auto it = facilities.find("deep-link");
  const json::Value* desktop = it == facilities.end() ? nullptr : it->second.find("desktop");
  return strings_of(desktop ? desktop->find("schemes") : nullptr);
}

Result<AppContext> build_app_context(const PageTable& pages) {
  AppContext c;
  c.product_name = "Pontra";
  c.executable_name = "pontra";
  c.version_text = PONTRA_PRODUCT_VERSION;
  auto version = parse_semver(c.version_text);
  if (!version) return fail(std::move(version).error());
  c.version = std::move(*version);
  c.package_name = "dunmar-remote";
  c.identifier = app_identifier();

  c.windows.push_back(main_window());

  c.csp = release_csp();
  c.dev_csp = development_csp();
  c.capabilities = {std::string(kCapabilities[0]), std::string(kCapabilities[1]), std::string(kCapabilities[2])};

  if (!valid_dev_url(kDevUrl)) return fail(fmt::format("invalid development address: {}", kDevUrl));
  c.dev_url = std::string(kDevUrl);
  c.page_dir = "../dist";

  c.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                  "icons/icon.icns", "icons/icon.ico",    "icons/icon.png"};
  c.minimum_macos_version = "15.0";

  c.default_icon_rgba = default_window_icon_rgba();
  c.default_icon_size = kDefaultIconSize;

  c.facilities.emplace("deep-link", deep_link_settings());
  c.facilities.emplace("updater", updater_settings());

  c.pages = &pages;
  c.access = AccessPolicy::build();
  return c;
}

}  // namespace pontra::appconfig
