// libFuzzer target: every input as one "clip-bin" header text, and again as a script of channel messages for
// one blob receiver.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proto_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!pontra::fuzz::bin_msg_holds(input)) __builtin_trap();
  if (!pontra::fuzz::blob_script_holds(input)) __builtin_trap();
  return 0;
}
