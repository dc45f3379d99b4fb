#pragma once

// The permissions granted to a session's viewer, shared by the session and its clipboard and transfer state.

#include <optional>

#include "engine/protocol/perm.hpp"
#include "engine/util/guarded.hpp"

namespace pontra::session {

// Empty until the host service authorises the viewer.
using PermSlot = util::Guarded<std::optional<Perm>>;

}  // namespace pontra::session
