#include "shell/ui/shell_fixture.hpp"

#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include "engine/capture/x11_windows.hpp"
#include "engine/util/json.hpp"
#include "shell/ui/test_pages.hpp"
#include "support/xvfb.hpp"

// The toolkit and the web engine keep caches for the life of the process; they are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk\nleak:libjavascriptcoregtk\nleak:libglib-2.0\n"
         "leak:libgobject-2.0\nleak:libgio-2.0\nleak:libfontconfig\nleak:libpango\nleak:libcairo\nleak:libX11\n"
         "leak:libgdk_pixbuf\nleak:libsoup\nleak:libatk\nleak:libharfbuzz\nleak:libEGL\nleak:libGLX\n"
         "leak:libepoxy\nleak:libgstreamer\nleak:libdbus\nleak:libxkbcommon\n";
}

namespace pontra::test {
namespace {

std::unique_ptr<Xvfb> g_xvfb;

gboolean keep_ticking(gpointer) { return G_SOURCE_CONTINUE; }

const char* kInvokeScript = R"JS(
  const bridge = await import("/assets/bridge.js");
  try {
    return JSON.stringify({ ok: await bridge.invoke(command, JSON.parse(args)) });
  } catch (e) {
    return JSON.stringify({ err: String(e) });
  }
)JS";

}  // namespace

void ShellTest::SetUpTestSuite() {
  // Software rendering in a private server, with the web engine's sandbox off: tests run as root in CI.
  setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  auto xvfb = Xvfb::start(display_width, display_height);
  ASSERT_TRUE(xvfb) << xvfb.error().message;
  g_xvfb = std::move(*xvfb);
  setenv("DISPLAY", g_xvfb->display().c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
}

void ShellTest::TearDownTestSuite() {
  if (GdkDisplay* d = gdk_display_get_default()) gdk_display_close(d);
  g_xvfb.reset();
}

void ShellTest::SetUp() {
  ASSERT_NE(g_xvfb, nullptr);
  auto ctx = appconfig::build_app_context(pages());
  ASSERT_TRUE(ctx);
  context_ = std::make_unique<appconfig::AppContext>(std::move(*ctx));
  context_->access = appconfig::AccessPolicy::build(page_commands());

  events_.close_requested = [this](std::string_view label) { return close_requested_ && close_requested_(label); };
  events_.destroyed = [this](std::string_view label) { destroyed_.emplace_back(label); };
  events_.navigation_refused = [this](std::string_view label, std::string_view uri) {
    refused_navigations_.emplace_back(label, uri);
  };
  ui::ShellOptions options;
  options.context = context_.get();
  options.ephemeral = true;
  options.accelerated = false;
  options.events = events_;
  auto shell = ui::Shell::create(std::move(options));
  ASSERT_TRUE(shell) << shell.error().message;
  shell_ = std::move(*shell);

  auto record = [this](ui::Invocation call, ui::Responder r) {
    reports_.push_back({call.window, call.command, call.args});
    r.resolve(json::Value());
  };
  for (const char* name : {"test_loaded", "test_event", "test_click"}) shell_->commands().add(name, record);
  shell_->commands().add("test_echo", [](ui::Invocation call, ui::Responder r) { r.resolve(call.args); });
  // Answers from another thread, as asynchronous commands do.
  shell_->commands().add("test_later", [this](ui::Invocation call, ui::Responder r) {
    workers_.emplace_back([args = std::move(call.args), r = std::move(r)]() mutable { r.resolve(args); });
  });
  // Kept unanswered until the test answers it.
  shell_->commands().add("test_hold", [this](ui::Invocation, ui::Responder r) { held_.push_back(std::move(r)); });
  shell_->commands().add("test_raw", [](ui::Invocation call, ui::Responder r) {
    std::uint64_t digest = 1469598103934665603ULL;  // FNV-1a over the body
    for (unsigned char c : call.body) digest = (digest ^ c) * 1099511628211ULL;
    json::Value headers = json::Value::object();
    for (const auto& [k, v] : call.headers) headers.add(k, v);
    json::Value out = json::Value::object();
    out.add("raw", call.raw);
    out.add("length", call.body.size());
    out.add("digest", std::to_string(digest));
    out.add("headers", std::move(headers));
    r.resolve(out);
  });
}

void ShellTest::set_screen_size(int width, int height) {
  ASSERT_NE(g_xvfb, nullptr);
  auto set = g_xvfb->set_screen_size(static_cast<unsigned>(width), static_cast<unsigned>(height));
  ASSERT_TRUE(set) << set.error().message;
  const auto seen = [&] {
    GdkDisplay* d = gdk_display_get_default();
    if (!d || gdk_display_get_n_monitors(d) != 1) return false;
    GdkRectangle geo;
    gdk_monitor_get_geometry(gdk_display_get_monitor(d, 0), &geo);
    return geo.x == 0 && geo.y == 0 && geo.width == width && geo.height == height;
  };
  ASSERT_TRUE(pump_until(seen, std::chrono::seconds(10))) << "the toolkit did not see the screen's new size";
}

const appconfig::PageTable& ShellTest::pages() const { return test_pages(); }

std::vector<appconfig::CommandSet> ShellTest::page_commands() const {
  return {{"*", {"test_click", "test_echo", "test_event", "test_hold", "test_later", "test_loaded", "test_raw"}}};
}

void ShellTest::TearDown() {
  for (std::thread& t : workers_) t.join();
  held_.clear();
  shell_.reset();
}

bool ShellTest::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A wake-up source bounds each blocking turn of the loop.
  const guint tick = g_timeout_add(10, keep_ticking, nullptr);
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  g_source_remove(tick);
  return held;
}

