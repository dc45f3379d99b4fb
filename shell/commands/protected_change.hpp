#pragma once

// The answers of protected changes: the settings the host service guards itself (the unattended password, the
// allow list, the pinned account, the service's security switches). The host's verdict on such a change becomes
// one of the short keys the pages translate; the elevated way, through a helper with administrator rights, does
// not exist on this platform and answers "err.unknown".

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/host/cmd.hpp"
#include "engine/rt/oneshot.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/util/result.hpp"

namespace pontra::commands {

// The host's verdict as the pages get it: none (the reply closed unanswered) "err.host_off"; "local_only"
// "perm.local_only"; "needs_elevation" and "admin_required" "uac.need"; any other text "err.unknown", logged once
// with the service's text. Exact, case-sensitive comparisons.
Result<void> privileged_change_answer(std::optional<Result<void>> verdict);

// Waits for the host's verdict on a change handed to it, then maps it as above.
rt::Awaitable<Result<void>> run_privileged_change(rt::OneshotReceiver<Result<void>> verdict);
// A change the host only applies (`HostHandle::run_sync`): success once applied, "err.host_off" when it ended first.
rt::Awaitable<Result<void>> run_privileged_change(rt::OneshotReceiver<host::Ok> applied);

// Blocking: the elevated helper started with `first_arg` ("--admin" or "--install") and `words`. No such helper
// exists here: nothing starts and the answer is "err.unknown".
Result<void> run_elevated_helper(std::string_view first_arg, const std::vector<std::string>& words);

// Runs a blocking change step on the runtime's blocking pool; a step that throws fails with its text.
rt::Awaitable<Result<void>> run_blocking_change(rt::Runtime& runtime, std::function<Result<void>()> step);
// The elevated helper with "--admin" and `words`, on the blocking pool.
rt::Awaitable<Result<void>> run_elevated_change(rt::Runtime& runtime, std::vector<std::string> words);

}  // namespace pontra::commands
