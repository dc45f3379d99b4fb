#pragma once

// The desktop application: the process arguments, the configuration record, the shell, the managed states and
// the event loop. Handlers, commands and tasks all receive it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appconfig/app_context.hpp"
#include "shell/app/app_state.hpp"
#include "shell/app/later_steps.hpp"

namespace pontra::ui {
class Shell;
}
namespace pontra::rt {
class Runtime;
}

namespace pontra::app {

// The exit code of the shell's own restart request; such a request always goes through.
inline constexpr int kRestartExitCode = 2147483647;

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
