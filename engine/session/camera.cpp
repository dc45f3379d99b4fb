#include "engine/session/camera.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "crypto/encoding.hpp"
#include "engine/log/log.hpp"
#include "engine/session/shared.hpp"

namespace pontra::session {
namespace {

void camera_timeline(CameraCtx& ctx, bool on, const std::optional<std::string>& reason) {
  json::Value data = json::Value::object();
  data.add("on", on);
  if (reason) data.add("reason", *reason);
  ctx.fx.timeline.emplace_back("camera", std::move(data));
}

void camera_request(CameraState& c, CameraCtx& ctx, bool on) {
  SessionShared& s = ctx.shared;
  c.wanted = on;
  if (!on) {
    if (c.on) {
      c.on = false;
      camera_off(ctx, "viewer");
      return;
    }
    // A waiting question is withdrawn without a reply; its task tells the host service.
    const auto withdrawn = s.camera_question.with([](SessionShared::CameraQuestion& q) -> std::optional<std::uint32_t> {
      if (!q.pending) return std::nullopt;
      q.pending = false;
      return q.id;
    });
    if (withdrawn) question_withdraw(s, *withdrawn);
    return;
  }
  if (!ctx.authorized) {
    ctx.fx.messages.push_back(camera_state_reason_msg("failed", "not_authorized"));
  } else if (!camera_available(s)) {
    ctx.fx.messages.push_back(camera_state_reason_msg("failed", "unsupported"));
  } else if (c.on) {
    ctx.fx.messages.push_back(camera_state_reason_msg("on", std::nullopt));
  } else if (s.camera_unattended.load()) {
    log::info(kLogTarget, "sesja {}: kamera bez pytania (sesja bez nadzoru, ustawienie wlaczone)", s.session_id);
    if (auto inbox = s.inbox.upgrade()) (void)inbox->send(session_cmd::CameraOn{});
  } else {
    // The question's number is drawn here, so a withdrawal that follows at once always finds it.
    const auto asked = s.camera_question.with([](SessionShared::CameraQuestion& q) -> std::optional<std::uint32_t> {
      if (q.pending) return std::nullopt;
      q = {true, next_question_number()};
      return q.id;
    });
    if (asked) {
      ctx.fx.camera_question = *asked;
    } else {
      ctx.fx.messages.push_back(camera_state_reason_msg("awaiting_host", std::nullopt));
    }
  }
}

void camera_start(CameraState& c, CameraCtx& ctx) {
  SessionShared& s = ctx.shared;
  if (!camera_available(s)) {
    ctx.fx.messages.push_back(camera_state_reason_msg("failed", "unsupported"));
    return;
  }
  if (!ctx.authorized || c.on || !c.wanted || s.ending.load()) return;
  c.on = true;
  c.sent = 0;
  c.acked = 0;
  camera_timeline(ctx, true, std::nullopt);
  log::info(kLogTarget, "sesja {}: kamera wlaczona", s.session_id);
  (void)s.to_host.send(to_host::Camera{s.session_id, true});
  ctx.fx.messages.push_back(camera_state_reason_msg("on", std::nullopt));
}

bool jpeg_picture(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() >= 2 && bytes.size() <= kCameraPictureMax && bytes[0] == 0xFF && bytes[1] == 0xD8;
}

}  // namespace

bool camera_available(const SessionShared& s) { return s.camera_available && s.camera_available->load(); }

void camera_off(CameraCtx& ctx, const std::string& reason) {
  SessionShared& s = ctx.shared;
  log::info(kLogTarget, "sesja {}: kamera wylaczona ({})", s.session_id, reason);
  camera_timeline(ctx, false, reason);
  (void)s.to_host.send(to_host::Camera{s.session_id, false});
  ctx.fx.messages.push_back(camera_state_reason_msg("off", reason));
}

void camera_end(CameraState& c, SessionShared& s) {
  if (!std::exchange(c.on, false)) return;
  (void)s.to_host.send(to_host::Camera{s.session_id, false});
}

bool camera_command(CameraState& c, CameraCtx& ctx, SessionCmd& cmd) {
  return std::visit(
      [&](auto& m) -> bool {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, session_cmd::Camera>) {
          camera_request(c, ctx, m.on);
        } else if constexpr (std::is_same_v<M, session_cmd::CameraOn>) {
          camera_start(c, ctx);
        } else if constexpr (std::is_same_v<M, session_cmd::CameraFrame>) {
          // At most two pictures wait for the viewer's acknowledgement; anything else is dropped.
          if (c.on && jpeg_picture(m.jpeg) && c.sent - c.acked <= 1) {
            ++c.sent;
            ctx.fx.messages.emplace_back(host_msg::CameraFrame{c.sent, crypto::base64_padded_encode(m.jpeg)});
          }
        } else if constexpr (std::is_same_v<M, session_cmd::CameraAck>) {
          if (m.seq <= c.sent && m.seq > c.acked) c.acked = m.seq;
        } else if constexpr (std::is_same_v<M, session_cmd::CameraStop>) {
          if (std::exchange(c.on, false)) camera_off(ctx, m.reason);
        } else if constexpr (std::is_same_v<M, session_cmd::CameraUnattended>) {
          ctx.shared.camera_unattended.store(m.allowed);
        } else {
          return false;
        }
        return true;
      },
      cmd);
}

}  // namespace pontra::session
