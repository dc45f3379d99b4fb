// Commands called by a page in a real web view: the registered table, argument errors, unknown names, tasks that
// hop to the main thread, a failing task, a binary answer, the viewer's trust commands and a held access change.

#include <stdexcept>

#include "engine/identity/statements_json.hpp"
#include "engine/rt/async.hpp"
#include "engine/util/json.hpp"
#include "shell/core/app.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/guards.hpp"
#include "shell/ui/main_thread.hpp"
#include "shell/ui/shell_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {
namespace {

using commands::Answer;
using commands::Call;

class PageCommands : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    ui::mark_main_thread();
    app_ = std::make_unique<app::App>(std::vector<std::string>{"pontra"}, *context_);
    app_->manage(
        std::make_unique<app::AppState>(dir_.path(), trust::TrustStore(dir_.path()), config::Config{}, std::nullopt));
    app_->start_runtime(2);
    const commands::Context ctx{app_.get(), &cells_, &util::system_clock()};
    commands::Registry reg(shell_->commands(), ctx);
    commands::register_commands(reg);
    ASSERT_TRUE(reg.finish());

    // Starts on a runtime thread, does its window work on the main thread, answers from the task.
    shell_->commands().add("test_hop", commands::async_glue(ctx, [](Call) -> rt::Awaitable<Answer> {
                             const bool task_on_main = ui::is_main_thread();
                             auto on_main = co_await ui::run_on_main([] { return ui::is_main_thread(); });
                             if (!on_main) co_return on_main.error();
                             json::Value out = json::Value::object();
                             out.add("task_on_main", task_on_main);
                             out.add("hop_on_main", *on_main);
                             co_return Answer::value(out);
                           }));
    shell_->commands().add("test_throw", commands::async_glue(ctx, [](Call) -> rt::Awaitable<Answer> {
                             throw std::logic_error("strona nie dostanie odpowiedzi");
                             co_return Answer::null();
                           }));
    shell_->commands().add("test_bytes", commands::sync_glue(ctx, [](Call&) {
                             return Answer::bytes(std::string("\x00\x01\xfe\xff", 4));
                           }));
  }
  void TearDown() override {
    app_->stop_runtime(std::chrono::seconds(5));
    ShellTest::TearDown();
    app_.reset();
  }
  // The main probe reaches the dispatcher with names outside the main page's set: misspelt ones that must reach
  // the table and be unknown there, commands no page calls and the tests' own.
  std::vector<appconfig::CommandSet> page_commands() const override {
    auto sets = ShellTest::page_commands();
    sets.push_back(
        {"main",
         {"End", "end ", "account_change_blocked_", "mock_incoming", "account_change_blocked", "session_epoch",
          "ax_prompt", "test_hop", "test_throw", "test_bytes", "open_invite_link", "help_popup_close"}});
    return sets;
  }

  TempDir dir_;
  commands::ControlCells cells_;
  std::unique_ptr<app::App> app_;
};

constexpr std::string_view kPageOffer = "v=0\r\na=fingerprint:sha-256 12:AB:CD\r\n";

ui::WindowSetup probe() {
  ui::WindowSetup s;
  s.label = "main";
  s.page = "probe.html";
  s.size = {320, 240};
  return s;
}

TEST_F(PageCommands, PageReachesTheDispatcher) {
  open_probe(probe());
  LogCapture::get().take();
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
  };
  const Case cases[] = {
      {"mock_incoming", "{}", R"({"err":"command mock_incoming missing required key fromId"})"},
      {"mock_incoming", R"({"fromId":"1","fromName":"x"})", R"({"err":"err.mock_only"})"},
      {"End", "{}", R"({"err":"Command End not found"})"},
      {"end ", "{}", R"({"err":"Command end  not found"})"},
      {"account_change_blocked_", "{}", R"({"err":"Command account_change_blocked_ not found"})"},
      {"account_change_blocked", "{}", R"({"ok":null})"},
      {"session_epoch", "{}", R"({"ok":0})"},
      {"ax_prompt", "{}", R"({"ok":true})"},
      {"test_hop", "{}", R"({"ok":{"hop_on_main":true,"task_on_main":false}})"},
      {"test_throw", "{}", R"({"err":"err.unknown"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::write(invoke("main", c.command, c.args)), c.answer) << c.command;
  }
  bool panic_logged = false;
  for (const LogRecord& r : LogCapture::get().take()) {
    panic_logged |= r.target == "app" && r.message == "PANIKA: strona nie dostanie odpowiedzi";
  }
  EXPECT_TRUE(panic_logged);
}

TEST_F(PageCommands, BinaryAnswerArrivesAsBytes) {
  open_probe(probe());
  auto got = run_js("main", R"JS(
    const bridge = await import("/assets/bridge.js");
    const answer = await bridge.invoke("test_bytes", {});
    return JSON.stringify([answer instanceof ArrayBuffer, Array.from(new Uint8Array(answer))]);
  )JS",
                    {});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "[true,[0,1,254,255]]");
}

