// The application information slots, the once-only start-up duties and the chained panic hook. The slots and the
// once flags are process-wide, so every case runs in a process of its own.

#include "engine/appinfo/appinfo.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/appinfo/panic_hook.hpp"
#include "engine/log/logfile.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::appinfo {
namespace {

struct Counted {
  std::atomic<int> restores{0};
  std::atomic<int> cleanups{0};
  std::filesystem::path restored;
  Counted() {
    set_startup_duties({[this](const std::filesystem::path& d) {
                          ++restores;
                          restored = d;
                        },
                        [this] { ++cleanups; }});
  }
};

std::vector<std::string> panic_lines() {
  std::vector<std::string> out;
  for (const auto& r : test::LogCapture::get().take())
    if (r.target == "krv_core::appinfo") out.push_back(r.message);
  return out;
}

TEST(AppInfoTest, BeforeInitThereIsNoDirectoryAndTheDefaultVersion) {
  EXPECT_EQ(appinfo_data_dir(), std::nullopt);
  EXPECT_EQ(app_version(), "0.1.0");
}

TEST(AppInfoTest, AnEmptyDirectoryStoresTheVersionAndStartsNothing) {
  Counted duties;
  int shell_calls = 0;
  set_panic_hook([&](const PanicInfo&) { ++shell_calls; });
  test::LogCapture::get().take();
  appinfo_init("0.1.111", "");
  EXPECT_EQ(app_version(), "0.1.111");
  EXPECT_EQ(appinfo_data_dir(), std::nullopt);
  EXPECT_EQ(duties.restores + duties.cleanups, 0);
  run_panic_hook(PanicInfo{"x", std::nullopt});
  EXPECT_EQ(shell_calls, 1);
  EXPECT_TRUE(panic_lines().empty()) << "no engine hook";
}

TEST(AppInfoTest, DutiesAndHookRunOnceAndTheLatestDirectoryStays) {
  test::TempDir dir;
  Counted duties;
  int shell_calls = 0;
  set_panic_hook([&](const PanicInfo&) { ++shell_calls; });
  appinfo_init("1.0.0", dir / "first/nested");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "first/nested"));
  // A directory that cannot be made is still stored.
  test::put(dir / "file", "x");
  appinfo_init("1.0.1", dir / "file/second");
  EXPECT_EQ(appinfo_data_dir(), dir / "file/second");
  EXPECT_EQ(app_version(), "1.0.1");
  EXPECT_EQ(duties.restores, 1);
  EXPECT_EQ(duties.restored, dir / "first/nested");
  EXPECT_EQ(duties.cleanups, 1);
  appinfo_init("1.0.2", "");
  EXPECT_EQ(appinfo_data_dir(), std::nullopt);

  test::LogCapture::get().take();
  run_panic_hook(PanicInfo{"boom", std::nullopt});
  EXPECT_EQ(shell_calls, 1);
  EXPECT_EQ(panic_lines(), (std::vector<std::string>{"panika: panicked: boom - przywracam tryby monitorow"}));
}

// Lines of the log file that name a panic.
std::vector<std::string> panic_log_lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (line.find("panika") != std::string::npos || line.find("PANIKA") != std::string::npos) lines.push_back(line);
  return lines;
}

TEST(AppInfoTest, APanicWritesTheEngineLineBeforeTheShellsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child re-runs this case from its start
  EXPECT_EXIT(
      {
        test::TempDir dir;
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        if (!log::logfile_init(dir / "logs")) std::exit(2);
        // The shell's hook, as the shell installs it first.
        PanicHook previous = take_panic_hook();
        set_panic_hook([previous](const PanicInfo& info) {
          log::error("app", "PANIKA: {}", describe(info));
          previous(info);
        });
        appinfo_init("0.1.111", dir / "data/app");
        run_panic_hook(PanicInfo{"boom", std::source_location::current()});
        const auto lines = panic_log_lines(dir / "logs/krv.log");
        const bool ok = lines.size() == 2 &&
                        lines[0].find("ERROR krv_core::appinfo: panika: panicked at ") != std::string::npos &&
                        lines[0].find(": boom - przywracam tryby monitorow") != std::string::npos &&
                        lines[1].find("app: PANIKA: panicked at ") != std::string::npos;
        for (const auto& l : lines) std::fprintf(stderr, "log: %s\n", l.c_str());
        // The start-up sweep makes the tools folder in the data home, on its own thread.
        bool swept = false;
        for (int i = 0; i < 2000 && !swept; ++i) {
          swept = std::filesystem::exists(dir / "data/Pontra/tools/run");
          if (!swept) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::filesystem::remove_all(dir.path());  // exit() skips the destructors
        std::exit(ok && swept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "thread 'main' panicked at .*boom");
}

}  // namespace
}  // namespace pontra::appinfo
