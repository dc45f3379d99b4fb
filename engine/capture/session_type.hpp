#pragma once

// Which kind of desktop session the process runs in, read from the environment on every call.

namespace pontra::capture {

// True when XDG_SESSION_TYPE is exactly "wayland", otherwise when WAYLAND_DISPLAY is set and not empty.
bool is_wayland();

}  // namespace pontra::capture
