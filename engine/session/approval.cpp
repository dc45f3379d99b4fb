#include "engine/session/approval.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>
#include <variant>

#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/oneshot.hpp"
#include "engine/rt/timer.hpp"
#include "engine/session/shared.hpp"

namespace pontra::session {

using boost::asio::experimental::awaitable_operators::operator||;

std::optional<std::string_view> feature_group(std::string_view kind) {
  static constexpr std::string_view kNoGroup[] = {"space", "battery", "zerlot", "travok", "fenwax", "quellin"};
  static constexpr std::string_view kTools[] = {"processes", "startup", "services", "programs", "events"};
  for (const auto name : kNoGroup) {
    if (kind == name) return std::nullopt;
  }
  for (const auto name : kTools) {
    if (kind == name) return "tools";
  }
  if (kind == "updates") return "updates";
  if (kind == "devices") return "devices";
  if (kind == "console" || kind.starts_with("console_")) return "console";
  if (kind.starts_with("power_")) return "power";
  if (kind.starts_with("files_")) return "files";
  if (kind == "voice_mic") return "voice";
  if (kind.starts_with("tool:")) return "tool";
  return kind;
}

bool ui_can_ask(const std::shared_ptr<UiAskRegistry>& registry, std::string_view kind) {
  const auto group = feature_group(kind);
  if (!group) return true;
  if (!registry) return true;
  std::lock_guard lock(registry->mu);
  if (!registry->groups) return true;
  for (const auto& [instance, groups] : *registry->groups) {
    for (const auto& name : groups) {
      if (name == *group) return true;
    }
  }
  return false;
}

// Steps 1 to 3 and 5 to 7 of a question; `notice` runs between the question going out and the wait.
rt::Awaitable<ApprovalOutcome> ask_host_approval(std::shared_ptr<SessionShared> s, std::string kind,
                                                 std::uint32_t number, json::Value args, std::optional<HostMsg> notice,
                                                 rt::Duration limit) {
  if (!ui_can_ask(s->uipc, kind)) {
    log::warn(kLogTarget, "sesja {}: pytanie {} - aplikacja przy komputerze go nie obsluguje, odmowa", s->session_id,
              kind);
    co_return ApprovalOutcome{"unsupported"};
  }
  auto [answer_tx, answer_rx] = rt::Oneshot<bool>();
  {
    // A question already waiting under this number is closed by the replacement: it ends "denied".
    std::lock_guard lock(s->questions_mu);
    s->pending_questions.insert_or_assign(number, std::move(answer_tx));
  }
  (void)s->to_host.send(to_host::Approval{s->session_id, std::move(kind), std::move(args), number});
  if (notice) co_await send_control(*s, std::move(*notice));

  auto got = co_await (answer_rx.recv() || rt::sleep_for(limit));
  {
    std::lock_guard lock(s->questions_mu);
    // Only this question's own entry: while its sender lives it is the one in the map. An answered, withdrawn or
    // replaced question's sender is gone, and a replacement under the same number stays.
    if (!answer_rx.closed()) s->pending_questions.erase(number);
  }
  if (got.index() == 1) co_return ApprovalOutcome{"timeout"};
  const auto& answer = std::get<0>(got);
  if (answer && *answer) co_return ApprovalOutcome{};
  co_return ApprovalOutcome{"denied"};
}

rt::Awaitable<void> voice_mic_question_task(std::shared_ptr<SessionShared> s, std::uint32_t number,
                                            std::uint32_t request, json::Value args, rt::Duration limit) {
  const auto outcome = co_await ask_host_approval(s, "voice_mic", number, std::move(args), std::nullopt, limit);
  auto inbox = s->inbox.upgrade();
  if (!inbox) co_return;
  (void)inbox->send(session_cmd::VoiceMicAnswer{request, outcome.refusal.value_or("")});
}

}  // namespace pontra::session
