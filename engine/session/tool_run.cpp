#include "engine/session/tool_run.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/log/log.hpp"
#include "engine/platform/platform.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/channel.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"
#include "engine/session/grade.hpp"
#include "engine/session/module_jobs.hpp"
#include "engine/session/replies.hpp"
#include "engine/session/shared.hpp"
#include "engine/tools/dirs.hpp"
#include "engine/transfer/offers.hpp"
#include "engine/transfer/records.hpp"

namespace pontra::session {
namespace {

constexpr std::string_view kHalvikPublisher = "Halvik Software";

json::Value tool_event(std::string_view tool_id, std::string_view state) {
  json::Value v = json::Value::object();
  v.add("tool", std::string(tool_id));
  v.add("state", std::string(state));
  return v;
}

// Whether `p` lies strictly below `root`, both canonical, compared by whole components.
bool strictly_inside(const std::filesystem::path& p, const std::filesystem::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty() && std::next(ri) == root.end()) break;  // a trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  return pi != p.end();
}

std::optional<std::filesystem::path> default_run_root() {
  auto tools = tools::canonical_tools_dir();
  if (!tools) return std::nullopt;
  return *tools / "run";
}

// The run on the blocking pool; a thrown failure counts as an error with its text.
rt::Awaitable<Result<json::Value>> run_job(rt::BlockingPool& pool, std::shared_ptr<SessionShared> s, std::string module,
                                           json::Value args, std::shared_ptr<std::atomic<bool>> cancel,
                                           rt::Sender<ModuleProgressItem> progress) {
  std::function<Result<json::Value>()> job = [s, module = std::move(module), args = std::move(args),
                                              cancel = std::move(cancel),
                                              progress = std::optional(std::move(progress))]() mutable {
    // The job owns the only sender: the forwarder ends when the job returns.
    auto sender = std::move(*progress);
    progress.reset();
    try {
      return tool_run_job(*s->platform, *s->clock, module, args, cancel, std::move(sender));
    } catch (const std::exception& e) {
      return Result<json::Value>(fail(std::string(e.what())));
    }
  };
  try {
    Result<json::Value> got = co_await rt::spawn_blocking(pool, job);
    co_return got;
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    co_return fail(std::string(e.what()));
  }
}

// "module_error" {id, code}. The code is a view and the message a named local: GCC destroys class temporaries of a
// co_await expression twice.
rt::Awaitable<void> send_error(std::shared_ptr<SessionShared> s, std::uint32_t id, std::string_view code) {
  HostMsg msg = module_error_reply(id, std::string(code));
  co_await send_control(*s, std::move(msg));
}

}  // namespace

json::Value tool_info(std::string_view tool_id) {
  json::Value v = json::Value::object();
  v.add("tool", std::string(tool_id));
  if (tool_id == "halvik") {
    v.add("name", "Halvik");
    v.add("publisher", std::string(kHalvikPublisher));
  }
  return v;
}

bool tool_cancel(SessionShared& s, std::uint32_t id) {
  if (auto number = s.tool_questions.with([&](auto& m) -> std::optional<std::uint32_t> {
        auto it = m.find(id);
        if (it == m.end()) return std::nullopt;
        const std::uint32_t n = it->second;
        m.erase(it);
        return n;
      })) {
    question_withdraw(s, *number);
    return true;
  }
  if (!s.tool_runs.with([&](auto& m) { return m.contains(id); })) return false;
  s.tool_end_reasons.with([&](auto& m) { m.insert_or_assign(id, "technician"); });
  s.running_requests.with([&](auto& m) {
    if (auto it = m.find(id); it != m.end()) it->second->store(true);
  });
  return true;
}

void report_dirs_remove(SessionShared& s, const std::optional<std::filesystem::path>& run_root) {
  const std::vector<std::filesystem::path> dirs = s.report_dirs.take();
  if (dirs.empty()) return;
  const auto root = run_root ? run_root : default_run_root();
  if (!root) return;
  std::error_code ec;
  const std::filesystem::path canonical_root = std::filesystem::canonical(*root, ec);
  if (ec) return;
  for (const auto& dir : dirs) {
    // A link is never followed, and nothing outside the run folder is touched: the folder comes from a report.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::filesystem::path canonical = std::filesystem::canonical(dir, ec);
    if (ec || !strictly_inside(canonical, canonical_root)) continue;
    transfer::remove_tree_nofollow(canonical);
  }
}

