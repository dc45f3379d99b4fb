#pragma once

// The command glue without a web view: the real table filled by the dispatcher, an application with a managed
// state in a temporary data folder, private remote-input cells and a manual clock. `call` answers with the
// envelope the page would receive.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "appconfig/app_context.hpp"
#include "engine/util/clock.hpp"
#include "shell/core/app.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/guards.hpp"
#include "shell/ui/bridge.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {

class CommandTest : public ::testing::Test {
 protected:
  CommandTest();

  commands::Context context() { return {app_.get(), &cells_, &clock_}; }
  app::AppState& state() { return *app_->state(); }

  // Calls `name` with a JSON payload, or with `body` as a raw body when `raw`; waits for an asynchronous answer.
  std::string call(std::string_view name, std::string_view args_json = "{}");
  std::string call_raw(std::string_view name, std::string body = "\x01\x02");
  std::string call_in(ui::CommandTable& table, ui::Invocation invocation);

  static std::string ok(std::string_view value_json) { return ui::ok_envelope(value_json); }
  static std::string err(std::string_view message) { return ui::error_envelope(message); }

  TempDir dir_;
  appconfig::AppContext app_context_;
  std::unique_ptr<app::App> app_;
  commands::ControlCells cells_;
  util::ManualClock clock_;
  ui::CommandTable table_;
};

}  // namespace pontra::test
