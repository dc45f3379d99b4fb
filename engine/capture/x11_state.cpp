#include "engine/capture/x11_state.hpp"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "engine/capture/x11_reply.hpp"

namespace pontra::capture {
namespace {

template <class T>
using Reply = std::unique_ptr<T, FreeX11Reply>;

}  // namespace

X11Connection::~X11Connection() {
  if (conn_ != nullptr) xcb_disconnect(conn_);
}

std::optional<X11Connection> x11_connect(const char* display_name) {
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(display_name, &screen_number);
  if (conn == nullptr) return std::nullopt;
  X11Connection owned(conn, 0);  // a connection in error still has to be freed
  if (xcb_connection_has_error(conn) != 0 || screen_number < 0) return std::nullopt;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem <= 0) return std::nullopt;
  return X11Connection(owned.release(), it.data->root);
}

std::optional<std::uint32_t> x11_intern_atom(xcb_connection_t* conn, std::string_view name) {
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(name.size()), name.data()), &error));
  std::free(error);
  if (!reply || reply->atom == XCB_ATOM_NONE) return std::nullopt;
  return reply->atom;
}

std::optional<std::uint8_t> find_spare_key(std::span<const std::uint32_t> keysyms, std::uint8_t per_keycode,
                                           std::uint8_t min_keycode) {
  if (per_keycode == 0) per_keycode = 1;
  const std::size_t groups = (keysyms.size() + per_keycode - 1) / per_keycode;
  for (std::size_t g = groups; g-- > 0;) {
    const auto group =
        keysyms.subspan(g * per_keycode, std::min<std::size_t>(per_keycode, keysyms.size() - g * per_keycode));
    bool free = true;
    for (std::uint32_t sym : group) free = free && sym == 0;
    if (free) return static_cast<std::uint8_t>(min_keycode + g);
  }
  return std::nullopt;
}

std::unique_ptr<X11State> x11_state_open(const char* display_name) {
  auto connection = x11_connect(display_name);
  if (!connection) return nullptr;
  xcb_connection_t* conn = connection->get();

  // Sending a request of an extension the server lacks closes the whole connection, so look first. The version
  // handshake is what makes later XFIXES requests legal on this connection; its answer does not matter.
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(conn, &xcb_xfixes_id);
  if (xfixes == nullptr || xfixes->present == 0) return nullptr;
  xcb_generic_error_t* error = nullptr;
  std::free(xcb_xfixes_query_version_reply(conn, xcb_xfixes_query_version(conn, 5, 0), &error));
  std::free(error);
  if (xcb_connection_has_error(conn) != 0) return nullptr;

  auto state = std::make_unique<X11State>(X11State{std::move(*connection), 0, {}, false, 0, 1});
  state->root = state->connection.root();
  struct Named {
    const char* name;
    std::uint32_t X11Atoms::*field;
  };
  static constexpr Named kAtoms[] = {
      {"_NET_CLIENT_LIST_STACKING", &X11Atoms::net_client_list_stacking},
      {"_NET_ACTIVE_WINDOW", &X11Atoms::net_active_window},
      {"_NET_WM_PID", &X11Atoms::net_wm_pid},
      {"_NET_WM_NAME", &X11Atoms::net_wm_name},
      {"UTF8_STRING", &X11Atoms::utf8_string},
      {"_NET_WM_STATE", &X11Atoms::net_wm_state},
      {"_NET_WM_STATE_HIDDEN", &X11Atoms::net_wm_state_hidden},
      {"_NET_FRAME_EXTENTS", &X11Atoms::net_frame_extents},
      {"_NET_WM_WINDOW_OPACITY", &X11Atoms::net_wm_window_opacity},
  };
  for (const Named& a : kAtoms) {
    auto atom = x11_intern_atom(conn, a.name);
    if (!atom) return nullptr;
    state->atoms.*a.field = *atom;
  }

  const xcb_setup_t* setup = xcb_get_setup(conn);
  const std::uint8_t min_keycode = setup->min_keycode;
  const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  Reply<xcb_get_keyboard_mapping_reply_t> mapping(
      xcb_get_keyboard_mapping_reply(conn, xcb_get_keyboard_mapping(conn, min_keycode, count), &error));
  std::free(error);
  if (!mapping) return nullptr;
  state->keysyms_per_keycode = mapping->keysyms_per_keycode == 0 ? 1 : mapping->keysyms_per_keycode;
  const std::span<const std::uint32_t> keysyms(
      xcb_get_keyboard_mapping_keysyms(mapping.get()),
      static_cast<std::size_t>(xcb_get_keyboard_mapping_keysyms_length(mapping.get())));
  if (auto spare = find_spare_key(keysyms, state->keysyms_per_keycode, min_keycode)) {
    state->has_spare_key = true;
    state->spare_key = *spare;
  }
  return state;
}

const X11State* x11_state() {
  // Built once, never rebuilt and never closed: every X11 operation of the process shares it.
  static const X11State* const state = x11_state_open(nullptr).release();
  return state;
}

void x11_drain_events(const X11State* state) {
  if (state == nullptr) return;
  // A round trip first: the events caused by every request sent before it are then in the queue.
  xcb_generic_error_t* error = nullptr;
  std::free(xcb_get_input_focus_reply(state->conn(), xcb_get_input_focus(state->conn()), &error));
  std::free(error);
  while (xcb_generic_event_t* event = xcb_poll_for_event(state->conn())) std::free(event);
}

}  // namespace pontra::capture
