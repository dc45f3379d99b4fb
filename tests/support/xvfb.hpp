#pragma once

// A private X server for tests: Xvfb on a display number it picks itself, stopped when the object goes.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/util/result.hpp"

namespace pontra::test {

// One RANDR monitor of a test layout; x and y may be negative.
struct XMonitor {
  std::string name;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  bool primary = false;
};

// How the server differs from the default one.
struct XvfbOptions {
  bool mit_shm = true;  // false: the server offers no shared-memory images, like a remote one
};

class Xvfb {
 public:
  // Starts `Xvfb -noreset` with one width × height × 24 screen and waits, up to `limit`, until it accepts
  // connections.
  static Result<std::unique_ptr<Xvfb>> start(unsigned width, unsigned height,
                                             std::chrono::milliseconds limit = std::chrono::seconds(15));
  static Result<std::unique_ptr<Xvfb>> start(unsigned width, unsigned height, const XvfbOptions& options,
                                             std::chrono::milliseconds limit = std::chrono::seconds(15));
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // The display name, such as ":3".
  const std::string& display() const { return display_; }

  // Replaces the monitors this object set before with `monitors`, through `xrandr --setmonitor`. The first
  // monitor with both sides non-zero takes over the screen's output, so the server's own monitor for it goes
  // away; the others have no output. When there is no such monitor the output is switched off (the screen keeps
  // its size), so the server reports no monitor of real size at all.
  Result<void> set_monitors(const std::vector<XMonitor>& monitors);

  // Makes the screen `width` × `height` (at most the size it started with), with one monitor of that size: the
  // output gets a mode of that size, added when the server has none.
  Result<void> set_screen_size(unsigned width, unsigned height);

 private:
  Xvfb(pid_t pid, std::string display, unsigned width, unsigned height)
      : pid_(pid), display_(std::move(display)), width_(width), height_(height) {}

  pid_t pid_;
  std::string display_;
  unsigned width_;
  unsigned height_;
  bool output_off_ = false;
  std::vector<std::string> monitor_names_;
};

// Runs a program found on PATH with its output discarded and waits for it, up to `limit`; an error unless it
// exits with 0.
Result<void> run_program(const std::vector<std::string>& argv,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace pontra::test
