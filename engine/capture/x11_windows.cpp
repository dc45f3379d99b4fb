#include "engine/capture/x11_windows.hpp"

#include <unistd.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <thread>

#include "engine/capture/session_type.hpp"
#include "engine/capture/x11_reply.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::capture {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kViewable = XCB_MAP_STATE_VIEWABLE;
constexpr std::uint32_t kFullOpacity = 0xFFFFFFFF;

std::string_view property_bytes(const xcb_get_property_reply_t* reply) {
  if (reply == nullptr) return {};
  return {static_cast<const char*>(xcb_get_property_value(reply)),
          static_cast<std::size_t>(std::max(0, xcb_get_property_value_length(reply)))};
}

// The 32-bit values of a format-32 property, whole 4-byte groups only; empty for any other format.
std::vector<std::uint32_t> property_cardinals(const xcb_get_property_reply_t* reply) {
  std::vector<std::uint32_t> values;
  if (reply == nullptr || reply->format != 32) return values;
  const std::string_view bytes = property_bytes(reply);
  values.resize(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

xcb_get_property_cookie_t get_property(xcb_connection_t* conn, std::uint32_t window, std::uint32_t property,
                                       std::uint32_t type, std::uint32_t length) {
  return xcb_get_property(conn, 0, window, property, type, 0, length);
}

// Void requests are sent checked and their errors dropped, so none land in the shared connection's event queue,
// which nobody reads.
void send_and_forget(xcb_connection_t* conn, xcb_void_cookie_t cookie) { xcb_discard_reply(conn, cookie.sequence); }

std::optional<std::uint32_t> first_cardinal(xcb_connection_t* conn, std::uint32_t window, std::uint32_t property,
                                            std::uint32_t type) {
  auto reply = x11_reply<xcb_get_property_reply_t>(conn, get_property(conn, window, property, type, 1));
  const auto values = property_cardinals(reply.get());
  if (values.empty()) return std::nullopt;
  return values[0];
}

bool contains(const WindowInfo& w, double x, double y) {
  return w.x <= x && x < w.x + w.w && w.y <= y && y < w.y + w.h;
}

// The replies asked for one window, in the order they were sent.
struct WindowCookies {
  std::uint32_t id;
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_geometry_cookie_t geometry;
  xcb_translate_coordinates_cookie_t translation;
  xcb_get_property_cookie_t pid, name, wm_class, wm_state, extents, opacity;
};

std::optional<WindowInfo> collect_window(xcb_connection_t* conn, const X11State& state, const WindowCookies& c,
                                         Clock::time_point deadline) {
  // Every reply is taken, even of a window already known to be dropped, so none is left behind on the connection.
  auto attributes = x11_reply<xcb_get_window_attributes_reply_t>(conn, c.attributes, deadline);
  auto geometry = x11_reply<xcb_get_geometry_reply_t>(conn, c.geometry, deadline);
  auto translation = x11_reply<xcb_translate_coordinates_reply_t>(conn, c.translation, deadline);
  auto pid = x11_reply<xcb_get_property_reply_t>(conn, c.pid, deadline);
  auto name = x11_reply<xcb_get_property_reply_t>(conn, c.name, deadline);
  auto wm_class = x11_reply<xcb_get_property_reply_t>(conn, c.wm_class, deadline);
  auto wm_state = x11_reply<xcb_get_property_reply_t>(conn, c.wm_state, deadline);
  auto extents = x11_reply<xcb_get_property_reply_t>(conn, c.extents, deadline);
  auto opacity = x11_reply<xcb_get_property_reply_t>(conn, c.opacity, deadline);

  if (!attributes || !geometry || !translation || attributes->map_state != kViewable) return std::nullopt;
  const auto states = property_cardinals(wm_state.get());
  if (std::find(states.begin(), states.end(), state.atoms.net_wm_state_hidden) != states.end()) return std::nullopt;

  double left = 0, right = 0, top = 0, bottom = 0;
  if (const auto e = property_cardinals(extents.get()); e.size() == 4) {
    left = e[0];
    right = e[1];
    top = e[2];
    bottom = e[3];
  }
  WindowInfo w;
  w.id = c.id;
  w.x = translation->dst_x - left;
  w.y = translation->dst_y - top;
  w.w = geometry->width + left + right;
  w.h = geometry->height + top + bottom;
  if (const auto p = property_cardinals(pid.get()); !p.empty()) w.pid = p[0];
  w.title = window_title(property_bytes(name.get()));
  w.app = window_app_name(property_bytes(wm_class.get()));
  const auto o = property_cardinals(opacity.get());
  w.translucent = geometry->depth == 32 || (!o.empty() && o[0] != kFullOpacity);
  return w;
}

std::optional<xcb_atom_t> intern(const X11State& state, std::string_view name) {
  return x11_intern_atom(state.conn(), name);
}

}  // namespace

std::string window_app_name(std::string_view wm_class) {
  std::size_t found = 0;
  std::string_view piece;
  while (!wm_class.empty() && found < 2) {
    const std::size_t end = std::min(wm_class.find('\0'), wm_class.size());
    if (end > 0) {
      piece = wm_class.substr(0, end);
      ++found;
    }
    wm_class.remove_prefix(std::min(end + 1, wm_class.size()));
  }
  if (found < 2) return {};
  std::string app = util::utf8_lossy(piece);
  std::replace(app.begin(), app.end(), '-', ' ');
  return util::to_lower(app);
}

std::string window_title(std::string_view net_wm_name) {
  std::string title = util::utf8_lossy(net_wm_name);
  while (!title.empty() && title.back() == '\0') title.pop_back();
  return title;
}

std::optional<std::vector<WindowInfo>> x11_window_list(const X11State* state) {
  if (state == nullptr) return std::nullopt;
  xcb_connection_t* conn = state->conn();
  const X11Atoms& a = state->atoms;
  auto stacking = x11_reply<xcb_get_property_reply_t>(
      conn, get_property(conn, state->root, a.net_client_list_stacking, XCB_ATOM_WINDOW, 4096));
  if (!stacking) return std::nullopt;
  const std::vector<std::uint32_t> ids = property_cardinals(stacking.get());

  // All requests for all windows go out before any reply is read: one exchange with the server, not nine per
  // window.
  std::vector<WindowCookies> cookies;
  cookies.reserve(ids.size());
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    const std::uint32_t id = *it;
    cookies.push_back({id, xcb_get_window_attributes(conn, id), xcb_get_geometry(conn, id),
                       xcb_translate_coordinates(conn, id, state->root, 0, 0),
                       get_property(conn, id, a.net_wm_pid, XCB_ATOM_CARDINAL, 1),
                       get_property(conn, id, a.net_wm_name, a.utf8_string, 1024),
                       get_property(conn, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 256),
                       get_property(conn, id, a.net_wm_state, XCB_ATOM_ATOM, 32),
                       get_property(conn, id, a.net_frame_extents, XCB_ATOM_CARDINAL, 4),
                       get_property(conn, id, a.net_wm_window_opacity, XCB_ATOM_CARDINAL, 1)});
  }
  const Clock::time_point deadline = Clock::now() + kX11ReplyLimit;
  std::vector<WindowInfo> list;
  for (const WindowCookies& c : cookies) {
    if (auto w = collect_window(conn, *state, c, deadline)) list.push_back(std::move(*w));
  }
  return list;
}

