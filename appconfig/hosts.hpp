#pragma once

// The web hosts the program talks to, fixed when it is built (CMake cache variables PONTRA_PRODUCT_HOST,
// PONTRA_MAKER_HOST, PONTRA_ZERLOT_HOST, PONTRA_HALVIK_HOST and PONTRA_CODEC_HOST). This is the only place that
// names them; everything else asks here.

#include <string>
#include <string_view>

namespace pontra::appconfig {

// The product's web host: signalling, the service's API, update manifests.
std::string_view product_host() noexcept;
// The maker's web host: the fallback addresses of the same services.
std::string_view maker_host() noexcept;
// The web hosts of the maker's tool Zerlot and of the diagnostic tool Halvik, which the pages may open.
std::string_view zerlot_host() noexcept;
std::string_view halvik_host() noexcept;
// The H.264 codec project's web host, where its binary licence is published.
std::string_view codec_host() noexcept;
// The maker's tool host, where tool manifests are fetched from (empty: none, every tool URL refused), and the
// base64 of the minisign public-key file that signs them (CMake cache variables PONTRA_TOOLS_HOST and
// PONTRA_TOOLS_PUBKEY; both empty unless a deployment sets them).
std::string_view tools_host() noexcept;
std::string_view tools_public_key() noexcept;
// The application identifier, a reverse-domain name formed from the maker's host ("example.dunmar.remote");
// the per-user data directory is named after it.
std::string app_identifier();

}  // namespace pontra::appconfig
