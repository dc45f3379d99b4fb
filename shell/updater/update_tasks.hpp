#pragma once

// The small tasks around the updater: the cycle an announced version starts, and the watchdog that brings the
// host back online when an installation neither ends the process nor returns.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "engine/rt/async.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/result.hpp"
#include "shell/core/app.hpp"

namespace pontra::commands {

inline constexpr std::chrono::seconds kInstallWatchdogLimit{60};

// One guarded update cycle, for a version the service announced.
rt::Awaitable<void> announced_update_task(app::App& app);

// One update cycle: blocking work (downloads, checks, the installation), so it runs on the blocking pool.
using UpdateCycle = std::function<Result<void>()>;

// Runs one update cycle to its end as a job of its own and hands back what its join gives: the cycle's result, or,
// when the cycle ended abnormally (it threw), a failure with the reason, so that `update_task` can tell the two
// apart. An empty `cycle` runs the updater's `update_run`. Fails with "no_runtime" without a runtime.
rt::Awaitable<Result<Result<void>>> update_round_task(app::App& app, UpdateCycle cycle = {});

// Waits until `clock` has moved `limit` past the start (looking again every `recheck`); when it can still claim
// `install_returned` then (false to true, the same claim the installation's outcome takes, so only one of the two
// brings the host back), appends the watchdog line to the update log and starts the host again.
rt::Awaitable<void> install_watchdog(app::App& app, std::shared_ptr<std::atomic<bool>> install_returned,
                                     const util::Clock& clock = util::system_clock(),
                                     std::chrono::milliseconds recheck = std::chrono::seconds(1),
                                     std::chrono::milliseconds limit = kInstallWatchdogLimit);

}  // namespace pontra::commands
