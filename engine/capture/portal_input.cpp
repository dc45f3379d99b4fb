#include "engine/capture/portal_input.hpp"

#include "engine/log/log.hpp"

namespace pontra::capture {

std::optional<PortalCommand> portal_next_command(rt::Receiver<PortalCommand>& queue, std::optional<PortalCommand>& held,
                                                 std::chrono::milliseconds wait) {
  std::optional<PortalCommand> next = std::exchange(held, std::nullopt);
  if (!next) next = queue.recv_for(wait);
  if (!next || !std::holds_alternative<portal_cmd::PointerMotion>(*next)) return next;
  while (auto more = queue.try_recv()) {
    if (!std::holds_alternative<portal_cmd::PointerMotion>(*more)) {
      held = std::move(more);
      break;
    }
    next = std::move(more);
  }
  return next;
}

void PortalInputWarning::failed(std::string_view text) {
  const auto now = clock_->now();
  if (last_ && now - *last_ < kEvery) {
    ++left_out_;
    return;
  }
  last_ = now;
  if (left_out_ == 0) {
    log::warn(kPortalLogTarget, "portal: wejscie: {}", text);
  } else {
    log::warn(kPortalLogTarget, "portal: wejscie: {} (pominietych: {})", text, left_out_);
  }
  left_out_ = 0;
}

}  // namespace pontra::capture
