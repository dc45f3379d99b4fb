#pragma once

// A stand-in for a window manager in tests: it creates top-level windows with the properties an EWMH window
// manager and its clients set, writes the root's stacking list and active window, and can answer activation
// requests, own the compositor selection and serve the clipboard's list of targets.

#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/util/result.hpp"

namespace pontra::test {

struct FakeWindow {
  int x = 0, y = 0;  // client area in root coordinates
  unsigned width = 100, height = 100;
  std::string title;                                    // _NET_WM_NAME, raw bytes
  std::optional<std::string> wm_class;                  // raw bytes, NULs included
  std::optional<std::uint32_t> pid;                     // _NET_WM_PID
  std::optional<std::array<std::uint32_t, 4>> extents;  // left, right, top, bottom
  std::optional<std::uint32_t> opacity;                 // _NET_WM_WINDOW_OPACITY
  bool hidden = false;                                  // _NET_WM_STATE_HIDDEN
  bool mapped = true;
  bool argb = false;  // depth 32

  FakeWindow& at(int left, int top) {
    x = left;
    y = top;
    return *this;
  }
  FakeWindow& sized(unsigned w, unsigned h) {
    width = w;
    height = h;
    return *this;
  }
  FakeWindow& titled(std::string t) {
    title = std::move(t);
    return *this;
  }
  FakeWindow& classed(std::string c) {
    wm_class = std::move(c);
    return *this;
  }
  FakeWindow& owned_by(std::uint32_t p) {
    pid = p;
    return *this;
  }
  FakeWindow& framed(std::uint32_t left, std::uint32_t right, std::uint32_t top, std::uint32_t bottom) {
    extents = std::array<std::uint32_t, 4>{left, right, top, bottom};
    return *this;
  }
  FakeWindow& faded(std::uint32_t o) {
    opacity = o;
    return *this;
  }
  FakeWindow& minimised() {
    hidden = true;
    return *this;
  }
  FakeWindow& unmapped() {
    mapped = false;
    return *this;
  }
  FakeWindow& depth32() {
    argb = true;
    return *this;
  }
};

class FakeWm {
 public:
  static Result<std::unique_ptr<FakeWm>> start(const std::string& display);
  ~FakeWm();
  FakeWm(const FakeWm&) = delete;
  FakeWm& operator=(const FakeWm&) = delete;

  // Creates the window, sets its properties and maps it (unless told not to); the server has done all of it when
  // this returns.
  std::uint32_t add(const FakeWindow& w);
  void destroy(std::uint32_t window);

  // _NET_CLIENT_LIST_STACKING, bottom to top; nothing deletes the property.
  void set_stacking(const std::optional<std::vector<std::uint32_t>>& bottom_to_top);
  void set_active(std::uint32_t window);

  // Starts answering _NET_ACTIVE_WINDOW requests on a thread of its own: `honour` makes the requested window the
  // active one, otherwise requests are ignored. The thread also maps windows of other clients as they ask.
  void serve(bool honour_activation);
  // Takes the CLIPBOARD selection and answers TARGETS requests with these atom names; with nothing it takes the
  // selection and never answers. Needs serve().
  void own_clipboard(std::optional<std::vector<std::string>> targets);
  void own_compositor_selection();

  // Root children, to see that a probe window is gone.
  std::size_t root_children();

  xcb_connection_t* conn() const { return conn_; }
  std::uint32_t root() const { return root_; }
  std::uint32_t atom(const std::string& name);
  void sync();

 private:
  FakeWm(xcb_connection_t* conn, xcb_connection_t* serve_conn, std::uint32_t root)
      : conn_(conn), serve_conn_(serve_conn), root_(root) {}
  void serve_loop();

  xcb_connection_t* conn_;
  xcb_connection_t* serve_conn_;  // read only by the serving thread once it runs
  std::uint32_t root_;
  std::thread server_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> honour_{false};
  std::uint32_t selection_window_ = 0;
  std::uint32_t compositor_window_ = 0;
  std::mutex mu_;
  std::optional<std::vector<std::uint32_t>> clipboard_targets_;
};

}  // namespace pontra::test
