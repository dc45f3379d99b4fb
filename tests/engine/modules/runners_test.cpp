// The two program runners against real programs.

#include "engine/modules/runners.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "module_fixture.hpp"
#include "support/eventually.hpp"

namespace pontra::modules {
namespace {

using namespace std::chrono_literals;

// The pid a shell wrote into `file`, once it is there.
pid_t pid_from(const std::filesystem::path& file) {
  pid_t pid = 0;
  EXPECT_TRUE(test::eventually([&] {
    const auto text = test::slurp(file);
    if (text.empty() || text.back() != '\n') return false;
    pid = std::stoi(text);
    return true;
  }));
  return pid;
}

bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(Runners, EmptyOutputAndAMissingProgram) {
  test::ModuleRun run;
  const auto out = run_command_output("sh", {"-c", "exit 1"}, run.ctx);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
  bool saw = false;
  LineRecords records;
  EXPECT_TRUE(run_command_lines("sh", {"-c", "exit 1"}, run.ctx, saw, records));
  EXPECT_FALSE(saw);
  EXPECT_TRUE(records.empty());

  const auto missing = run_command_output("pontra-no-such-program", {}, run.ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "pontra-no-such-program: No such file or directory");
  const auto missing_lines = run_command_lines("pontra-no-such-program", {}, run.ctx, saw, records);
  ASSERT_FALSE(missing_lines);
  EXPECT_EQ(missing_lines.error().message, "pontra-no-such-program: No such file or directory");
}

TEST(Runners, CancelBeforeTheCallAndADeadlineAlreadyPast) {
  test::TempDir dir;
  for (const bool cancel : {true, false}) {
    test::ModuleRun run;
    if (cancel) {
      run.cancel->store(true);
    } else {
      run.ctx.deadline = run.clock.now() - 1s;
    }
    const std::string want = cancel ? "cancelled" : "timeout";
    const auto pid_file = dir / (want + ".pid");
    const std::string script = "echo $$ > " + pid_file.string() + "; exec sleep 30";
    const auto started = std::chrono::steady_clock::now();
    const auto out = run_command_output("sh", {"-c", script}, run.ctx);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, want);
    bool saw = false;
    LineRecords records;
    const auto lines = run_command_lines("sh", {"-c", "echo '{}'; exec sleep 30"}, run.ctx, saw, records);
    ASSERT_FALSE(lines);
    EXPECT_EQ(lines.error().message, want);
    EXPECT_FALSE(saw);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // The program may not have got as far as writing its pid before it was killed.
    const auto text = test::slurp(pid_file);
    if (!text.empty() && text.back() == '\n') {
      EXPECT_TRUE(reaped(std::stoi(text)));
    }
  }
}

TEST(Runners, OutputIsCappedAtEightMebibytesAndCutSequencesReplaced) {
  test::ModuleRun run;
  // 8 MiB less one byte, then the first byte of "é" at the cut, then more than the cap allows.
  const auto out = run_command_output(
      "sh", {"-c", "head -c 8388607 /dev/zero; printf '\\303\\251'; head -c 1048576 /dev/zero"}, run.ctx);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 8'388'607u + 3u);
  EXPECT_EQ(out->substr(out->size() - 3), "\xef\xbf\xbd");
}

TEST(Runners, LinesLoseTheirCarriageReturnAndTheLastLineNeedsNoLineFeed) {
  test::ModuleRun run;
  bool saw = false;
  LineRecords records;
  ASSERT_TRUE(run_command_lines("printf", {R"({"MESSAGE":"a"}\r\nnot json\n{"MESSAGE":"b"})"}, run.ctx, saw, records));
  EXPECT_TRUE(saw);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(*records[0]->find("msg"), json::Value("a"));
  EXPECT_FALSE(records[1]);
  EXPECT_EQ(*records[2]->find("msg"), json::Value("b"));
}

TEST(Runners, AnInvalidOrOverlongLineEndsTheReading) {
  RunnerLimits limits;
  limits.max_line = 16;
  const std::pair<std::string, std::size_t> cases[] = {
      {R"({"MESSAGE":"a"}\n\377\n{"MESSAGE":"c"}\n)", 1},
      {R"({"MESSAGE":"a"}\r\n{"MESSAGE":"long"}\n{"MESSAGE":"c"}\n)", 1},
      {R"({"MESSAGE":"ab"}\n)", 1},
  };
  for (const auto& [text, n] : cases) {
    test::ModuleRun run;
    bool saw = false;
    LineRecords records;
    EXPECT_TRUE(run_command_lines("printf", {text}, run.ctx, saw, records, limits)) << text;
    EXPECT_EQ(records.size(), n) << text;
  }
}

TEST(Runners, AProgramThatClosedItsOutputIsKilledByTheLineRunner) {
  test::TempDir dir;
  test::ModuleRun run;
  const auto pid_file = dir / "pid";
  bool saw = false;
  LineRecords records;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_command_lines("sh", {"-c", "echo $$ > " + pid_file.string() + "; exec >&-; exec sleep 30"}, run.ctx,
                                saw, records));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(reaped(pid_from(pid_file)));
}

TEST(Runners, ACancelDuringTheOutputRunKillsAndReapsTheProgram) {
  test::TempDir dir;
  test::ModuleRun run;
  const auto pid_file = dir / "pid";
  std::thread canceller([&] {
    pid_from(pid_file);
    run.cancel->store(true);
  });
  const auto out = run_command_output("sh", {"-c", "echo $$ > " + pid_file.string() + "; exec sleep 30"}, run.ctx);
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "cancelled");
  EXPECT_TRUE(reaped(pid_from(pid_file)));
}

}  // namespace
}  // namespace pontra::modules