TEST_F(PageCommands, ViewerTrustCommandsFromThePage) {
  ui::WindowSetup viewer = probe();
  viewer.label = "viewer-123456789-1";
  open_probe(viewer);
  auto got = run_js("viewer-123456789-1", R"JS(
    const bridge = await import("/assets/bridge.js");
    const pub = await bridge.invoke("viewer_pub", {});
    const first = await bridge.invoke("alias_check", {alias: "anna@pontra", id: "123456789"});
    const again = await bridge.invoke("alias_check", {alias: "anna@pontra", id: "123456789"});
    const binding = await bridge.invoke("sign_offer", {session: "s-page", sdp: sdp});
    return JSON.stringify({pub, first, again, binding});
  )JS",
                    {{"sdp", std::string(kPageOffer)}});
  ASSERT_TRUE(got) << got.error().message;
  auto answers = json::parse(*got);
  ASSERT_TRUE(answers) << *got;
  const std::string pub(answers->find("pub")->as_string().value_or(""));
  EXPECT_EQ(pub.size(), 43u);
  EXPECT_EQ(answers->find("first")->as_string(), "first");
  EXPECT_EQ(answers->find("again")->as_string(), "same");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "host_aliases.json"));
  const json::Value* binding = answers->find("binding");
  ASSERT_TRUE(binding && binding->find("v"));
  EXPECT_EQ(binding->find("v")->as_u64(), 1u);
  auto verified = identity::verify_dtls_binding(pub, std::nullopt, "s-page", "viewer", kPageOffer, binding);
  ASSERT_TRUE(verified);
  EXPECT_EQ(*verified, pub);
  EXPECT_EQ(pub, app_->state()->trust.identity_key().public_key_text());
}

// The held access change as the page sees it: listed, refused, and announced to the page by "config-changed".
TEST_F(PageCommands, HeldAccessChangeFromThePage) {
  app_->set_shell(shell_.get());
  app::PendingAccessChange held;
  held.labels = {"unatt.title", "net.upnp"};
  app_->state()->pending_access.with([&](auto& p) { p = held; });
  open_probe(probe());
  auto got = run_js("main", R"JS(
    const bridge = await import("/assets/bridge.js");
    const changed = new Promise((resolve) => bridge.listen("config-changed", resolve));
    const listed = await bridge.invoke("access_pending", {});
    const resolved = await bridge.invoke("access_resolve", {accept: false});
    const payload = await changed;
    const after = await bridge.invoke("access_pending", {});
    return JSON.stringify({listed, resolved, payload, after});
  )JS",
                    {});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, R"({"listed":["unatt.title","net.upnp"],"resolved":null,)"
                  R"("payload":{"event":"config-changed","payload":null},"after":null})");
}

// A page hands over an invitation link; the main page hears of it and takes the code once. The help pop-up's
// switch to the queue tells the main page and closes the pop-up after it has answered.
TEST_F(PageCommands, InvitationLinkAndHelpQueueFromThePages) {
  app_->set_shell(shell_.get());
  open_probe(probe());
  ui::WindowSetup popup = probe();
  popup.label = "help-popup";
  open_probe(popup);
  auto got = run_js("main", R"JS(
    const bridge = await import("/assets/bridge.js");
    const heard = new Promise((resolve) => bridge.listen("invite-open", resolve));
    const refused = await bridge.invoke("open_invite_link", {url: "https://example.test/i/short"});
    const opened = await bridge.invoke("open_invite_link", {url: "https://example.test/i/Ab3_x-9Z?x=1"});
    const event = await heard;
    const taken = await bridge.invoke("take_pending_invite", {});
    const again = await bridge.invoke("take_pending_invite", {});
    return JSON.stringify({refused, opened, payload: event.payload, taken, again});
  )JS",
                    {});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, R"({"refused":false,"opened":true,"payload":"Ab3_x-9Z","taken":"Ab3_x-9Z","again":null})");

  auto queue = run_js("main", R"JS(
    const bridge = await import("/assets/bridge.js");
    window.queueOpened = new Promise((resolve) => bridge.listen("help-queue-open", (e) => resolve(e.payload)));
    return "listening";
  )JS",
                      {});
  ASSERT_TRUE(queue) << queue.error().message;
  // The pop-up is destroyed right after its answer, so the page's side of the answer may never be read back.
  auto sent = run_js_closing("help-popup", R"JS(
    const bridge = await import("/assets/bridge.js");
    bridge.invoke("help_popup_open", {});
  )JS");
  ASSERT_TRUE(sent) << sent.error().message;
  ASSERT_TRUE(pump_until([&] { return !shell_->has_window("help-popup"); })) << "the pop-up stayed";
  auto payload = run_js("main", "return JSON.stringify(await window.queueOpened);", {});
  ASSERT_TRUE(payload) << payload.error().message;
  EXPECT_EQ(*payload, "null");
  EXPECT_EQ(json::write(invoke("main", "help_popup_close")), R"({"ok":null})");
  EXPECT_EQ(json::write(invoke("main", "help_popup_close")), R"({"ok":null})");
}

}  // namespace
}  // namespace pontra::test
