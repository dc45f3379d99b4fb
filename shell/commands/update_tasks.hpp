#pragma once

// The small tasks around the updater: the cycle an announced version starts, and the watchdog that brings the
// host back online when an installation neither ends the process nor returns.

#include <atomic>
#include <chrono>
#include <memory>

#include "engine/rt/async.hpp"
#include "engine/util/clock.hpp"
#include "shell/app/app.hpp"

namespace pontra::commands {

inline constexpr std::chrono::seconds kInstallWatchdogLimit{60};

// One cycle of the updater's `update_task`, for a version the service announced.
rt::Awaitable<void> announced_update_task(app::App& app);

// Waits until `clock` has moved `kInstallWatchdogLimit` past the start (looking again every `recheck`); when
// `install_returned` is still false then, appends the watchdog line to the update log and starts the host again.
rt::Awaitable<void> install_watchdog(app::App& app, std::shared_ptr<std::atomic<bool>> install_returned,
                                     const util::Clock& clock = util::system_clock(),
                                     std::chrono::milliseconds recheck = std::chrono::seconds(1));

}  // namespace pontra::commands
