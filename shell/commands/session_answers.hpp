#pragma once

// The answers of the person at this computer to a viewer's requests (files, modules, permanent access, BitLocker
// keys) and the session media commands of the consent window (host camera, the viewer's voice), with the
// protected-screen guard of the pages.

namespace pontra::commands {

class Registry;

void register_session_answer_commands(Registry& reg);

}  // namespace pontra::commands
