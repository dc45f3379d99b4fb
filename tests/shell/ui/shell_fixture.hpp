#pragma once

// A real shell for tests: a private Xvfb, GTK, one web context, the test pages and a small command set that
// records what the pages report. Every wait turns the main loop with a time limit.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appconfig/app_context.hpp"
#include "appconfig/page_table.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"
#include "shell/ui/shell.hpp"
#include "support/xvfb.hpp"

namespace pontra::test {

class ShellTest : public ::testing::Test {
 public:
  // The size of the X server's screen; a test program that needs a bigger one sets it before its tests start.
  static inline unsigned display_width = 1280;
  static inline unsigned display_height = 1024;

 protected:
  struct Report {
    std::string window;
    std::string command;
    json::Value args;
  };

  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;
  // The pages the shell serves; a fixture may lay its own over the program's.
  virtual const appconfig::PageTable& pages() const;
  // Commands the pages may call besides each window's own: the probe page's test commands, from every window. A
  // fixture that reaches a command through a page no page of the program calls it from adds it here.
  virtual std::vector<appconfig::CommandSet> page_commands() const;

  // Turns the main loop until `done` holds or `limit` passes; whether it held.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Starts a compositing manager into `slot` unless one is there already, and waits until the X server has it.
  void ensure_compositor(std::unique_ptr<util::ChildProcess>& slot);
  // Opens a window with a probe page and waits for the page to report that it started.
  void open_probe(ui::WindowSetup setup);
  // The reports of one command, in arrival order.
  std::vector<Report> reports(std::string_view command) const;
  bool has_report(std::string_view command, std::string_view window) const;
  // Runs an async function body in the page of `label` with string arguments; its returned string, if it comes
  // within `limit`.
  Result<std::string> run_js(std::string_view label, const char* body, const std::map<std::string, std::string>& args,
                             std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Runs an async function body that closes its own window: it starts in the task after the call has its answer,
  // which the destroyed view would otherwise lose. Whether the body was queued; what it returns is not read.
  Result<void> run_js_closing(std::string_view label, std::string_view body);
  // Calls a command through the page's bridge module: {"ok": value} or {"err": text}, parsed.
  json::Value invoke(std::string_view label, std::string_view command, std::string_view args_json = "{}");

  // Makes the screen and its one monitor `width` × `height` (see Xvfb::set_screen_size) and waits until the
  // toolkit sees that monitor.
  void set_screen_size(int width, int height);

  std::unique_ptr<appconfig::AppContext> context_;
  std::unique_ptr<ui::Shell> shell_;
  ui::WindowEvents events_;
  std::vector<Report> reports_;
  std::vector<std::string> destroyed_;
  std::vector<std::pair<std::string, std::string>> refused_navigations_;
  std::function<bool(std::string_view)> close_requested_;
  std::vector<std::thread> workers_;
  std::vector<ui::Responder> held_;  // the test_hold calls, in arrival order
  // Makes every test source emit the standard library's shared-pointer helpers itself (see CMakeLists.txt).
  std::shared_ptr<int> own_helpers_;
};

}  // namespace pontra::test
