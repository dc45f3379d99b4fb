// The remote console between two instances of the program: the technician opens it, the host asks at the computer
// in words naming the shell, and after Allow the commands run in a real shell on the host; their output and exit
// codes show in the viewer page, and closing the console ends what it left running on the host.

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>

#include "e2e/session_pair.hpp"
#include "support/eventually.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

// Whether a process whose command line is exactly `argv` (NUL-separated) runs on this computer.
bool process_running(const std::string& argv) {
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f("/proc/" + name + "/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A process that has exited but is not yet reaped has an empty command line.
    if (cmdline == argv) found = true;
  }
  ::closedir(d);
  return found;
}

class ConsoleEndToEnd : public ::testing::Test, protected SessionPair {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }

  // Types `cmd` into the console's input line and presses Enter there, as the technician does.
  void run(const std::string& cmd) {
    ASSERT_TRUE(viewer_->wait_true(viewer_label_,
                                   "return !document.querySelector('[data-role=console-input]').disabled && "
                                   "document.querySelector('[data-role=console-exit]')?.dataset.state !== 'running';",
                                   30s));
    ASSERT_TRUE(viewer_->eval(viewer_label_, "const el = document.querySelector('[data-role=console-input]'); el.value = " +
                                                 quoted(cmd) +
                                                 "; el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); "
                                                 "return true;"));
  }
  std::string exit_code() {
    const auto v = viewer_->eval(viewer_label_, "return document.querySelector('[data-role=console-exit]')?.dataset.code ?? null;");
    return v && v->as_string() ? std::string(*v->as_string()) : "?";
  }
  bool wait_exit(const std::string& code) {
    return viewer_->wait_true(viewer_label_,
                              "return document.querySelector('[data-role=console-exit]')?.dataset.code === " + quoted(code) + ";",
                              30s);
  }
};

TEST_F(ConsoleEndToEnd, CommandsRunOnTheHostAfterItsAllowAndClosingEndsWhatTheyLeft) {
  ASSERT_NO_FATAL_FAILURE(connect_and_accept(false));
  ASSERT_TRUE(viewer_->wait_true(viewer_label_, "return !!document.querySelector('header.toolbar button[data-role=console]');", 30s))
      << "the host offers no console" << page_text(*viewer_, viewer_label_);
  ASSERT_TRUE(viewer_->eval(viewer_label_, "document.querySelector('header.toolbar button[data-role=console]').click(); return true;"));
  ASSERT_TRUE(viewer_->wait_true(viewer_label_, "return !!document.querySelector('[data-role=console-open]');", 10s));
  const auto shell = viewer_->eval(viewer_label_, R"JS(
    const b = document.querySelector('[data-role=console-open]');
    b.click();
    return /\(([^)]+)\)/.exec(b.textContent)[1];)JS");
  ASSERT_TRUE(shell && shell->as_string());
  const std::string shell_id(*shell->as_string());

  // The question at the computer names the shell; the technician waits meanwhile.
  ASSERT_TRUE(host_->wait_true(accept_label_, "return !!document.querySelector('#questions li .allow');", 30s))
      << page_text(*host_, accept_label_);
  const auto asked = host_->eval(accept_label_, "return document.querySelector('#questions li .what').textContent;");
  ASSERT_TRUE(asked && asked->as_string());
  EXPECT_NE(std::string(*asked->as_string()).find("(" + shell_id + ")"), std::string::npos) << json::write(*asked);
  EXPECT_TRUE(viewer_->wait_true(viewer_label_,
                                 "return document.querySelector('[data-role=console-state]')?.dataset.phase === 'awaiting_host';", 10s));
  host_->snapshot(accept_label_, "e2e-host-console-question");
  ASSERT_TRUE(host_->eval(accept_label_, "document.querySelector('#questions li .allow').click(); return true;"));
  ASSERT_TRUE(viewer_->wait_true(viewer_label_,
                                 "return document.querySelector('[data-role=console-state]')?.dataset.phase === 'open';", 30s))
      << page_text(*viewer_, viewer_label_);

  run("echo hello-$((6*7))");
  EXPECT_TRUE(wait_exit("0")) << exit_code();
  EXPECT_TRUE(viewer_->wait_true(viewer_label_,
                                 "return document.querySelector('[data-role=console-out]').textContent.split('\\n').includes('hello-42');",
                                 10s))
      << page_text(*viewer_, viewer_label_);
  run("exit 3");
  EXPECT_TRUE(wait_exit("3")) << exit_code();

  // A process the console left running on the host ends with the console.
  run("sleep 617 >/dev/null 2>&1 &");
  EXPECT_TRUE(wait_exit("0")) << exit_code();
  const std::string left = std::string("sleep") + '\0' + "617" + '\0';
  EXPECT_TRUE(eventually([&] { return process_running(left); }, 10s)) << "the command did not start on the host";
  viewer_->snapshot(viewer_label_, "e2e-viewer-console");
  ASSERT_TRUE(viewer_->eval(viewer_label_, "document.querySelector('[data-role=console-close]').click(); return true;"));
  EXPECT_TRUE(viewer_->wait_true(viewer_label_,
                                 "return document.querySelector('[data-role=console-state]')?.dataset.phase === 'closed';", 30s));
  EXPECT_TRUE(eventually([&] { return !process_running(left); }, 30s)) << "the console's process outlived it on the host";
  EXPECT_TRUE(host_->running()) << host_->diagnostics();
}

}  // namespace
}  // namespace pontra::test
