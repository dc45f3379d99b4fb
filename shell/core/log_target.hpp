#pragma once

// The log target of the shell's commands.

#include <string_view>

namespace pontra::commands {

inline constexpr std::string_view kLog = "app";

}  // namespace pontra::commands
