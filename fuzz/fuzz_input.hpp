#pragma once

// What the fuzz targets share: the input as text or bytes, and the one way a target reports a broken property
// (an abort with the property's name on stderr, so the run stops and keeps the input).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace pontra::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
inline std::span<const std::uint8_t> as_bytes(const std::uint8_t* data, std::size_t size) { return {data, size}; }

[[noreturn]] inline void broken(const char* property) {
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

#define PONTRA_FUZZ_CHECK(cond) \
  do {                          \
    if (!(cond)) ::pontra::fuzz::broken(#cond); \
  } while (0)

}  // namespace pontra::fuzz
