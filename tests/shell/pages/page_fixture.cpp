#include "shell/pages/page_fixture.hpp"

#include <cairo.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "engine/capture/x11_input.hpp"
#include "engine/util/json.hpp"
#include "shell/pages/fake_bridge.hpp"

namespace pontra::test {
namespace {

class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { PageTest::start_display(); }
  void TearDown() override { PageTest::stop_display(); }
};

[[maybe_unused]] const ::testing::Environment* const g_display =
    ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

// A scripted answer that waits for its time on the main loop.
struct Later {
  ui::Responder responder;
  bool ok;
  std::string value;
  std::vector<unsigned>* timers;
  unsigned id = 0;
};

// The timer's source owns its answer: the answer goes when the source does, fired or removed at the test's end.
void free_later(gpointer data) { delete static_cast<Later*>(data); }

gboolean answer_later(gpointer data) {
  auto* later = static_cast<Later*>(data);
  std::erase(*later->timers, later->id);
  if (later->ok) {
    later->responder.resolve_json(later->value);
  } else {
    later->responder.reject(later->value);
  }
  return G_SOURCE_REMOVE;
}

// A function body that returns the expression's value as text.
std::string expression_body(const std::string& expression) {
  return "const v = await (" + expression + ");\nreturn v === null || v === undefined ? \"\" : String(v);";
}

std::string screen_path(const std::string& name) {
  const std::filesystem::path dir = PONTRA_SCREENS_DIR;
  std::filesystem::create_directories(dir);
  return (dir / (name + ".png")).string();
}

}  // namespace

void PageTest::SetUp() {
  ShellTest::SetUp();
  if (HasFatalFailure()) return;
  x11_ = capture::x11_state_open(nullptr);
  ASSERT_NE(x11_, nullptr);
}

void PageTest::TearDown() {
  for (unsigned id : timers_) g_source_remove(id);
  timers_.clear();
  ShellTest::TearDown();
  x11_.reset();
}

void PageTest::ensure_command(const std::string& command) {
  if (shell_->commands().find(command)) return;
  shell_->commands().add(command, [this, command](ui::Invocation call, ui::Responder r) {
    calls_[command].push_back({call.window, call.args});
    const Script& s = scripts_.at(command);
    if (s.reply) {
      Reply out = s.reply(call.args);
      if (out.ok) {
        r.resolve_json(out.text);
      } else {
        r.reject(out.text);
      }
      return;
    }
    if (s.delay.count() == 0) {
      if (s.ok) {
        r.resolve_json(s.value);
      } else {
        r.reject(s.value);
      }
      return;
    }
    auto* later = new Later{std::move(r), s.ok, s.value, &timers_};
    later->id = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(s.delay.count()), answer_later, later,
                                   free_later);
    timers_.push_back(later->id);
  });
}

void PageTest::answer(const std::string& command, std::string value_json, std::chrono::milliseconds delay) {
  scripts_[command] = Script{true, std::move(value_json), delay, {}};
  ensure_command(command);
}

void PageTest::refuse(const std::string& command, std::string error, std::chrono::milliseconds delay) {
  scripts_[command] = Script{false, std::move(error), delay, {}};
  ensure_command(command);
}

void PageTest::respond(const std::string& command, std::function<Reply(const json::Value& args)> reply) {
  Script s;
  s.reply = std::move(reply);
  scripts_[command] = std::move(s);
  ensure_command(command);
}

std::vector<PageTest::Call> PageTest::calls(const std::string& command) const {
  auto it = calls_.find(command);
  return it == calls_.end() ? std::vector<Call>{} : it->second;
}

bool PageTest::wait_calls(const std::string& command, std::size_t n) {
  return pump_until([&] { return call_count(command) >= n; }, std::chrono::seconds(20));
}

void PageTest::open_page(const std::string& label, const std::string& page, const std::string& ready, int width,
                         int height) {
  ui::WindowSetup setup;
  setup.label = label;
  setup.page = page;
  setup.size = {width, height};
  open_window(setup, ready);
}

void PageTest::open_window(const ui::WindowSetup& setup, const std::string& ready) {
  ASSERT_TRUE(shell_->create_window(setup));
  ASSERT_TRUE(wait_js(setup.label, ready, std::chrono::seconds(60))) << setup.label << " did not get ready: " << ready;
}

std::string PageTest::js(const std::string& label, const std::string& expression) {
  auto v = run_js(label, expression_body(expression).c_str(), {});
  EXPECT_TRUE(v) << expression << ": " << v.error().message;
  return v ? *v : std::string();
}

