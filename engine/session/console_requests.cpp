#include "engine/session/console_requests.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include "engine/console/runner.hpp"
#include "engine/log/log.hpp"
#include "engine/platform/platform.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/channel.hpp"
#include "engine/rt/oneshot.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/session/module_jobs.hpp"
#include "engine/session/readers.hpp"
#include "engine/session/replies.hpp"
#include "engine/session/shared.hpp"
#include "engine/session/task.hpp"
#include "engine/util/json_writer.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::session {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kKeptChars = 300;
constexpr std::uint64_t kEntryCost = 160;
constexpr std::uint32_t kMostEntries = 500;
constexpr std::uint64_t kMostBytes = 262144;

std::atomic<std::uint64_t> g_console_tokens{1};

void timeline(SessionShared& s, std::string kind, json::Value data) {
  if (auto inbox = s.inbox.upgrade()) (void)inbox->send(session_cmd::Event{std::move(kind), std::move(data)});
}

void close_request(SessionShared& s, std::string reason, std::uint32_t request) {
  if (auto inbox = s.inbox.upgrade()) (void)inbox->send(session_cmd::ConsoleClose{request, std::move(reason)});
}

bool has_input(const SessionShared& s) {
  const auto perm = s.perm->copy();
  return perm && perm->input;
}

bool allowed(const ConsoleTaskEnv& env) { return env.allowed && env.allowed->load(); }

// The messages are built outside the waits: GCC 12 mishandles braced temporaries in a co_await.
HostMsg console_msg(std::uint32_t request, std::string state, std::optional<std::string> reason,
                    std::optional<std::string> shell = std::nullopt, bool elevated = false) {
  return host_msg::Console{request, std::move(state), std::move(reason), std::move(shell), elevated};
}

rt::Awaitable<void> answer(SessionShared& s, std::uint32_t request, std::string state,
                           std::optional<std::string> reason, std::optional<std::string> shell = std::nullopt,
                           bool elevated = false) {
  HostMsg msg = console_msg(request, std::move(state), std::move(reason), std::move(shell), elevated);
  co_await send_control(s, std::move(msg));
}

rt::Awaitable<void> window_failed(SessionShared& s, std::string reason) {
  HostMsg msg = host_msg::ConsoleWindow{"failed", std::move(reason), std::nullopt};
  co_await send_control(s, std::move(msg));
}

HostMsg exit_msg(std::uint32_t request, std::uint32_t seq, std::optional<std::string> error,
                 const platform::ConsoleResult& r = {}) {
  host_msg::ConsoleExit m;
  m.id = request;
  m.seq = seq;
  m.code = r.exit_code;
  m.cwd = r.cwd;
  m.truncated = r.truncated;
  m.timeout = r.timeout;
  m.cancelled = r.cancelled;
  m.error = std::move(error);
  return m;
}

rt::Awaitable<void> exit_error(SessionShared& s, std::uint32_t request, std::uint32_t seq, std::string error) {
  HostMsg msg = exit_msg(request, seq, std::move(error));
  co_await send_control(s, std::move(msg));
}

// Runs `fn` on the pool; its failure (a throw, or a pool shutting down) gives `fallback`.
template <class T>
rt::Awaitable<T> blocking(rt::BlockingPool& pool, std::function<T()> fn, T fallback) {
  try {
    T value = co_await rt::spawn_blocking(pool, std::move(fn));
    co_return value;
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    co_return fallback;
  }
}

struct OpenProbe {
  std::vector<std::string> shells;
  bool elevated = false;
  std::optional<std::string> agent_error;
};

// The shell `wanted` names in `ids` (the first for ""), or none.
std::optional<std::string> choose_shell(const std::vector<std::string>& ids, const std::string& wanted) {
  if (ids.empty()) return std::nullopt;
  if (wanted.empty()) return ids.front();
  for (const auto& id : ids) {
    if (id == wanted) return id;
  }
  return std::nullopt;
}

