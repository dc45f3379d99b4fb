#pragma once

// Small readers shared by the candidate, router and relay code: words of a line and dotted IPv4 addresses.

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace pontra::net_traversal {

// Pieces between runs of Unicode white space; bytes that are not valid UTF-8 are never taken for space.
std::vector<std::string_view> split_words(std::string_view text);

// The four bytes of a dotted IPv4 address (inet_pton's strict form); nothing for anything else.
std::optional<std::array<unsigned char, 4>> ipv4_bytes(std::string_view text);

// Private (10/8, 172.16/12, 192.168/16), loopback, link-local and shared (100.64/10) addresses.
bool ipv4_is_local(const std::array<unsigned char, 4>& b);

}  // namespace pontra::net_traversal