bool PageTest::wait_js(const std::string& label, const std::string& expression, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto v = run_js(label, expression_body("Boolean(" + expression + ")").c_str(), {});
    if (v && *v == "true") return true;
    pump_until([] { return false; }, std::chrono::milliseconds(30));
  }
  return false;
}

bool PageTest::click_settled(const std::string& label, const std::string& selector) {
  const std::string q = "document.querySelector(" + json_quoted(selector) + ")";
  if (!wait_js(label, "!!" + q + " && !" + q + ".classList.contains('settling')")) return false;
  js(label, "(" + q + ".click(), 0)");
  return true;
}

std::string PageTest::text(const std::string& label, const std::string& selector) {
  return js(label, "document.querySelector(" + json_quoted(selector) + ")?.textContent ?? null");
}

void PageTest::emit(const std::string& label, const std::string& event, const std::string& payload_json) {
  shell_->emit_to(label, event, payload_json);
}

void PageTest::focus_window(const std::string& label) {
  GtkWindow* window = shell_->gtk_window(label);
  ASSERT_NE(window, nullptr);
  gtk_window_present(window);
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window));
  ASSERT_NE(g, nullptr);
  gdk_display_sync(gdk_display_get_default());
  const auto xid = static_cast<xcb_window_t>(gdk_x11_window_get_xid(g));
  xcb_set_input_focus(x11_->conn(), XCB_INPUT_FOCUS_POINTER_ROOT, xid, XCB_CURRENT_TIME);
  xcb_flush(x11_->conn());
  gtk_widget_grab_focus(GTK_WIDGET(shell_->web_view(label)));
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(window); }, std::chrono::seconds(5)))
      << "the window did not take the focus";
}

void PageTest::press(std::uint16_t code, bool shift) {
  if (shift) capture::x11_fake_key(x11_.get(), kShift, true);
  capture::x11_fake_key(x11_.get(), code, true);
  capture::x11_fake_key(x11_.get(), code, false);
  if (shift) capture::x11_fake_key(x11_.get(), kShift, false);
  // The key reaches the page through the toolkit and the web process; a short turn of the loop lets it.
  pump_until([] { return false; }, std::chrono::milliseconds(60));
}

void PageTest::chord(std::uint16_t modifier, std::uint16_t code) {
  capture::x11_fake_key(x11_.get(), modifier, true);
  capture::x11_fake_key(x11_.get(), code, true);
  capture::x11_fake_key(x11_.get(), code, false);
  capture::x11_fake_key(x11_.get(), modifier, false);
  pump_until([] { return false; }, std::chrono::milliseconds(60));
}

void PageTest::type(const std::string& text) {
  // Key codes of the server's default US layout; the toolkit reads the layout once, so no remapping.
  static const std::string rows[] = {"1234567890-", "qwertyuiop", "asdfghjkl", "zxcvbnm,./"};
  static const std::uint16_t first[] = {2, 16, 30, 44};
  for (char c : text) {
    const bool upper = c >= 'A' && c <= 'Z';
    const char lower = upper ? static_cast<char>(c - 'A' + 'a') : c;
    std::optional<std::uint16_t> code;
    bool shift = upper;
    if (c == ' ') code = kSpace;
    if (c == '@') {
      code = 4;
      shift = true;
    }
    for (int r = 0; r < 4 && !code; ++r) {
      if (auto i = rows[r].find(lower); i != std::string::npos) code = static_cast<std::uint16_t>(first[r] + i);
    }
    ASSERT_TRUE(code) << "no key for " << c;
    if (shift) capture::x11_fake_key(x11_.get(), kShift, true);
    capture::x11_fake_key(x11_.get(), *code, true);
    capture::x11_fake_key(x11_.get(), *code, false);
    if (shift) capture::x11_fake_key(x11_.get(), kShift, false);
    pump_until([] { return false; }, std::chrono::milliseconds(15));
  }
  pump_until([] { return false; }, std::chrono::milliseconds(60));
}

cairo_surface_t* PageTest::page_surface(const std::string& label, bool transparent) {
  WebKitWebView* view = shell_->web_view(label);
  EXPECT_NE(view, nullptr) << label;
  if (!view) return nullptr;
  struct Out {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } out;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
      transparent ? WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND : WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        o->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        o->done = true;
      },
      &out);
  if (!pump_until([&] { return out.done; }, std::chrono::seconds(20))) return nullptr;
  return out.surface;
}

void PageTest::snapshot(const std::string& label, const std::string& name) {
  cairo_surface_t* surface = page_surface(label, false);
  ASSERT_NE(surface, nullptr);
  const std::string path = screen_path(name);
  EXPECT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS) << path;
  cairo_surface_destroy(surface);
}

