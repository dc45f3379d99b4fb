#include "engine/capture/session_type.hpp"

#include <cstdlib>
#include <cstring>

namespace pontra::capture {

bool is_wayland() {
  if (const char* type = std::getenv("XDG_SESSION_TYPE"); type != nullptr && std::strcmp(type, "wayland") == 0) {
    return true;
  }
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display != nullptr && display[0] != '\0';
}

}  // namespace pontra::capture