std::vector<std::string> shell_ids(platform::Platform& p) {
  std::vector<std::string> ids;
  for (auto& shell : p.console_shells()) ids.push_back(std::move(shell.id));
  return ids;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) (void)util::utf8_next(text, pos);
  return n;
}

}  // namespace

bool privacy_mode_active(const SessionShared& s) {
  if (!s.registry) return false;
  std::lock_guard lock(s.registry->privacy_mu);
  return s.registry->privacy_owner.has_value();
}

void console_release_async(const SessionShared& s, std::uint64_t token) {
  std::thread([platform = s.platform, token] {
    if (platform) platform->console_notify(static_cast<std::int64_t>(token));
  }).detach();
}

std::optional<ConsoleClosed> console_closed(SessionShared& s, std::optional<std::uint32_t> request,
                                            std::string_view reason) {
  auto slot = s.console.with([&](std::optional<ConsoleSlot>& c) -> std::optional<ConsoleSlot> {
    if (!c || (request && c->request != *request)) return std::nullopt;
    return std::exchange(c, std::nullopt);
  });
  if (!slot) return std::nullopt;
  if (slot->cancel) slot->cancel->store(true);
  question_withdraw(s, slot->number);
  console_release_async(s, slot->token);
  console_state_msg(s, slot->number, slot->open ? "done" : "cancelled", std::string(reason));
  log::info(kLogTarget, "sesja {}: konsola zamknieta ({}, polecen: {})", s.session_id, reason, slot->commands);
  const auto lived = s.clock->now() - slot->opened_at;
  json::Value data = json::Value::object();
  data.add("action", "close");
  data.add("by", std::string(reason));
  data.add("commands", slot->commands);
  data.add("duration_s", lived.count() > 0 ? static_cast<std::uint64_t>(
                                                 std::chrono::duration_cast<std::chrono::seconds>(lived).count())
                                           : std::uint64_t{0});
  data.add("was_open", slot->open);
  return ConsoleClosed{slot->request, std::move(data)};
}

bool console_cancel(SessionShared& s, std::uint32_t request) {
  return s.console.with([&](std::optional<ConsoleSlot>& c) {
    if (!c || c->request != request || !c->cancel) return false;
    c->cancel->store(true);
    return true;
  });
}

std::optional<std::string> timeline_command_text(ConsoleBudget& budget, std::string_view cmd, bool* first_refusal) {
  std::string kept(util::utf8_prefix(cmd, kKeptChars));
  if (kept.size() < cmd.size()) kept += "\u2026";
  std::string written;
  json::append_string(written, kept);
  const std::uint64_t cost = written.size() + kEntryCost;
  if (first_refusal) *first_refusal = false;
  if (budget.entries < kMostEntries && cost <= kMostBytes && budget.bytes + cost <= kMostBytes) {
    budget.entries += 1;
    budget.bytes += cost;
    return kept;
  }
  if (first_refusal) *first_refusal = !budget.exhausted;
  budget.exhausted = true;
  return std::nullopt;
}

