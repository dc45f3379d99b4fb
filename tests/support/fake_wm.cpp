#include "support/fake_wm.hpp"

#include <poll.h>

#include <cstdlib>
#include <cstring>

namespace pontra::test {
namespace {

void sync_conn(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

std::optional<xcb_visualid_t> argb_visual(const xcb_screen_t* screen) {
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d)) {
    if (d.data->depth != 32) continue;
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) return v.data->visual_id;
    }
  }
  return std::nullopt;
}

void put_cardinals(xcb_connection_t* c, std::uint32_t window, std::uint32_t property, std::uint32_t type,
                   const std::vector<std::uint32_t>& values) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, property, type, 32, static_cast<std::uint32_t>(values.size()),
                      values.data());
}

void put_bytes(xcb_connection_t* c, std::uint32_t window, std::uint32_t property, std::uint32_t type,
               const std::string& bytes) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, property, type, 8, static_cast<std::uint32_t>(bytes.size()),
                      bytes.data());
}

}  // namespace

Result<std::unique_ptr<FakeWm>> FakeWm::start(const std::string& display) {
  xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
  xcb_connection_t* serve_conn = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(conn) != 0 || xcb_connection_has_error(serve_conn) != 0) {
    xcb_disconnect(conn);
    xcb_disconnect(serve_conn);
    return fail("cannot connect to " + display);
  }
  const std::uint32_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
  return std::unique_ptr<FakeWm>(new FakeWm(conn, serve_conn, root));
}

FakeWm::~FakeWm() {
  stop_ = true;
  if (server_.joinable()) server_.join();
  xcb_disconnect(serve_conn_);
  xcb_disconnect(conn_);
}

