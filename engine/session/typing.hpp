#pragma once

// Typing a viewer's text key by key: the checks of "type_keys" and "text" texts, the conversion into typing
// steps, and the session's one typing thread, which feeds every step through the input guard with short pauses
// and reports its states to the viewer through the session loop.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/rt/runtime_fwd.hpp"

namespace pontra::session {

struct SessionShared;

inline constexpr std::size_t kTypeKeysMaxChars = 2000;
inline constexpr std::size_t kInputTextMaxChars = 64;
inline constexpr rt::Duration kKeyStepPause = std::chrono::milliseconds(60);
inline constexpr rt::Duration kCharStepPause = std::chrono::milliseconds(12);

// One step of a typing run: a named key ("Enter", "Tab") pressed and released, or one character typed.
struct KeyStep {
  std::string key;   // set for a key step
  std::string text;  // one character otherwise
  bool operator==(const KeyStep&) const = default;
};

// Tab and line feed become keys, printable characters (from U+0020 except U+007F to U+009F) characters; every
// other control character, a carriage return too, is dropped.
std::vector<KeyStep> text_to_keys(std::string_view text);

// The steps of a "type_keys" text, or its refusal: "too_long" past 2000 characters (counted before the line ends
// are normalised), "empty" when no step remains. CR LF and a lone CR become line feeds.
std::variant<std::vector<KeyStep>, std::string> type_keys_text_check(std::string_view text);

// A "text" text with its control characters removed; nothing when it has more than 64 characters (counted before
// the removal) or nothing is left.
std::optional<std::string> input_text_check(std::string_view text);

// {"t": "type_keys", "state", "n"} (and "reason" when given) to the viewer through the loop.
void type_keys_state(SessionShared& s, std::string_view state, std::uint64_t n,
                     std::optional<std::string_view> reason = std::nullopt);

// Checks the text, answers the viewer and starts the typing thread unless one runs; returns at once.
void type_keys_start(SessionShared& s, std::string_view text);

// The body of the typing thread.
void type_keys_thread(const std::shared_ptr<SessionShared>& s, const std::vector<KeyStep>& steps);

}  // namespace pontra::session
