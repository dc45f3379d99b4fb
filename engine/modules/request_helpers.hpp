#pragma once

// How the session reads a viewer's module request before running it: the action, the key under which the
// person at the computer's approval is remembered, and the label that person is shown. Pure functions of the
// module id and the arguments.

#include <optional>
#include <string>
#include <string_view>

#include "engine/util/json_value.hpp"

namespace pontra::modules {

// An object with the key "action", whatever its value.
bool module_args_has_action(const json::Value& args);
// The "action" of an object when it is a non-empty text.
std::optional<std::string> module_arg_action(const json::Value& args);
// The "state" of an object when it is a text, the empty text included.
std::optional<std::string> module_arg_state(const json::Value& args);
// The four actions that only open something on the host's desktop.
bool is_open_settings_action(std::string_view module, const json::Value& args);
// "events:Security" for the security log ("log" is "security", ASCII case ignored); otherwise the module id.
std::string module_request_key(std::string_view module, const json::Value& args);
// "list" without an action; with one, the action and what it names.
std::string module_action_label(std::string_view module, const json::Value& args);
// The text under `key` without control characters, at most 120 characters; empty when it is no text.
std::string module_arg_text(const json::Value& args, std::string_view key);

}  // namespace pontra::modules
