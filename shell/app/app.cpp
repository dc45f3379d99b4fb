#include "shell/core/app.hpp"

#include <algorithm>

#include "engine/rt/runtime.hpp"
#include "shell/app/run_events.hpp"
#include "shell/updater/updater.hpp"

namespace pontra::app {

App::App(std::vector<std::string> args, const appconfig::AppContext& context)
    : args_(std::move(args)), context_(context) {}

App::~App() {
  if (runtime_) runtime_->stop(std::chrono::seconds(5));
}

void App::start_runtime(unsigned workers) {
  if (!runtime_) runtime_ = std::make_unique<rt::Runtime>(rt::Runtime::Options{.workers = workers});
}

bool App::stop_runtime(std::chrono::milliseconds grace) { return !runtime_ || runtime_->stop(grace); }

bool App::has_arg(std::string_view arg) const noexcept {
  return std::any_of(args_.begin(), args_.end(), [&](const std::string& a) { return a == arg; });
}

AppState& App::manage(std::unique_ptr<AppState> state) {
  state_ = std::move(state);
  state_ptr_.store(state_.get(), std::memory_order_release);
  return *state_;
}

void App::request_exit(std::optional<int> code) {
  if (on_run_event(*this, run_event::ExitRequested{code}) == Verdict::proceed) quit_loop(code.value_or(0));
}

void App::quit_loop(int code) {
  exit_code_ = code;
  if (quit_) quit_();
}

}  // namespace pontra::app
