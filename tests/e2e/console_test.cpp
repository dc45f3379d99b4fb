// The technician's tools between two instances of the program. The remote console: the host asks at the computer
// in words naming the shell, and after Allow the commands run in a real shell on the host; their output and exit
// codes show in the viewer page, and closing the console ends what it left running on the host. Locking the
// computer: confirmed in the page, allowed at the computer, carried out by the (stubbed) system programs. A restart
// the same way; when the host program is gone and back, the viewer page connects to it again by itself.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>

#include "e2e/session_pair.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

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
    ASSERT_TRUE(viewer_->eval(
        viewer_label_, "const el = document.querySelector('[data-role=console-input]'); el.value = " + quoted(cmd) +
                           "; el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); "
                           "return true;"));
  }
  std::string exit_code() {
    const auto v = viewer_->eval(viewer_label_,
                                 "return document.querySelector('[data-role=console-exit]')?.dataset.code ?? null;");
    return v && v->as_string() ? std::string(*v->as_string()) : "?";
  }
  bool wait_exit(const std::string& code) {
    return viewer_->wait_true(
        viewer_label_,
        "return document.querySelector('[data-role=console-exit]')?.dataset.code === " + quoted(code) + ";", 30s);
  }
};

TEST_F(ConsoleEndToEnd, CommandsRunOnTheHostAfterItsAllowAndClosingEndsWhatTheyLeft) {
  ASSERT_NO_FATAL_FAILURE(connect_and_accept(false));
  ASSERT_TRUE(viewer_->wait_true(viewer_label_,
                                 "return !!document.querySelector('header.toolbar button[data-role=console]');", 30s))
      << "the host offers no console" << page_text(*viewer_, viewer_label_);
  ASSERT_TRUE(viewer_->eval(
      viewer_label_, "document.querySelector('header.toolbar button[data-role=console]').click(); return true;"));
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
  EXPECT_TRUE(viewer_->wait_true(
      viewer_label_, "return document.querySelector('[data-role=console-state]')?.dataset.phase === 'awaiting_host';",
      10s));
  host_->snapshot(accept_label_, "e2e-host-console-question");
  ASSERT_TRUE(host_->wait_true(accept_label_, click_when_settled("#questions li .allow"), 10s));
  ASSERT_TRUE(viewer_->wait_true(
      viewer_label_, "return document.querySelector('[data-role=console-state]')?.dataset.phase === 'open';", 30s))
      << page_text(*viewer_, viewer_label_);

  run("echo hello-$((6*7))");
  EXPECT_TRUE(wait_exit("0")) << exit_code();
  EXPECT_TRUE(viewer_->wait_true(
      viewer_label_,
      "return document.querySelector('[data-role=console-out]').textContent.split('\\n').includes('hello-42');", 10s))
      << page_text(*viewer_, viewer_label_);
  run("exit 3");
  EXPECT_TRUE(wait_exit("3")) << exit_code();

  // A process the console left running on the host ends with the console.
  run("sleep 617 >/dev/null 2>&1 &");
  EXPECT_TRUE(wait_exit("0")) << exit_code();
  const std::string left = std::string("sleep") + '\0' + "617" + '\0';
  EXPECT_TRUE(eventually([&] { return process_running(left); }, 10s)) << "the command did not start on the host";
  viewer_->snapshot(viewer_label_, "e2e-viewer-console");
  ASSERT_TRUE(
      viewer_->eval(viewer_label_, "document.querySelector('[data-role=console-close]').click(); return true;"));
  EXPECT_TRUE(viewer_->wait_true(
      viewer_label_, "return document.querySelector('[data-role=console-state]')?.dataset.phase === 'closed';", 30s));
  EXPECT_TRUE(eventually([&] { return !process_running(left); }, 30s))
      << "the console's process outlived it on the host";
  EXPECT_TRUE(host_->running()) << host_->diagnostics();
}

