#pragma once

// A tool's download manifest on the tool host: fetched over https through a client that follows no redirects (the
// redirects are followed here, each checked against the host), optionally checked against its minisign signature
// with the built-in public key, and turned into the payload URL and SHA-256 for the payload kind.
//
// Only https URLs on exactly the tool host are ever requested; with no tool host configured, none is.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/result.hpp"

namespace pontra::tools {

enum class PayloadKind { file, installer, zip };

struct ToolSource {
  PayloadKind kind = PayloadKind::file;
  std::string id;
  std::string manifest_url;
  std::string min_version;
  bool check_signature = true;
  bool sha256_optional = false;
  bool no_fallback = false;
};

struct ToolDownload {
  std::string version;
  std::string url;
  std::optional<std::string> sha256;  // 64 lower-case hexadecimal digits
  bool verified = false;              // the signature was fetched and passed every check
  bool operator==(const ToolDownload&) const = default;
};

// Limits of the downloads.
inline constexpr std::size_t kManifestLimit = 65'536;
inline constexpr std::size_t kSignatureLimit = 4'096;
inline constexpr unsigned kMaxRedirects = 3;

// One GET as the tool downloads need it. Every status comes back as a response.
struct ToolHttpResponse {
  unsigned status = 0;
  std::optional<std::string> location;
  std::vector<std::uint8_t> body;  // at most the cap the request named
  bool body_over_cap = false;      // the body was longer than the cap
  bool body_failed = false;        // reading the body failed
};

class ToolHttpClient {
 public:
  virtual ~ToolHttpClient() = default;
  // The response, or a transport error's message. At most `body_cap` bytes of the body are kept.
  virtual Result<ToolHttpResponse, std::string> get(const std::string& url, std::size_t body_cap) = 0;
};

// The client over the project's HTTPS client: User-Agent "Pontra/<app_version>", 15 s to connect, 60 s per read;
// `anchors_pem` empty trusts the built-in public authorities.
std::unique_ptr<ToolHttpClient> https_tool_client(std::string app_version, std::string anchors_pem = {});

// A version: one to four unsigned 32-bit numbers, compared element by element, a prefix being lower.
using ToolVersion = std::vector<std::uint32_t>;

// The tool host in lower case, or nothing when the URL is not an allowed https URL on exactly `tool_host`.
std::optional<std::string> tool_url_host(std::string_view url, std::string_view tool_host);

// The response of a 200, following at most three checked redirects; "manifest_bad", "no_internet" or "http_<status>".
Result<ToolHttpResponse, std::string> tool_http_get(ToolHttpClient& client, const std::string& url,
                                                    std::size_t body_cap, std::string_view tool_host);

std::optional<ToolVersion> parse_tool_version(std::string_view text);
// Nothing, 64 lower-case hexadecimal digits, or "manifest_bad".
Result<std::optional<std::string>, std::string> normalize_sha256(const std::optional<std::string>& text);
// The download with `verified` false, or "manifest_bad" or "no_download".
Result<ToolDownload, std::string> parse_tool_manifest(std::string_view bytes, const ToolSource& source,
                                                      const std::optional<std::string>& caller_min,
                                                      std::string_view tool_host);
// The signature (base64 of a minisign signature file) holds over `bytes` for `public_key` (base64 of a minisign
// public-key file), with the pre-hashed algorithm, and its trusted comment names "file:<id>.version.json".
bool verify_manifest_signature(std::string_view bytes, std::string_view signature, std::string_view public_key,
                               std::string_view id);

// Whether a downloaded payload may be installed or started: only from a manifest whose signature verified, and only
// when the payload's SHA-256 equals the manifest's. Every install path asks this first.
bool payload_trusted(const ToolDownload& download, std::span<const std::uint8_t> payload);

// The whole check: "no_internet", "manifest_bad" or "no_download" on failure.
Result<ToolDownload, std::string> fetch_tool_manifest(ToolHttpClient& client, const ToolSource& source,
                                                      const std::optional<std::string>& caller_min,
                                                      std::string_view public_key, std::string_view tool_host);

}  // namespace pontra::tools
