#include "engine/session/module_jobs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_platform.hpp"

namespace pontra::session {
namespace {

using namespace std::chrono_literals;

std::vector<ModuleProgressItem> drain(rt::Receiver<ModuleProgressItem>& rx) {
  std::vector<ModuleProgressItem> out;
  while (auto item = rx.try_recv()) out.push_back(std::move(*item));
  return out;
}

TEST(ModuleTimeout, LimitsByModule) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"tool:", 43200},  {"tool:scan", 43200}, {"events", 120}, {"devices", 120},   {"updates", 10800},
      {"programs", 600}, {"travok", 3600},     {"fenwax", 120}, {"diskcheck", 720}, {"processes", 60},
      {"tool", 60},      {"Programs", 60},     {"", 60},
  };
  for (const auto& [module, secs] : cases) EXPECT_EQ(module_timeout_secs(module), secs) << module;
}

TEST(PercentProgress, NewPercentagesAtMostEvery250MsAndAlwaysTheLast) {
  util::ManualClock clock;
  auto [tx, rx] = rt::Channel<ModuleProgressItem>();
  auto progress = percent_progress(clock, std::move(tx));
  progress(0, "a");  // the initial percentage
  clock.advance(30ms);
  progress(10, "b");  // the initial time is a second back
  clock.advance(30ms);
  progress(10, "c");  // a repeat
  clock.advance(30ms);
  progress(20, "d");  // too early
  EXPECT_EQ(drain(rx), (std::vector<ModuleProgressItem>{{10, "b"}}));
  clock.advance(240ms);  // 300 ms after the 10
  progress(20, "e");
  clock.advance(1ms);
  progress(100, "f");
  clock.advance(1ms);
  progress(100, "g");  // a repeat, even of 100
  EXPECT_EQ(drain(rx), (std::vector<ModuleProgressItem>{{20, "e"}, {100, "f"}}));
}

TEST(NoteProgress, EachNewStageAtOnceTheSameStageAtMostEvery300Ms) {
  util::ManualClock clock;
  auto [tx, rx] = rt::Channel<ModuleProgressItem>();
  auto progress = note_progress(clock, std::move(tx));
  progress(1, "copy|a.txt");
  clock.advance(40ms);
  progress(2, "copy|b.txt");
  clock.advance(40ms);
  progress(3, "check|a.txt");
  EXPECT_EQ(drain(rx), (std::vector<ModuleProgressItem>{{1, "copy|a.txt"}, {3, "check|a.txt"}}));
  clock.advance(400ms);
  progress(4, "check|b.txt");
  clock.advance(10ms);
  progress(5, "check");  // the same key, without a detail
  EXPECT_EQ(drain(rx), (std::vector<ModuleProgressItem>{{4, "check|b.txt"}}));
}

TEST(ModuleRunJob, RunsWithItsDeadlineCancelFlagAndThrottledProgress) {
  util::ManualClock clock;
  test::FakePlatform platform;
  std::vector<std::pair<std::string, rt::Duration>> seen;
  platform.module_run = [&](const std::string& module, const json::Value& args, const platform::ModuleCtx& ctx) {
    seen.emplace_back(module, ctx.deadline - clock.now());
    EXPECT_TRUE(ctx.cancel && ctx.cancel->load());
    ctx.progress(50, "half|x");
    ctx.progress(50, "half|y");
    json::Value out = json::Value::object();
    out.add("args", args);
    return Result<json::Value>(std::move(out));
  };
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  json::Value args = json::Value::object();
  args.add("n", 1);

  auto [tx, rx] = rt::Channel<ModuleProgressItem>();
  auto result = module_run_job(platform, clock, "programs", args, cancel, tx);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result->find("args"), args);
  EXPECT_EQ(drain(rx).size(), 1u);  // the percentage repeats
  ASSERT_TRUE(tool_run_job(platform, clock, "tool:scan", args, cancel, tx));
  EXPECT_EQ(drain(rx).size(), 1u);  // the stage repeats within 300 ms
  ASSERT_TRUE(module_run_job(platform, clock, "processes", args, cancel, tx));
  drain(rx);

  EXPECT_EQ(seen, (std::vector<std::pair<std::string, rt::Duration>>{
                      {"programs", 600s}, {"tool:scan", 43200s}, {"processes", 60s}}));

  // Reports after the request task has gone are dropped; the run goes on.
  rx = {};
  EXPECT_TRUE(module_run_job(platform, clock, "events", args, cancel, tx));
}

TEST(ServicesRunJob, RunsServicesFor20SecondsWithoutArguments) {
  util::ManualClock clock;
  test::FakePlatform platform;
  int runs = 0;
  platform.module_run = [&](const std::string& module, const json::Value& args, const platform::ModuleCtx& ctx) {
    ++runs;
    EXPECT_EQ(module, "services");
    EXPECT_EQ(args, json::Value::object());
    EXPECT_EQ(ctx.deadline - clock.now(), 20s);
    EXPECT_TRUE(ctx.cancel && !ctx.cancel->load());
    ctx.progress(100, "done");  // goes nowhere
    return Result<json::Value>(fail("io_error"));
  };
  services_run_job(platform, clock);
  EXPECT_EQ(runs, 1);
}

TEST(ConsoleOutputSink, SendsEveryPieceAtOnce) {
  auto [tx, rx] = rt::Channel<std::string>();
  auto sink = console_output_sink(std::move(tx));
  sink("a");
  sink("a");
  sink("");
  std::vector<std::string> got;
  while (auto piece = rx.try_recv()) got.push_back(*piece);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "a", ""}));
  rx = {};
  sink("late");
}

}  // namespace
}  // namespace pontra::session
