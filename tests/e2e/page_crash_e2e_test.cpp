// The viewer window's page process killed during a session: the window loads its page again in a new process,
// which connects to the same host by itself, and the host's picture comes back.

#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/session_pair.hpp"
#include "support/web_processes.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

class PageCrashE2e : public ::testing::Test, protected SessionPair {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }
};

TEST_F(PageCrashE2e, TheViewerPageKilledDuringASessionComesBackWithThePicture) {
  ASSERT_NO_FATAL_FAILURE(connect_and_accept(false));
  ASSERT_TRUE(wait_picture("e2e-page-crash-before")) << viewer_->diagnostics();
  ASSERT_TRUE(viewer_->eval(viewer_label_, "window.__before = true; return true;"));

  // The viewer window was opened last, so its page process is the newest of the program's.
  const auto pages = web_processes(viewer_->child().pid());
  ASSERT_GE(pages.size(), 2u) << "the main and the viewer window should each have a page process";
  const pid_t page = pages.back().pid;
  ASSERT_EQ(::kill(page, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !web_process_alive(viewer_->child().pid(), page); }, 30s));

  // The new page connects to the same host without being told again; the host's person admits it.
  const bool live = eventually(
      [&] {
        for (const AppWindowInfo& w : host_->windows()) {
          if (!w.label.starts_with("accept-")) continue;
          (void)host_->eval(w.label, R"JS(
            document.getElementById("scam-ack")?.click();
            const b = document.getElementById("accept");
            if (b && !b.disabled && !b.getAttribute("aria-busy")) b.click();
            return true;)JS");
        }
        const auto v = viewer_->eval(viewer_label_, "return !window.__before && document.body.dataset.phase === 'live';");
        return v && v->as_bool().value_or(false);
      },
      120s);
  ASSERT_TRUE(live) << page_text(*viewer_, viewer_label_) << viewer_->diagnostics() << host_->diagnostics();
  EXPECT_TRUE(wait_picture("e2e-page-crash-after")) << "the host's picture did not come back" << viewer_->diagnostics();
  EXPECT_TRUE(viewer_->running());
  EXPECT_TRUE(host_->running());
  EXPECT_NE(read_file(viewer_->world().app_log()).find("proces strony zakończył się"), std::string::npos)
      << "the page's end was not logged";
}

}  // namespace
}  // namespace pontra::test
