#include "engine/capture/portal_input.hpp"

namespace pontra::capture {

// No RemoteDesktop session is opened yet on this platform: Wayland input has nowhere to go.
std::shared_ptr<const PortalInput> portal_input_handle() { return nullptr; }

}  // namespace pontra::capture
