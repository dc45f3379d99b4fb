#pragma once

#include <string_view>

namespace pontra::app {

// The running program's version, as the build gives it.
std::string_view version();

}  // namespace pontra::app
