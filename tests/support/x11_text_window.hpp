#pragma once

// A window for typing tests: it covers the screen, takes the keyboard focus and keeps the text its key presses
// spell, read as a program that reads keys would read them: each press as it arrives, through the key map as it
// stood then. The map is fetched anew as soon as the server tells of a change, on a thread of the window's own.

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pontra::test {

class X11TextWindow {
 public:
  explicit X11TextWindow(const std::string& display);
  ~X11TextWindow();
  X11TextWindow(const X11TextWindow&) = delete;
  X11TextWindow& operator=(const X11TextWindow&) = delete;

  bool ok() const { return window_ != 0; }
  // The text typed so far, UTF-8; a key whose symbol is no character adds U+FFFD.
  std::string text() const;
  // Key presses seen so far.
  std::size_t presses() const;
  // Each press as "code/state/keysym" in hex, for failure messages.
  std::string log() const;
  // Takes the keyboard focus (back) for the window.
  void focus();

 private:
  void run();
  void fetch_map();
  void press(const xcb_key_press_event_t& ev);

  xcb_connection_t* conn_ = nullptr;  // the thread's alone once it runs
  xcb_connection_t* ctl_ = nullptr;   // focus requests from the test
  std::uint32_t window_ = 0;
  int stop_fd_ = -1;
  std::uint8_t min_keycode_ = 8;
  int per_code_ = 0;
  std::vector<std::uint32_t> map_;
  mutable std::mutex mu_;
  std::string text_;
  std::size_t presses_ = 0;
  std::string log_;
  std::thread thread_;
};

}  // namespace pontra::test
