#pragma once

// Listed windows for the masking tests: a plain editor window and a password manager's.

#include <cstdint>
#include <string>
#include <utility>

#include "engine/capture/x11_windows.hpp"
#include "engine/privacy/geometry.hpp"

namespace pontra::privacy::test_windows {

inline capture::WindowInfo window(std::uint64_t id, Rect r, std::string app = "gedit", std::string title = "notes") {
  capture::WindowInfo w;
  w.id = id;
  w.x = r.x;
  w.y = r.y;
  w.w = r.w;
  w.h = r.h;
  w.app = std::move(app);
  w.title = std::move(title);
  return w;
}

inline capture::WindowInfo vault(std::uint64_t id, Rect r) { return window(id, r, "keepassxc", "vault"); }

}  // namespace pontra::privacy::test_windows
