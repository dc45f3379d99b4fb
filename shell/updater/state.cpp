#include "shell/updater/state.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <system_error>

#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/timer.hpp"
#include "shell/commands/host_start.hpp"
#include "shell/commands/session_control.hpp"
#include "shell/core/app.hpp"
#include "shell/core/setup.hpp"
#include "shell/ui/main_thread.hpp"
#include "shell/ui/shell.hpp"

namespace pontra::updater {
namespace {

using boost::asio::experimental::awaitable_operators::operator||;

constexpr std::chrono::milliseconds kHostAnswerWait{1500};
constexpr std::string_view kTitleSuffix = " - Pontra";

void emit_all(app::App& app, std::string event, std::string payload) {
  if (ui::Shell* shell = app.shell()) shell->emit_all(std::move(event), std::move(payload));
}

// The live viewer windows with their titles, read on the main thread.
std::vector<commands::ViewerWindow> viewer_windows(app::App& app) {
  if (!app.shell()) return {};
  if (ui::is_main_thread()) return commands::open_viewer_windows(app);
  auto got = ui::run_on_main_and_wait([&app] { return commands::open_viewer_windows(app); });
  return got ? std::move(*got) : std::vector<commands::ViewerWindow>();
}

std::size_t active_count(app::AppState& state) {
  return state.sessions.with([](const app::KeyedMap<app::SessionInfo>& sessions) {
    return static_cast<std::size_t>(
        std::count_if(sessions.begin(), sessions.end(), [](const auto& entry) { return entry.second.active; }));
  });
}

}  // namespace

void update_log(const std::filesystem::path& data_dir, std::string_view version, std::string_view text,
                const util::Clock& clock) {
  log::info(kUpdateLogTarget, "aktualizacja: {}", text);
  const std::filesystem::path folder = data_dir / "logs";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const int fd = ::open((folder / "update.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const long long seconds = std::max(0LL, util::unix_seconds(clock.wall()));
  const std::string line = fmt::format("{} v{} {}\n", seconds, version, text);
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void update_log(app::App& app, std::string_view text) {
  const util::Clock& clock = *updater_of(app).options().clock;
  if (app::AppState* state = app.state()) {
    update_log(state->data_dir, app.context().version_text, text, clock);
  } else {
    log::info(kUpdateLogTarget, "aktualizacja: {}", text);
  }
}

namespace {
std::mutex g_made;
}  // namespace

Updater& updater_of(app::App& app) {
  std::lock_guard lock(g_made);
  if (!app.updater) app.updater = std::make_unique<Updater>(UpdaterOptions::off());
  return *app.updater;
}

void make_updater(app::App& app) {
  std::lock_guard lock(g_made);
  if (!app.updater) app.updater = std::make_unique<Updater>(UpdaterOptions::from_context(app.context()));
}

void set_update_status(app::App& app, UpdateState state) {
  Updater& u = updater_of(app);
  u.state.set(state);
  if (u.options().observe_status) u.options().observe_status(state);
  emit_all(app, "update-status", commands::update_state_json(state));
}

UpdateState update_status(app::App& app) { return updater_of(app).state.copy(); }

void emit_update_progress(app::App& app, const UpdateProgress& progress) {
  if (app.updater && app.updater->options().observe_progress) app.updater->options().observe_progress(progress);
  emit_all(app, "update-state", commands::update_progress_json(progress));
}

std::string end_failed_install(app::App& app, std::string_view version, std::string_view failure, bool restart_host) {
  update_log(app, failure);
  emit_update_progress(app, commands::progress::Failed{std::string(version)});
  set_update_status(app, commands::update_state::CheckFailed{});
  if (restart_host) commands::start_host(app);
  return std::string(failure);
}

std::optional<std::string> countdown_notice(app::App& app, std::uint64_t seconds) {
  std::optional<std::string> text = updater_of(app).notice.copy();
  if (!text) return text;
  const std::string value = std::to_string(seconds);
  for (std::size_t at = text->find("{s}"); at != std::string::npos; at = text->find("{s}", at + value.size())) {
    text->replace(at, 3, value);
  }
  return text;
}

void notify_sessions(app::App& app, const std::string& text) {
  app::AppState* state = app.state();
  if (!state) return;
  std::vector<std::string> ids = state->sessions.with([](const app::KeyedMap<app::SessionInfo>& sessions) {
    std::vector<std::string> out;
    for (const auto& [id, info] : sessions) {
      if (info.active) out.push_back(id);
    }
    return out;
  });
  app::with_host(*state, [&](host::HostHandle& host) {
    for (std::string& id : ids) host.send_chat(std::move(id), text);
  });
}

std::size_t running_session_count(app::App& app) {
  app::AppState* state = app.state();
  if (!state) return 0;
  const std::size_t host_sessions = active_count(*state);
  return host_sessions + viewer_windows(app).size();
}

std::vector<std::string> running_session_names(app::App& app) {
  std::vector<std::string> names;
  app::AppState* state = app.state();
  if (!state) return names;
  state->sessions.with([&](const app::KeyedMap<app::SessionInfo>& sessions) {
    for (const auto& [id, info] : sessions) {
      if (info.active) names.push_back(info.from_name.empty() ? info.from_id : info.from_name);
    }
  });
  for (commands::ViewerWindow& w : viewer_windows(app)) {
    std::string_view title = w.title;
    while (title.ends_with(kTitleSuffix)) title.remove_suffix(kTitleSuffix.size());
    names.emplace_back(title);
  }
  return names;
}

rt::Awaitable<void> prepare_update(app::App& app) {
  app::AppState* state = app.state();
  if (!state) co_return;
  const std::string grace = (state->data_dir / "update-grace.json").string();
  auto answer = state->host.with([&](std::optional<host::HostHandle>& host) {
    return host ? std::optional(host->prepare_update(grace)) : std::nullopt;
  });
  // Whether the host answered in time, and what, changes nothing.
  if (answer) (void)co_await (answer->recv() || rt::sleep_for(kHostAnswerWait));
  if (app.shell()) {
    ui::post_to_main([&app] {
      ui::Shell* shell = app.shell();
      if (!shell) return;
      for (const std::string& label : shell->window_labels()) {
        if (label != app::kMainLabel) (void)shell->request_close(label);
      }
    });
  }
  if (std::optional<host::HostHandle> host = commands::replace_host_handle(*state, std::nullopt)) {
    (void)host->send(host::cmd::Shutdown{});
  }
}

}  // namespace pontra::updater
