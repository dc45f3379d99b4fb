#pragma once

// The test driver's control socket: a UNIX stream socket through which an end-to-end test drives the program's
// windows. Each request is one JSON line and gets one JSON line back, in order:
//
//   {"op":"windows"}                                  -> {"ok":true,"windows":[{"label","title","visible",
//                                                          "x","y","width","height"}, ...]}
//   {"op":"eval","window":L,"script":S}               -> {"ok":true,"value":V}   S is the body of an async
//                                                          function run in the page; V its result as JSON (null
//                                                          for undefined)
//   {"op":"snapshot","window":L,"path":P}             -> {"ok":true,"width":W,"height":H}  the visible page as PNG
//   {"op":"save_to","path":P}                         -> {"ok":true}  from then on every save dialog answers P
//   {"op":"chooser","path":P} / {"op":"chooser","cancel":true}
//                                                     -> {"ok":true,"open":B,"name":N}  the open file chooser
//                                                          (its proposed name N): P typed into its name field and
//                                                          Enter pressed, or the chooser closed; without either it
//                                                          is only looked at
//
// Any request may carry "limit_ms" (default 60000), the wait for the main thread and the page. A failure answers
// {"ok":false,"error":"..."}. The socket is made 0600 inside a folder that must be the caller's own and 0700 (it
// is created so when missing), and only connections of the same user are served.

#include <filesystem>

#include "engine/util/result.hpp"

namespace pontra::ui {
class Shell;
}

namespace pontra::test {

// Binds the socket and serves it on threads of its own for the rest of the process; call on the main thread.
Result<void> start_test_control(ui::Shell& shell, const std::filesystem::path& path);

}  // namespace pontra::test
