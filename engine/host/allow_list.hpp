#pragma once

// The unattended-access allow list (nine-digit device IDs and account e-mail addresses, in the normalised text
// form stored in `config.json`), the rule for a device name, and whether remote input came a moment ago. The host
// service, the shell's commands and the command line share them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/util/clock.hpp"

namespace pontra::host {

// Refusal of a list: the trimmed text of the first bad entry, or "too_many" above 200 entries.
struct AllowListError {
  std::string bad_entry;
};

// A device ID (white space and "-" removed, nine ASCII digits) or a lower-cased account address; else the
// trimmed text as the error.
std::variant<std::string, AllowListError> parse_allow_entry(std::string_view text);

// Splits every item at ",", ";" and line feeds, trims and skips empty pieces, parses each piece and keeps the
// first occurrence of every entry, in order.
std::variant<std::vector<std::string>, AllowListError> parse_allow_list(const std::vector<std::string>& items);

// 1 to 64 characters once trimmed, and no control character anywhere in the text.
bool valid_device_name(std::string_view text);

// Whether the latest remote input (Unix milliseconds in `last_remote_input`, 0 = none yet) lies at most `window`
// back. A wall clock before 1970 cannot tell, so it counts as within; an input stamped in the future as just now.
bool remote_input_within(const std::atomic<std::uint64_t>& last_remote_input, std::chrono::milliseconds window,
                         const util::Clock& clock = util::system_clock());

}  // namespace pontra::host
