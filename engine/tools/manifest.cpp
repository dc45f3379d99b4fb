#include "engine/tools/manifest.hpp"

#include <charconv>
#include <limits>

#include "crypto/encoding.hpp"
#include "crypto/minisign.hpp"
#include "crypto/primitives.hpp"
#include "engine/log/log.hpp"
#include "engine/net/https.hpp"
#include "engine/util/json.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::tools {
namespace {

constexpr std::string_view kFetchLog = "krv_core::tools::fetch";
constexpr std::string_view kScheme = "https://";

using Failure = Unexpected<std::string>;
Failure bad(std::string_view code) { return Failure(std::string(code)); }

// Unicode White_Space and the C0 and C1 control characters.
bool forbidden_char(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool has_forbidden_char(std::string_view url) {
  for (char32_t c : util::utf8_code_points(util::utf8_lossy(url)))
    if (forbidden_char(c)) return true;
  return false;
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::strong_ordering compare(const ToolVersion& a, const ToolVersion& b) {
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

struct ManifestFields {
  std::string latest_version;
  std::string download_url;
  std::optional<std::string> sha256;
  std::optional<std::string> portable_url;
  std::optional<std::string> portable_sha256;
  std::optional<std::string> package_url;
  std::optional<std::string> package_sha256;
};

std::optional<ManifestFields> read_manifest(std::string_view bytes) {
  auto v = json::parse(bytes);
  if (!v) return std::nullopt;
  ManifestFields m;
  json::Record rec(*v, "ToolManifest");
  rec.field("latest_version", m.latest_version)
      .field("download_url", m.download_url)
      .field("sha256", m.sha256)
      .field("portable_url", m.portable_url)
      .field("portable_sha256", m.portable_sha256)
      .field("package_url", m.package_url)
      .field("package_sha256", m.package_sha256);
  auto done = rec.finish(std::move(m));
  if (!done) return std::nullopt;
  return std::move(*done);
}

class HttpsToolClient final : public ToolHttpClient {
 public:
  HttpsToolClient(std::string version, std::string anchors_pem) {
    options_.user_agent = "Pontra/" + version;
    options_.anchors.pem = std::move(anchors_pem);
    options_.connect_timeout = std::chrono::seconds(15);
    options_.read_timeout = std::chrono::seconds(60);
    // The waits are limited one by one; the whole exchange only as far as a capped body allows.
    options_.deadline = std::chrono::hours(1);
  }

  Result<ToolHttpResponse, std::string> get(const std::string& url, std::size_t body_cap) override {
    net::HttpsOptions options = options_;
    options.max_body_bytes = body_cap;
    auto got = net::https_get(url, options);
    if (!got) {
      // A body past the cap: the callers judge only its size.
      if (got.error().kind == net::HttpsErrorKind::too_large && got.error().message.find("body") != std::string::npos) {
        ToolHttpResponse r;
        r.status = 200;
        r.body_over_cap = true;
        return r;
      }
      return Unexpected<std::string>(got.error().message);
    }
    ToolHttpResponse r;
    r.status = got->status;
    if (auto loc = got->header("Location")) r.location = std::string(*loc);
    r.body = std::move(got->body);
    r.body_failed = !got->complete;
    return r;
  }

 private:
  net::HttpsOptions options_;
};

}  // namespace

std::unique_ptr<ToolHttpClient> https_tool_client(std::string app_version, std::string anchors_pem) {
  return std::make_unique<HttpsToolClient>(std::move(app_version), std::move(anchors_pem));
}

std::optional<std::string> tool_url_host(std::string_view url, std::string_view tool_host) {
  if (tool_host.empty() || !url.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = url.substr(kScheme.size());
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.find_first_of(":@\\") != std::string_view::npos) return std::nullopt;
  if (has_forbidden_char(url)) return std::nullopt;
  if (!util::equals_ascii_ci(host, tool_host)) return std::nullopt;
  return util::ascii_lower(tool_host);
}

Result<ToolHttpResponse, std::string> tool_http_get(ToolHttpClient& client, const std::string& first_url,
                                                    std::size_t body_cap, std::string_view tool_host) {
  unsigned redirects = 0;
  std::string url = first_url;
  for (;;) {
    const auto host = tool_url_host(url, tool_host);
    if (!host) return bad("manifest_bad");
    auto got = client.get(url, body_cap);
    if (!got) {
      log::warn(kFetchLog, "narzedzia: {} - {}", url, got.error());
      return bad("no_internet");
    }
    if (got->status == 200) return std::move(*got);
    if (!is_redirect(got->status)) return Failure("http_" + std::to_string(got->status));
    if (!got->location) return bad("manifest_bad");
    const std::string& loc = *got->location;
    std::string next = loc.starts_with('/') && !loc.starts_with("//") ? std::string(kScheme) + *host + loc : loc;
    if (redirects == kMaxRedirects) return bad("manifest_bad");
    ++redirects;
    url = std::move(next);
  }
}

std::optional<ToolVersion> parse_tool_version(std::string_view text) {
  text = util::trim(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  ToolVersion out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = std::min(text.find('.', at), text.size());
    std::string_view part = text.substr(at, end - at);
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint32_t n = 0;
    const auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    out.push_back(n);
    if (out.size() > 4) return std::nullopt;
    if (end == text.size()) break;
    at = end + 1;
  }
  return out;
}

Result<std::optional<std::string>, std::string> normalize_sha256(const std::optional<std::string>& text) {
  if (!text) return std::optional<std::string>();
  const std::string_view t = util::trim(*text);
  if (t.empty()) return std::optional<std::string>();
  std::string lower = util::ascii_lower(t);
  if (lower.size() != 64) return bad("manifest_bad");
  for (char c : lower)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return bad("manifest_bad");
  return std::optional<std::string>(std::move(lower));
}

Result<ToolDownload, std::string> parse_tool_manifest(std::string_view bytes, const ToolSource& source,
                                                      const std::optional<std::string>& caller_min,
                                                      std::string_view tool_host) {
  const auto m = read_manifest(bytes);
  if (!m) return bad("manifest_bad");
  const auto latest = parse_tool_version(m->latest_version);
  if (!latest) return bad("manifest_bad");
  if (caller_min) {
    if (auto min = parse_tool_version(*caller_min); min && compare(*latest, *min) < 0) return bad("manifest_bad");
  }
  if (auto min = parse_tool_version(source.min_version); min && compare(*latest, *min) < 0) return bad("manifest_bad");

  const bool zip = source.kind == PayloadKind::zip;
  const std::optional<std::string>& kind_url = zip ? m->package_url : m->portable_url;
  const std::optional<std::string>& kind_sha = zip ? m->package_sha256 : m->portable_sha256;
  std::string url;
  std::optional<std::string> sha;
  if (kind_url && !util::is_blank(*kind_url)) {
    auto norm = normalize_sha256(kind_sha);
    if (!norm) return Failure(std::move(norm).error());
    url = *kind_url;
    sha = std::move(*norm);
  } else {
    if (source.no_fallback) return bad("no_download");
    auto norm = normalize_sha256(m->sha256);
    if (!norm) return Failure(std::move(norm).error());
    url = m->download_url;
    sha = std::move(*norm);
  }
  url = std::string(util::trim(url));
  if (url.empty()) return bad("no_download");
  if (!tool_url_host(url, tool_host)) return bad("manifest_bad");
  if (!sha && !source.sha256_optional) return bad("manifest_bad");

  std::string_view version = util::trim(m->latest_version);
  while (version.starts_with('v')) version.remove_prefix(1);
  return ToolDownload{std::string(version), std::move(url), std::move(sha), false};
}

bool verify_manifest_signature(std::string_view bytes, std::string_view signature, std::string_view public_key,
                               std::string_view id) {
  namespace ms = crypto::minisign;
  const auto key = ms::parse_public_key_base64(public_key);
  if (!key) return false;
  const auto sig = ms::parse_signature_base64(signature);
  if (!sig) return false;
  if (!ms::verify(*key, *sig, crypto::as_bytes(bytes), ms::LegacyRule::Refuse)) return false;
  const std::string expected = std::string(id) + ".version.json";
  for (std::string_view item : ms::trusted_comment_items(sig->trusted_comment)) {
    if (item.starts_with("file:") && util::trim(item.substr(5)) == expected) return true;
  }
  return false;
}

bool payload_trusted(const ToolDownload& download, std::span<const std::uint8_t> payload) {
  if (!download.verified || !download.sha256) return false;
  return crypto::hex_encode(crypto::sha256(payload)) == *download.sha256;
}

Result<ToolDownload, std::string> fetch_tool_manifest(ToolHttpClient& client, const ToolSource& source,
                                                      const std::optional<std::string>& caller_min,
                                                      std::string_view public_key, std::string_view tool_host) {
  auto manifest = tool_http_get(client, source.manifest_url, kManifestLimit + 1, tool_host);
  if (!manifest) {
    if (manifest.error().starts_with("http_")) return bad("manifest_bad");
    return Failure(std::move(manifest).error());
  }
  if (manifest->body_failed) return bad("no_internet");
  if (manifest->body_over_cap || manifest->body.size() > kManifestLimit) return bad("manifest_bad");
  const std::string bytes(manifest->body.begin(), manifest->body.end());

  auto download = parse_tool_manifest(bytes, source, caller_min, tool_host);
  if (!download || !source.check_signature) return download;

  auto sig = tool_http_get(client, source.manifest_url + ".sig", kSignatureLimit, tool_host);
  if (!sig) {
    const std::string& e = sig.error();
    if (e == "manifest_bad" || (e.starts_with("http_4") && e.size() == 8)) return download;
    return bad("no_internet");
  }
  if (sig->body_failed) return bad("no_internet");
  // An over-long signature is not one: only its first bytes would have been read.
  if (sig->body_over_cap) return download;
  const std::size_t n = std::min(sig->body.size(), kSignatureLimit);
  const std::string text = util::utf8_lossy(std::string_view(reinterpret_cast<const char*>(sig->body.data()), n));
  download->verified = verify_manifest_signature(bytes, text, public_key, source.id);
  return download;
}

}  // namespace pontra::tools
