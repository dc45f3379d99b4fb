#pragma once

// The unattended-access allow list as the command line reads it: nine-digit device IDs and account e-mail
// addresses, in the normalised text form stored in `config.json`.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pontra::cli {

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

}  // namespace pontra::cli
