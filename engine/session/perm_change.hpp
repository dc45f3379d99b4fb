#pragma once

// A permission change made at the computer while the session runs: the new set replaces the session's own from
// the first admission on, the viewer is told, and what a withdrawn permission no longer allows stops: held input
// and the console with `input`, the viewer's offers, uploads and the write consent with `files`, downloads with
// `files_browse`, the host's named offers with `files_from_host`.

#include "engine/session/loop.hpp"

namespace pontra::session {

void perm_change(LoopState& st, const Perm& perm);

}  // namespace pontra::session
