#pragma once

// The choice of the person at this computer to show a covered banking page anyway: the host service uncovers the
// site and the session's warning window closes.

namespace pontra::commands {

class Registry;

// `finance_show`.
void register_finance_commands(Registry& reg);

}  // namespace pontra::commands
