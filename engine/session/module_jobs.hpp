#pragma once

// The blocking jobs that run a diagnostic module or a tool inside the platform's `run_module`, with the run's
// deadline, the request's cancel flag and a progress callback throttled so that a chatty module cannot flood the
// control channel; the background "services" run; and the console's output sink.
//
// The throttles read an injected clock. Reports go over unbounded channels to the request task; once that task
// has gone, reports are dropped.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/platform/platform.hpp"
#include "engine/rt/channel.hpp"
#include "engine/session/replies.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"

namespace pontra::session {

using ProgressFn = std::function<void(std::uint8_t percent, std::string_view note)>;

// The time limit of a run of module `module` in seconds.
std::uint64_t module_timeout_secs(std::string_view module);

// Passes a new percentage at most every 250 ms, and 100 always; a repeated percentage never.
ProgressFn percent_progress(const util::Clock& clock, rt::Sender<ModuleProgressItem> out);
// Passes each change of the note's key (the text up to its first "|") at once, and the same key again only after
// 300 ms.
ProgressFn note_progress(const util::Clock& clock, rt::Sender<ModuleProgressItem> out);
// Progress nobody wants.
ProgressFn noop_progress();

// A diagnostics module run: progress throttled by percentage. Blocks for the whole run.
Result<json::Value> module_run_job(platform::Platform& platform, const util::Clock& clock, const std::string& module,
                                   const json::Value& args, std::shared_ptr<std::atomic<bool>> cancel,
                                   rt::Sender<ModuleProgressItem> progress);
// A tool run: progress throttled by note.
Result<json::Value> tool_run_job(platform::Platform& platform, const util::Clock& clock, const std::string& module,
                                 const json::Value& args, std::shared_ptr<std::atomic<bool>> cancel,
                                 rt::Sender<ModuleProgressItem> progress);
// The "services" module run in the background of a diagnostics request: 20 s, no arguments, result dropped.
void services_run_job(platform::Platform& platform, const util::Clock& clock);
// The same run, for a caller that reads the listing.
Result<json::Value> services_listing_job(platform::Platform& platform, const util::Clock& clock);

// Forwards each piece of console output at once, unthrottled.
platform::ConsoleOutput console_output_sink(rt::Sender<std::string> out);

}  // namespace pontra::session