void PageTest::screen_snapshot(const std::string& label, const std::string& name) {
  // The page's next two animation frames have been composed and the web view drawn since: then the screen holds
  // the page as it is now, not the last picture the web process sent before the change.
  WebKitWebView* view = shell_->web_view(label);
  ASSERT_NE(view, nullptr);
  js(label, "(window.__onScreen = 0, requestAnimationFrame(() => requestAnimationFrame(() => window.__onScreen = 1)), 0)");
  ASSERT_TRUE(wait_js(label, "window.__onScreen === 1"));
  for (int i = 0; i < 2; ++i) {
    const auto before = shell_->paints(label);
    ASSERT_TRUE(before);
    gtk_widget_queue_draw(GTK_WIDGET(view));
    EXPECT_TRUE(pump_until([&] { return shell_->paints(label).value_or(0) > *before; }, std::chrono::seconds(10)));
  }
  const auto pos = shell_->outer_position(label);
  const auto size = shell_->inner_size(label);
  ASSERT_TRUE(pos && size);
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const int x = std::clamp(pos->x, 0, static_cast<int>(screen->width_in_pixels) - 1);
  const int y = std::clamp(pos->y, 0, static_cast<int>(screen->height_in_pixels) - 1);
  const int w = std::min(size->width, screen->width_in_pixels - x);
  const int h = std::min(size->height, screen->height_in_pixels - y);
  xcb_get_image_reply_t* image = xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), ~0u),
      nullptr);
  if (image != nullptr && image->depth >= 24 &&
      xcb_get_image_data_length(image) >= static_cast<int>(static_cast<std::size_t>(w) * h * 4)) {
    cairo_surface_t* out = cairo_image_surface_create_for_data(xcb_get_image_data(image), CAIRO_FORMAT_RGB24, w, h,
                                                               w * 4);
    const std::string path = screen_path(name);
    EXPECT_EQ(cairo_surface_write_to_png(out, path.c_str()), CAIRO_STATUS_SUCCESS) << path;
    cairo_surface_destroy(out);
  } else {
    ADD_FAILURE() << "the screen could not be read";
  }
  std::free(image);
  xcb_disconnect(c);
}

void PageTest::snapshot_over_desktop(const std::string& label, const std::string& name) {
  cairo_surface_t* page = page_surface(label, true);
  ASSERT_NE(page, nullptr);
  const int w = cairo_image_surface_get_width(page);
  const int h = cairo_image_surface_get_height(page);
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(out);
  // A desktop: a blue-grey gradient, a light window with a title bar, and a panel along the bottom.
  cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, w, h);
  cairo_pattern_add_color_stop_rgb(sky, 0, 0.20, 0.29, 0.40);
  cairo_pattern_add_color_stop_rgb(sky, 1, 0.10, 0.14, 0.22);
  cairo_set_source(cr, sky);
  cairo_paint(cr);
  cairo_pattern_destroy(sky);
  cairo_set_source_rgb(cr, 0.96, 0.96, 0.95);
  cairo_rectangle(cr, w * 0.1, h * 0.12, w * 0.55, h * 0.6);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.82, 0.84, 0.86);
  cairo_rectangle(cr, w * 0.1, h * 0.12, w * 0.55, 28);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.15, 0.15, 0.17);
  cairo_rectangle(cr, 0, h - 32, w, 32);
  cairo_fill(cr);
  cairo_set_source_surface(cr, page, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  const std::string path = screen_path(name);
  EXPECT_EQ(cairo_surface_write_to_png(out, path.c_str()), CAIRO_STATUS_SUCCESS) << path;
  cairo_surface_destroy(out);
  cairo_surface_destroy(page);
}

PageTest::Shot PageTest::shot(const std::string& label) {
  Shot shot;
  cairo_surface_t* surface = page_surface(label, true);
  EXPECT_NE(surface, nullptr);
  if (!surface) return shot;
  cairo_surface_flush(surface);
  shot.width = cairo_image_surface_get_width(surface);
  shot.height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const bool alpha = cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32;
  shot.pixels.resize(static_cast<std::size_t>(shot.width) * shot.height);
  for (int y = 0; y < shot.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < shot.width; ++x) {
      const std::uint32_t v = row[x];
      Pixel p{static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff), static_cast<int>(v & 0xff),
              alpha ? static_cast<int>(v >> 24) : 255};
      // Cairo keeps colour premultiplied by alpha.
      if (p.a > 0 && p.a < 255) {
        p.r = p.r * 255 / p.a;
        p.g = p.g * 255 / p.a;
        p.b = p.b * 255 / p.a;
      }
      shot.pixels[static_cast<std::size_t>(y) * shot.width + x] = p;
    }
  }
  cairo_surface_destroy(surface);
  return shot;
}

}  // namespace pontra::test
