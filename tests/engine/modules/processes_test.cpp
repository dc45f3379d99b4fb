// The processes module on the real /proc. Kill targets are started detached (their parent gone), since this
// program's own descendants are protected.

#include "engine/modules/processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "engine/console/runner.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/json_writer.hpp"
#include "engine/util/text.hpp"
#include "module_fixture.hpp"
#include "parse_json.hpp"
#include "support/eventually.hpp"

namespace pontra::modules {
namespace {

using namespace std::chrono_literals;

using test::parse;

ProcsTiming quick() {
  ProcsTiming t;
  t.sample = 300ms;
  t.grace = 300ms;
  t.grace_poll = 20ms;
  t.after_kill = 100ms;
  return t;
}

const json::Value* item_of(const json::Value& report, pid_t pid) {
  for (const auto& it : *report.find("items")->if_array()) {
    if (it.find("pid")->as_i64() == pid) return &it;
  }
  return nullptr;
}

// A process that is not this program's descendant: `script` runs in the background of a shell that exits at
// once, and its pid is read from a file. Killed at the end of the test.
class Detached {
 public:
  explicit Detached(const std::string& script) {
    const auto file = dir_ / "pid";
    util::ChildSpec spec;
    spec.argv = {
        "sh", "-c",
        "(" + script + ") & echo $! > " + file.string() + ".tmp; mv " + file.string() + ".tmp " + file.string()};
    auto child = util::ChildProcess::start(spec);
    EXPECT_TRUE(child);
    if (child) child->wait();
    EXPECT_TRUE(test::eventually([&] { return !test::slurp(file).empty(); }));
    pid_ = std::stoi(test::slurp(file));
    // Held by a pidfd, so the clean-up never hits a later process given the same pid.
    pidfd_ = util::PidFd::open(pid_);
    // Every script ends in "exec sleep": until then the process is still the shell, by another name.
    EXPECT_TRUE(test::eventually([&] { return test::slurp("/proc/" + std::to_string(pid_) + "/comm") == "sleep\n"; }));
  }
  ~Detached() {
    if (pidfd_) pidfd_->send_signal(SIGKILL);
  }
  pid_t pid() const { return pid_; }

