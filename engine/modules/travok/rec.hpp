#pragma once

// One record of the quarantine manifest: where a file came from, where it lies in the quarantine folder, when it
// was moved there and why.

#include <cstdint>
#include <string>

#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"

namespace pontra::modules::travok {

struct Rec {
  std::string path;    // relative to the scanned folder, "/"-separated
  std::string stored;  // relative to the quarantine folder
  std::uint64_t at = 0;
  std::string reason;  // "damaged" or "duplicate"

  bool operator==(const Rec&) const = default;
};

// An object with all four keys (other keys skipped) or an array of the four values in field order.
Result<Rec> read_rec(const json::Value& v);
// {"path", "stored", "at", "reason"} in that order.
json::Value rec_value(const Rec& r);

}  // namespace pontra::modules::travok
