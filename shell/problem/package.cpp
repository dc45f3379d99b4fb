#include "shell/problem/package.hpp"

#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>

#include "crypto/encoding.hpp"
#include "engine/log/logfile.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/json_writer.hpp"
#include "engine/util/utf8.hpp"
#include "shell/commands/event_windows.hpp"
#include "shell/commands/viewer_windows.hpp"
#include "shell/core/app.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/version.hpp"
#include "shell/problem/saves.hpp"

namespace pontra::problem {
namespace fs = std::filesystem;
namespace {

using commands::Answer;
using commands::Call;
using commands::key;
using commands::ProblemPart;
using commands::st;

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

// Runs `job` on the blocking pool; nothing when it cannot run there or throws.
template <class F>
rt::Awaitable<std::optional<std::invoke_result_t<F&>>> on_pool(app::App& app, F job) {
  std::optional<std::invoke_result_t<F&>> out;
  rt::Runtime* runtime = app.runtime();
  if (runtime == nullptr) co_return out;
  try {
    auto work = runtime->spawn_blocking(std::move(job));
    auto done = co_await std::move(work);
    out.emplace(std::move(done));
  } catch (const std::exception&) {
    out.reset();
  }
  co_return out;
}

}  // namespace

void SummaryStore::stash(std::string_view key, const json::Value& value) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& e) { return e.first == key; });
  entries_.emplace_back(std::string(key), value);
  while (entries_.size() > kSummariesKept) entries_.erase(entries_.begin());
}

std::vector<ProblemPart> SummaryStore::parts() const {
  std::vector<ProblemPart> out;
  std::lock_guard lock(mu_);
  for (const auto& [key, value] : entries_) {
    out.push_back({"sessions", "sesja " + key, json::write(value, json::Style::pretty, json::KeyOrder::sorted)});
  }
  return out;
}

SummaryStore& summary_store() {
  static SummaryStore store;
  return store;
}

void stash_keyed_json(std::string_view key, const json::Value& value) { summary_store().stash(key, value); }

std::string tail_text(std::string_view bytes, std::size_t max) {
  if (bytes.size() > max) {
    bytes.remove_prefix(bytes.size() - max);
    if (const std::size_t lf = bytes.find('\n'); lf != std::string_view::npos) bytes.remove_prefix(lf + 1);
  }
  return util::utf8_lossy(bytes);
}

std::vector<ProblemPart> app_log_parts(const std::optional<fs::path>& log_dir) {
  std::vector<ProblemPart> out;
  if (!log_dir) return out;
  for (auto& tail : log::read_log_tail_in(*log_dir, kAppLogTail)) {
    out.push_back({"app", std::move(tail.label), std::move(tail.text)});
  }
  return out;
}

std::optional<ProblemPart> update_log_part(const fs::path& data_dir) {
  auto bytes = read_whole(data_dir / "logs" / "update.log");
  if (!bytes) return std::nullopt;
  return ProblemPart{"update", "update.log", tail_text(*bytes, kUpdateLogTail)};
}

commands::ProblemManifest problem_manifest(std::vector<ProblemPart> parts) {
  return {std::string(app::version()), "linux", "linux-x86_64", false, std::move(parts)};
}

void register_problem_commands(commands::Registry& reg) {
  reg.async_task("problem_collect", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(st);
    if (!p) co_return p.error();
    const fs::path data_dir = std::get<0>(*p)->data_dir;
    // Each job and awaitable is a named local: temporaries inside a co_await are not safe with this compiler.
    auto read_logs = [dir = log::log_directory()] { return app_log_parts(dir); };
    auto logs_run = on_pool(c.app(), std::move(read_logs));
    auto logs = co_await std::move(logs_run);
    std::vector<ProblemPart> parts = logs ? std::move(*logs) : std::vector<ProblemPart>();
    auto read_update = [data_dir] { return update_log_part(data_dir); };
    auto update_run = on_pool(c.app(), std::move(read_update));
    auto update = co_await std::move(update_run);
    if (update && *update) parts.push_back(std::move(**update));
    for (auto& s : summary_store().parts()) parts.push_back(std::move(s));
    co_return Answer::json_text(commands::problem_manifest_json(problem_manifest(std::move(parts))));
  });
  reg.async_task("problem_save", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(key<std::string>("name"), key<std::string>("data"));
    if (!p) co_return p.error();
    auto& [name, data] = *p;
    auto decoded = crypto::base64_padded_decode(data);
    if (!decoded) co_return Answer::error(decoded.error());
    SaveSpec spec{ui::problem_save_request(problem_file_name(name, kPackageFallback)), WriteMode::plain, kProblemLog,
                  "paczka zgłoszenia problemu zapisana na dysk", "paczka zgłoszenia problemu nie została zapisana"};
    std::string bytes(decoded->begin(), decoded->end());
    auto flow = save_flow(c.app(), std::move(spec), std::move(bytes));
    auto saved = co_await std::move(flow);
    if (!saved) co_return Answer(std::move(saved).error());
    if (!*saved) co_return Answer::null();
    co_return Answer::value(json::Value(util::utf8_lossy((*saved)->native())));
  });
  reg.sync("problem_open", [](Call& c) -> Answer {
    auto p = c.obtain(key<std::string>("session"));
    if (!p) return p.error();
    if (ui::Shell* shell = c.app().shell()) {
      commands::ShellWindowPort port(*shell);
      commands::show_main_window(port);
      port.emit_to("main", "problem-open", json::write(json::Value(std::get<0>(*p))));
    }
    return Answer::null();
  });
}

}  // namespace pontra::problem