// The host finds stubs of the system's lock and power programs first on its PATH; they note their arguments.
class LockEndToEnd : public ::testing::Test, protected SessionPair {
 protected:
  void SetUp() override {
    for (const char* name : {"loginctl", "xdg-screensaver", "systemctl"}) {
      const auto path = bin_ / name;
      std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << (bin_ / "calls").string() << "'\n";
      ::chmod(path.c_str(), 0755);
    }
    PairOptions o;
    o.host_env = {{"PATH", bin_.path().string() + ":/usr/local/bin:/usr/bin:/bin"}};
    ASSERT_NO_FATAL_FAILURE(start(o));
  }
  // Connects, opens the toolbar's power menu and picks `action` in it.
  void pick_power(const std::string& action) {
    ASSERT_NO_FATAL_FAILURE(connect_and_accept(false));
    ASSERT_TRUE(viewer_->wait_true(viewer_label_,
                                   "return !!document.querySelector('header.toolbar button[data-role=power]');", 30s))
        << page_text(*viewer_, viewer_label_);
    ASSERT_TRUE(viewer_->eval(viewer_label_, R"JS(
      document.querySelector('header.toolbar button[data-role=power]').click();
      await new Promise((r) => setTimeout(r, 0));
      document.querySelector('[data-role=power-menu] [data-action=' + )JS" + quoted(action) + R"JS(+ ']').click();
      return true;)JS"));
  }
  std::string calls() {
    std::ifstream f(bin_ / "calls");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  TempDir bin_;
};

TEST_F(LockEndToEnd, LockIsConfirmedInThePageAllowedAtTheComputerAndReported) {
  ASSERT_NO_FATAL_FAILURE(pick_power("lock"));
  ASSERT_TRUE(viewer_->wait_true(viewer_label_, "return !!document.querySelector('[data-role=power-confirm]');", 10s));
  const auto confirm =
      viewer_->eval(viewer_label_, "return document.querySelector('[data-role=power-confirm] p').textContent;");
  const auto id = viewer_->eval(viewer_label_, "return document.querySelector('header.toolbar .target').textContent;");
  ASSERT_TRUE(confirm && confirm->as_string() && id && id->as_string());
  EXPECT_NE(std::string(*confirm->as_string()).find(std::string(*id->as_string())), std::string::npos)
      << "the confirmation names the remote computer: " << json::write(*confirm);
  EXPECT_TRUE(calls().empty()) << "nothing before the confirmation";
  ASSERT_TRUE(viewer_->eval(viewer_label_, "document.querySelector('[data-role=power-yes]').click(); return true;"));

  ASSERT_TRUE(host_->wait_true(accept_label_, "return !!document.querySelector('#questions li .allow');", 30s))
      << page_text(*host_, accept_label_);
  EXPECT_TRUE(viewer_->wait_true(viewer_label_,
                                 "return document.querySelector('[data-role=power-answers] "
                                 "[data-action=lock]')?.dataset.state === 'awaiting_host';",
                                 10s));
  ASSERT_TRUE(host_->wait_true(accept_label_, click_when_settled("#questions li .allow"), 10s));
  EXPECT_TRUE(viewer_->wait_true(
      viewer_label_,
      "return document.querySelector('[data-role=power-answers] [data-action=lock]')?.dataset.state === 'executing';",
      30s))
      << page_text(*viewer_, viewer_label_);
  EXPECT_TRUE(eventually([&] { return calls().find("loginctl lock-session") != std::string::npos; }, 30s)) << calls();
  viewer_->snapshot(viewer_label_, "e2e-viewer-lock");
}

class RestartEndToEnd : public LockEndToEnd {};

TEST_F(RestartEndToEnd, AfterARestartTheViewerPageConnectsAgainOnceTheHostIsBack) {
  ASSERT_NO_FATAL_FAILURE(pick_power("restart"));
  ASSERT_TRUE(viewer_->eval(viewer_label_, R"JS(
    await new Promise((r) => setTimeout(r, 0));
    document.querySelector('[data-role=power-yes]').click();
    return true;)JS"));
  ASSERT_TRUE(host_->wait_true(accept_label_, "return !!document.querySelector('#questions li .allow');", 30s))
      << page_text(*host_, accept_label_);
  ASSERT_TRUE(host_->wait_true(accept_label_, click_when_settled("#questions li .allow"), 10s));
  ASSERT_TRUE(eventually([&] { return calls().find("systemctl --no-ask-password reboot") != std::string::npos; }, 30s))
      << calls();

  // The computer goes down with the program, and the program comes back.
  host_->child().signal(SIGKILL);
  ASSERT_TRUE(host_->child().wait_exit(30s));
  ASSERT_TRUE(viewer_->wait_true(
      viewer_label_, "return document.querySelector('[data-role=comeback]')?.dataset.phase === 'waiting';", 60s))
      << page_text(*viewer_, viewer_label_);
  viewer_->snapshot(viewer_label_, "e2e-viewer-restart-waiting");
  host_->restart();

  // Whether the host lets the viewer straight back in or asks the person there again (without a new boot of the
  // computer its restart window does not hold), the page's own attempt reaches the host and goes live.
  const bool back = eventually(
      [&] {
        for (const AppWindowInfo& w : host_->windows()) {
          if (w.label.rfind("accept-", 0) != 0) continue;
          (void)host_->eval(w.label, R"JS(
            document.getElementById("scam-ack")?.click();
            const b = document.getElementById("accept");
            if (b && !b.disabled && !b.getAttribute("aria-busy")) b.click();
            return true;)JS");
        }
        const auto live = viewer_->eval(viewer_label_, "return document.body.dataset.phase === 'live';");
        return live && json::write(*live) == "true";
      },
      150s);
  EXPECT_TRUE(back) << page_text(*viewer_, viewer_label_) << viewer_->diagnostics() << host_->diagnostics();
  EXPECT_TRUE(viewer_->wait_true(viewer_label_, "return !document.querySelector('[data-role=comeback]');", 10s));
}

}  // namespace
}  // namespace pontra::test
