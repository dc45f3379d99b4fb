// Window operations by label, in physical pixels. The toolkit works in logical pixels; the window's scale factor
// converts between the two.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "shell/ui/configure_answer.hpp"
#include "shell/ui/shell.hpp"
#include "shell/ui/shell_impl.hpp"

namespace pontra::ui {
namespace {

// Marks a window made with a fixed size whose size the program has set since (see `Shell::set_size`).
constexpr const char* kFixedSizeKey = "pontra-fixed-size";

int scale_of(const ShellWindow& w) { return std::max(1, gtk_widget_get_scale_factor(w.window)); }

GdkRectangle frame_of(const ShellWindow& w) {
  GdkRectangle r{};
  if (GdkWindow* g = gtk_widget_get_window(w.window); g && gtk_widget_get_realized(w.window)) {
    gdk_window_get_frame_extents(g, &r);
  } else {
    gtk_window_get_position(GTK_WINDOW(w.window), &r.x, &r.y);
    gtk_window_get_size(GTK_WINDOW(w.window), &r.width, &r.height);
  }
  return r;
}

Monitor monitor_of(GdkMonitor* m, int index) {
  const int scale = std::max(1, gdk_monitor_get_scale_factor(m));
  GdkRectangle geo{}, work{};
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  Monitor mon;
  const char* model = gdk_monitor_get_model(m);
  mon.name = model ? model : fmt::format("monitor-{}", index);
  mon.position = {geo.x * scale, geo.y * scale};
  mon.size = {geo.width * scale, geo.height * scale};
  mon.work_position = {work.x * scale, work.y * scale};
  mon.work_size = {work.width * scale, work.height * scale};
  mon.scale = scale;
  mon.primary = gdk_monitor_is_primary(m);
  return mon;
}

}  // namespace

void apply_input_shape(ShellWindow& w) {
  // The toolkit keeps a widget's input shape and applies it again whenever it rebuilds the window's shapes.
  if (w.click_through) {
    cairo_region_t* none = cairo_region_create();
    gtk_widget_input_shape_combine_region(w.window, none);
    cairo_region_destroy(none);
  } else {
    gtk_widget_input_shape_combine_region(w.window, nullptr);
  }
}

Result<void> Shell::show(std::string_view label) {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  const bool shown = gtk_widget_get_mapped((*w)->window);
  gtk_widget_show((*w)->window);
  if (!shown) expect_configure(GTK_WINDOW((*w)->window));  // mapped with the geometry asked for while hidden
  return {};
}

Result<void> Shell::focus(std::string_view label) {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  const bool shown = gtk_widget_get_mapped((*w)->window);
  gtk_window_present(GTK_WINDOW((*w)->window));
  if (!shown) expect_configure(GTK_WINDOW((*w)->window));
  return {};
}

Result<void> Shell::hide(std::string_view label) {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  gtk_widget_hide((*w)->window);
  return {};
}

Result<void> Shell::unminimize(std::string_view label) {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  gtk_window_deiconify(GTK_WINDOW((*w)->window));
  return {};
}

Result<void> Shell::minimize(std::string_view label) {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  gtk_window_iconify(GTK_WINDOW((*w)->window));
  return {};
}

Result<void> Shell::set_always_on_top(std::string_view label, bool on_top) {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  gtk_window_set_keep_above(GTK_WINDOW((*w)->window), on_top);
  return {};
}

Result<void> Shell::center(std::string_view label) {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  GtkWindow* win = GTK_WINDOW((*w)->window);
  GdkDisplay* display = gtk_widget_get_display((*w)->window);
  GdkWindow* g = gtk_widget_get_window((*w)->window);
  GdkMonitor* m = g ? gdk_display_get_monitor_at_window(display, g) : gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return fail("no monitor");
  GdkRectangle work{};
  gdk_monitor_get_workarea(m, &work);
  const GdkRectangle frame = frame_of(**w);
  // A window larger than the work area keeps its top left corner inside it.
  gtk_window_move(win, work.x + std::max(0, (work.width - frame.width) / 2),
                  work.y + std::max(0, (work.height - frame.height) / 2));
  expect_configure(win);
  return {};
}

Result<void> Shell::request_attention(std::string_view label, Attention) {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  gtk_window_set_urgency_hint(GTK_WINDOW((*w)->window), TRUE);
  return {};
}

Result<void> Shell::evaluate_script(std::string_view label, std::string_view script) {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  webkit_web_view_evaluate_javascript((*w)->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

Result<void> Shell::request_close(std::string_view label) {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  gtk_window_close(GTK_WINDOW((*w)->window));
  return {};
}

Result<void> Shell::destroy(std::string_view label) {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  gtk_widget_destroy((*w)->window);
  return {};
}

Result<void> Shell::set_title(std::string_view label, std::string_view title) {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  gtk_window_set_title(GTK_WINDOW((*w)->window), std::string(title).c_str());
  return {};
}

Result<void> Shell::set_position(std::string_view label, PhysicalPoint position) {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  const int scale = scale_of(**w);
  gtk_window_move(GTK_WINDOW((*w)->window), position.x / scale, position.y / scale);
  expect_configure(GTK_WINDOW((*w)->window));
  return {};
}

Result<void> Shell::set_size(std::string_view label, PhysicalSize size) {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  if (size.width <= 0 || size.height <= 0) return fail("a window size must be positive");
  const int scale = scale_of(**w);
  const int width = std::max(1, size.width / scale);
  const int height = std::max(1, size.height / scale);
  GtkWindow* win = GTK_WINDOW((*w)->window);
  // The toolkit keeps a window the person cannot resize at the size its content asks for, whatever the program
  // sets. Such a window becomes resizable for the toolkit with its smallest and largest size both the new one,
  // which the person still cannot change.
  if (!gtk_window_get_resizable(win) || g_object_get_data(G_OBJECT(win), kFixedSizeKey)) {
    g_object_set_data(G_OBJECT(win), kFixedSizeKey, GINT_TO_POINTER(1));
    GdkGeometry hints{};
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    gtk_window_set_resizable(win, TRUE);
    gtk_window_set_geometry_hints(win, nullptr, &hints, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  } else if (const auto& least = (*w)->min_size) {
    // The toolkit would keep the window at its least size: the program's size wins, and the least size comes back
    // when the program sets a size that holds it again.
    GdkGeometry hints{};
    hints.min_width = std::min(least->first, width);
    hints.min_height = std::min(least->second, height);
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_resize(win, width, height);
  expect_configure(win);
  return {};
}

Result<void> Shell::set_min_size(std::string_view label, std::optional<PhysicalSize> size) {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  GtkWindow* win = GTK_WINDOW((*w)->window);
  if (!size) {
    (*w)->min_size.reset();
    gtk_window_set_geometry_hints(win, nullptr, nullptr, GdkWindowHints(0));
    return {};
  }
  const int scale = scale_of(**w);
  GdkGeometry hints{};
  hints.min_width = std::max(0, size->width / scale);
  hints.min_height = std::max(0, size->height / scale);
  (*w)->min_size = {hints.min_width, hints.min_height};
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  expect_configure(win);  // a larger least size resizes the window
  return {};
}

Result<void> Shell::set_click_through(std::string_view label, bool click_through) {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  (*w)->click_through = click_through;
  apply_input_shape(**w);
  return {};
}

Result<PhysicalPoint> Shell::outer_position(std::string_view label) const {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  const GdkRectangle r = frame_of(**w);
  const int scale = scale_of(**w);
  return PhysicalPoint{r.x * scale, r.y * scale};
}

Result<PhysicalPoint> Shell::inner_position(std::string_view label) const {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  const int scale = scale_of(**w);
  GdkWindow* g = gtk_widget_get_window((*w)->window);
  if (!g || !gtk_widget_get_realized((*w)->window)) {
    const GdkRectangle r = frame_of(**w);
    return PhysicalPoint{r.x * scale, r.y * scale};
  }
  int x = 0, y = 0;
  gdk_window_get_origin(g, &x, &y);
  return PhysicalPoint{x * scale, y * scale};
}

Result<PhysicalSize> Shell::outer_size(std::string_view label) const {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  const GdkRectangle r = frame_of(**w);
  const int scale = scale_of(**w);
  return PhysicalSize{r.width * scale, r.height * scale};
}

Result<PhysicalSize> Shell::inner_size(std::string_view label) const {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  const int scale = scale_of(**w);
  GdkWindow* g = gtk_widget_get_window((*w)->window);
  if (!g || !gtk_widget_get_realized((*w)->window)) {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW((*w)->window), &width, &height);
    return PhysicalSize{width * scale, height * scale};
  }
  return PhysicalSize{gdk_window_get_width(g) * scale, gdk_window_get_height(g) * scale};
}

Result<double> Shell::scale_factor(std::string_view label) const {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  return static_cast<double>(scale_of(**w));
}

Result<std::uint64_t> Shell::paints(std::string_view label) const {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  return (*w)->paints;
}

Result<bool> Shell::is_visible(std::string_view label) const {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  return static_cast<bool>(gtk_widget_get_visible((*w)->window));
}

Result<bool> Shell::is_minimized(std::string_view label) const {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  GdkWindow* g = gtk_widget_get_window((*w)->window);
  if (!g) return false;
  return (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Result<bool> Shell::is_focused(std::string_view label) const {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  return static_cast<bool>(gtk_window_is_active(GTK_WINDOW((*w)->window)));
}

Result<std::optional<Monitor>> Shell::current_monitor(std::string_view label) const {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  GdkWindow* g = gtk_widget_get_window((*w)->window);
  if (!g) return std::optional<Monitor>();
  GdkMonitor* m = gdk_display_get_monitor_at_window(gtk_widget_get_display((*w)->window), g);
  if (!m) return std::optional<Monitor>();
  return std::optional<Monitor>(monitor_of(m, 0));
}

Result<std::string> Shell::title(std::string_view label) const {
  auto w = impl_->require(label);
  if (!w) return fail(std::move(w).error());
  const char* t = gtk_window_get_title(GTK_WINDOW((*w)->window));
  return std::string(t ? t : "");
}

std::vector<Monitor> Shell::monitors() const {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) out.push_back(monitor_of(gdk_display_get_monitor(display, i), i));
  return out;
}

std::optional<Monitor> Shell::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* m = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!m) return std::nullopt;
  return monitor_of(m, 0);
}

Result<PhysicalPoint> Shell::cursor_position() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("no pointer");
  GdkScreen* screen = nullptr;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, &screen, &x, &y);
  GdkWindow* root = screen ? gdk_screen_get_root_window(screen) : nullptr;
  const int scale = root ? std::max(1, gdk_window_get_scale_factor(root)) : 1;
  return PhysicalPoint{x * scale, y * scale};
}

}  // namespace pontra::ui
