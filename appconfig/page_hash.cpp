#include "appconfig/page_hash.hpp"

namespace pontra::appconfig {

Hash128 siphash_128(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds) noexcept {
  util::SipHasher h(k0, k1, c_rounds, d_rounds, true);
  h.write(bytes);
  return h.finish128();
}

Hash128 siphash13_128(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) noexcept {
  return siphash_128(bytes, k0, k1, 1, 3);
}

}  // namespace pontra::appconfig
