#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/linux_platform.hpp"
#include "support/temp_dir.hpp"

namespace pontra::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ScreenLockCache, AsksAtMostOnceEveryTwoSeconds) {
  ScreenLockCache cache;
  int queries = 0;
  bool locked = true;
  auto query = [&] {
    ++queries;
    return locked;
  };
  const util::Clock::time_point t0{std::chrono::hours(5)};
  EXPECT_TRUE(cache.get(t0, query));
  locked = false;
  EXPECT_TRUE(cache.get(t0 + 1500ms, query));  // the cached answer
  EXPECT_EQ(queries, 1);
  EXPECT_FALSE(cache.get(t0 + 3500ms, query));  // two seconds after the last call
  EXPECT_EQ(queries, 2);
  EXPECT_FALSE(cache.get(t0 + 5499ms, query));
  EXPECT_EQ(queries, 2);
}

TEST(BlackoutHolds, CountHoldsAndNeverGoBelowZero) {
  LinuxPlatform p;
  p.blackout_hold(false);
  EXPECT_FALSE(p.blackout_active());
  p.blackout_hold(true);
  p.blackout_hold(true);
  p.blackout_hold(false);
  EXPECT_TRUE(p.blackout_active());
  p.blackout_hold(false);
  EXPECT_FALSE(p.blackout_active());
  p.blackout_hold(false);  // below zero would make the next hold count for nothing
  p.blackout_hold(true);
  EXPECT_TRUE(LinuxPlatform().blackout_active());  // the count belongs to the process
  p.blackout_hold(false);
  EXPECT_FALSE(p.blackout_active());
}

class NamedPlaces : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    fs::create_directories(dir_ / ".config");
  }
  void write_dirs(const std::string& text) { std::ofstream(dir_ / ".config" / "user-dirs.dirs") << text; }

  test::TempDir dir_;
};

TEST_F(NamedPlaces, HomeAndTheConfiguredXdgFolders) {
  write_dirs(
      "# written by xdg-user-dirs-update\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/Pobrane\"\n"
      "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n"
      "  XDG_DOCUMENTS_DIR = \"$HOME/Dokumenty \\\"2\\\"\"\n"
      "XDG_MUSIC_DIR=\"Muzyka\"\n"
      "XDG_PUBLICSHARE_DIR=\"$HOME/\"\n"
      "XDG_TEMPLATES_DIR=\"$HOMEX/y\"\n");
  LinuxPlatform p;
  const fs::path home = dir_.path();
  struct Case {
    const char* place;
    std::optional<fs::path> dir;
  };
  const Case cases[] = {
      {"home", home},
      {"downloads", home / "Pobrane"},
      {"documents", home / "Dokumenty \"2\""},  // the last line of a key wins
      {"desktop", std::nullopt},                // not configured
      {"Desktop", std::nullopt},
      {"HOME", std::nullopt},
      {"music", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(p.named_place_dir(c.place), c.dir) << c.place;

  const fs::path config = dir_ / ".config";
  EXPECT_EQ(xdg_user_dir("MUSIC", home, config), std::nullopt);        // relative paths are not valid
  EXPECT_EQ(xdg_user_dir("PUBLICSHARE", home, config), std::nullopt);  // the home folder: switched off
  EXPECT_EQ(xdg_user_dir("TEMPLATES", home, config), std::nullopt);
}

TEST_F(NamedPlaces, NothingWithoutTheFileAndTheConfigFolderFromTheEnvironment) {
  LinuxPlatform p;
  EXPECT_EQ(p.named_place_dir("downloads"), std::nullopt);
  fs::create_directories(dir_ / "cfg");
  std::ofstream(dir_ / "cfg" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Biurko\"\n";
  ::setenv("XDG_CONFIG_HOME", (dir_ / "cfg").c_str(), 1);
  EXPECT_EQ(p.named_place_dir("desktop"), dir_.path() / "Biurko");
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(LinuxPlatformMisc, ElevationAndWindowClosingThatCannotHappen) {
  LinuxPlatform plain;
  EXPECT_EQ(plain.is_elevated(), ::geteuid() == 0);

  int x11_asked = 0;
  auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  LinuxPlatformOptions options;
  options.last_remote_input = cell;
  options.x11 = [&]() -> const capture::X11State* {
    ++x11_asked;
    return nullptr;
  };
  LinuxPlatform p(options);
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  EXPECT_FALSE(p.close_window(42));
  ::setenv("XDG_SESSION_TYPE", "x11", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  EXPECT_FALSE(p.close_window(std::uint64_t{1} << 32 | 42));  // cut to 32 bits it would name window 42
  EXPECT_EQ(x11_asked, 0);
  EXPECT_EQ(cell->load(), 0u);
  ::unsetenv("XDG_SESSION_TYPE");
}

TEST(ReadFdCapped, ReadsToTheEndOrTheCapAndClosesThePipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ::close(fds[1]);
  EXPECT_EQ(util::read_fd_capped(util::UniqueFd(fds[0])), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);

  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  util::ignore_sigpipe();
  std::size_t written = 0;
  std::thread writer([&, out = fds[1]] {
    const std::vector<char> chunk(1 << 20, 'x');
    const std::size_t total = util::kPipeReadCap + 10;
    while (written < total) {
      const ssize_t n = ::write(out, chunk.data(), std::min(chunk.size(), total - written));
      if (n <= 0) break;  // the reader stopped at the cap and closed its end
      written += static_cast<std::size_t>(n);
    }
    ::close(out);
  });
  const auto bytes = util::read_fd_capped(util::UniqueFd(fds[0]));
  writer.join();
  EXPECT_EQ(bytes.size(), util::kPipeReadCap);

  EXPECT_TRUE(util::read_fd_capped(util::UniqueFd()).empty());
}

}  // namespace
}  // namespace pontra::platform
