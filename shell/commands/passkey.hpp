#pragma once

// Passkeys: this platform has no native support, so `passkey_create` and `passkey_get` check their caller (only
// the main window may ask) and their arguments and answer "passkey.unsupported".

#include <optional>
#include <string>
#include <string_view>

#include "engine/util/result.hpp"

namespace pontra::commands {

class Registry;

// Passes for the window labelled "main"; any other caller is logged and refused with "passkey.unsupported".
Result<void> passkey_window_check(std::string_view window);

// "passkey: zły prf" when `prf` (trailing "=" removed) is not unpadded base64url, else "passkey.unsupported".
Error passkey_get(std::string_view window, const std::optional<std::string>& prf);
Error passkey_create(std::string_view window);

void register_passkey_commands(Registry& reg);

}  // namespace pontra::commands
