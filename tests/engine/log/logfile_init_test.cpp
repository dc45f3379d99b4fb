// logfile_init installs the process-wide sink, so these tests live in their own executable. CTest runs each test
// in a fresh process; run directly, the order below still holds (the failing init comes first).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/log/logfile.hpp"
#include "support/temp_dir.hpp"

namespace pontra::log {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// True when `text` is one line: Unix seconds, ".", three digits of milliseconds, then `rest`.
bool stamped_line(const std::string& text, std::string_view rest) {
  const auto dot = text.find('.');
  if (dot == 0 || dot == std::string::npos || text.size() != dot + 4 + rest.size()) return false;
  for (std::size_t i = 0; i < dot + 4; ++i) {
    if (i != dot && (text[i] < '0' || text[i] > '9')) return false;
  }
  return text.compare(dot + 4, std::string::npos, rest) == 0;
}

TEST(LogfileInit, FolderThatCannotBeMadeInstallsNothing) {
  test::TempDir dir;
  std::ofstream(dir / "plain") << "x";
  const auto r = logfile_init(dir / "plain" / "logs");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sys_errno, ENOTDIR);
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_FALSE(log_directory());
  EXPECT_TRUE(read_log_tail(1 << 20).empty());
}

TEST(LogfileInit, OncePerProcess) {
  ::unsetenv(kLevelVariable);
  test::TempDir dir;
  const fs::path first = dir / "state" / "logs";
  ASSERT_TRUE(logfile_init(first));
  EXPECT_TRUE(
      stamped_line(read_file(first / "krv.log"), " INFO  krv_core::logfile: krv-core 0.1.0 start (linux x86_64)\n"))
      << read_file(first / "krv.log");
  EXPECT_EQ(max_level(), Level::info);

  const fs::path second = dir / "other";
  const auto again = logfile_init(second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kAlreadyInstalled);
  EXPECT_EQ(log_directory(), first);

  info("app", "after {}", "second init");
  debug("app", "not at info");
  const std::string text = read_file(first / "krv.log");
  EXPECT_TRUE(text.ends_with(" INFO  app: after second init\n")) << text;
  EXPECT_EQ(read_file(second / "krv.log"), "");

  const auto tails = read_log_tail(1 << 20);
  ASSERT_EQ(tails.size(), 1u);
  EXPECT_EQ(tails[0].label, "krv.log");
  EXPECT_EQ(tails[0].text, text);
}

TEST(LogfileInit, QuietLevelSkipsStartLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-executes the binary, so the child starts uninstalled
  test::TempDir dir;
  EXPECT_EXIT(
      {
        ::setenv(kLevelVariable, "signal=WARN", 1);
        if (!logfile_init(dir / "logs")) std::exit(2);
        info("app", "hidden");
        warn("app", "shown");
        const std::string text = read_file(dir / "logs" / "krv.log");
        const bool ok = max_level() == Level::warn && stamped_line(text, " WARN  app: shown\n");
        fs::remove_all(dir.path());  // exit() skips the child's destructors
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Under a umask that would let everyone in, the folders made for the log and the log itself are this user's alone,
// and an existing log folder open to others is closed.
TEST(LogfileInit, FolderAndFileArePrivateUnderAPermissiveUmask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing folder" : "new folders");
    test::TempDir dir;
    const fs::path logs = dir / "state" / "logs";
    EXPECT_EXIT(
        {
          ::umask(0);
          if (existing) {
            fs::create_directories(logs);
            ::chmod(logs.c_str(), 0777);
          }
          if (!logfile_init(logs)) std::exit(2);
          info("app", "line");
          const auto mode = [](const fs::path& p) {
            struct stat st {};
            return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
          };
          int bad = 0;
          if (mode(logs / "krv.log") != 0600) bad |= 4;
          if (mode(logs) != 0700) bad |= 8;
          if (!existing && mode(logs.parent_path()) != 0700) bad |= 16;
          fs::remove_all(dir.path());  // exit() skips the child's destructors
          std::exit(bad);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace pontra::log
