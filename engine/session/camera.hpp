#pragma once

// The camera picture relayed to the viewer: the viewer's request (answered at once when it cannot be granted, else
// one question to the person at the computer, or no question in a session nobody attends with the host's setting
// on), the start once the question was agreed, the pictures with their own flow control (at most two
// unacknowledged) and the stop.

#include <cstdint>
#include <string>

#include "engine/channels/channels.hpp"
#include "engine/session/audio_step.hpp"

namespace pontra::session {

struct SessionShared;

// The largest picture relayed.
inline constexpr std::size_t kCameraPictureMax = 0xB800;

struct CameraState {
  bool wanted = false;  // the viewer's last "camera"
  bool on = false;
  std::uint32_t sent = 0;   // the last picture's number
  std::uint32_t acked = 0;  // the last number the viewer acknowledged
};

struct CameraCtx {
  SessionShared& shared;
  bool authorized = false;
  MediaEffects& fx;
};

// Whether the computer has a camera now.
bool camera_available(const SessionShared& s);

// Handles `Camera`, `CameraOn`, `CameraFrame`, `CameraAck`, `CameraStop` and `CameraUnattended`; false for every
// other kind.
bool camera_command(CameraState& c, CameraCtx& ctx, SessionCmd& cmd);

// Switches the relay off for `reason` and tells the viewer, the timeline and the host service.
void camera_off(CameraCtx& ctx, const std::string& reason);

// At the session's end: a running camera is reported off to the host service, without a word to the viewer.
void camera_end(CameraState& c, SessionShared& s);

}  // namespace pontra::session
