#pragma once

// PHC string format: $<id>[$v=<version>][$<name>=<value>(,<name>=<value>)*][$<salt>[$<hash>]], salt and hash in
// standard base64 without padding. Our own reader, strict about the grammar and about the numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/encoding.hpp"

namespace pontra::crypto {

struct PhcString {
  std::string id;
  std::optional<std::uint32_t> version;
  std::vector<std::pair<std::string, std::string>> params;  // in the order written
  std::optional<Bytes> salt;
  std::optional<Bytes> hash;

  // The value of a parameter; nothing when it is absent.
  std::optional<std::string_view> param(std::string_view name) const;
};

std::optional<PhcString> parse_phc(std::string_view text);
std::string format_phc(const PhcString& phc);

// A PHC decimal: digits only, no sign, no leading zero, at most 2^32 - 1.
std::optional<std::uint32_t> parse_phc_decimal(std::string_view text);

}  // namespace pontra::crypto
