#pragma once

// The viewer's remote console: opening one (only with the agreement of the person at the computer), running single
// commands in it with their output streamed back, the refused console window, and closing it for a reason. At most
// one console exists per session, in `SessionShared::console`.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/rt/runtime_fwd.hpp"
#include "engine/session/approval.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::session {

struct SessionShared;
struct ConsoleBudget;

inline constexpr std::size_t kConsolePiece = 16384;

struct ConsoleTaskEnv {
  rt::BlockingPool* pool = nullptr;            // the platform's queries and the command runs
  std::shared_ptr<std::atomic<bool>> allowed;  // the host's console setting; null: off
  rt::Duration approval_limit = kApprovalLimit;
};

// A closed console: the viewer's request id and the timeline data of the close.
struct ConsoleClosed {
  std::uint32_t request = 0;
  json::Value data;
};

// Whether any session of this computer holds privacy mode.
bool privacy_mode_active(const SessionShared& s);

// Releases a console's token with the platform on a detached thread of its own.
void console_release_async(const SessionShared& s, std::uint64_t token);

// Takes the console out of the slot when it is `request` (none: whichever there is): cancels its command,
// withdraws its question, releases its token and tells the host service.
std::optional<ConsoleClosed> console_closed(SessionShared& s, std::optional<std::uint32_t> request,
                                            std::string_view reason);

// Sets the cancel flag of the command running in console `request`; false when none runs there.
bool console_cancel(SessionShared& s, std::uint32_t request);

// The command text the timeline records (at most 300 characters, then "…"), charged to the budget; none when the
// budget is spent, `*first_refusal` then telling whether this call spent it.
std::optional<std::string> timeline_command_text(ConsoleBudget& budget, std::string_view cmd, bool* first_refusal);

// `text` cut into pieces of at most `largest` bytes, never inside a UTF-8 sequence of valid text.
std::vector<std::string_view> utf8_chunks(std::string_view text, std::size_t largest);

rt::Awaitable<void> console_open_task(std::shared_ptr<SessionShared> s, std::string shell, std::uint32_t request,
                                      ConsoleTaskEnv env);
rt::Awaitable<void> console_window_task(std::shared_ptr<SessionShared> s, std::string shell, ConsoleTaskEnv env);
rt::Awaitable<void> console_run_task(std::shared_ptr<SessionShared> s, std::string cmd, std::uint32_t request,
                                     std::uint32_t seq, ConsoleTaskEnv env);

}  // namespace pontra::session
