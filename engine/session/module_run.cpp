#include "engine/session/module_run.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "engine/log/log.hpp"
#include "engine/modules/generic.hpp"
#include "engine/modules/request_helpers.hpp"
#include "engine/modules/travok/run.hpp"
#include "engine/platform/platform.hpp"
#include "engine/rt/channel.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/session/module_jobs.hpp"
#include "engine/session/replies.hpp"
#include "engine/session/shared.hpp"
#include "engine/session/task.hpp"
#include "engine/session/tool_run.hpp"
#include "engine/transfer/clip_shared.hpp"
#include "engine/util/text.hpp"

namespace pontra::session {
namespace {

using boost::asio::experimental::awaitable_operators::operator&&;

struct RunRequest {
  std::shared_ptr<SessionShared> s;
  std::uint32_t id = 0;
  std::uint32_t number = 0;  // the question number, by which the shell knows the request
  std::string module;
  std::optional<std::string> label;  // for the system modules
};

// Arguments and messages are views or named locals: a temporary with a destructor inside a co_await expression is
// destroyed twice by this compiler.
rt::Awaitable<void> send_run_error(const RunRequest& r, std::string_view code) {
  HostMsg msg = module_error_reply(r.id, std::string(code));
  co_await send_control(*r.s, std::move(msg));
}

void run_timeline(const RunRequest& r, std::optional<std::string> what, std::string result) {
  diag_result_event(true, *r.s, r.id, r.module, std::move(what), std::move(result));
}

// A refusal at one of the checks: the viewer's answer, the journal's "denied" and, when given, the timeline.
rt::Awaitable<void> refuse_run(const RunRequest& r, std::string_view code, bool to_timeline) {
  co_await send_run_error(r, code);
  module_result_journal(*r.s, r.module, r.number, "denied", std::string(code));
  if (to_timeline) run_timeline(r, r.label, std::string(code));
}

ReleaseGuard hold_active(const std::shared_ptr<SessionShared>& s, std::uint32_t id) {
  return ReleaseGuard([weak = std::weak_ptr<SessionShared>(s), id] {
    if (auto shared = weak.lock()) shared->active_module_runs.with([&](auto& ids) { ids.erase(id); });
  });
}

// The blocking job's result; an exception thrown by the module counts as an error with its text.
rt::Awaitable<Result<json::Value>> module_job_await(const RunRequest& r, rt::BlockingPool& pool, json::Value args,
                                                    std::shared_ptr<std::atomic<bool>> cancel,
                                                    rt::Sender<ModuleProgressItem> progress) {
  auto job = [platform = r.s->platform, clock = r.s->clock, module = r.module, args = std::move(args),
              cancel = std::move(cancel), progress = std::move(progress)]() mutable {
    // The sender goes with the run's context, so the forwarder ends as soon as the module returns.
    return module_run_job(*platform, *clock, module, args, std::move(cancel), std::move(progress));
  };
  try {
    co_return co_await rt::spawn_blocking(pool, std::move(job));
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    co_return fail(std::string(e.what()));
  }
}

// The services listing's display text for the service the viewer named, so the person sees what the host calls
// it rather than what the viewer says it is.
rt::Awaitable<std::optional<std::string>> service_display_of(const RunRequest& r, rt::BlockingPool& pool,
                                                             const std::string& name) {
  Result<json::Value> listing = fail("not run");
  try {
    auto job = [platform = r.s->platform, clock = r.s->clock] { return services_listing_job(*platform, *clock); };
    listing = co_await rt::spawn_blocking(pool, std::move(job));
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
  }
  if (!listing) co_return std::nullopt;
  const auto* items = listing->find("items");
  if (items == nullptr || !items->is_array()) co_return std::nullopt;
  for (const auto& item : *items->if_array()) {
    const auto* n = item.find("name");
    if (n == nullptr || n->if_string() == nullptr || !util::equals_ascii_ci(*n->if_string(), name)) continue;
    const auto* d = item.find("display");
    if (d != nullptr && d->if_string() != nullptr) co_return *d->if_string();
    co_return std::nullopt;
  }
  co_return std::nullopt;
}

// Where a file-check restore would put its files back, worked out on the host, for the question.
rt::Awaitable<std::optional<json::Value>> restore_destinations_of(rt::BlockingPool& pool, const json::Value& args) {
  try {
    auto job = [args] { return modules::travok::travok_restore_destinations(args); };
    co_return co_await rt::spawn_blocking(pool, std::move(job));
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
  }
  co_return std::nullopt;
}

// Asks the person at the computer; true when the run may go on. Every other way has been answered and journalled.
rt::Awaitable<bool> ask_person(const RunRequest& r, const ModuleRunEnv& env, const json::Value& args, bool generic,
                               bool change, const std::string& key) {
  SessionShared& s = *r.s;
  s.module_questions.with([&](auto& m) { m.insert_or_assign(r.id, r.number); });
  ReleaseGuard question([weak = std::weak_ptr<SessionShared>(r.s), id = r.id, number = r.number] {
    if (auto shared = weak.lock()) {
      shared->module_questions.with([&](auto& m) {
        if (auto it = m.find(id); it != m.end() && it->second == number) m.erase(it);
      });
    }
  });
  json::Value data = args;
  if (generic) {
    if (auto* members = data.if_object())
      std::erase_if(*members, [](const json::Member& m) { return m.key == "display"; });
    const auto* name = args.find("name");
    if (r.module == "services" && change && name != nullptr && name->if_string() != nullptr) {
      if (auto display = co_await service_display_of(r, *env.pool, *name->if_string())) data.add("display", *display);
    }
  }
  if (r.module == "travok") {
    // The places a restore writes to are the host's own answer, never a text the viewer sent.
    if (auto* members = data.if_object())
      std::erase_if(*members, [](const json::Member& m) { return m.key == "destinations"; });
    if (auto shown = co_await restore_destinations_of(*env.pool, args)) data.add("destinations", std::move(*shown));
  }
  std::optional<HostMsg> waiting = HostMsg(host_msg::ModuleProgress{r.id, 0, "awaiting_host"});
  const ApprovalOutcome outcome =
      co_await ask_host_approval(r.s, r.module, r.number, std::move(data), std::move(waiting), env.approval_limit);
  const bool withdrawn = s.module_questions.with([&](auto& m) {
    const auto it = m.find(r.id);
    if (it == m.end() || it->second != r.number) return true;
    m.erase(it);
    return false;
  });
  question.reset();
  if (withdrawn) {
    log::info(kLogTarget, "sesja {}: modul {} - anulowany w trakcie pytania", s.session_id, r.module);
    co_await send_run_error(r, "cancelled");
    module_result_journal(s, r.module, r.number, "cancelled", std::nullopt);
    run_timeline(r, r.label, "cancelled");
    co_return false;
  }
  if (outcome.refusal) {
    log::info(kLogTarget, "sesja {}: modul {} - {} przy komputerze", s.session_id, r.module, *outcome.refusal);
    co_await refuse_run(r, *outcome.refusal, true);
    co_return false;
  }
  if (generic && !change) {
    s.approved_module_keys.with([&](auto& keys) { keys.insert(key); });
  } else if (change) {
    run_timeline(r, r.label, "approved");
  }
  co_return true;
}

rt::Awaitable<void> checked_run(RunRequest r, json::Value args, ModuleRunEnv env) {
  SessionShared& s = *r.s;
  const std::vector<std::string> offered = s.platform->platform_module_ids();
  if (std::find(offered.begin(), offered.end(), r.module) == offered.end()) {
    co_await send_run_error(r, platform::kUnsupported);
    co_return;
  }
  const bool generic = modules::is_generic_module(r.module);
  if (generic) {
    // A change this computer cannot make is refused at once: a question would ask the person for nothing.
    if (const auto action = modules::module_arg_action(args);
        action && !s.platform->module_action_offered(r.module, *action)) {
      log::info(kLogTarget, "sesja {}: modul {} - zmiana {} niedostepna na tym komputerze", s.session_id, r.module,
                *action);
      co_await send_run_error(r, platform::kUnsupported);
      co_return;
    }
  }
  const Perm perm = s.perm ? s.perm->copy().value_or(Perm{}) : Perm{};
  const bool travok = r.module == "travok";
  bool change = generic && modules::module_arg_action(args).has_value();
  if (travok) change = modules::module_args_has_action(args);
  const std::string key = modules::module_request_key(r.module, args);

  std::optional<ReleaseGuard> system_change;
  if (change && s.registry) {
    system_change = system_action_begin(s.registry);
    if (!system_change) {
      log::info(kLogTarget, "sesja {}: narzedzie {} - zmiana odrzucona, wlaczony tryb prywatnosci", s.session_id,
                r.module);
      co_await refuse_run(r, "privacy_mode", false);
      co_return;
    }
  }

  bool asking = false;
  if (generic) {
    r.label = modules::module_action_label(r.module, args);
    if (change) {
      if (!s.platform->person_present()) {
        log::info(kLogTarget, "sesja {}: narzedzie {} - zmiana bez zalogowanego uzytkownika, odmowa", s.session_id,
                  r.module);
        co_await refuse_run(r, "no_person", true);
        co_return;
      }
      asking = true;
    } else {
      const bool approved = s.approved_module_keys.with([&](const auto& keys) { return keys.contains(key); });
      asking = !approved && !s.full_control.load();
    }
  } else {
    asking = !perm.modules;
  }
  if (travok) {
    auto allowed = modules::travok::travok_action_allowed(args, perm);
    if (!allowed) {
      co_await refuse_run(r, allowed.error().message, false);
      co_return;
    }
    asking = asking || *allowed;
  }
  if (asking && !co_await ask_person(r, env, args, generic, change, key)) co_return;

  if (modules::is_open_settings_action(r.module, args) && s.registry) session_registry_touch(*s.registry, *s.clock);
  if (travok) modules::travok::travok_apply_name_consent(args, perm);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  s.module_cancels.with([&](auto& m) { m.insert_or_assign(r.id, cancel); });
  ReleaseGuard cancel_entry([weak = std::weak_ptr<SessionShared>(r.s), id = r.id, cancel] {
    if (auto shared = weak.lock()) {
      shared->module_cancels.with([&](auto& m) {
        if (auto it = m.find(id); it != m.end() && it->second == cancel) m.erase(it);
      });
    }
  });
  // A run that starts once the session is ending stops at its first cancel check; the end phase sets the flags of
  // the runs registered before.
  if (s.ended.load() || s.ending.load()) cancel->store(true);
  module_result_journal(s, r.module, r.number, "running", std::nullopt);
  log::info(kLogTarget, "sesja {}: modul {} start", s.session_id, r.module);

  auto [progress_tx, progress_rx] = rt::Channel<ModuleProgressItem>();
  // Both end before the answer: the forwarder once the job has let go of the progress sender.
  std::shared_ptr<PeerChannel> channel = s.clip ? s.clip->control.copy() : nullptr;
  auto job = module_job_await(r, *env.pool, std::move(args), cancel, std::move(progress_tx));
  auto forwarder = diag_progress_task(r.id, std::move(progress_rx), std::move(channel));
  Result<json::Value> result = co_await (std::move(job) && std::move(forwarder));
  cancel_entry.reset();

  if (!result) {
    const std::string code = result.error().message;
    log::info(kLogTarget, "sesja {}: modul {} - {}", s.session_id, r.module, code);
    co_await send_run_error(r, code);
    module_result_journal(s, r.module, r.number, code == "cancelled" ? "cancelled" : "error", code);
    run_timeline(r, r.label, code);
    co_return;
  }
  std::optional<std::string> verdict;
  if (const auto* v = result->find("verdict"); v != nullptr && v->if_string() != nullptr) verdict = *v->if_string();
  const std::optional<std::string> what = generic ? r.label : verdict;
  log::info(kLogTarget, "sesja {}: modul {} gotowy ({})", s.session_id, r.module, what.value_or("-"));
  std::optional<std::string> state;
  if (change) state = modules::module_arg_state(*result);
  HostMsg msg = host_msg::ModuleResult{r.id, std::move(*result)};
  co_await send_control(s, std::move(msg));
  module_result_journal(s, r.module, r.number, "done", what, std::move(state));
  run_timeline(r, what, "done");
}

}  // namespace

rt::Awaitable<void> module_run_task(std::shared_ptr<SessionShared> s, std::uint32_t id, std::string module,
                                    json::Value args, ModuleRunEnv env) {
  RunRequest r{s, id, next_question_number(), std::move(module), std::nullopt};
  const bool taken = s->active_module_runs.with([&](auto& ids) {
    if (ids.contains(id) || ids.size() >= kModuleRunsAtOnce) return false;
    ids.insert(id);
    return true;
  });
  if (!taken) {
    co_await send_run_error(r, "busy");
    co_return;
  }
  ReleaseGuard active = hold_active(s, id);
  if (r.module.size() > 4 && r.module.starts_with("tool:")) {
    std::string tool_id = r.module.substr(5);
    ToolRunEnv tool_env{env.pool, env.approval_limit, std::nullopt};
    co_await tool_run(s, id, std::move(tool_id), std::move(args), r.number, std::move(tool_env));
    co_return;
  }
  co_await checked_run(std::move(r), std::move(args), env);
}

void module_question_withdraw(SessionShared& s, std::uint32_t id) {
  const std::optional<std::uint32_t> number = s.module_questions.with([&](auto& m) -> std::optional<std::uint32_t> {
    const auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    const std::uint32_t n = it->second;
    m.erase(it);
    return n;
  });
  if (number) question_withdraw(s, *number);
}

void module_cancel_apply(SessionShared& s, std::uint32_t id) {
  if (tool_cancel(s, id)) return;
  auto flag = s.module_cancels.with([&](auto& m) -> std::shared_ptr<std::atomic<bool>> {
    const auto it = m.find(id);
    return it == m.end() ? nullptr : it->second;
  });
  if (flag) {
    flag->store(true);
    return;
  }
  module_question_withdraw(s, id);
}

}  // namespace pontra::session
