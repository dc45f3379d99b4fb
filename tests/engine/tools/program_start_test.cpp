// Tool programs started for real: bundle folders, the environment, exit codes and the process group.

#include "engine/tools/program_start.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace pontra::tools {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

void script(const std::filesystem::path& p, const std::string& body) {
  std::filesystem::create_directories(p.parent_path());
  test::put(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
}

std::int32_t wait_exit(ToolChild& child) {
  std::optional<std::int32_t> code;
  EXPECT_TRUE(test::eventually([&] { return (code = child.poll_exit()).has_value(); }, 20s));
  return code.value_or(-1);
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(ToolProgramPathTest, BundleFoldersLeadToTheirProgram) {
  TempDir dir;
  script(dir / "Tool.app/Contents/MacOS/Tool", "exit 0");
  script(dir / "Tool.app/Contents/MacOS/Other", "exit 0");
  script(dir / "My.Tool.app/Contents/MacOS/My.Tool", "exit 0");
  std::filesystem::create_directories(dir / "Any.app/Contents/MacOS/sub");
  script(dir / "Any.app/Contents/MacOS/only", "exit 0");
  std::filesystem::create_directories(dir / "Bare.app");
  std::filesystem::create_directories(dir / "Empty.app/Contents/MacOS");
  std::filesystem::create_directory_symlink(dir / "Tool.app", dir / "Link.app");
  script(dir / "plain", "exit 0");

  struct Case {
    std::filesystem::path in;
    std::filesystem::path out;
  } cases[] = {
      {dir / "Tool.app", dir / "Tool.app/Contents/MacOS/Tool"},
      {dir.path().string() + "/Tool.app/", dir / "Tool.app/Contents/MacOS/Tool"},
      {dir / "My.Tool.app", dir / "My.Tool.app/Contents/MacOS/My.Tool"},
      {dir / "Any.app", dir / "Any.app/Contents/MacOS/only"},
      {dir / "Link.app", dir / "Link.app/Contents/MacOS/Tool"},
      {dir / "Bare.app", dir / "Bare.app/Contents/MacOS"},
      {dir / "Empty.app", dir / "Empty.app/Contents/MacOS"},
      {dir / "plain", dir / "plain"},
      {dir / "missing", dir / "missing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tool_program_path(c.in).lexically_normal(), c.out.lexically_normal()) << c.in;
  }
}

TEST(ToolProgramStartTest, FailuresCarryTheSystemTextAndNumber) {
  TempDir dir;
  std::filesystem::create_directories(dir / "Bare.app");
  auto missing = tool_program_start("", dir / "missing", dir.path(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto bundle = tool_program_start("", dir / "Bare.app", dir.path(), {});
  ASSERT_FALSE(bundle);
  EXPECT_NE(bundle.error().find("(os error "), std::string::npos);
  auto nul = tool_program_start("", "/bin/true", dir.path(), {{"A", std::string("x\0y", 3)}});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "nul byte found in provided data");
}

TEST(ToolProgramStartTest, RunsInItsFolderWithTheListedEnvironment) {
  TempDir dir;
  script(dir / "bin/printer", "echo \"$PWD|$A|$PATH_SEEN\" > out.txt");
  std::filesystem::create_directories(dir / "work");
  auto child =
      tool_program_start("ignored", "printer", dir / "work",
                         {{"A", "first"}, {"A", "second"}, {"PATH", (dir / "bin").string()}, {"PATH_SEEN", "yes"}});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(wait_exit(*child), 0);
  EXPECT_EQ(test::slurp(dir / "work/out.txt"), (dir / "work").string() + "|second|yes\n");
}

TEST(ToolProgramStartTest, ExitCodesAndGroupSignals) {
  TempDir dir;
  script(dir / "three", "exit 3");
  auto three = tool_program_start("", dir / "three", dir.path(), {});
  ASSERT_TRUE(three);
  EXPECT_EQ(wait_exit(*three), 3);
  EXPECT_EQ(three->poll_exit(), 3);

  // The program starts a grandchild in its group and records its pid.
  script(dir / "parent", "sleep 600 & echo $! > grandchild; wait");
  for (const bool kill : {true, false}) {
    std::filesystem::remove(dir / "grandchild");
    auto child = tool_program_start("", dir / "parent", dir.path(), {});
    ASSERT_TRUE(child);
    ASSERT_TRUE(test::eventually([&] { return !test::slurp(dir / "grandchild").empty(); }, 20s));
    const pid_t grandchild = std::stoi(test::slurp(dir / "grandchild"));
    EXPECT_EQ(child->poll_exit(), std::nullopt);
    if (kill) {
      child->kill_group();
      EXPECT_EQ(child->poll_exit(), 137);
    } else {
      child->terminate_group();
      EXPECT_EQ(wait_exit(*child), 143);
    }
    // Not our child: it disappears once its group was signalled (init reaps it).
    EXPECT_TRUE(test::eventually([&] { return !alive(grandchild); }, 20s)) << (kill ? "SIGKILL" : "SIGTERM");
  }
}

TEST(ToolProgramStartTest, DroppingTheHandleLeavesTheProgramRunning) {
  TempDir dir;
  script(dir / "sleeper", "exec sleep 600");
  pid_t pid = 0;
  {
    auto child = tool_program_start("", dir / "sleeper", dir.path(), {});
    ASSERT_TRUE(child);
    pid = static_cast<pid_t>(child->child_pid());
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(alive(pid));
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace pontra::tools
