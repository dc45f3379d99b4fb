#pragma once

// The web hosts the program talks to, fixed when it is built (CMake cache variables PONTRA_PRODUCT_HOST and
// PONTRA_MAKER_HOST). This is the only place that names them; everything else asks here.

#include <string>
#include <string_view>

namespace pontra::appconfig {

// The product's web host: signalling, the service's API, update manifests.
std::string_view product_host() noexcept;
// The maker's web host: the fallback addresses of the same services.
std::string_view maker_host() noexcept;
// The application identifier, a reverse-domain name formed from the maker's host ("example.dunmar.remote");
// the per-user data directory is named after it.
std::string app_identifier();

}  // namespace pontra::appconfig
