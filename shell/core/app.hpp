#pragma once

// The desktop application: the process arguments, the configuration record, the shell, the managed states and
// the event loop. Handlers, commands and tasks all receive it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appconfig/app_context.hpp"
#include "engine/host/cmd.hpp"
#include "engine/host/event.hpp"
#include "engine/host/handle.hpp"
#include "engine/rt/channel.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/later_steps.hpp"

namespace pontra::ui {
class Shell;
}
namespace pontra::rt {
class Runtime;
}
namespace pontra::host {
struct HostStartArgs;
}
namespace pontra::updater {
class Updater;
}

namespace pontra::app {

// The exit code of the shell's own restart request; such a request always goes through.
inline constexpr int kRestartExitCode = 2147483647;

class App;

// What a host start calls outward. The entry sets the production wiring (shell/commands/host_start.hpp); tests
// put fakes in. An unset member is skipped (an unset `start` starts nothing).
struct HostWiring {
  // Spawns a host service on the application's runtime and returns its handle at once.
  std::function<host::HostHandle(App& app, host::HostStartArgs args, rt::Sender<host::HostEvent> events)> start;
  // Allows or forbids the codec library (and its download) for the data directory.
  std::function<void(const std::filesystem::path& data_dir, bool allowed)> enable_codec;
  // The signalling address to connect to for the configured one.
  std::function<std::string(std::string_view configured)> choose_signal_url;
  // The choice may block for seconds (it probes the servers): it then runs on the runtime's blocking pool and the
  // host starts once it is made. Otherwise it runs on the caller's thread, and the host starts before
  // `start_host` returns.
  bool choice_blocks = false;
  // The check of a signed banking-site list; unset answers "unsupported".
  std::function<Result<std::uint64_t>(const host::cmd::SetFinanceList& list)> check_finance_list;
  // Starts the list's daily refresh; called once per application.
  std::function<void(App& app, std::string signal_url)> start_finance_list_task;
  // Handles one host event; the next waits for it.
  std::function<rt::Awaitable<void>(App& app, host::HostEvent event)> on_event;
};

class App {
 public:
  App(std::vector<std::string> args, const appconfig::AppContext& context);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  const std::vector<std::string>& args() const noexcept { return args_; }
  // Whether any process argument, the program path included, equals `arg`.
  bool has_arg(std::string_view arg) const noexcept;
  const appconfig::AppContext& context() const noexcept { return context_; }

  // The shell exists for the whole event loop; nullptr before it is built.
  ui::Shell* shell() const noexcept { return shell_; }
  void set_shell(ui::Shell* shell) noexcept { shell_ = shell; }

  // Nullptr until the setup hook registers the state; it then lives until the process ends.
  AppState* state() const noexcept { return state_ptr_.load(std::memory_order_acquire); }
  AppState& manage(std::unique_ptr<AppState> state);

  // The runtime of the asynchronous commands and the shell's tasks: started before the setup hook, stopped after
  // the exit step. Nullptr outside that span.
  void start_runtime(unsigned workers = 0);
  rt::Runtime* runtime() const noexcept { return runtime_.get(); }
  // Cancels the runtime's tasks and waits up to `grace` for them; whether they all ended in time.
  bool stop_runtime(std::chrono::milliseconds grace);

  ClipX& clipx() noexcept { return clipx_; }
  FmX& fmx() noexcept { return fmx_; }

  // How long the exit step waits for the host service to end.
  std::chrono::milliseconds host_stop_limit{std::chrono::seconds(15)};

  HostWiring host_wiring;
  // The updater's settings and state (shell/updater). Set before the shell's facilities are enabled, or made from
  // the configuration by `enable_updater`.
  std::unique_ptr<updater::Updater> updater;
  // Held for a whole host start: starts run one at a time, so the host started last is the one that stays.
  std::mutex host_start_mutex;
  // Set under `host_start_mutex` by the first host start.
  bool finance_list_task_started = false;

  // The event loop's end: `quit` makes the loop return; the code is the process's exit code.
  void set_loop_quit(std::function<void()> quit) { quit_ = std::move(quit); }
  // An exit request: goes to the run-event handler, which may block it; when let through the loop ends.
  void request_exit(std::optional<int> code);
  // Ends the loop without asking (an external signal).
  void quit_loop(int code);
  int exit_code() const noexcept { return exit_code_; }

 private:
  std::vector<std::string> args_;
  const appconfig::AppContext& context_;
  ui::Shell* shell_ = nullptr;
  std::unique_ptr<AppState> state_;
  std::atomic<AppState*> state_ptr_{nullptr};
  std::unique_ptr<rt::Runtime> runtime_;
  ClipX clipx_;
  FmX fmx_;
  std::function<void()> quit_;
  int exit_code_ = 0;
};

}  // namespace pontra::app
