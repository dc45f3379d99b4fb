#pragma once

// The file manager's view of a host session's shared record: its questions go through the session's approval
// with the process-wide question counter, its changes hold a system action, and its requests count as activity.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/rt/async.hpp"
#include "engine/session/approval.hpp"
#include "engine/session/readers.hpp"
#include "engine/session/shared.hpp"
#include "engine/transfer/fm_request.hpp"

namespace pontra::transfer {

inline rt::Awaitable<std::optional<std::string>> fm_session_ask(std::shared_ptr<session::SessionShared> s,
                                                                std::string kind, std::uint32_t number,
                                                                json::Value details, json::Value notice) {
  if (!s) co_return std::string("denied");  // the session is gone
  std::optional<session::HostMsg> wait = session::HostMsg(session::host_msg::Json{std::move(notice)});
  auto asking = session::ask_host_approval(std::move(s), std::move(kind), number, std::move(details), std::move(wait));
  auto outcome = co_await std::move(asking);
  co_return outcome.refusal;
}

inline FmSession fm_session(const std::shared_ptr<session::SessionShared>& s, ClipReceiveEnv env) {
  FmSession f;
  f.session_id = s->session_id;
  f.clip = s->clip;
  std::weak_ptr<session::SessionShared> weak = s;
  if (!env.system_action) {
    env.system_action = [registry = s->registry]() -> std::shared_ptr<void> {
      if (!registry) return std::make_shared<int>(0);
      auto held = session::system_action_begin(registry);
      if (!held) return nullptr;
      return std::make_shared<session::ReleaseGuard>(std::move(*held));
    };
  }
  f.env = std::move(env);
  // The session's own lock, kept alive with the record.
  f.question_lock = std::shared_ptr<rt::AsyncMutex>(s, &s->fm_question_lock);
  f.question_number = [] { return session::next_question_number(); };
  f.ask = [weak](std::string kind, std::uint32_t number, json::Value details, json::Value notice) {
    return fm_session_ask(weak.lock(), std::move(kind), number, std::move(details), std::move(notice));
  };
  f.touch = [weak] {
    if (auto shared = weak.lock()) session::activity_now(*shared);
  };
  return f;
}

}  // namespace pontra::transfer
