#include "shell/core/setup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "shell/config/store.hpp"
#include "shell/updater/state.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::app {
namespace {

using updater::update_log;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(MainWindowSize, FollowsTheMonitorWithinBounds) {
  struct Case {
    double w, h, scale;
    double want_w, want_h;
  };
  const Case cases[] = {
      {1920, 1080, 1, 1100, 760}, {1366, 768, 1, 1100, 652.8}, {1024, 600, 2, 720, 520},   {1000, 700, 1, 900, 595},
      {3840, 2160, 2, 1100, 760}, {800, 600, 1, 720, 520},     {1920, 1080, 0, 1100, 760},  // a broken scale counts as
                                                                                            // 1
  };
  for (const Case& c : cases) {
    const WindowSize s = main_window_size(c.w, c.h, c.scale);
    EXPECT_DOUBLE_EQ(s.width, c.want_w) << c.w << "x" << c.h << "@" << c.scale;
    EXPECT_DOUBLE_EQ(s.height, c.want_h) << c.w << "x" << c.h << "@" << c.scale;
  }
}

TEST(StartLine, ComparesTheTrimmedPreviousVersion) {
  struct Case {
    std::string previous;
    bool background;
    std::string want;
  };
  const Case cases[] = {
      {"", false, "start 0.1.111"},
      {"", true, "start 0.1.111 (w tle)"},
      {"0.1.111", false, "start 0.1.111"},
      {"0.1.111\n", true, "start 0.1.111 (w tle)"},
      {" \t0.1.111\r\n", false, "start 0.1.111"},
      {"0.1.110\n", false, "start 0.1.111 - po aktualizacji z 0.1.110"},
      {"0.1.110", true, "start 0.1.111 (w tle) - po aktualizacji z 0.1.110"},
      {"\n", false, "start 0.1.111 - po aktualizacji z "},
  };
  for (const Case& c : cases) EXPECT_EQ(start_line(c.previous, "0.1.111", c.background), c.want) << c.previous;
}

TEST(StartRecord, WritesTheLogLineAndTheVersionFile) {
  test::TempDir dir;
  util::ManualClock clock(util::Clock::wall_time_point(std::chrono::seconds(1'765'000'000)));
  record_start(dir.path(), "0.1.111", false, clock);
  EXPECT_EQ(read_file(dir / "last_version"), "0.1.111");
  std::ofstream(dir / "last_version") << "0.1.100\n";
  clock.advance(std::chrono::seconds(5));
  record_start(dir.path(), "0.1.111", true, clock);
  EXPECT_EQ(read_lines(dir / "logs" / "update.log"),
            (std::vector<std::string>{"1765000000 v0.1.111 start 0.1.111",
                                      "1765000005 v0.1.111 start 0.1.111 (w tle) - po aktualizacji z 0.1.100"}));
  EXPECT_EQ(read_file(dir / "last_version"), "0.1.111");
}

TEST(UpdateLog, LogsTheTextAndLosesTheLineSilentlyWhenTheFileCannotOpen) {
  test::TempDir dir;
  auto& capture = test::LogCapture::get();
  capture.take();
  std::filesystem::create_directories(dir / "logs" / "update.log");  // a folder where the file must go
  update_log(dir.path(), "0.1.111", "brak sesji - instaluję");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "logs" / "update.log"));
  const auto records = capture.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "dunmar_remote_lib::updater");
  EXPECT_EQ(records[0].message, "aktualizacja: brak sesji - instaluję");
}

TEST(StartRecord, BeforeTheEpochTheTimeIsZero) {
  test::TempDir dir;
  util::ManualClock clock(util::Clock::wall_time_point(std::chrono::seconds(-20)));
  update_log(dir.path(), "0.1.111", "x", clock);
  EXPECT_EQ(read_file(dir / "logs" / "update.log"), "0 v0.1.111 x\n");
}

TEST(RemovedVariables, WrittenAsQuotedList) {
  EXPECT_EQ(quoted_list({}), "[]");
  EXPECT_EQ(quoted_list({"KRV_A", "krv_b"}), R"(["KRV_A", "krv_b"])");
  EXPECT_EQ(quoted_list({"KRV_\"q\\"}), R"(["KRV_\"q\\"])");
}

TEST(DataDir, XdgDataHomeWhenAbsoluteElseHome) {
  const char* old_xdg = getenv("XDG_DATA_HOME");
  const std::string saved_xdg = old_xdg ? old_xdg : "";
  const std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", "/home/u", 1);
  setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(*config::resolve_data_dir("example.dunmar.remote"), "/data/example.dunmar.remote");
  setenv("XDG_DATA_HOME", "relative", 1);
  EXPECT_EQ(*config::resolve_data_dir("example.dunmar.remote"), "/home/u/.local/share/example.dunmar.remote");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(*config::resolve_data_dir("example.dunmar.remote"), "/home/u/.local/share/example.dunmar.remote");
  old_xdg ? setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1) : unsetenv("XDG_DATA_HOME");
  setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace pontra::app
