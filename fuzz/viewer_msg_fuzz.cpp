// libFuzzer target: every input as one data-channel message for the viewer message decoder.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proto_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!pontra::fuzz::viewer_msg_holds(std::string_view(reinterpret_cast<const char*>(data), size))) __builtin_trap();
  return 0;
}