rt::Awaitable<void> tool_run(std::shared_ptr<SessionShared> s, std::uint32_t id, std::string tool_id, json::Value args,
                             std::uint32_t question, ToolRunEnv env) {
  const std::string module = "tool:" + tool_id;

  // 1. What the platform offers.
  json::Value listed = json::Value::array();
  for (auto& t : s->platform->tool_list()) listed.push(std::move(t));
  const std::vector<std::string> offered = tool_names(listed);
  if (offered.empty()) {
    co_await send_error(s, id, "os_unsupported");
    co_return;
  }
  if (std::find(offered.begin(), offered.end(), tool_id) == offered.end()) {
    co_await send_error(s, id, "tool_unavailable");
    co_return;
  }

  // 2. One run per tool.
  if (!s->tool_ids_running.with([&](auto& set) { return set.insert(tool_id).second; })) {
    co_await send_error(s, id, "busy");
    co_return;
  }
  std::weak_ptr<SessionShared> weak = s;
  ReleaseGuard running([weak, tool_id] {
    if (auto shared = weak.lock()) shared->tool_ids_running.with([&](auto& set) { set.erase(tool_id); });
  });
  s->running_tools.with([&](auto& set) { set.insert(id); });
  ReleaseGuard waited_for([weak, id] {
    if (auto shared = weak.lock()) shared->running_tools.with([&](auto& set) { set.erase(id); });
  });

  // 3. Privacy mode holds every system change back.
  std::optional<ReleaseGuard> change = system_action_begin(s->registry);
  if (!change) {
    log::info(kLogTarget, "sesja {}: narzedzie {} - odrzucone, wlaczony tryb prywatnosci", s->session_id, tool_id);
    tool_journal(*s, tool_event(tool_id, "privacy_mode"));
    co_await send_error(s, id, "privacy_mode");
    module_result_journal(*s, module, question, "denied", std::string("privacy_mode"));
    co_return;
  }

  // 4. What the person at the computer is shown.
  const json::Value info = tool_info(tool_id);
  const json::Value* name = info.find("name");
  const std::string label = name && name->if_string() ? *name->if_string() : tool_id;

  // 5. The question, unless the session has full control.
  if (!s->full_control.load()) {
    s->tool_questions.with([&](auto& m) { m.insert_or_assign(id, question); });
    std::optional<HostMsg> notice(HostMsg(host_msg::ModuleProgress{id, 0, "awaiting_host"}));
    const ApprovalOutcome outcome =
        co_await ask_host_approval(s, module, question, info, std::move(notice), env.approval_limit);
    const bool withdrawn = !s->tool_questions.with([&](auto& m) {
      auto it = m.find(id);
      if (it == m.end() || it->second != question) return false;
      m.erase(it);
      return true;
    });
    if (withdrawn) {
      co_await send_error(s, id, "cancelled");
      module_result_journal(*s, module, question, "cancelled", std::nullopt);
      co_return;
    }
    if (!outcome.approved()) {
      const std::string& answer = *outcome.refusal;
      log::info(kLogTarget, "sesja {}: narzedzie {} - {} przy komputerze", s->session_id, label, answer);
      tool_journal(*s, tool_event(tool_id, answer));
      const std::string_view sent = answer == "unsupported" ? std::string_view("host_app") : std::string_view(answer);
      co_await send_error(s, id, sent);
      module_result_journal(*s, module, question, "denied", answer);
      co_return;
    }
  }

  // 6. The run.
  Result<json::Value> result = fail(std::string("cancelled"));
  {
    RequestRegistration reg = request_register(s, id);
    if (s->ended.load()) reg.cancel->store(true);
    s->tool_runs.with([&](auto& m) { m.insert_or_assign(id, question); });
    ReleaseGuard run_entry([weak, id] {
      if (auto shared = weak.lock()) shared->tool_runs.with([&](auto& m) { m.erase(id); });
    });
    log::info(kLogTarget, "sesja {}: narzedzie {} start", s->session_id, label);

    json::Value run_args = args.is_object() ? args : json::Value::object();
    if (json::Value* action = run_args.find("action")) {
      *action = json::Value("start");
    } else {
      run_args.add("action", "start");
    }
    auto [progress_tx, progress_rx] = rt::Channel<ModuleProgressItem>();
    const auto executor = co_await boost::asio::this_coro::executor;
    const rt::Task forwarder =
        rt::spawn(executor, tool_progress_task(s, id, module, label, std::move(progress_rx), s->clip->control.copy()));
    result = co_await run_job(*env.pool, s, module, std::move(run_args), reg.cancel, std::move(progress_tx));
    // Every progress message goes out before the answer.
    (void)co_await forwarder.join();
  }
  running.reset();

  // 7. A failed, timed-out or cancelled run.
  if (!result) {
    const std::string code = result.error().message;
    s->tool_end_reasons.with([&](auto& m) { m.erase(id); });
    log::info(kLogTarget, "sesja {}: narzedzie {} - {}", s->session_id, label, code);
    json::Value event = tool_event(tool_id, "error");
    event.add("code", code);
    tool_journal(*s, event);
    co_await send_error(s, id, code);
    module_result_journal(*s, module, question, code == "cancelled" ? "cancelled" : "error", code);
    co_return;
  }

  // 8. The report.
  json::Value report = std::move(*result);
  std::optional<std::filesystem::path> dir;
  if (json::Object* members = report.if_object()) {
    for (const auto& m : *members)
      if (m.key == "dir" && m.value.if_string()) dir = std::filesystem::path(*m.value.if_string());
    std::erase_if(*members, [](const json::Member& m) { return m.key == "dir"; });
  }
  const std::optional<std::string> recorded = s->tool_end_reasons.with([&](auto& m) -> std::optional<std::string> {
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    std::string reason = std::move(it->second);
    m.erase(it);
    return reason;
  });
  if (json::Value* reason = report.find("end_reason"); reason && recorded && reason->as_string() == "session") {
    *reason = json::Value(*recorded);
  }
  if (dir) s->report_dirs.with([&](auto& list) { list.push_back(*dir); });

  if (s->ended.load()) {
    report_dirs_remove(*s, env.run_root);
  } else if (dir) {
    std::vector<std::string> names;
    json::Value* reports = report.find("reports");
    if (reports && reports->if_array()) {
      for (const auto& entry : *reports->if_array()) {
        const json::Value* n = entry.find("name");
        if (n && n->if_string()) names.push_back(*n->if_string());
      }
    }
    std::vector<std::filesystem::path> paths = plain_file_paths(names, *dir);
    if (!paths.empty()) {
      const std::optional<Perm> perm = s->perm ? s->perm->copy() : std::nullopt;
      const bool withheld = !(perm && perm->files_from_host);
      const std::optional<std::uint32_t> offer =
          co_await transfer::clip_offer_build(*env.pool, std::move(paths), s->clip, withheld);
      if (offer && reports->if_array()) {
        for (auto& entry : *reports->if_array()) {
          if (!entry.is_object()) continue;
          if (json::Value* x = entry.find("xfer_id")) {
            *x = json::Value(*offer);
          } else {
            entry.add("xfer_id", *offer);
          }
        }
      }
    }
  }

  const json::Value* end_reason = report.find("end_reason");
  log::info(kLogTarget, "sesja {}: narzedzie {} zakonczone ({})", s->session_id, label,
            end_reason && end_reason->if_string() ? *end_reason->if_string() : std::string("-"));
  tool_journal(*s, report);
  // Named, not a temporary of the co_await expression: GCC destroys those twice.
  HostMsg answer(host_msg::ModuleResult{id, std::move(report)});
  co_await send_control(*s, std::move(answer));
  module_result_journal(*s, module, question, "done", std::nullopt);
}

}  // namespace pontra::session