std::vector<std::string_view> utf8_chunks(std::string_view text, std::size_t largest) {
  std::vector<std::string_view> pieces;
  while (text.size() > largest) {
    std::size_t cut = largest;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // Nothing but continuation bytes before the size: cut at the size, or the loop would never end.
    if (cut == 0) cut = largest;
    pieces.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  if (!text.empty()) pieces.push_back(text);
  return pieces;
}

rt::Awaitable<void> console_open_task(std::shared_ptr<SessionShared> s, std::string shell, std::uint32_t request,
                                      ConsoleTaskEnv env) {
  if (!has_input(*s)) {
    co_await answer(*s, request, "failed", "forbidden");
    co_return;
  }
  if (!allowed(env)) {
    co_await answer(*s, request, "failed", "disabled");
    co_return;
  }
  activity_now(*s);
  const std::uint64_t token = g_console_tokens.fetch_add(1);

  std::function<OpenProbe()> probe = [platform = s->platform, token] {
    OpenProbe out;
    out.shells = shell_ids(*platform);
    if (out.shells.empty()) return out;
    out.elevated = platform->is_elevated();
    if (auto err = platform->console_elevation(json::Value(token))) {
      const auto text = err->as_string();
      out.agent_error = text ? std::string(*text) : std::string("failed");
    }
    return out;
  };
  OpenProbe none;
  const OpenProbe found = co_await blocking<OpenProbe>(*env.pool, std::move(probe), std::move(none));
  if (found.shells.empty()) {
    console_release_async(*s, token);
    {
      co_await answer(*s, request, "failed", "unsupported");
      co_return;
    }
  }
  if (found.agent_error) {
    console_release_async(*s, token);
    {
      co_await answer(*s, request, "failed",
                      *found.agent_error == "agent_unavailable" ? "agent_unavailable" : "failed");
      co_return;
    }
  }
  const auto chosen = choose_shell(found.shells, shell);
  if (!chosen) {
    console_release_async(*s, token);
    {
      co_await answer(*s, request, "failed", "bad_shell");
      co_return;
    }
  }
  const std::uint32_t number = next_question_number();
  const bool filled = s->console.with([&](std::optional<ConsoleSlot>& c) {
    if (c) return false;
    ConsoleSlot slot;
    slot.shell = *chosen;
    slot.opened_at = s->clock->now();
    slot.token = token;
    slot.request = request;
    slot.number = number;
    slot.elevated = found.elevated;
    c = std::move(slot);
    return true;
  });
  if (!filled) {
    console_release_async(*s, token);
    {
      co_await answer(*s, request, "failed", "busy");
      co_return;
    }
  }
  if (privacy_mode_active(*s)) {
    s->console.with([&](std::optional<ConsoleSlot>& c) {
      if (c && c->number == number) c.reset();
    });
    console_release_async(*s, token);
    {
      co_await answer(*s, request, "failed", "privacy_mode");
      co_return;
    }
  }
  log::info(kLogTarget, "sesja {}: konsola ({}{}) - pytanie przy komputerze", s->session_id, *chosen,
            found.elevated ? ", administrator" : "");
  json::Value args = json::Value::object();
  args.add("shell", *chosen);
  HostMsg notice = console_msg(request, "awaiting_host", std::nullopt);
  const ApprovalOutcome outcome = co_await ask_host_approval(s, found.elevated ? "console_admin" : "console", number,
                                                             std::move(args), std::move(notice), env.approval_limit);
  const bool current = s->console.with([&](std::optional<ConsoleSlot>& c) {
    if (!c || c->number != number) return false;
    if (outcome.approved()) {
      c->open = true;
      c->opened_at = s->clock->now();
    } else {
      c.reset();
    }
    return true;
  });
  if (!current) co_return;  // closed meanwhile: its closer has told everyone
  if (!outcome.approved()) {
    const std::string& refusal = *outcome.refusal;
    console_release_async(*s, token);
    log::info(kLogTarget, "sesja {}: konsola - {} przy komputerze", s->session_id, refusal);
    co_await answer(*s, request, "denied", refusal);
    console_state_msg(*s, number, "denied", refusal);
    json::Value data = json::Value::object();
    data.add("action", "denied");
    data.add("reason", refusal);
    data.add("shell", *chosen);
    timeline(*s, "console", std::move(data));
    co_return;
  }
  log::info(kLogTarget, "sesja {}: konsola otwarta ({})", s->session_id, *chosen);
  co_await answer(*s, request, "open", std::nullopt, *chosen, found.elevated);
  console_state_msg(*s, number, "running", *chosen);
  json::Value data = json::Value::object();
  data.add("action", "open");
  if (found.elevated) data.add("admin", true);
  data.add("shell", *chosen);
  timeline(*s, "console", std::move(data));
}

rt::Awaitable<void> console_window_task(std::shared_ptr<SessionShared> s, std::string shell, ConsoleTaskEnv env) {
  if (!has_input(*s)) {
    co_await window_failed(*s, "forbidden");
    co_return;
  }
  if (!allowed(env)) {
    co_await window_failed(*s, "disabled");
    co_return;
  }
  activity_now(*s);
  using Probe = std::pair<std::vector<std::string>, bool>;
  std::function<Probe()> probe = [platform = s->platform] {
    Probe out{shell_ids(*platform), false};
    if (!out.first.empty()) out.second = platform->console_window_supported();
    return out;
  };
  const Probe found = co_await blocking<Probe>(*env.pool, std::move(probe), Probe());
  if (found.first.empty() || !found.second) {
    co_await window_failed(*s, "unsupported");
    co_return;
  }
  const auto chosen = choose_shell(found.first, shell);
  if (!chosen) {
    co_await window_failed(*s, "bad_shell");
    co_return;
  }
  if (s->console_window_busy.exchange(true)) {
    co_await window_failed(*s, "busy");
    co_return;
  }
  auto change = system_action_begin(s->registry);
  if (!change) {
    s->console_window_busy.store(false);
    {
      co_await window_failed(*s, "privacy_mode");
      co_return;
    }
  }
  log::info(kLogTarget, "sesja {}: okno konsoli administratora ({}) - okno UAC przy komputerze", s->session_id,
            *chosen);
  console_state_msg(*s, next_question_number(), "window", *chosen);
  std::function<std::optional<std::string>()> open = [platform = s->platform, id = *chosen] {
    auto r = platform->console_window(id);
    return r ? std::optional<std::string>() : std::optional<std::string>(r.error().message);
  };
  std::optional<std::string> error;
  try {
    error = co_await rt::spawn_blocking(*env.pool, std::move(open));
  } catch (const std::exception& e) {
    if (is_cancellation(e)) {
      s->console_window_busy.store(false);
      throw;
    }
    error = e.what();
  }
  if (!error) session_registry_touch(*s->registry, *s->clock);
  change->reset();
  s->console_window_busy.store(false);
  std::string result = "opened";
  if (error) {
    const bool known =
        *error == "bad_shell" || *error == "uac_denied" || *error == "unsupported" || *error == "agent_unavailable";
    result = known ? *error : "failed";
  }
  log::info(kLogTarget, "sesja {}: okno konsoli administratora - {}", s->session_id, result);
  json::Value data = json::Value::object();
  data.add("action", "admin_window");
  data.add("result", result);
  data.add("shell", *chosen);
  timeline(*s, "console", std::move(data));
  if (error) {
    co_await window_failed(*s, result);
    co_return;
  }
  HostMsg opened = host_msg::ConsoleWindow{"opened", std::nullopt, *chosen};
  co_await send_control(*s, std::move(opened));
}

rt::Awaitable<void> console_run_task(std::shared_ptr<SessionShared> s, std::string cmd, std::uint32_t request,
                                     std::uint32_t seq, ConsoleTaskEnv env) {
  if (auto bad = console::console_check_command(cmd)) {
    co_await exit_error(*s, request, seq, *bad);
    co_return;
  }
  if (!has_input(*s)) {
    co_await exit_error(*s, request, seq, "not_open");
    co_return;
  }
  struct Claim {
    std::string shell;
    std::optional<std::string> cwd;
    std::uint64_t token = 0;
    bool elevated = false;
    std::uint32_t number = 0;
    std::shared_ptr<std::atomic<bool>> cancel;
  };
  std::optional<std::string> refusal;
  const auto claim = s->console.with([&](std::optional<ConsoleSlot>& c) -> std::optional<Claim> {
    if (!c || c->request != request || !c->open) {
      refusal = "not_open";
      return std::nullopt;
    }
    if (c->cancel) {
      refusal = "busy";
      return std::nullopt;
    }
    c->cancel = std::make_shared<std::atomic<bool>>(false);
    c->running = seq;
    c->commands += 1;
    return Claim{c->shell, c->cwd, c->token, c->elevated, c->number, c->cancel};
  });
  if (!claim) {
    co_await exit_error(*s, request, seq, *refusal);
    co_return;
  }
  activity_now(*s);

  bool first_refusal = false;
  const auto kept =
      s->console_budget.with([&](ConsoleBudget& budget) { return timeline_command_text(budget, cmd, &first_refusal); });
  if (kept) {
    json::Value data = json::Value::object();
    data.add("cmd", *kept);
    data.add("elevated", claim->elevated);
    data.add("seq", seq);
    data.add("shell", claim->shell);
    timeline(*s, "console_cmd", std::move(data));
  } else if (first_refusal) {
    json::Value data = json::Value::object();
    data.add("cmd_omitted", true);
    data.add("seq", seq);
    timeline(*s, "console_cmd", std::move(data));
  }
  console_state_msg(*s, claim->number, "command", cmd);
  log::info(kLogTarget, "sesja {}: konsola - polecenie {} ({} znakow)", s->session_id, seq, char_count(cmd));

  auto [tx, rx] = rt::Channel<std::string>();
  auto [result_tx, result_rx] = rt::Oneshot<Result<platform::ConsoleResult>>();
  auto done = std::make_shared<rt::OneshotSender<Result<platform::ConsoleResult>>>(std::move(result_tx));
  platform::ConsoleRequest run{claim->shell, cmd, claim->cwd, claim->token};
  auto sink = std::make_shared<platform::ConsoleOutput>(console_output_sink(std::move(tx)));
  const bool queued = env.pool->submit([platform = s->platform, run, sink, done, cancel = claim->cancel]() mutable {
    Result<platform::ConsoleResult> result = fail("failed");
    try {
      // The sink goes with the run, so the output channel closes when the run returns.
      result = platform->console_run(run, std::move(*sink), cancel);
    } catch (const std::exception& e) {
      result = fail(e.what());
    }
    sink.reset();
    (void)done->send(std::move(result));
  });
  if (!queued) sink.reset();
  done.reset();
  for (;;) {
    auto chunk = co_await rx.recv();
    if (!chunk) break;
    activity_now(*s);
    for (const auto piece : utf8_chunks(*chunk, kConsolePiece)) {
      HostMsg out = host_msg::ConsoleOut{request, seq, std::string(piece)};
      co_await send_control(*s, std::move(out));
    }
  }
  auto received = co_await result_rx.recv();
  Result<platform::ConsoleResult> result = received ? std::move(*received) : fail("failed");

  s->console.with([&](std::optional<ConsoleSlot>& c) {
    if (!c || c->request != request || c->token != claim->token) return;
    c->cancel.reset();
    if (result && result->cwd) c->cwd = result->cwd;
  });
  activity_now(*s);

  if (!result) {
    const std::string error = result.error().message;
    log::warn(kLogTarget, "sesja {}: konsola - polecenie {}: {}", s->session_id, seq, error);
    if (kept) {
      json::Value data = json::Value::object();
      data.add("code", json::Value());
      data.add("error", error);
      data.add("seq", seq);
      timeline(*s, "console_exit", std::move(data));
    }
    co_await exit_error(*s, request, seq, error);
    if (error == "user_changed") close_request(*s, "user_changed", request);
    co_return;
  }
  const auto& r = *result;
  if (kept) {
    json::Value data = json::Value::object();
    data.add("cancelled", r.cancelled);
    data.add("code", r.exit_code ? json::Value(*r.exit_code) : json::Value());
    data.add("seq", seq);
    data.add("timeout", r.timeout);
    data.add("truncated", r.truncated);
    timeline(*s, "console_exit", std::move(data));
  }
  HostMsg done_msg = exit_msg(request, seq, std::nullopt, r);
  co_await send_control(*s, std::move(done_msg));
}

}  // namespace pontra::session
