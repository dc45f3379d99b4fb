#include "engine/session/dispatch.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "engine/log/log.hpp"
#include "engine/session/console_requests.hpp"
#include "engine/session/perm_change.hpp"
#include "engine/transfer/clip_shared.hpp"
#include "engine/transfer/fm_request.hpp"

namespace pontra::session {

void dispatch_answer(SessionShared& s, const session_cmd::Answer& answer) {
  // The question table's lock is held to the end; the two tables below are taken inside it, one after the other.
  std::lock_guard questions(s.questions_mu);
  if (auto it = s.pending_questions.find(answer.id); it != s.pending_questions.end()) {
    auto tx = std::move(it->second);
    s.pending_questions.erase(it);
    (void)tx.send(answer.granted);
    return;
  }
  if (answer.granted) return;  // a late "yes" changes nothing
  std::optional<std::uint32_t> request;
  {
    std::lock_guard lock(s.question_requests_mu);
    if (auto it = s.question_requests.find(answer.id); it != s.question_requests.end()) request = it->second;
  }
  if (!request) return;
  auto cancel = s.running_requests.with([&](auto& running) -> std::shared_ptr<std::atomic<bool>> {
    auto it = running.find(*request);
    return it == running.end() ? nullptr : it->second;
  });
  if (!cancel) return;
  {
    std::lock_guard lock(s.request_notify_mu);
    if (auto it = s.request_notify.find(*request); it != s.request_notify.end())
      (void)it->second.send(RequestCancelled{*request, "person"});
  }
  cancel->store(true);
}

void dispatch_request_text(SessionShared& s, const session_cmd::RequestText& text) {
  s.pending_text.with([&](auto& slot) {
    if (slot && slot->first == text.id) (void)slot->second.send(text.text);
  });
}

void dispatch_fm(LoopState& st, session_cmd::Fm fm) {
  auto& clip = *st.shared->clip;
  if (auto* part = std::get_if<viewer_msg::FmPutPart>(&fm.request)) {
    transfer::fm_put_part_add(clip, part->id, part->files);
    return;
  }
  if (auto* put = std::get_if<viewer_msg::FmPut>(&fm.request)) {
    put->files = transfer::fm_put_parts_take(clip, put->id, std::move(put->files));
  }
  st.transfers.fm.push_back(std::move(fm));
}

void dispatch_clip_policy(LoopState& st, const session_cmd::ClipPolicy& policy) {
  SessionShared& s = *st.shared;
  const bool sent_before = s.clip_host_sends.exchange(policy.send);
  const bool received_before = s.clip_host_receives.exchange(policy.receive);
  clipboard_enabled(s);
  if ((sent_before == policy.send && received_before == policy.receive) || !st.authorized) return;
  log::info(kLogTarget, "sesja {}: schowek hosta - wysylanie {}, przyjmowanie {}", s.session_id, policy.send,
            policy.receive);
  st.outbox.emplace_back(clip_policy_msg(s));
}

void console_close_step(LoopState& st, std::optional<std::uint32_t> id, const std::string& reason) {
  std::optional<std::uint32_t> closed;
  json::Value data = json::Value::object();
  if (st.console_closer) {
    closed = st.console_closer(id, reason);
    data.add("action", "close");
    data.add("by", reason);
  } else if (auto c = console_closed(*st.shared, id, reason)) {
    closed = c->request;
    data = std::move(c->data);
  }
  if (!closed) return;
  if (reason != "session_end") {
    host_msg::Console msg;
    msg.id = *closed;
    msg.state = "closed";
    msg.reason = reason;
    st.outbox.emplace_back(std::move(msg));
  }
  st.recorder.timeline_event("console", std::move(data));
}

void bitlocker_key_start(LoopState& st, const session_cmd::BitlockerKey& request) {
  json::Value data = json::Value::object();
  data.add("id", request.id);
  st.recorder.timeline_event("bitlocker_key", std::move(data));
  st.bitlocker_requests.push_back(request);
}
void console_open_start(LoopState& st, const session_cmd::ConsoleOpen& request) {
  st.console_requests.emplace_back(request);
}
void console_run_start(LoopState& st, const session_cmd::ConsoleRun& request) {
  st.console_requests.emplace_back(request);
}
void console_window_start(LoopState& st, const session_cmd::ConsoleWindow& request) {
  st.console_requests.emplace_back(request);
}

void module_run_start(LoopState& st, const session_cmd::ModuleRun& request) {
  json::Value data = json::Value::object();
  data.add("id", request.id);
  data.add("module", request.module);
  st.recorder.timeline_event("module", std::move(data));
  st.module_runs.push_back(request);
}

// The report task gives the running flag back when it ends.
void diag_start(LoopState& st, const session_cmd::Diag&) { st.diag_request = true; }

bool dispatch_command(LoopState& st, SessionCmd& cmd) {
  SessionShared& s = *st.shared;
  return std::visit(
      [&](auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, session_cmd::ModuleRun>) {
          module_run_start(st, c);
        } else if constexpr (std::is_same_v<C, session_cmd::BitlockerKey>) {
          bitlocker_key_start(st, c);
        } else if constexpr (std::is_same_v<C, session_cmd::ConsoleOpen>) {
          console_open_start(st, c);
        } else if constexpr (std::is_same_v<C, session_cmd::ConsoleRun>) {
          console_run_start(st, c);
        } else if constexpr (std::is_same_v<C, session_cmd::ConsoleWindow>) {
          console_window_start(st, c);
        } else if constexpr (std::is_same_v<C, session_cmd::ConsoleClose>) {
          console_close_step(st, c.id, c.reason);
        } else if constexpr (std::is_same_v<C, session_cmd::Diag>) {
          if (!s.diag_running.exchange(true)) diag_start(st, c);
        } else if constexpr (std::is_same_v<C, session_cmd::Answer>) {
          dispatch_answer(s, c);
        } else if constexpr (std::is_same_v<C, session_cmd::RequestText>) {
          dispatch_request_text(s, c);
        } else if constexpr (std::is_same_v<C, session_cmd::FilesOffer>) {
          st.transfers.offers.push_back(std::move(c));
        } else if constexpr (std::is_same_v<C, session_cmd::FilesGet>) {
          st.transfers.fetches.push_back(c.id);
        } else if constexpr (std::is_same_v<C, session_cmd::FilesCancel>) {
          st.cancels.push_back({TransferCancelStep::Kind::clip, c.id, std::nullopt});
        } else if constexpr (std::is_same_v<C, session_cmd::TransferCancel>) {
          st.cancels.push_back({TransferCancelStep::Kind::clip, c.id, std::string("cancelled_by_host")});
        } else if constexpr (std::is_same_v<C, session_cmd::FileRequestAnswer>) {
          transfer::clip_request_answer(*s.clip, c.id, c.allow);
        } else if constexpr (std::is_same_v<C, session_cmd::FilesOfferRefused>) {
          st.outbox.emplace_back(host_msg::FilesCancel{c.id, std::move(c.reason)});
        } else if constexpr (std::is_same_v<C, session_cmd::Fm>) {
          dispatch_fm(st, std::move(c));
        } else if constexpr (std::is_same_v<C, session_cmd::OwnDeviceFiles>) {
          (void)s.clip->no_ask.exchange(c.on);
        } else if constexpr (std::is_same_v<C, session_cmd::FmWithoutConsent>) {
          (void)s.clip->fm_unattended.exchange(c.on);
        } else if constexpr (std::is_same_v<C, session_cmd::ClipPolicy>) {
          dispatch_clip_policy(st, c);
        } else if constexpr (std::is_same_v<C, session_cmd::SetPerm>) {
          perm_change(st, c.perm);
        } else {
          return false;
        }
        return true;
      },
      cmd);
}

}  // namespace pontra::session
