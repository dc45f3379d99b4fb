#include "engine/session/bitlocker_key.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <exception>
#include <functional>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/primitives.hpp"
#include "engine/log/log.hpp"
#include "engine/platform/platform.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/channel.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/timer.hpp"
#include "engine/session/replies.hpp"
#include "engine/session/shared.hpp"
#include "engine/session/side_tasks.hpp"
#include "engine/session/waiters.hpp"

namespace pontra::session {
namespace {

using boost::asio::experimental::awaitable_operators::operator||;

// The reader's errors the viewer hears as they are; any other text is "error".
constexpr std::array<std::string_view, 6> kReadCodes{"needs_admin", "read_failed", "unsupported",
                                                     "not_found",   "cancelled",   "no_recovery_key"};

struct Request {
  std::shared_ptr<SessionShared> s;
  std::shared_ptr<PeerChannel> control;
  std::uint32_t id = 0;        // the viewer's number
  std::uint32_t question = 0;  // the number the shell knows the request by
  std::string drive;
};

rt::Awaitable<void> send_state(const Request& r, std::string_view state, std::optional<bool> backed_up = std::nullopt) {
  co_await send_control(r.control, bitlocker_state_reply(r.id, r.drive, std::string(state), backed_up));
}

// The viewer's state and the shell's notice of the same step.
rt::Awaitable<void> report(const Request& r, std::string_view state) {
  co_await send_state(r, state);
  bitlocker_state_event(*r.s, r.question, state);
}

std::vector<std::string> split_keys(std::string& text) {
  std::vector<std::string> keys;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (end > at) keys.emplace_back(text, at, end - at);
    at = end + 1;
  }
  crypto::wipe_text(text);
  return keys;
}

std::string joined(const std::vector<std::string>& keys) {
  std::size_t size = 0;
  for (const auto& k : keys) size += k.size() + 1;
  std::string out;
  out.reserve(size);
  for (const auto& k : keys) {
    if (!out.empty()) out += '\n';
    out += k;
  }
  return out;
}

// The question's answer: "allow", a refusal as the viewer hears it, "closed" or "timeout". Texts that answer
// nothing are dropped, each one giving the person a new full wait.
rt::Awaitable<std::string> await_question(rt::Receiver<std::string>& answers, rt::Duration limit) {
  for (;;) {
    auto got = co_await (answers.recv() || rt::sleep_for(limit));
    if (got.index() == 1) co_return "timeout";
    const std::optional<std::string>& text = std::get<0>(got);
    if (!text) co_return "closed";
    if (*text == "allow") co_return "allow";
    if (*text == "deny") co_return "denied";
    if (*text == "no_admin") co_return "needs_admin";
    if (*text == "viewer_cancel") co_return "cancelled";
  }
}

// The read on the blocking pool: the key texts, or the error text.
rt::Awaitable<Result<std::string>> read_keys(const Request& r, rt::BlockingPool& pool) {
  std::function<Result<std::string>()> job = [platform = r.s->platform, drive = r.drive] {
    return recovery_key_job(*platform, drive);
  };
  try {
    Result<std::string> got = co_await rt::spawn_blocking(pool, job);
    co_return got;
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    co_return fail(std::string(e.what()));
  }
}

struct Outcome {
  std::string result;
  bool backed_up = false;
};

// The person's decisions while the key is shown; "send" hands the keys over at most once.
rt::Awaitable<Outcome> await_display(const Request& r, rt::Receiver<std::string>& answers,
                                     const std::vector<std::string>& keys, bool can_send, rt::Duration limit) {
  const auto deadline = rt::SteadyClock::now() + limit;
  bool sent = false;
  for (;;) {
    const auto left = deadline - rt::SteadyClock::now();
    if (left <= rt::Duration::zero()) co_return Outcome{"timeout"};
    auto got = co_await (answers.recv() || rt::sleep_for(left));
    if (got.index() == 1) co_return Outcome{"timeout"};
    const std::optional<std::string>& text = std::get<0>(got);
    if (!text) co_return Outcome{"closed"};
    if (*text == "send") {
      if (!can_send || sent) {
        bitlocker_state_event(*r.s, r.question, "send_refused");
        continue;
      }
      sent = true;
      log::info(kLogTarget, "sesja {}: klucz BitLocker - zgoda na przekazanie technikowi", r.s->session_id);
      host_msg::BitlockerKeyValue value{r.id, r.drive, {}};
      for (std::size_t i = 0; i < keys.size(); ++i) value.keys.push_back({std::to_string(i + 1), keys[i]});
      co_await send_control(r.control, HostMsg(std::move(value)));
      co_await report(r, "sent");
      continue;
    }
    if (*text == "done") co_return Outcome{"done"};
    if (*text == "done_backed_up") co_return Outcome{"done", true};
    if (*text == "viewer_cancel") co_return Outcome{"cancelled"};
    if (*text == "read_failed") co_return Outcome{"show_failed"};
  }
}

// Tells the shell to hide the key and waits for its word, `limit` at a time, reminding the viewer and the shell
// after each wait that went unanswered. Ends without the word when the session ends: the answers' channel closes
// with it.
rt::Awaitable<bool> await_hidden(const Request& r, rt::Receiver<std::string>& answers, std::string_view result,
                                 rt::Duration limit) {
  SessionWaiter hidden = session_waiter_register(r.s->session_id, r.question);
  bitlocker_state_event(*r.s, r.question, result);
  for (;;) {
    const auto deadline = rt::SteadyClock::now() + limit;
    for (;;) {
      if (hidden.woken()) co_return true;
      if (answers.closed() || r.s->ended.load() || r.s->ending.load()) co_return false;
      const auto left = deadline - rt::SteadyClock::now();
      if (left <= rt::Duration::zero()) break;
      // A late answer of the person changes nothing here; the wait goes on.
      (void)co_await (hidden.wait() || answers.recv() || rt::sleep_for(left));
    }
    log::warn(kLogTarget, "sesja {}: klucz BitLocker - okno nie potwierdzilo ukrycia, blokada obrazu zostaje",
              r.s->session_id);
    co_await send_state(r, "hide_unconfirmed");
    bitlocker_state_event(*r.s, r.question, result);
  }
}

rt::Awaitable<void> after_slot(Request r, BitlockerTaskEnv env) {
  SessionShared& s = *r.s;
  auto [answer_tx, answer_rx] = rt::Channel<std::string>();
  ReleaseGuard answers = pending_text_register(r.s, r.question, std::move(answer_tx));

  (void)s.to_host.send(to_host::BitlockerRequest{s.session_id, r.drive, r.question});
  co_await send_state(r, "awaiting_host");
  const std::string answer = co_await await_question(answer_rx, env.answer_limit);
  if (answer != "allow") {
    log::info(kLogTarget, "sesja {}: klucz BitLocker - {}", s.session_id, answer);
    co_await report(r, answer);
    co_return;
  }

  s.platform->blackout_hold(true);
  ReleaseGuard image_lock([platform = s.platform] { platform->blackout_hold(false); });
  co_await rt::sleep_for(env.lock_settle);

  auto read = co_await read_keys(r, *env.pool);
  std::vector<std::string> keys;
  if (read) {
    keys = split_keys(*read);
    if (keys.empty()) read = fail(std::string("no_recovery_key"));
  }
  ReleaseGuard wipe([&keys] {
    for (std::string& k : keys) crypto::wipe_text(k);
  });
  if (!read) {
    const std::string& e = read.error().message;
    log::info(kLogTarget, "sesja {}: klucz BitLocker - odczyt: {}", s.session_id, e);
    const bool known = std::find(kReadCodes.begin(), kReadCodes.end(), e) != kReadCodes.end();
    image_lock.reset();
    co_await report(r, known ? std::string_view(e) : std::string_view("error"));
    co_return;
  }

  const bool can_send = s.verified_viewer_key.copy().has_value();
  (void)s.to_host.send(to_host::BitlockerShow{s.session_id, r.drive, joined(keys), r.question, can_send});
  log::info(kLogTarget, "sesja {}: klucz BitLocker pokazany przy komputerze", s.session_id);
  co_await send_state(r, "shown");

  const Outcome outcome = co_await await_display(r, answer_rx, keys, can_send, env.display_limit);
  wipe.reset();
  if (co_await await_hidden(r, answer_rx, outcome.result, env.hide_limit)) co_await rt::sleep_for(env.hide_settle);
  image_lock.reset();

  log::info(kLogTarget, "sesja {}: klucz BitLocker - koniec ({}, zabezpieczony: {})", s.session_id, outcome.result,
            outcome.backed_up);
  co_await send_state(r, outcome.result, outcome.backed_up);
}

}  // namespace

