// Pages in real web views: the page protocol with its policy, navigation, the command bridge, events and the
// per-window access to the shell's built-in operations and the application commands.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <thread>

#include "appconfig/hosts.hpp"
#include "engine/util/json.hpp"
#include "shell/ui/page_http.hpp"
#include "shell/ui/shell_fixture.hpp"

namespace pontra::test {
namespace {

ui::WindowSetup probe(std::string label, std::string page = "probe.html") {
  ui::WindowSetup s;
  s.label = std::move(label);
  s.page = std::move(page);
  s.size = {320, 240};
  return s;
}

std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f && f->is_string() ? *f->if_string() : std::string("<" + json::write(v) + ">");
}

using WebView = ShellTest;

TEST_F(WebView, MainPageLoadsFromThePageProtocol) {
  ui::WindowSetup setup = ui::WindowSetup::from(*context_->window("main"));
  ASSERT_TRUE(shell_->create_window(setup));
  WebKitWebView* view = shell_->web_view("main");
  ASSERT_TRUE(pump_until([&] {
    const char* title = webkit_web_view_get_title(view);
    return !webkit_web_view_is_loading(view) && title && std::string_view(title) == "Pontra";
  }));
  EXPECT_STREQ(webkit_web_view_get_uri(view), "pontra-app://localhost/index.html");
  auto lang = run_js("main", "return document.documentElement.lang;", {});
  ASSERT_TRUE(lang) << lang.error().message;
  EXPECT_EQ(*lang, "pl");
}

TEST_F(WebView, EachChangeOfTheShownPageIsCountedWhenItIsDrawn) {
  open_probe(probe("main"));
  ASSERT_TRUE(shell_->show("main"));
  for (const char* colour : {"#102030", "#c04010", "#20a040"}) {
    auto before = shell_->paints("main");
    ASSERT_TRUE(before);
    ASSERT_TRUE(run_js("main", "document.body.style.background = colour; return '';", {{"colour", colour}}));
    EXPECT_TRUE(pump_until([&] { return *shell_->paints("main") > *before; })) << colour;
  }
  EXPECT_FALSE(shell_->paints("elsewhere"));
}

// A window made without background throttling keeps its page's timers at their pace while it is hidden; another
// window's hidden page is throttled meanwhile.
TEST_F(WebView, AWindowWithoutBackgroundThrottlingKeepsItsTimersWhileHidden) {
  ui::WindowSetup free = probe("free");
  free.background_throttling = false;
  open_probe(free);
  open_probe(probe("held"));
  const char* count = "window.__ticks = 0; setInterval(() => window.__ticks++, 10); return '';";
  for (const char* label : {"free", "held"}) {
    ASSERT_TRUE(shell_->show(label));
    ASSERT_TRUE(shell_->hide(label));
    EXPECT_TRUE(
        pump_until([&] { return run_js(label, "return String(document.hidden);", {}).value_or("") == "true"; }))
        << label;
    ASSERT_TRUE(run_js(label, count, {}));
  }
  const auto ticks = [&](const char* label) {
    return std::stoi(run_js(label, "return String(window.__ticks);", {}).value_or("0"));
  };
  EXPECT_TRUE(pump_until([&] { return ticks("free") >= 150; }, std::chrono::seconds(20))) << ticks("free");
  // Meanwhile the engine held the other hidden page's timers back: the setting is what made the difference.
  EXPECT_LT(ticks("held"), ticks("free") / 3);
}

TEST_F(WebView, InlineScriptRunsOnlyWithItsNonce) {
  open_probe(probe("main", "inline.html"));
  const auto loaded = reports("test_loaded");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(json::write(loaded[0].args), R"({"inline":false,"nonce":true})");
}

TEST_F(WebView, NavigationToAnOutsideAddressIsRefused) {
  open_probe(probe("main"));
  // A loopback address: were the refusal to fail, nothing would leave the machine.
  ASSERT_TRUE(run_js("main", "location.href = 'http://127.0.0.1:8089/elsewhere'; return 'sent';", {}));
  ASSERT_TRUE(pump_until([&] { return !refused_navigations_.empty(); }));
  EXPECT_EQ(refused_navigations_[0], (std::pair<std::string, std::string>{"main", "http://127.0.0.1:8089/elsewhere"}));
  // The page is still the program's own and still reaches native code.
  EXPECT_STREQ(webkit_web_view_get_uri(shell_->web_view("main")), "pontra-app://localhost/probe.html");
  EXPECT_EQ(json::write(invoke("main", "test_echo", R"({"still":"here"})")), R"({"ok":{"still":"here"}})");
}

TEST_F(WebView, PageCallsCommandsAndGetsResultsOrErrors) {
  open_probe(probe("main"));
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
  };
  const Case cases[] = {
      {"test_echo", R"({"n":1,"t":"zażółć"})", R"({"ok":{"n":1,"t":"zażółć"}})"},
      {"test_later", R"({"from":"worker"})", R"({"ok":{"from":"worker"}})"},
      {"no_such_command", "{}", R"({"err":"Command no_such_command not allowed by ACL"})"},
      {"plugin:dialog|open", "{}", R"({"err":"Command plugin:dialog|open not allowed by ACL"})"},
      {"plugin:window|title", "{}", R"({"ok":"Pontra"})"},
      {"plugin:app|name", "{}", R"({"ok":"Pontra"})"},
      {"plugin:app|version", "{}", R"({"ok":")" PONTRA_VERSION R"("})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::write(invoke("main", c.command, c.args)), c.answer) << c.command;
  }
}

TEST_F(WebView, CommandsOutsideTheWindowsSetAreRefusedAtTheBridge) {
  // Stand-ins under the real names record which calls reached the command table.
  std::vector<std::string> ran;
  for (const char* name : {"secret_get", "secret_set", "sign_offer", "open_viewer"}) {
    shell_->commands().add(name, [&ran](ui::Invocation call, ui::Responder r) {
      ran.push_back(call.window + " " + call.command);
      r.resolve(json::Value());
    });
  }
  for (const char* label : {"main", "viewer-a", "help-popup"}) open_probe(probe(label));
  struct Case {
    const char* window;
    const char* command;
    const char* answer;
  };
  const Case cases[] = {
      {"viewer-a", "secret_get", R"({"ok":null})"},
      {"main", "secret_set", R"({"err":"Command secret_set not allowed by ACL"})"},
      {"help-popup", "sign_offer", R"({"err":"Command sign_offer not allowed by ACL"})"},
      {"main", "open_viewer", R"({"ok":null})"},
      {"viewer-a", "open_viewer", R"({"err":"Command open_viewer not allowed by ACL"})"},
      // In the viewer's set, but this shell has no such command.
      {"viewer-a", "viewer_identity", R"({"err":"Command viewer_identity not found"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::write(invoke(c.window, c.command)), c.answer) << c.command << " from " << c.window;
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"viewer-a secret_get", "main open_viewer"}));
}

