#include "engine/session/module_jobs.hpp"

#include <chrono>
#include <mutex>
#include <utility>

namespace pontra::session {
namespace {

using std::chrono::milliseconds;

constexpr auto kPercentGap = milliseconds(250);
constexpr auto kNoteGap = milliseconds(300);
constexpr auto kServicesLimit = std::chrono::seconds(20);

struct Throttle {
  explicit Throttle(const util::Clock& c) : clock(&c), last(c.now() - std::chrono::seconds(1)) {}
  const util::Clock* clock;
  std::mutex mu;
  util::Clock::time_point last;
  std::uint8_t last_percent = 0;
  std::string last_key;
};

// Less than `gap` since `last`, or a clock that reads earlier.
bool too_soon(util::Clock::time_point now, util::Clock::time_point last, util::Clock::duration gap) {
  return now < last || now - last < gap;
}

Result<json::Value> run(platform::Platform& platform, const util::Clock& clock, const std::string& module,
                        const json::Value& args, std::shared_ptr<std::atomic<bool>> cancel, ProgressFn progress) {
  platform::ModuleCtx ctx;
  ctx.deadline = clock.now() + std::chrono::seconds(module_timeout_secs(module));
  ctx.cancel = std::move(cancel);
  ctx.progress = std::move(progress);
  ctx.clock = &clock;
  return platform.run_module(module, args, ctx);
}

}  // namespace

std::uint64_t module_timeout_secs(std::string_view module) {
  static constexpr std::pair<std::string_view, std::uint64_t> kLimits[] = {
      {"events", 120},  {"devices", 120}, {"updates", 10800}, {"programs", 600},
      {"travok", 3600}, {"fenwax", 120},  {"diskcheck", 720},
  };
  if (module.starts_with("tool:")) return 43200;
  for (const auto& [name, secs] : kLimits) {
    if (module == name) return secs;
  }
  return 60;
}

ProgressFn percent_progress(const util::Clock& clock, rt::Sender<ModuleProgressItem> out) {
  auto state = std::make_shared<Throttle>(clock);
  return [state, out = std::move(out)](std::uint8_t percent, std::string_view note) {
    std::lock_guard lock(state->mu);
    if (percent == state->last_percent) return;
    const auto now = state->clock->now();
    if (percent != 100 && too_soon(now, state->last, kPercentGap)) return;
    state->last = now;
    state->last_percent = percent;
    (void)out.send(ModuleProgressItem{percent, std::string(note)});
  };
}

ProgressFn note_progress(const util::Clock& clock, rt::Sender<ModuleProgressItem> out) {
  auto state = std::make_shared<Throttle>(clock);
  return [state, out = std::move(out)](std::uint8_t percent, std::string_view note) {
    const std::string_view key = note.substr(0, note.find('|'));
    std::lock_guard lock(state->mu);
    const auto now = state->clock->now();
    if (key == state->last_key && too_soon(now, state->last, kNoteGap)) return;
    state->last = now;
    state->last_key = std::string(key);
    (void)out.send(ModuleProgressItem{percent, std::string(note)});
  };
}

ProgressFn noop_progress() {
  return [](std::uint8_t, std::string_view) {};
}

Result<json::Value> module_run_job(platform::Platform& platform, const util::Clock& clock, const std::string& module,
                                   const json::Value& args, std::shared_ptr<std::atomic<bool>> cancel,
                                   rt::Sender<ModuleProgressItem> progress) {
  return run(platform, clock, module, args, std::move(cancel), percent_progress(clock, std::move(progress)));
}

Result<json::Value> tool_run_job(platform::Platform& platform, const util::Clock& clock, const std::string& module,
                                 const json::Value& args, std::shared_ptr<std::atomic<bool>> cancel,
                                 rt::Sender<ModuleProgressItem> progress) {
  return run(platform, clock, module, args, std::move(cancel), note_progress(clock, std::move(progress)));
}

Result<json::Value> services_listing_job(platform::Platform& platform, const util::Clock& clock) {
  platform::ModuleCtx ctx;
  ctx.deadline = clock.now() + kServicesLimit;
  ctx.cancel = std::make_shared<std::atomic<bool>>(false);
  ctx.progress = noop_progress();
  ctx.clock = &clock;
  return platform.run_module("services", json::Value::object(), ctx);
}

void services_run_job(platform::Platform& platform, const util::Clock& clock) {
  (void)services_listing_job(platform, clock);
}

platform::ConsoleOutput console_output_sink(rt::Sender<std::string> out) {
  return [out = std::move(out)](std::string_view text) { (void)out.send(std::string(text)); };
}

}  // namespace pontra::session
