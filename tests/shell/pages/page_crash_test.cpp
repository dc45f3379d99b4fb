// A window whose page process is killed: the page comes back once in a new process; a second end soon after shows
// the shell's own message with a button that loads the page again.

#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "shell/pages/main_page_fixture.hpp"
#include "support/web_processes.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

class PageCrashTest : public MainPageFixture {
 protected:
  void SetUp() override {
    MainPageFixture::SetUp();
    if (HasFatalFailure()) return;
    answer("active_sessions", R"({"host":0,"viewers":0})");
    answer("linux_status", R"({"session":"x11","pipewire":false,"consent":false,"audio":true})");
    answer("net_status", "{}");
  }

  // Kills the page processes (only this window's exist) and waits until they are gone.
  void kill_page() {
    const auto pages = web_processes(getpid());
    ASSERT_FALSE(pages.empty()) << "no page process found";
    for (const WebProcess& p : pages) ASSERT_EQ(::kill(p.pid, SIGKILL), 0);
    ASSERT_TRUE(pump_until([&] {
      return std::none_of(pages.begin(), pages.end(),
                          [](const WebProcess& p) { return web_process_alive(getpid(), p.pid); });
    }, 20s));
  }

  GtkWidget* content() { return gtk_bin_get_child(GTK_BIN(shell_->gtk_window("main"))); }
  bool shows_notice() {
    GtkWidget* c = content();
    return c && GTK_IS_BOX(c) && std::string(gtk_widget_get_name(c)) == "page-crash-notice";
  }
  // The notice's text and its button.
  std::string notice_text() {
    std::string out;
    g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(content()));
    for (GList* c = children; c; c = c->next) {
      if (GTK_IS_LABEL(c->data)) out += gtk_label_get_text(GTK_LABEL(c->data));
      if (GTK_IS_BUTTON(c->data)) out += std::string(" [") + gtk_button_get_label(GTK_BUTTON(c->data)) + "]";
    }
    return out;
  }
  void press_reload() {
    g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(content()));
    for (GList* c = children; c; c = c->next) {
      if (GTK_IS_BUTTON(c->data)) gtk_button_clicked(GTK_BUTTON(c->data));
    }
  }
  bool page_back() {
    return wait_js("main", "!window.__before && document.querySelector('#status-text')?.textContent === 'Online'", 60s);
  }
};

TEST_F(PageCrashTest, APageKilledComesBackOnceAndAKillSoonAfterShowsTheMessage) {
  open_main();
  js("main", "(window.__before = true, 0)");
  const std::size_t configs = call_count("get_config");

  kill_page();
  ASSERT_TRUE(page_back()) << "the page did not come back after its process was killed";
  // The new page asks the commands again and its events arrive.
  EXPECT_GT(call_count("get_config"), configs);
  EXPECT_FALSE(shows_notice());
  js("main", "(window.__before = true, 0)");

  // A second end within the minute: the shell's message in the page's language, no reload loop.
  kill_page();
  ASSERT_TRUE(pump_until([&] { return shows_notice(); }, 20s));
  EXPECT_EQ(notice_text(), "Strona tego okna przestała działać. [Wczytaj ponownie]");
  const std::size_t before_reload = call_count("get_config");

  // The button brings the page back in the window.
  press_reload();
  EXPECT_FALSE(shows_notice());
  ASSERT_TRUE(page_back()) << "Reload did not bring the page back";
  EXPECT_GT(call_count("get_config"), before_reload);
  snapshot("main", "page_crash_reloaded");

  // The language the pages chose last names the message; a further end soon after shows it again.
  emit("main", "lang-changed", R"({"lang":"en"})");
  kill_page();
  ASSERT_TRUE(pump_until([&] { return shows_notice(); }, 20s));
  EXPECT_EQ(notice_text(), "This window's page stopped working. [Reload]");
}

}  // namespace
}  // namespace pontra::test
