#include "shell/updater/update_commands.hpp"

#include <atomic>
#include <memory>

#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/json_value.hpp"
#include "shell/core/app.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/log_target.hpp"
#include "shell/core/records.hpp"
#include "shell/core/setup.hpp"
#include "shell/updater/about.hpp"
#include "shell/updater/state.hpp"
#include "shell/updater/task.hpp"
#include "shell/updater/update_tasks.hpp"

namespace pontra::commands {
namespace {

Answer text_or_null(const std::optional<std::string>& text) {
  return text ? Answer::value(json::Value(*text)) : Answer::null();
}

Answer update_status(Call& c) { return Answer::json_text(update_state_json(updater::update_status(c.app()))); }

Answer set_update_notice(Call& c) {
  auto p = c.obtain(key<std::string>("text"));
  if (!p) return p.error();
  if (auto ok = main_window_only(c.command(), c.window()); !ok) return ok.error();
  updater::updater_of(c.app()).notice.set(std::move(std::get<0>(*p)));
  return Answer::null();
}

Answer notify_sessions(Call& c) {
  auto p = c.obtain(key<std::string>("text"));
  if (!p) return p.error();
  if (auto ok = main_window_only(c.command(), c.window()); !ok) return ok.error();
  updater::notify_sessions(c.app(), std::get<0>(*p));
  return Answer::null();
}

rt::Awaitable<Answer> prepare_update(Call c) {
  if (auto ok = main_window_only(c.command(), c.window()); !ok) co_return ok.error();
  app::App& app = c.app();
  co_await updater::prepare_update(app);
  // No installation may follow a page's request: the watchdog brings the host back after its minute.
  if (rt::Runtime* runtime = app.runtime()) {
    runtime->spawn(install_watchdog(app, std::make_shared<std::atomic<bool>>(false)));
  }
  co_return Answer::null();
}

rt::Awaitable<Answer> about_info(Call c) {
  app::App& app = c.app();
  std::string os;
  if (rt::Runtime* runtime = app.runtime()) {
    try {
      auto got = co_await runtime->spawn_blocking([] { return updater::os_name(); });
      if (got) os = std::move(*got);
    } catch (const std::exception&) {
    }
  }
  co_return Answer::json_text(about_info_json(updater::about_info(app.context().version_text, std::move(os))));
}

rt::Awaitable<Answer> release_notes(Call c) {
  app::App& app = c.app();
  rt::Runtime* runtime = app.runtime();
  if (!runtime) co_return Answer::error("no_runtime");
  const updater::UpdaterOptions& o = updater::updater_of(app).options();
  auto fetch = [urls = o.notes_urls, anchors = o.anchors, version = app.context().version_text] {
    return updater::release_notes(urls, anchors, version);
  };
  auto notes = co_await runtime->spawn_blocking(std::move(fetch));
  if (!notes) co_return Answer(std::move(notes).error());
  co_return Answer::json_text(release_notes_json(*notes));
}

rt::Awaitable<Answer> update_check_now(Call c) {
  app::App& app = c.app();
  updater::updater_of(app).manual_check_requested.store(true);
  co_await updater::update_cycle(app);
  co_return Answer::null();
}

Answer update_install_now(Call& c) {
  updater::updater_of(c.app()).install_now_requested.store(true);
  return Answer::null();
}

Answer store_update_offer(Call& c) { return text_or_null(updater::updater_of(c.app()).store_offer.copy()); }

Answer store_update_install(Call& c) {
  if (updater::running_session_count(c.app()) > 0) return Answer::error("busy");
  return Answer::null();
}

}  // namespace

Result<void> main_window_only(std::string_view command, std::string_view window) {
  if (window == app::kMainLabel) return {};
  log::warn(kLog, "polecenie {}: wywołanie z okna {} odrzucone", command, window);
  return fail("not_allowed");
}

void register_updater_commands(Registry& reg) {
  reg.sync("update_status", update_status);
  reg.sync("set_update_notice", set_update_notice);
  reg.sync("notify_sessions", notify_sessions);
  reg.async_task("prepare_update", prepare_update);
  reg.async_task("about_info", about_info);
  reg.async_task("release_notes", release_notes);
  reg.async_task("update_check_now", update_check_now);
  reg.sync("update_install_now", update_install_now);
  reg.sync("store_update_offer", store_update_offer);
  reg.sync("store_update_install", store_update_install);
}

}  // namespace pontra::commands