void ShellTest::open_probe(ui::WindowSetup setup) {
  const std::string label = setup.label;
  ASSERT_TRUE(shell_->create_window(setup));
  ASSERT_TRUE(pump_until([&] { return has_report("test_loaded", label); })) << "page of " << label << " did not start";
}

void ShellTest::ensure_compositor(std::unique_ptr<util::ChildProcess>& slot) {
  if (!slot) {
    util::ChildSpec spec;
    spec.argv = {"xcompmgr"};
    auto child = util::ChildProcess::start(spec);
    ASSERT_TRUE(child) << child.error().message;
    slot = std::make_unique<util::ChildProcess>(std::move(*child));
  }
  ASSERT_TRUE(pump_until([] { return capture::x11_compositor_running(); }, std::chrono::seconds(10)));
}

std::vector<ShellTest::Report> ShellTest::reports(std::string_view command) const {
  std::vector<Report> out;
  for (const Report& r : reports_) {
    if (r.command == command) out.push_back(r);
  }
  return out;
}

bool ShellTest::has_report(std::string_view command, std::string_view window) const {
  for (const Report& r : reports_) {
    if (r.command == command && r.window == window) return true;
  }
  return false;
}

Result<void> ShellTest::run_js_closing(std::string_view label, std::string_view body) {
  const std::string queued = "setTimeout(async () => {\n" + std::string(body) + "\n}, 0);\nreturn 'queued';";
  auto got = run_js(label, queued.c_str(), {});
  if (!got) return fail(std::move(got).error());
  return {};
}

Result<std::string> ShellTest::run_js(std::string_view label, const char* body,
                                      const std::map<std::string, std::string>& args, std::chrono::milliseconds limit) {
  WebKitWebView* view = shell_->web_view(label);
  if (!view) return fail("no such window");
  struct Out {
    bool done = false;
    std::string value;
    std::string error;
  };
  auto out = std::make_shared<Out>();
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  for (const auto& [k, v] : args) g_variant_dict_insert(&dict, k.c_str(), "s", v.c_str());
  auto* keep = new std::shared_ptr<Out>(out);
  webkit_web_view_call_async_javascript_function(
      view, body, -1, g_variant_dict_end(&dict), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Out>> o(static_cast<std::shared_ptr<Out>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          g_autofree char* text = jsc_value_to_string(value);
          (*o)->value = text ? text : "";
          g_object_unref(value);
        } else {
          (*o)->error = error ? error->message : "no value";
          g_clear_error(&error);
        }
        (*o)->done = true;
      },
      keep);
  if (!pump_until([&] { return out->done; }, limit)) return fail("the page did not answer in time");
  if (!out->error.empty()) return fail(out->error);
  return out->value;
}

json::Value ShellTest::invoke(std::string_view label, std::string_view command, std::string_view args_json) {
  auto text = run_js(label, kInvokeScript, {{"command", std::string(command)}, {"args", std::string(args_json)}});
  EXPECT_TRUE(text) << text.error().message;
  if (!text) return json::Value();
  auto v = json::parse(*text);
  EXPECT_TRUE(v) << *text;
  return v ? *v : json::Value();
}

}  // namespace pontra::test