 private:
  test::TempDir dir_;
  pid_t pid_ = 0;
  std::optional<util::PidFd> pidfd_;
};

json::Value kill_args(pid_t pid, std::string_view name) {
  json::Value a = json::Value::object();
  a.add("action", "kill");
  a.add("pid", json::Value(static_cast<std::uint64_t>(pid)));
  a.add("name", json::Value(name));
  return a;
}

TEST(Processes, ListMeasuresCpuPerLogicalCpuAndProtectsThisProgram) {
  util::ChildSpec spec;
  spec.argv = {"sh", "-c", "while :; do :; done"};
  auto busy = util::ChildProcess::start(spec);
  ASSERT_TRUE(busy);
  test::ModuleRun run;
  const auto r = procs_list(run.ctx, quick());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(run.notes, (std::vector<std::pair<int, std::string>>{{50, "reading"}}));
  const auto cpus = *r->find("cpus")->as_u64();
  EXPECT_EQ(cpus, logical_cpus());
  EXPECT_GT(*r->find("mem_total")->as_u64(), 0u);
  EXPECT_EQ(json::write(*r->find("can")), R"(["kill"])");

  const auto* b = item_of(*r, busy->pid());
  ASSERT_NE(b, nullptr);
  const double cpu = *b->find("cpu")->as_f64();
  EXPECT_GT(cpu, 0.0);
  // One process uses at most one CPU, so the share is of all CPUs, not of one. Clock ticks of 10 ms and the time
  // the two readings of the process table take on a loaded machine blur a short window, by a fifth and more.
  EXPECT_LE(cpu, 100.0 / static_cast<double>(cpus) * 1.5 + 0.5);
  EXPECT_EQ(*b->find("name"), json::Value("sh"));
  EXPECT_EQ(*b->find("ppid"), json::Value(static_cast<std::int64_t>(::getpid())));
  EXPECT_EQ(*b->find("protected"), json::Value(true));  // a descendant of this program

  const auto* self = item_of(*r, ::getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(*self->find("protected"), json::Value(true));
  EXPECT_TRUE(self->find("path")->is_string());
  EXPECT_GT(*self->find("started")->as_u64(), 1'000'000'000u);
  const auto* init = item_of(*r, 1);
  ASSERT_NE(init, nullptr);
  EXPECT_TRUE(init->find("ppid")->is_null());
}

TEST(Processes, ListStopsOnCancelDuringTheSample) {
  test::ModuleRun run;
  run.cancel->store(true);
  const auto r = procs_list(run.ctx, quick());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cancelled");
}

TEST(Processes, KillArgumentsAreChecked) {
  const char* cases[] = {
      R"({"action":"kill"})",
      R"({"action":"kill","pid":0,"name":"x"})",
      R"({"action":"kill","pid":-3,"name":"x"})",
      R"({"action":"kill","pid":2.5,"name":"x"})",
      R"({"action":"kill","pid":"12","name":"x"})",
      R"({"action":"kill","pid":4294967296,"name":"x"})",
      R"({"action":"kill","pid":12,"name":""})",
      R"({"action":"kill","pid":12})",
      R"({"action":"kill","pid":12,"name":5})",
  };
  for (const char* c : cases) {
    test::ModuleRun run;
    const auto r = procs_kill(parse(c), run.ctx, quick());
    ASSERT_FALSE(r) << c;
    EXPECT_EQ(r.error().message, "bad_args") << c;
  }
}

TEST(Processes, ProtectedNamesAndChangedTargets) {
  const auto init = read_proc_entry(1);
  ASSERT_TRUE(init);
  const auto self = read_proc_entry(::getpid());
  ASSERT_TRUE(self);
  const std::pair<json::Value, std::string> cases[] = {
      {kill_args(1, init->name), "protected"},
      {kill_args(1, util::ascii_upper(init->name)), "protected"},
      {kill_args(1, init->name + "x"), "target_changed"},
      {kill_args(::getpid(), self->name), "protected"},
      {kill_args(::getpid(), "other"), "target_changed"},
      {parse(R"({"action":"kill","pid":4294967295,"name":"x"})"), "not_found"},
  };
  for (const auto& [args, code] : cases) {
    test::ModuleRun run;
    const auto r = procs_kill(args, run.ctx, quick());
    ASSERT_FALSE(r) << json::write(args);
    EXPECT_EQ(r.error().message, code) << json::write(args);
  }
  EXPECT_TRUE(is_protected_process(5, "SYSTEMD", std::nullopt, std::nullopt));
  EXPECT_TRUE(is_protected_process(5, "svchost.exe", std::nullopt, std::nullopt));
  EXPECT_FALSE(is_protected_process(5, "svchost.exe", "/opt/svchost.exe", std::nullopt));
  EXPECT_TRUE(is_protected_process(5, "x", "/Opt/App/Pontra.exe", "/opt/app/run"));
  EXPECT_FALSE(is_protected_process(5, "x", "/other/pontra", "/opt/app/run"));
}

// A hung console command is the console's own: it can be ended, and so the console gets its answer, while the
// program's other children stay protected.
TEST(Processes, AConsoleCommandMayBeEndedUnlikeTheProgramsOtherChildren) {
  util::ChildSpec spec;
  spec.argv = {"sleep", "30"};
  auto helper = util::ChildProcess::start(spec);
  ASSERT_TRUE(helper);

  test::TempDir dir;
  const auto file = dir / "pid";
  platform::ConsoleRequest request;
  request.cmd =
      "sleep 30 & echo $! > " + file.string() + ".tmp; mv " + file.string() + ".tmp " + file.string() + "; wait";
  Result<platform::ConsoleResult> result = fail("not run");
  std::thread console([&] {
    result = console::console_run(
        request, [](std::string_view) {}, std::make_shared<std::atomic<bool>>(false));
  });
  ASSERT_TRUE(test::eventually([&] { return !test::slurp(file).empty(); }));
  const pid_t command = std::stoi(test::slurp(file));
  ASSERT_TRUE(test::eventually([&] { return test::slurp("/proc/" + std::to_string(command) + "/comm") == "sleep\n"; }));

  test::ModuleRun run;
  const auto listed = procs_list(run.ctx, quick());
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_NE(item_of(*listed, command), nullptr);
  EXPECT_EQ(*item_of(*listed, command)->find("protected"), json::Value(false));
  ASSERT_NE(item_of(*listed, helper->pid()), nullptr);
  EXPECT_EQ(*item_of(*listed, helper->pid())->find("protected"), json::Value(true));

  const auto refused = procs_kill(kill_args(helper->pid(), "sleep"), run.ctx, quick());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "protected");
  const auto ended = procs_kill(kill_args(command, "sleep"), run.ctx, quick());
  EXPECT_TRUE(ended) << (ended ? "" : ended.error().message);
  if (!ended) ::kill(command, SIGKILL);
  console.join();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(result->timeout);
}

TEST(Processes, KillEndsAProcessMatchingItsNameInAnyAsciiCase) {
  Detached target("exec sleep 30");
  test::ModuleRun run;
  const auto r = procs_kill(kill_args(target.pid(), "SLEEP"), run.ctx, quick());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(json::write(*r), R"({"action":"kill","done":true,"name":"sleep","pid":)" + std::to_string(target.pid()) +
                                 R"(,"verdict":"ok"})");
}

TEST(Processes, AProcessIgnoringTermIsKilledAfterTheGrace) {
  Detached target("trap '' TERM; exec sleep 30");
  test::ModuleRun run;
  const auto started = std::chrono::steady_clock::now();
  const auto r = procs_kill(kill_args(target.pid(), "sleep"), run.ctx, quick());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_GE(std::chrono::steady_clock::now() - started, quick().grace);
}

TEST(Processes, AZombieCountsAsGone) {
  // The detached shell leaves a child unreaped: it execs sleep, which never waits. The child ends only once its
  // parent is sleep, so the shell cannot reap it first.
  test::TempDir dir;
  const auto zombie_file = dir / "zombie";
  Detached parent(
      "(read -r _ _ _ ppid _ < /proc/self/stat; until [ \"$(cat /proc/$ppid/comm)\" = sleep ]; do sleep 0.01; done; "
      "exec sleep 0) & echo $! > " +
      zombie_file.string() + "; exec sleep 30");
  ASSERT_TRUE(test::eventually([&] {
    const auto text = test::slurp(zombie_file);
    return !text.empty() && text.back() == '\n';
  }));
  const pid_t zombie = std::stoi(test::slurp(zombie_file));
  ASSERT_TRUE(test::eventually([&] {
    const auto e = read_proc_entry(zombie);
    return e && e->zombie();
  }));
  test::ModuleRun run;
  const auto r = procs_kill(kill_args(zombie, "sleep"), run.ctx, quick());
  ASSERT_TRUE(r) << r.error().message;
}

TEST(Processes, ACancelInTheGraceAnswersCancelled) {
  Detached target("trap '' TERM; exec sleep 30");
  test::ModuleRun run;
  run.cancel->store(true);
  const auto r = procs_kill(kill_args(target.pid(), "sleep"), run.ctx, quick());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cancelled");
  const auto e = read_proc_entry(target.pid());
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->zombie());
}

}  // namespace
}  // namespace pontra::modules
