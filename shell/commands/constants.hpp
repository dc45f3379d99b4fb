#pragma once

// Commands whose answer is fixed on this platform, and the mock request that only the demonstration pages use.

namespace pontra::commands {

class Registry;

void register_constant_commands(Registry& reg);

}  // namespace pontra::commands
