#pragma once

#include <string_view>

#include "engine/util/json.hpp"

namespace pontra::test {

// A value from test text known to be valid JSON.
inline json::Value parse(std::string_view text) { return *json::parse(text); }

}  // namespace pontra::test
