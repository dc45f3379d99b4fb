#pragma once

// Every command the pages may call, as data: its name, whether it runs on the main thread or as a task, and the
// payload keys its glue reads, in reading order. Raw-body commands read no key; they carry the error they answer
// when a call brings a JSON payload instead of bytes.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace pontra::commands {

enum class Mode { sync, async_task };

inline constexpr std::size_t kCommandCount = 196;
inline constexpr std::size_t kShortestName = 3;
inline constexpr std::size_t kLongestName = 22;
inline constexpr std::size_t kMaxPayloadKeys = 6;

struct CommandRow {
  std::string_view name;
  Mode mode = Mode::sync;
  std::string_view json_refusal;  // raw-body commands only: the answer to a JSON payload
  std::array<std::string_view, kMaxPayloadKeys> keys{};

  bool raw() const noexcept { return !json_refusal.empty(); }
  std::size_t key_count() const noexcept {
    std::size_t n = 0;
    while (n < keys.size() && !keys[n].empty()) ++n;
    return n;
  }
};

// All rows, sorted by name.
std::span<const CommandRow> command_rows() noexcept;

// The row of exactly this name (byte for byte: no case folding, trimming or prefix match), or nullptr. Allocates
// nothing; names outside the table's lengths are refused without comparing bytes.
const CommandRow* find_command_row(std::string_view name) noexcept;

}  // namespace pontra::commands