TEST_F(WebView, RawBodyOfOneMebibyteArrivesWithItsHeaders) {
  open_probe(probe("main"));
  const char* script = R"JS(
    const bridge = await import("/assets/bridge.js");
    const bytes = new Uint8Array(1048576);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31 + 7) & 255;
    const answer = await bridge.invokeRaw("test_raw", bytes, { "X-Name": "zdjęcie 1.png", "X-Offset": "1048576" });
    return JSON.stringify(answer);
  )JS";
  auto text = run_js("main", script, {});
  ASSERT_TRUE(text) << text.error().message;
  std::uint64_t digest = 1469598103934665603ULL;
  for (std::size_t i = 0; i < 1048576; ++i) digest = (digest ^ ((i * 31 + 7) & 255)) * 1099511628211ULL;
  EXPECT_EQ(*text, R"({"digest":")" + std::to_string(digest) +
                       R"(","headers":{"X-Name":"zdjęcie 1.png","X-Offset":"1048576"},"length":1048576,"raw":true})");
}

TEST_F(WebView, EventReachesOnlyTheWindowItWasSentTo) {
  open_probe(probe("viewer-a"));
  open_probe(probe("viewer-b"));
  std::thread([&] { shell_->emit_to("viewer-a", "ping", R"({"n":1})"); }).join();
  ASSERT_TRUE(pump_until([&] { return has_report("test_event", "viewer-a"); }));
  // Events to one page arrive in order, so once "pong" is in, a stray "ping" would have been too.
  shell_->emit_to("viewer-b", "pong", R"({"n":2})");
  ASSERT_TRUE(pump_until([&] { return has_report("test_event", "viewer-b"); }));
  const auto events = reports("test_event");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].window, "viewer-a");
  EXPECT_EQ(json::write(events[0].args), R"({"event":"ping","payload":{"n":1}})");
  EXPECT_EQ(events[1].window, "viewer-b");
  EXPECT_EQ(json::write(events[1].args), R"({"event":"pong","payload":{"n":2}})");

  shell_->emit_all("ping", "[]");
  ASSERT_TRUE(pump_until([&] { return reports("test_event").size() == 4; }));
}

