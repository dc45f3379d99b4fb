#include "engine/capture/x11_monitors.hpp"

#include <fmt/format.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <tuple>

#include "engine/capture/session_type.hpp"
#include "engine/capture/x11_reply.hpp"

namespace pontra::capture {
namespace {

std::vector<MonitorRect> randr_monitors(const X11State& state) {
  std::vector<MonitorRect> list;
  xcb_connection_t* conn = state.conn();
  // A request of a missing extension would close the shared connection.
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(conn, &xcb_randr_id);
  if (randr == nullptr || randr->present == 0) return list;
  xcb_generic_error_t* error = nullptr;
  std::unique_ptr<xcb_randr_get_monitors_reply_t, FreeX11Reply> reply(
      xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, state.root, 1), &error));
  std::free(error);
  if (!reply) return list;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t& m = *it.data;
    if (m.width == 0 || m.height == 0) continue;
    list.push_back({m.x, m.y, m.width, m.height, m.primary != 0});
  }
  return list;
}

std::vector<MonitorRect> root_monitor(const X11State& state) {
  xcb_connection_t* conn = state.conn();
  xcb_generic_error_t* error = nullptr;
  std::unique_ptr<xcb_get_geometry_reply_t, FreeX11Reply> geometry(
      xcb_get_geometry_reply(conn, xcb_get_geometry(conn, state.root), &error));
  std::free(error);
  if (!geometry) return {};
  return {MonitorRect{0, 0, geometry->width, geometry->height, true}};
}

std::uint32_t even(std::uint32_t v) { return v & ~std::uint32_t{1}; }

}  // namespace

std::vector<MonitorRect> x11_monitors(const X11State* state) {
  if (state == nullptr) return {};
  std::vector<MonitorRect> list = randr_monitors(*state);
  if (list.empty()) list = root_monitor(*state);
  std::stable_sort(list.begin(), list.end(), [](const MonitorRect& a, const MonitorRect& b) {
    return std::make_tuple(!a.primary, a.x, a.y) < std::make_tuple(!b.primary, b.x, b.y);
  });
  return list;
}

std::optional<MonitorRect> monitor_rect_in(const std::vector<MonitorRect>& monitors, std::uint32_t n) {
  if (monitors.empty()) return std::nullopt;
  if (n != kAllDisplays) return n < monitors.size() ? monitors[n] : monitors[0];
  std::int32_t left = monitors[0].x, top = monitors[0].y;
  std::int32_t right = left + static_cast<std::int32_t>(monitors[0].width);
  std::int32_t bottom = top + static_cast<std::int32_t>(monitors[0].height);
  for (const MonitorRect& m : monitors) {
    left = std::min(left, m.x);
    top = std::min(top, m.y);
    right = std::max(right, m.x + static_cast<std::int32_t>(m.width));
    bottom = std::max(bottom, m.y + static_cast<std::int32_t>(m.height));
  }
  return MonitorRect{left, top, static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top),
                     false};
}

std::optional<MonitorRect> x11_monitor_rect(const X11State* state, std::uint32_t n) {
  return monitor_rect_in(x11_monitors(state), n);
}

std::vector<ScreenInfo> x11_display_list(const X11State* state) {
  std::vector<ScreenInfo> list;
  const std::vector<MonitorRect> monitors = x11_monitors(state);
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    list.push_back({static_cast<std::uint32_t>(i), even(monitors[i].width), even(monitors[i].height),
                    fmt::format("Display {}", i + 1), false, monitors[i].primary});
  }
  return list;
}

std::optional<ScreenInfo> x11_all_displays_entry(const X11State* state) {
  if (is_wayland()) return std::nullopt;
  const std::vector<MonitorRect> monitors = x11_monitors(state);
  if (monitors.size() < 2) return std::nullopt;
  const auto box = monitor_rect_in(monitors, kAllDisplays);
  if (!box) return std::nullopt;
  return ScreenInfo{kAllDisplays, even(box->width), even(box->height), "All displays", false, false};
}

std::optional<DisplayGeometry> x11_display_geometry(const X11State* state, std::uint32_t n) {
  if (is_wayland()) return std::nullopt;
  const auto rect = x11_monitor_rect(state, n);
  if (!rect) return std::nullopt;
  return DisplayGeometry{static_cast<double>(rect->x), static_cast<double>(rect->y), static_cast<double>(rect->width),
                         static_cast<double>(rect->height)};
}

}  // namespace pontra::capture
