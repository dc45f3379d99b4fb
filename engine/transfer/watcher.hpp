#pragma once

// The host clipboard watcher of a session: once a second it forwards what is new on the host clipboard to the
// viewer (text as "clip", a picture as a PNG "image" blob, files as an offer), never a password manager's
// concealed item and never what the viewer itself put there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/platform/platform.hpp"
#include "engine/protocol/peer_channel.hpp"
#include "engine/rt/channel.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/rt/timer.hpp"
#include "engine/transfer/clip_shared.hpp"
#include "engine/util/guarded.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::transfer {

// What the watcher reads and writes of its session.
struct ClipWatchSession {
  std::string session_id;
  std::shared_ptr<ClipShared> clip;  // its platform and permission cell are the session's
  rt::BlockingPool* pool = nullptr;  // clipboard reads of files and pictures, PNG encoding
  // The session's end flag.
  std::function<bool()> ended;
  // The host sends its clipboard and the viewer receives it.
  std::function<bool()> send_allowed;
  // The last clipboard text, shared with the handling of the viewer's own clipboard text.
  std::shared_ptr<util::Guarded<std::optional<std::string>>> last_text;
  // Writes one session journal event.
  std::function<void(std::string_view kind, const json::Value& data)> journal;
  // The PNG encoder; unset: the clipboard service's.
  std::function<std::optional<std::vector<std::uint8_t>>(const platform::ClipboardImage&)> encode_png;
};

// Runs the watcher on a one-second tick until the session ends. Ticks missed while a pass runs follow at once.
rt::Awaitable<void> clipboard_watch_task(std::shared_ptr<session::PeerChannel> control, ClipWatchSession s);

// The same on the ticks of `ticks`: a pass per tick; it returns at the end flag or when the ticks stop.
rt::Awaitable<void> clipboard_watch_run(std::shared_ptr<session::PeerChannel> control, ClipWatchSession s,
                                        rt::Receiver<rt::Tick> ticks);

}  // namespace pontra::transfer
