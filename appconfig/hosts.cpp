#include "appconfig/hosts.hpp"

#include <vector>

#ifndef PONTRA_PRODUCT_HOST
#error "PONTRA_PRODUCT_HOST must be defined by the build"
#endif
#ifndef PONTRA_MAKER_HOST
#error "PONTRA_MAKER_HOST must be defined by the build"
#endif
#if !defined(PONTRA_ZERLOT_HOST) || !defined(PONTRA_HALVIK_HOST) || !defined(PONTRA_CODEC_HOST)
#error "the tool and codec web hosts must be defined by the build"
#endif
#if !defined(PONTRA_TOOLS_HOST) || !defined(PONTRA_TOOLS_PUBKEY)
#error "the tool download host and its public key must be defined by the build (empty for none)"
#endif

namespace pontra::appconfig {

std::string_view product_host() noexcept { return PONTRA_PRODUCT_HOST; }
std::string_view maker_host() noexcept { return PONTRA_MAKER_HOST; }
std::string_view zerlot_host() noexcept { return PONTRA_ZERLOT_HOST; }
std::string_view halvik_host() noexcept { return PONTRA_HALVIK_HOST; }
std::string_view codec_host() noexcept { return PONTRA_CODEC_HOST; }
std::string_view tools_host() noexcept { return PONTRA_TOOLS_HOST; }
std::string_view tools_public_key() noexcept { return PONTRA_TOOLS_PUBKEY; }

std::string app_identifier() {
  std::vector<std::string_view> labels;
  std::string_view host = maker_host();
  while (!host.empty()) {
    const auto dot = host.find('.');
    labels.push_back(host.substr(0, dot));
    host = dot == std::string_view::npos ? std::string_view() : host.substr(dot + 1);
  }
  std::string id;
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
    id.append(*it);
    id.push_back('.');
  }
  id.append("remote");
  return id;
}

}  // namespace pontra::appconfig
