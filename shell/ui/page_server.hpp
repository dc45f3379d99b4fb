#pragma once

// Answers the web views' requests on the page protocol from the compiled-in page table: the path decides the
// file (with the fallbacks that let "/viewer" and unknown paths land on a page), and every HTML page goes out
// with the configured content security policy, extended with the script hashes and fresh nonces for the inline
// blocks that carry a nonce placeholder. Pure: no toolkit types, so it is tested directly.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "appconfig/app_context.hpp"
#include "appconfig/page_table.hpp"
#include "engine/util/result.hpp"

namespace pontra::ui {

// The texts a page puts into a nonce attribute; each occurrence is replaced by its own fresh number.
inline constexpr std::string_view kScriptNoncePlaceholder = "__PONTRA_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__PONTRA_STYLE_NONCE__";

struct PageResponse {
  std::string body;
  std::string mime;
  std::optional<std::string> csp;  // the Content-Security-Policy header, HTML pages only
  std::string key;                 // the table path that answered ("/viewer.html")
};

// A fresh unsigned 64-bit number for each nonce.
using NonceSource = std::function<std::uint64_t()>;
std::uint64_t random_nonce();

// `address` is the request's URI ("pontra-app://localhost/viewer.html?target=1") or a path ("/viewer").
// `csp` is the configured policy, or nullptr for none. Fails only when not even "/index.html" is in the table.
Result<PageResponse> serve_page(const appconfig::PageTable& pages, const appconfig::CspMap* csp,
                                std::string_view address, const NonceSource& nonce = random_nonce);

// The MIME type the page protocol sends for a table path.
std::string_view mime_type_for(std::string_view path) noexcept;

// The path of a request address: no scheme or host, no query or fragment, still percent-encoded.
std::string_view request_path(std::string_view address) noexcept;

}  // namespace pontra::ui
