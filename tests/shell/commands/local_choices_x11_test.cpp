// Choices of the person at this computer in a real shell under Xvfb: "show anyway" on the banking warning page,
// with the remote-input guard and the window's label shared by sessions that differ only in punctuation, and the
// recovery-key file saved through the toolkit's own save dialog.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/util/json.hpp"
#include "shell/commands/event_windows.hpp"
#include "shell/core/app.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/guards.hpp"
#include "shell/support/fake_host.hpp"
#include "shell/ui/dialogs.hpp"
#include "shell/ui/labels.hpp"
#include "shell/ui/main_thread.hpp"
#include "shell/ui/shell_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/open_chooser.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;
using Wall = util::Clock::wall_time_point;
namespace cmd = host::cmd;

constexpr std::uint64_t kNowMs = 1'700'000'000'000;

class LocalChoices : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    ui::mark_main_thread();
    clock_.set_wall(Wall(std::chrono::milliseconds(kNowMs)));
    app_ = std::make_unique<app::App>(std::vector<std::string>{"pontra"}, *context_);
    app_->manage(
        std::make_unique<app::AppState>(dir_.path(), trust::TrustStore(dir_.path()), config::Config{}, std::nullopt));
    app_->set_shell(shell_.get());
    app_->start_runtime(2);
    commands::Registry reg(shell_->commands(), {app_.get(), &cells_, &clock_});
    commands::register_commands(reg);
    ASSERT_TRUE(reg.finish());
    app_->state()->host.with([&](std::optional<host::HostHandle>& h) { h = host_.handle(); });
    LogCapture::get().take();
  }
  void TearDown() override {
    ui::set_file_dialogs(nullptr);
    app_->state()->host.with([](std::optional<host::HostHandle>& h) { h.reset(); });
    app_->stop_runtime(5s);
    app_->set_shell(nullptr);
    app_.reset();
    ShellTest::TearDown();
  }
  // The main probe asks for the warning's site once its window is gone, and saves a key file, which no page
  // does yet.
  std::vector<appconfig::CommandSet> page_commands() const override {
    auto sets = ShellTest::page_commands();
    sets.push_back({"main", {"bitlocker_key_save", "finance_show"}});
    return sets;
  }

  // The warning as a banking alert opens it, its page loaded.
  std::string open_warning(std::string_view session, std::string_view site) {
    commands::ShellWindowPort port(*shell_);
    commands::show_finance_alert(port, session, site, nullptr);
    const std::string label = commands::finance_window_label(session);
    EXPECT_TRUE(pump_until(
        [&] {
          auto r = run_js(label, "return String(!!document.querySelector('#finance-show'));", {});
          return r && *r == "true";
        },
        20s));
    return label;
  }
  void open_main() {
    ui::WindowSetup s;
    s.label = "main";
    s.page = "probe.html";
    s.size = {320, 240};
    open_probe(s);
  }
  std::vector<std::string> sites_uncovered() {
    return host_.with_commands([](std::vector<host::HostCmd>& all) {
      std::vector<std::string> out;
      for (auto& c : all) {
        if (auto* f = std::get_if<cmd::FinanceShow>(&c)) out.push_back(f->site);
      }
      return out;
    });
  }
  std::vector<std::string> app_lines() {
    std::vector<std::string> out;
    for (const auto& r : LogCapture::get().take()) {
      if (r.target == "app" && r.level == log::Level::info) out.push_back(r.message);
    }
    return out;
  }
  std::string uri(std::string_view label) {
    const char* u = webkit_web_view_get_uri(shell_->web_view(label));
    return u ? u : "";
  }

  TempDir dir_;
  util::ManualClock clock_;
  commands::ControlCells cells_;
  FakeHost host_;
  std::unique_ptr<app::App> app_;
};

TEST_F(LocalChoices, ShowAnywayOnTheWarningPageUncoversTheSiteAndClosesTheWindow) {
  const std::string site = "bank.example/wpłata?a=1&b=2";
  const std::string label = open_warning("s-1", site);
  EXPECT_EQ(label, "finance-s-1");
  EXPECT_EQ(uri(label),
            ui::Shell::page_uri("finance.html?session=s-1&site=bank.example%2Fwp%C5%82ata%3Fa%3D1%26b%3D2"));

  auto pressed = run_js_closing(label, R"JS(
    document.querySelector('#finance-ack').click();
    document.querySelector('#finance-show').click();
  )JS");
  ASSERT_TRUE(pressed) << pressed.error().message;
  ASSERT_TRUE(pump_until([&] { return !shell_->has_window(label); }, 20s));
  ASSERT_TRUE(host_.wait_until([](const std::vector<host::HostCmd>& all) { return !all.empty(); }));
  EXPECT_EQ(sites_uncovered(), std::vector<std::string>{site});
  EXPECT_EQ(app_lines(),
            std::vector<std::string>{"sesja s-1: strona finansowa " + site + " odsłonięta (Pokaż mimo to)"});
}

