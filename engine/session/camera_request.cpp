#include "engine/session/camera_request.hpp"

#include <utility>

#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/session/replies.hpp"
#include "engine/session/shared.hpp"

namespace pontra::session {

rt::Awaitable<void> camera_request_task(std::shared_ptr<SessionShared> s, std::shared_ptr<PeerChannel> control,
                                        rt::WeakSender<SessionCmd> inbox, std::uint32_t number, rt::Duration limit) {
  const ApprovalOutcome outcome = co_await ask_host_approval(
      s, "camera", number, json::Value::object(), camera_state_reason_msg("awaiting_host", std::nullopt), limit);
  const bool current = s->camera_question.with([&](SessionShared::CameraQuestion& q) {
    if (!q.pending || q.id != number) return false;
    q.pending = false;
    return true;
  });
  if (!current) {
    log::info(kLogTarget, "sesja {}: kamera - prosba wycofana przez podglad", s->session_id);
    camera_state_msg(*s, number, "cancelled", std::nullopt);
    co_return;
  }
  if (outcome.approved()) {
    camera_state_msg(*s, number, "running", std::nullopt);
    if (auto tx = inbox.upgrade()) (void)tx->send(session_cmd::CameraOn{});
    co_return;
  }
  const std::string& refusal = *outcome.refusal;
  log::info(kLogTarget, "sesja {}: kamera - {} przy komputerze", s->session_id, refusal);
  co_await send_control(control, camera_state_reason_msg(refusal == "unsupported" ? "failed" : "denied", refusal));
  camera_state_msg(*s, number, "denied", refusal);
}

}  // namespace pontra::session