TEST_F(WebView, EventsSentWhileThePageLoadsReachItInOrderOnceLoaded) {
  ASSERT_TRUE(shell_->create_window(probe("accept-a")));
  shell_->emit_to("accept-a", "ping", R"({"n":1})");
  shell_->emit_all("pong", R"({"n":2})");
  ASSERT_TRUE(pump_until([&] { return reports("test_event").size() == 2; }, std::chrono::seconds(10)))
      << reports("test_event").size() << " events, page started " << has_report("test_loaded", "accept-a");
  const auto events = reports("test_event");
  EXPECT_EQ(json::write(events[0].args), R"({"event":"ping","payload":{"n":1}})");
  EXPECT_EQ(json::write(events[1].args), R"({"event":"pong","payload":{"n":2}})");
}

TEST_F(WebView, BuiltInOperationsFollowTheWindowsAccess) {
  open_probe(probe("help-popup"));
  open_probe(probe("ink-1"));
  open_probe(probe("main"));

  EXPECT_EQ(json::write(invoke("help-popup", "plugin:window|set_size", R"({"width":410,"height":290})")),
            R"({"ok":null})");
  ASSERT_TRUE(pump_until([&] {
    auto size = shell_->inner_size("help-popup");
    return size && *size == ui::PhysicalSize{410, 290};
  }));
  EXPECT_EQ(text_of(invoke("help-popup", "plugin:window|set_position", R"({"x":5,"y":5})"), "err"),
            "Command plugin:window|set_position not allowed by ACL");
  EXPECT_EQ(json::write(invoke("help-popup", "plugin:event|listen")), R"({"ok":null})");

  for (const char* op : {"plugin:window|set_size", "plugin:window|set_position", "plugin:window|inner_size",
                         "plugin:window|close", "plugin:window|set_title", "plugin:window|minimize"}) {
    EXPECT_EQ(text_of(invoke("ink-1", op, R"({"width":10,"height":10,"x":0,"y":0,"title":"x"})"), "err"),
              std::string("Command ") + op + " not allowed by ACL");
  }
  EXPECT_TRUE(shell_->has_window("ink-1"));
  EXPECT_EQ(json::write(invoke("ink-1", "plugin:event|emit", R"({"event":"pong","payload":3})")), R"({"ok":null})");

  const std::string outside = "https://" + std::string(appconfig::product_host()) + "/status/";
  EXPECT_EQ(
      text_of(invoke("main", "plugin:http|fetch", json::write(json::Value(json::Object{{"url", outside}}))), "err"),
      "url not allowed on the configured scope: " + outside);
  EXPECT_EQ(text_of(invoke("help-popup", "plugin:http|fetch", R"({"url":"https://x.example/"})"), "err"),
            "Command plugin:http|fetch not allowed by ACL");
}

TEST_F(WebView, AFetchInScopeReachesThePagesHttp) {
  open_probe(probe("main"));
  const std::string in_scope = "https://" + std::string(appconfig::product_host()) + "/api/status";
  const std::string args = json::write(json::Value(json::Object{{"url", in_scope}}));
  // Without the facility an allowed fetch has nowhere to go.
  EXPECT_EQ(text_of(invoke("main", "plugin:http|fetch", args), "err"), "err.unknown");

  shell_->set_page_http(std::make_unique<ui::PageHttp>());
  // Registering a request makes no connection; cancelling it drops it before it is sent.
  const json::Value rid = invoke("main", "plugin:http|fetch", args);
  const json::Value* id = rid.find("ok");
  ASSERT_TRUE(id && id->as_u64()) << json::write(rid);
  const std::string rid_args = R"({"rid":)" + json::write(*id) + "}";
  EXPECT_EQ(json::write(invoke("main", "plugin:http|fetch_cancel", rid_args)), R"({"ok":null})");
  EXPECT_EQ(text_of(invoke("main", "plugin:http|fetch_send", rid_args), "err"), "unknown request");
  const std::string outside = "http://" + std::string(appconfig::product_host()) + "/api/status";
  EXPECT_EQ(
      text_of(invoke("main", "plugin:http|fetch", json::write(json::Value(json::Object{{"url", outside}}))), "err"),
      "url not allowed on the configured scope: " + outside);
}

// The web engine lets its shared script context go after ten idle seconds and makes a new one for the next
// message. An answer that comes after that reaches the page whole, and equal answers after it do too: a reply made
// in the context the call came in would leave the new context's string table pointing into the freed old one,
// which the memory checker's run of this case reports (tests/shell/ui/CMakeLists.txt). The quiet spell is the
// condition under test, not a wait for a result: no page traffic may reach the engine meanwhile.
TEST_F(WebView, AnAnswerAfterTheEnginesScriptContextWasRenewedArrivesWholeAndSoDoEqualAnswersAfterIt) {
  open_probe(probe("main"));
  ASSERT_TRUE(run_js("main", R"JS(
    const bridge = await import("/assets/bridge.js");
    window.__late = null;
    bridge.invoke("test_hold", {}).then((v) => { window.__late = JSON.stringify(v); },
                                        (e) => { window.__late = "refused: " + e; });
    return "asked";)JS",
                     {}));
  ASSERT_TRUE(pump_until([&] { return held_.size() == 1; }));
  constexpr auto kEngineKeepsIdleContext = std::chrono::seconds(10);
  const auto quiet_until = std::chrono::steady_clock::now() + kEngineKeepsIdleContext + std::chrono::seconds(3);
  EXPECT_FALSE(pump_until([] { return false; }, kEngineKeepsIdleContext + std::chrono::seconds(3)));
  ASSERT_GE(std::chrono::steady_clock::now(), quiet_until);

  // Another call in the engine's new context first, then the held one answered, then answers equal to it.
  EXPECT_EQ(json::write(invoke("main", "test_echo", R"({"first":true})")), R"({"ok":{"first":true}})");
  const std::string args = R"({"n":7,"text":"zażółć gęślą jaźń"})";
  const std::string echoed = R"({"ok":)" + args + "}";
  auto answer = json::parse(args);
  ASSERT_TRUE(answer);
  // From another thread, as asynchronous commands answer.
  std::thread([r = std::move(held_.front()), v = std::move(*answer)]() mutable { r.resolve(v); }).join();
  held_.clear();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(json::write(invoke("main", "test_echo", args)), echoed);
  ASSERT_TRUE(pump_until([&] {
    auto late = run_js("main", "return String(window.__late);", {});
    return late && *late != "null";
  }));
  EXPECT_EQ(run_js("main", "return String(window.__late);", {}).value_or(""), args);
}

}  // namespace
}  // namespace pontra::test