std::uint32_t FakeWm::atom(const std::string& name) {
  auto* reply = xcb_intern_atom_reply(
      conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
  const std::uint32_t a = reply != nullptr ? reply->atom : 0;
  std::free(reply);
  return a;
}

void FakeWm::sync() { sync_conn(conn_); }

std::uint32_t FakeWm::add(const FakeWindow& w) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  const std::uint32_t id = xcb_generate_id(conn_);
  const auto visual = w.argb ? argb_visual(screen) : std::nullopt;
  if (visual) {
    // A window of another depth than its parent needs its own colormap and border pixel.
    const std::uint32_t colormap = xcb_generate_id(conn_);
    xcb_create_colormap(conn_, XCB_COLORMAP_ALLOC_NONE, colormap, root_, *visual);
    const std::uint32_t values[] = {0, colormap};
    xcb_create_window(conn_, 32, id, root_, static_cast<std::int16_t>(w.x), static_cast<std::int16_t>(w.y),
                      static_cast<std::uint16_t>(w.width), static_cast<std::uint16_t>(w.height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, *visual, XCB_CW_BORDER_PIXEL | XCB_CW_COLORMAP, values);
  } else {
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, id, root_, static_cast<std::int16_t>(w.x),
                      static_cast<std::int16_t>(w.y), static_cast<std::uint16_t>(w.width),
                      static_cast<std::uint16_t>(w.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0,
                      nullptr);
  }
  if (!w.title.empty()) put_bytes(conn_, id, atom("_NET_WM_NAME"), atom("UTF8_STRING"), w.title);
  if (w.wm_class) put_bytes(conn_, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, *w.wm_class);
  if (w.pid) put_cardinals(conn_, id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, {*w.pid});
  if (w.extents) {
    put_cardinals(conn_, id, atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, {w.extents->begin(), w.extents->end()});
  }
  if (w.opacity) put_cardinals(conn_, id, atom("_NET_WM_WINDOW_OPACITY"), XCB_ATOM_CARDINAL, {*w.opacity});
  if (w.hidden) put_cardinals(conn_, id, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, {atom("_NET_WM_STATE_HIDDEN")});
  if (w.mapped) xcb_map_window(conn_, id);
  sync();
  return id;
}

void FakeWm::destroy(std::uint32_t window) {
  xcb_destroy_window(conn_, window);
  sync();
}

void FakeWm::set_stacking(const std::optional<std::vector<std::uint32_t>>& bottom_to_top) {
  const std::uint32_t property = atom("_NET_CLIENT_LIST_STACKING");
  if (bottom_to_top) {
    put_cardinals(conn_, root_, property, XCB_ATOM_WINDOW, *bottom_to_top);
  } else {
    xcb_delete_property(conn_, root_, property);
  }
  sync();
}

void FakeWm::set_active(std::uint32_t window) {
  put_cardinals(conn_, root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, {window});
  sync();
}

void FakeWm::serve(bool honour_activation) {
  honour_ = honour_activation;
  if (server_.joinable()) return;
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(serve_conn_, root_, XCB_CW_EVENT_MASK, &mask);
  sync_conn(serve_conn_);
  server_ = std::thread([this] { serve_loop(); });
}

void FakeWm::own_clipboard(std::optional<std::vector<std::string>> targets) {
  {
    std::lock_guard lock(mu_);
    clipboard_targets_.reset();
    if (targets) {
      clipboard_targets_.emplace();
      for (const std::string& t : *targets) clipboard_targets_->push_back(atom(t));
    }
  }
  if (selection_window_ == 0) {
    selection_window_ = xcb_generate_id(serve_conn_);
    xcb_create_window(serve_conn_, XCB_COPY_FROM_PARENT, selection_window_, root_, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  }
  xcb_set_selection_owner(serve_conn_, selection_window_, atom("CLIPBOARD"), XCB_CURRENT_TIME);
  sync_conn(serve_conn_);
}

void FakeWm::own_compositor_selection() {
  compositor_window_ = xcb_generate_id(conn_);
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, compositor_window_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_set_selection_owner(conn_, compositor_window_, atom("_NET_WM_CM_S0"), XCB_CURRENT_TIME);
  sync();
}

std::size_t FakeWm::root_children() {
  auto* reply = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr);
  const std::size_t n = reply != nullptr ? static_cast<std::size_t>(xcb_query_tree_children_length(reply)) : 0;
  std::free(reply);
  return n;
}

void FakeWm::serve_loop() {
  const std::uint32_t active = atom("_NET_ACTIVE_WINDOW");
  const std::uint32_t targets_atom = atom("TARGETS");
  const int fd = xcb_get_file_descriptor(serve_conn_);
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 20);
    while (xcb_generic_event_t* ev = xcb_poll_for_event(serve_conn_)) {
      const std::uint8_t type = ev->response_type & 0x7F;
      if (type == XCB_MAP_REQUEST) {
        xcb_map_window(serve_conn_, reinterpret_cast<xcb_map_request_event_t*>(ev)->window);
      } else if (type == XCB_CLIENT_MESSAGE) {
        const auto* m = reinterpret_cast<xcb_client_message_event_t*>(ev);
        if (m->type == active && honour_) {
          put_cardinals(serve_conn_, root_, active, XCB_ATOM_WINDOW, {m->window});
        }
      } else if (type == XCB_SELECTION_REQUEST) {
        const auto* r = reinterpret_cast<xcb_selection_request_event_t*>(ev);
        std::lock_guard lock(mu_);
        if (clipboard_targets_ && r->target == targets_atom) {
          put_cardinals(serve_conn_, r->requestor, r->property, XCB_ATOM_ATOM, *clipboard_targets_);
          xcb_selection_notify_event_t notify{};
          notify.response_type = XCB_SELECTION_NOTIFY;
          notify.time = r->time;
          notify.requestor = r->requestor;
          notify.selection = r->selection;
          notify.target = r->target;
          notify.property = r->property;
          xcb_send_event(serve_conn_, 0, r->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
        }
      }
      std::free(ev);
    }
    xcb_flush(serve_conn_);
  }
}

}  // namespace pontra::test
