// The restart after an update: the program file is replaced by rename while the old program runs, and the restart
// starts the new program from that path, with the same arguments.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support/temp_dir.hpp"

namespace pontra::test {
namespace {

namespace fs = std::filesystem;

// Runs `argv` with APPIMAGE set to `appimage` (unset when empty) and waits for its exit code.
int run(const std::vector<std::string>& argv, const std::string& appimage) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (appimage.empty()) {
      ::unsetenv("APPIMAGE");
    } else {
      ::setenv("APPIMAGE", appimage.c_str(), 1);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RestartAfterUpdate, TheProgramFileReplacedByRenameRunsAsTheNewProgram) {
  struct Case {
    const char* name;
    bool appimage;  // the program file is the AppImage the runtime announced, not the running executable
  };
  for (const Case c : {Case{"installed program", false}, Case{"AppImage", true}}) {
    TempDir dir;
    const fs::path program = dir / (c.appimage ? "Pontra.AppImage" : "pontra");
    // The old program, a copy of the probe; for an AppImage the runtime runs it from elsewhere.
    const fs::path running = c.appimage ? dir / "mount-pontra" : program;
    fs::copy_file(PONTRA_RESTART_PROBE, running);
    if (c.appimage) put(program, "the old AppImage");
    const fs::path fresh = dir / "new-version";
    put(fresh, "#!/bin/sh\nprintf 'new program: %s\\n' \"$*\" > \"$2\"\n");
    fs::permissions(fresh, fs::perms(0755));
    const fs::path report = dir / "report";

    EXPECT_EQ(run({running.string(), fresh.string(), report.string()}, c.appimage ? program.string() : ""), 0)
        << c.name << ": " << slurp(report);
    EXPECT_EQ(slurp(report), "new program: " + fresh.string() + " " + report.string() + "\n") << c.name;
    EXPECT_FALSE(fs::exists(fresh)) << c.name;
  }
}

}  // namespace
}  // namespace pontra::test