TEST_F(LocalChoices, RemoteInputKeepsTheWarningUnlessTheSessionsHaveFullControl) {
  open_main();
  const std::string label = open_warning("s1", "bank.example");
  cells_.last_remote_input_ms->store(kNowMs - 2'000);
  EXPECT_EQ(json::write(invoke(label, "finance_show", R"({"session":"s1","site":"bank.example"})")),
            R"({"err":"perm.remote_input"})");
  EXPECT_TRUE(shell_->has_window(label));
  auto refusal = run_js(label, R"JS(
    document.querySelector('#finance-ack').click();
    document.querySelector('#finance-show').click();
    for (let i = 0; i < 200 && !document.querySelector('#finance-error').textContent; i++)
      await new Promise(r => setTimeout(r, 50));
    return document.querySelector('#finance-error').textContent;
  )JS",
                        {});
  ASSERT_TRUE(refusal) << refusal.error().message;
  EXPECT_NE(*refusal, "") << "the refusal stands next to the button";
  EXPECT_TRUE(shell_->has_window(label));
  EXPECT_TRUE(app_lines().empty());

  // The same label for a session that differs only in punctuation; full control lifts the guard.
  cells_.full_settings_control = true;
  EXPECT_EQ(json::write(invoke("main", "finance_show", R"({"session":"s.1","site":"bank.example"})")),
            R"({"ok":null})");
  EXPECT_FALSE(shell_->has_window(label));
  // No window any more: the host is asked again all the same.
  cells_.full_settings_control = false;
  cells_.last_remote_input_ms->store(kNowMs - 2'600);
  EXPECT_EQ(json::write(invoke("main", "finance_show", R"({"session":"s1","site":"bank.example"})")), R"({"ok":null})");
  ASSERT_TRUE(host_.wait_until([](const std::vector<host::HostCmd>& all) { return all.size() >= 2; }));
  EXPECT_EQ(sites_uncovered(), (std::vector<std::string>{"bank.example", "bank.example"}));
}

TEST_F(LocalChoices, AKeyFileIsSavedWhereThePersonPointsTheSaveDialog) {
  open_main();
  ui::set_file_dialogs(ui::native_file_dialogs(*shell_));
  const std::string content = "{\"format\":\"pontra-bitlocker-key\", \"v\":1}";
  json::Value args = json::Value::object();
  args.add("content", json::Value(content));
  args.add("name", json::Value("BitLocker-C-2026-12-16.pontrakey"));
  auto started = run_js("main", R"JS(
    const bridge = await import("/assets/bridge.js");
    window.saved = bridge.invoke("bitlocker_key_save", JSON.parse(args)).then(v => JSON.stringify({ ok: v }),
                                                                              e => JSON.stringify({ err: String(e) }));
    return "started";
  )JS",
                        {{"args", json::write(args)}});
  ASSERT_TRUE(started) << started.error().message;

  GtkWindow* chooser = nullptr;
  ASSERT_TRUE(pump_until([&] { return (chooser = open_chooser()) != nullptr; }, 20s));
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gchar* proposed = gtk_file_chooser_get_current_name(fc);
  EXPECT_STREQ(proposed, "BitLocker-C-2026-12-16.pontrakey");
  g_free(proposed);
  GtkFileFilter* filter = gtk_file_chooser_get_filter(fc);
  ASSERT_NE(filter, nullptr);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Pontra");
  GSList* filters = gtk_file_chooser_list_filters(fc);
  EXPECT_EQ(g_slist_length(filters), 1u);
  g_slist_free(filters);

  const std::filesystem::path target = dir_ / "klucz.pontrakey";
  ASSERT_TRUE(gtk_file_chooser_set_current_folder(fc, dir_.path().c_str()));
  gtk_file_chooser_set_current_name(fc, "klucz.pontrakey");
  pump_until([] { return false; }, 300ms);  // the chooser takes the folder change on the main loop
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);

  std::string answer;
  ASSERT_TRUE(pump_until(
      [&] {
        auto r = run_js(
            "main", "return await Promise.race([window.saved, new Promise(r => setTimeout(() => r(''), 50))]);", {});
        if (r) answer = *r;
        return !answer.empty();
      },
      20s));
  EXPECT_EQ(answer, R"({"ok":true})");
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

}  // namespace
}  // namespace pontra::test
