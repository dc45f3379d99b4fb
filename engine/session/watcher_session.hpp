#pragma once

// The clipboard watcher's view of a host session's shared record.

#include <memory>

#include "engine/session/shared.hpp"
#include "engine/transfer/watcher.hpp"

namespace pontra::transfer {

inline ClipWatchSession clip_watch_session(const std::shared_ptr<session::SessionShared>& s, rt::BlockingPool& pool) {
  ClipWatchSession w;
  w.session_id = s->session_id;
  w.clip = s->clip;
  w.pool = &pool;
  std::weak_ptr<session::SessionShared> weak = s;
  w.ended = [weak] {
    auto shared = weak.lock();
    return !shared || shared->ended.load() || shared->ending.load();
  };
  w.send_allowed = [weak] {
    auto shared = weak.lock();
    return shared && shared->clip_host_sends.load() && shared->clip_viewer_accepts.load();
  };
  // The session's own cell, kept alive with the record.
  w.last_text = std::shared_ptr<util::Guarded<std::optional<std::string>>>(s, &s->last_viewer_clip);
  w.journal = [weak](std::string_view kind, const json::Value& data) {
    if (auto shared = weak.lock()) session::journal_event(*shared, kind, data);
  };
  return w;
}

}  // namespace pontra::transfer
