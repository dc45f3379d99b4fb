#include "shell/ui/page_server.hpp"

#include <fmt/format.h>

#include <random>
#include <vector>

#include "engine/util/utf8.hpp"

namespace pontra::ui {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" without two hex digits stays as it is; the result is made valid UTF-8.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return util::utf8_lossy(out);
}

bool has_source(std::string_view sources, std::string_view wanted) {
  std::size_t start = 0;
  while (start <= sources.size()) {
    const auto space = sources.find(' ', start);
    if (sources.substr(start, space - start) == wanted) return true;
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return false;
}

void append_source(std::string& sources, std::string_view source) {
  if (!sources.empty()) sources.push_back(' ');
  sources.append(source);
}

// Replaces every placeholder in `body` by a fresh number and returns the numbers in order.
std::vector<std::uint64_t> fill_nonces(std::string& body, std::string_view placeholder, const NonceSource& nonce) {
  std::vector<std::uint64_t> used;
  std::string out;
  std::size_t from = 0;
  for (auto at = body.find(placeholder); at != std::string::npos; at = body.find(placeholder, from)) {
    out.append(body, from, at - from);
    used.push_back(nonce());
    out.append(std::to_string(used.back()));
    from = at + placeholder.size();
  }
  if (used.empty()) return used;
  out.append(body, from, std::string::npos);
  body = std::move(out);
  return used;
}

void extend(appconfig::CspMap& policy, const std::string& directive, const std::vector<std::uint64_t>& nonces,
            std::span<const std::string_view> hashes) {
  if (nonces.empty() && hashes.empty()) return;
  std::string& sources = policy[directive];
  if (!has_source(sources, "'self'")) append_source(sources, "'self'");
  for (std::uint64_t n : nonces) append_source(sources, fmt::format("'nonce-{}'", n));
  for (std::string_view h : hashes) append_source(sources, h);
}

}  // namespace

std::uint64_t random_nonce() {
  thread_local std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) | device();
}

std::string_view request_path(std::string_view address) noexcept {
  if (const auto scheme = address.find("://"); scheme != std::string_view::npos) {
    address = address.substr(scheme + 3);
    const auto slash = address.find_first_of("/?#");
    address = slash == std::string_view::npos ? std::string_view() : address.substr(slash);
  }
  return address.substr(0, address.find_first_of("?#"));
}

std::string_view mime_type_for(std::string_view path) noexcept {
  struct Kind {
    std::string_view ext, mime;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},
      {".wasm", "application/wasm"}, {".png", "image/png"},
      {".svg", "image/svg+xml"},     {".json", "application/json"},
      {".woff2", "font/woff2"},      {".ico", "image/vnd.microsoft.icon"},
  };
  for (const Kind& k : kinds) {
    if (path.ends_with(k.ext)) return k.mime;
  }
  return "application/octet-stream";
}

Result<PageResponse> serve_page(const appconfig::PageTable& pages, const appconfig::CspMap* csp,
                                std::string_view address, const NonceSource& nonce) {
  std::string_view raw = request_path(address);
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const appconfig::PageEntry* entry = nullptr;
  for (const std::string& key :
       {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    if ((entry = pages.find(key)) != nullptr) break;
  }
  if (!entry) return fail(fmt::format("asset not found: {}", path));

  auto bytes = appconfig::decompress(*entry);
  if (!bytes) return fail(std::move(bytes).error());

  PageResponse r;
  r.key = std::string(entry->path);
  r.body = std::move(*bytes);
  r.mime = std::string(mime_type_for(r.key));
  if (r.key.ends_with(".html") && csp) {
    appconfig::CspMap policy = *csp;
    extend(policy, "script-src", fill_nonces(r.body, kScriptNoncePlaceholder, nonce), pages.hashes(r.key));
    extend(policy, "style-src", fill_nonces(r.body, kStyleNoncePlaceholder, nonce), {});
    std::string header;
    for (const auto& [name, sources] : policy) {
      if (!header.empty()) header.append("; ");
      header.append(name).append(" ").append(sources);
    }
    r.csp = std::move(header);
  }
  return r;
}

}  // namespace pontra::ui
