#pragma once

// Questions to the person at the computer: whether the application there can show a kind of question at all,
// and the one operation through which request tasks ask and wait for the answer.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/channels/channels.hpp"
#include "engine/protocol/host_msg.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::session {

struct SessionShared;

inline constexpr rt::Duration kApprovalLimit = std::chrono::seconds(60);

// The request group a kind of question needs the application to have announced: none for kinds that need no
// announced group, otherwise a fixed group name or the kind itself.
std::optional<std::string_view> feature_group(std::string_view kind);

// Whether the application at the computer can be asked a question of `kind`. A null registry, like one that never
// received an announcement, lets every kind through.
bool ui_can_ask(const std::shared_ptr<UiAskRegistry>& registry, std::string_view kind);

// Approved (no refusal), or "denied", "timeout" or "unsupported".
struct ApprovalOutcome {
  std::optional<std::string> refusal;
  bool approved() const { return !refusal; }
  bool operator==(const ApprovalOutcome&) const = default;
};

// Asks the person at the computer and waits at most `limit` for the answer. The question is registered under
// `number`, the task's draw of the process-wide question counter (a question already waiting under it ends
// "denied"); the host service gets it with that number. `notice`, the viewer's "awaiting_host" reply, is sent
// once the question is out, and dropped unsent when the application cannot ask this kind. A question whose
// answer sender is closed (withdrawn, replaced, or dropped by the loop) ends "denied" at once.
rt::Awaitable<ApprovalOutcome> ask_host_approval(std::shared_ptr<SessionShared> s, std::string kind,
                                                 std::uint32_t number, json::Value args, std::optional<HostMsg> notice,
                                                 rt::Duration limit = kApprovalLimit);

// The viewer's microphone question: asked as "voice_mic" without a notice to the viewer; its outcome goes to the
// main loop as one `VoiceMicAnswer` for `request` (an empty reason is approval). Nothing is posted once the loop
// has ended.
rt::Awaitable<void> voice_mic_question_task(std::shared_ptr<SessionShared> s, std::uint32_t number,
                                            std::uint32_t request, json::Value args,
                                            rt::Duration limit = kApprovalLimit);

}  // namespace pontra::session