std::optional<std::uint32_t> x11_window_at(const X11State* state, double x, double y) {
  const auto list = x11_window_list(state);
  if (!list) return std::nullopt;
  for (const WindowInfo& w : *list) {
    if (w.title == kSessionFrameTitle || w.title == kDrawingOverlayTitle) continue;
    if (contains(w, x, y)) return w.pid;
  }
  return std::nullopt;
}

bool is_own_pid(std::uint32_t pid) { return pid == static_cast<std::uint32_t>(::getpid()); }

bool own_window_at(const X11State* state, bool wayland, double x, double y) {
  if (!wayland) {
    const auto pid = x11_window_at(state, x, y);
    return pid && is_own_pid(*pid);
  }
  const auto list = x11_window_list(state);
  if (!list) return false;
  return std::any_of(list->begin(), list->end(),
                     [&](const WindowInfo& w) { return is_own_pid(w.pid) && contains(w, x, y); });
}

std::optional<std::uint32_t> x11_active_window(const X11State* state) {
  if (state == nullptr) return std::nullopt;
  const auto w = first_cardinal(state->conn(), state->root, state->atoms.net_active_window, XCB_ATOM_WINDOW);
  if (!w || *w == 0) return std::nullopt;
  return w;
}

std::optional<std::uint32_t> x11_active_window_pid(const X11State* state) {
  const auto w = x11_active_window(state);
  if (!w) return std::nullopt;
  return first_cardinal(state->conn(), *w, state->atoms.net_wm_pid, XCB_ATOM_CARDINAL);
}

std::optional<PointerPosition> x11_pointer_position(const X11State* state) {
  if (state == nullptr) return std::nullopt;
  xcb_connection_t* conn = state->conn();
  auto reply = x11_reply<xcb_query_pointer_reply_t>(conn, xcb_query_pointer(conn, state->root));
  if (!reply) return std::nullopt;
  return PointerPosition{static_cast<double>(reply->root_x), static_cast<double>(reply->root_y)};
}

bool x11_activate_window(const X11State* state, std::uint32_t window, std::chrono::milliseconds limit) {
  if (state == nullptr) return false;
  xcb_connection_t* conn = state->conn();
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = state->atoms.net_active_window;
  event.data.data32[0] = 2;  // the request comes from a pager or tool, not from the application itself
  send_and_forget(conn,
                  xcb_send_event_checked(conn, 0, state->root,
                                         XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                         reinterpret_cast<const char*>(&event)));
  xcb_flush(conn);
  const Clock::time_point start = Clock::now();
  for (;;) {
    if (Clock::now() - start >= limit) return false;
    if (x11_active_window(state) == window) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool x11_compositor_running(const X11State* state) {
  if (state == nullptr) return false;
  // The selection of screen 0, whatever screen the connection uses.
  const auto selection = intern(*state, "_NET_WM_CM_S0");
  if (!selection) return false;
  xcb_connection_t* conn = state->conn();
  auto reply = x11_reply<xcb_get_selection_owner_reply_t>(conn, xcb_get_selection_owner(conn, *selection));
  return reply && reply->owner != XCB_NONE;
}

std::optional<std::chrono::nanoseconds> x11_idle_time(const X11State* state) {
  if (state == nullptr) return std::nullopt;
  xcb_connection_t* conn = state->conn();
  // A request of a missing extension would close the shared connection.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_screensaver_id);
  if (ext == nullptr || ext->present == 0) return std::nullopt;
  auto reply = x11_reply<xcb_screensaver_query_info_reply_t>(conn, xcb_screensaver_query_info(conn, state->root));
  if (!reply) return std::nullopt;
  return std::chrono::milliseconds(reply->ms_since_user_input);
}

std::optional<std::chrono::nanoseconds> user_idle_time(const X11State* state) {
  if (is_wayland()) return std::nullopt;
  return x11_idle_time(state);
}

bool compositor_running(const X11State* state) { return !is_wayland() && x11_compositor_running(state); }

}  // namespace pontra::capture
