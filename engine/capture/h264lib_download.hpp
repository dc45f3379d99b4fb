#pragma once

// What the codec download uses that stands on its own: the bzip2 decoder with its output cap and the reading
// of the declared body length. The attempt itself is `H264Lib::download` (openh264_lib.hpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/util/result.hpp"

namespace pontra::capture {

// Decodes one bzip2 stream that must end inside `input`; bytes after its end are ignored. Fails with
// "bzip2: invalid data" (corrupt stream), "bzip2: bz2 header missing", "decompression not finished but EOF
// reached" (cut short) or "bzip2: output larger than N B" once the output would pass `max_output`.
Result<std::vector<std::uint8_t>> bz2_decompress(std::span<const std::uint8_t> input, std::size_t max_output);

// A Content-Length value: white space around it, an optional "+", then decimal digits only.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace pontra::capture
