#pragma once

// The engine's one shared X11 connection and what is learnt about the server when it is made.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

typedef struct xcb_connection_t xcb_connection_t;

namespace pontra::capture {

// An open X11 connection and the root window of the screen its display name selects; closed when dropped.
class X11Connection {
 public:
  X11Connection(xcb_connection_t* conn, std::uint32_t root) : conn_(conn), root_(root) {}
  ~X11Connection();
  X11Connection(X11Connection&& other) noexcept : conn_(other.conn_), root_(other.root_) { other.conn_ = nullptr; }
  X11Connection& operator=(X11Connection&&) = delete;
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  xcb_connection_t* get() const { return conn_; }
  std::uint32_t root() const { return root_; }
  // Gives up ownership; the caller closes the connection.
  xcb_connection_t* release() { return std::exchange(conn_, nullptr); }

 private:
  xcb_connection_t* conn_;
  std::uint32_t root_;
};

// Atoms interned once when the state is built.
struct X11Atoms {
  std::uint32_t net_client_list_stacking = 0;
  std::uint32_t net_active_window = 0;
  std::uint32_t net_wm_pid = 0;
  std::uint32_t net_wm_name = 0;
  std::uint32_t utf8_string = 0;
  std::uint32_t net_wm_state = 0;
  std::uint32_t net_wm_state_hidden = 0;
  std::uint32_t net_frame_extents = 0;
  std::uint32_t net_wm_window_opacity = 0;
};

// A fully built connection state; read-only once made. The connection is safe for concurrent requests from
// several threads, so the state is shared without a lock.
struct X11State {
  X11Connection connection;
  std::uint32_t root = 0;
  X11Atoms atoms;
  // A key code without any keysym, remapped by text typing; the highest such key code.
  bool has_spare_key = false;
  std::uint8_t spare_key = 0;
  std::uint8_t keysyms_per_keycode = 1;

  xcb_connection_t* conn() const { return connection.get(); }
};

// Connects to `display_name`, or to DISPLAY when it is null. Nothing when the connection fails or the display
// name selects a screen the server does not have.
std::optional<X11Connection> x11_connect(const char* display_name = nullptr);

// InternAtom, creating the atom when missing; nothing when the request fails.
std::optional<std::uint32_t> x11_intern_atom(xcb_connection_t* conn, std::string_view name);

// Builds a state on its own connection (closed with the state); null when any step fails.
std::unique_ptr<X11State> x11_state_open(const char* display_name);

// The process's state, built on first use from DISPLAY and kept for the life of the process; null for good when
// that first build failed, even if a display appears later.
const X11State* x11_state();

// Drops every event the server has sent the state's connection so far. Nothing reads that queue, yet the server sends
// it events: MappingNotify for every keyboard remapping of text typing; unread,
// they would pile up for the life of the process.
void x11_drain_events(const X11State* state);

// The highest key code whose group of `per_keycode` keysyms (the last group may be shorter) holds only NoSymbol.
std::optional<std::uint8_t> find_spare_key(std::span<const std::uint32_t> keysyms, std::uint8_t per_keycode,
                                           std::uint8_t min_keycode);

}  // namespace pontra::capture