std::optional<std::string> bitlocker_drive(std::string_view drive) {
  if (drive.size() != 2 || drive[1] != ':') return std::nullopt;
  const char letter = drive[0];
  if (letter >= 'a' && letter <= 'z') return std::string{static_cast<char>(letter - 'a' + 'A'), ':'};
  if (letter >= 'A' && letter <= 'Z') return std::string(drive);
  return std::nullopt;
}

rt::Awaitable<void> bitlocker_key_task(std::shared_ptr<SessionShared> s, std::shared_ptr<PeerChannel> control,
                                       std::uint32_t id, std::string drive, BitlockerTaskEnv env) {
  Request r{s, std::move(control), id, 0, drive};
  const std::optional<std::string> checked = bitlocker_drive(drive);
  if (!checked) {
    co_await send_state(r, "bad_args");
    co_return;
  }
  r.drive = *checked;
  const std::vector<std::string> modules =
      s->platform ? s->platform->platform_module_ids() : std::vector<std::string>{};
  if (std::find(modules.begin(), modules.end(), kRecoveryKeyModule) == modules.end()) {
    co_await send_state(r, "unsupported");
    co_return;
  }
  if (!ui_can_ask(s->uipc, "bitlocker")) {
    log::info(kLogTarget, "sesja {}: klucz BitLocker - aplikacja przy komputerze go nie obsluguje", s->session_id);
    co_await send_state(r, "host_app");
    co_return;
  }
  r.question = next_question_number();
  const bool taken = s->bitlocker_slot.with([&](std::optional<std::uint32_t>& slot) {
    if (slot) return false;
    slot = r.question;
    return true;
  });
  if (!taken) {
    co_await send_state(r, "busy");
    co_return;
  }
  // Released on every way out, a dropped task included.
  ReleaseGuard slot([weak = std::weak_ptr<SessionShared>(s), question = r.question] {
    if (auto shared = weak.lock()) {
      shared->bitlocker_slot.with([&](std::optional<std::uint32_t>& held) {
        if (held == question) held.reset();
      });
    }
  });
  co_await after_slot(std::move(r), env);
}

}  // namespace pontra::session
