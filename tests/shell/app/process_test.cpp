// The real program under a private X server and session bus.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>

#include "shell/app/process_fixture.hpp"
#include "support/headless_sway.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kExitLimit = 20s;
constexpr auto kStartLimit = 90s;

bool file_has(const std::filesystem::path& path, const std::string& text) {
  return read_file(path).find(text) != std::string::npos;
}

// The update log's start lines without their time stamps.
std::vector<std::string> start_lines(const AppWorld& world) {
  std::vector<std::string> out;
  for (const std::string& line : read_lines(world.update_log())) {
    const auto space = line.find(' ');
    out.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return out;
}

std::optional<X11Window> mapped_window(AppWorld& world) {
  for (const X11Window& w : world.app_windows()) {
    if (w.mapped) return w;
  }
  return std::nullopt;
}

// Starts the program and waits until its setup has written the start line.
std::unique_ptr<Child> start_and_settle(AppWorld& world, const std::vector<std::string>& args,
                                        const std::vector<std::pair<std::string, std::string>>& env = {},
                                        const std::vector<std::string>& unset = {}) {
  const std::size_t before = start_lines(world).size();
  auto child = world.start(args, env, unset);
  EXPECT_TRUE(eventually([&] { return start_lines(world).size() > before || !child->running(); }, kStartLimit))
      << world.stderr_text();
  EXPECT_TRUE(child->running()) << world.stderr_text();
  return child;
}

void stop(Child& child, AppWorld& world) {
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(kExitLimit), 0) << world.stderr_text();
}

TEST(ProcessTest, ToolRunnerModeExitsWithItsCode) {
  AppWorld world;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--tool-runner"}, {"--background", "--tool-runner"}, {"--tool-runner", "/nonexistent", "--get-id"}}) {
    auto child = world.start(args);
    EXPECT_EQ(child->wait_exit(kExitLimit), 2) << args.front() << world.stderr_text();
  }
  EXPECT_FALSE(std::filesystem::exists(world.app_log())) << "the tool runner started the desktop mode";
}

TEST(ProcessTest, ToolRunnerWithAValidSpecReportsTheToolUnavailable) {
  AppWorld world;
  const std::filesystem::path run = world.home() / "run-0123456789abcdef";
  std::filesystem::create_directories(run);
  std::ofstream(run / "spec.json")
      << R"({"id":"halvik","version":"1","src":"/s","sha256":"x","out":"/o","state":"/st",)"
      << R"("parent":1,"extra":true})";
  for (int i = 0; i < 2; ++i) {
    auto child = world.start({"--tool-runner", run.string()});
    EXPECT_EQ(child->wait_exit(kExitLimit), 2) << world.stderr_text();
  }
  EXPECT_EQ(read_file(run / "status.jsonl"),
            "{\"t\":\"error\",\"code\":\"tool_unavailable\"}\n{\"t\":\"error\",\"code\":\"tool_unavailable\"}\n");
}

TEST(ProcessTest, ReloadWithoutRunningInstanceEndsBeforeLoggingOrWindows) {
  AppWorld world;
  auto child = world.start({"--background", "--reload-config"});
  EXPECT_EQ(child->wait_exit(kExitLimit), 0) << world.stderr_text();
  EXPECT_FALSE(std::filesystem::exists(world.app_log()));
  EXPECT_FALSE(std::filesystem::exists(world.update_log()));
}

TEST(ProcessTest, AShellThatCannotBeBuiltEndsTheStartWith101) {
  AppWorld world;
  auto child = world.start({}, {{"DISPLAY", ":59999"}});
  EXPECT_EQ(child->wait_exit(kExitLimit), 101);
  const std::string err = world.stderr_text();
  EXPECT_NE(err.find("thread 'main' panicked at "), std::string::npos) << err;
  EXPECT_NE(err.find(": nie udało się uruchomić Pontrej: "), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(world.app_log()));
}

// A Wayland desktop without XWayland: no X display to fall back on, so the program must choose the Wayland backend.
TEST(ProcessTest, StartsOnAWaylandDesktopWithoutAnXDisplay) {
  std::string why;
  auto sway = HeadlessSway::start(why);
  if (!sway) GTEST_SKIP() << why;
  AppWorld world;
  auto child = start_and_settle(world, {}, {{"WAYLAND_DISPLAY", sway->socket().string()}}, {"DISPLAY"});
  ASSERT_FALSE(start_lines(world).empty()) << world.stderr_text();
  EXPECT_EQ(world.stderr_text().find("nie udało się uruchomić"), std::string::npos) << world.stderr_text();
  stop(*child, world);
}

TEST(ProcessTest, TestVariablesAreRemovedAndLoggedByName) {
  AppWorld world;
  auto child = start_and_settle(
      world, {"--background"},
      {{"KRV_HOST", "1"}, {"krv_lower", "2"}, {"Krv_", "3"}, {"KRV", "4"}, {"KRVX_", "5"}, {"KR_", "6"}});
  EXPECT_TRUE(eventually([&] { return file_has(world.app_log(), "wydanie:"); }, 10s));
  EXPECT_TRUE(
      file_has(world.app_log(), R"(WARN  app: wydanie: zignorowane zmienne testowe ["KRV_HOST", "krv_lower", "Krv_"])"))
      << read_file(world.app_log());
  stop(*child, world);
}

TEST(ProcessTest, NoTestVariablesNoWarning) {
  AppWorld world;
  auto child = start_and_settle(world, {"--background"});
  stop(*child, world);
  EXPECT_TRUE(std::filesystem::exists(world.app_log()));
  EXPECT_FALSE(file_has(world.app_log(), "wydanie:"));
}

TEST(ProcessTest, MainWindowIsSizedAndCentredOnItsMonitor) {
  AppWorld world(1920, 1080);
  auto child = world.start({});
  std::optional<X11Window> win;
  EXPECT_TRUE(eventually(
      [&] {
        win = mapped_window(world);
        return win && win->width == 1100 && win->height == 760 && win->x == 410 && win->y == 160;
      },
      kStartLimit))
      << world.stderr_text();
  ASSERT_TRUE(win);
  EXPECT_EQ(win->width, 1100u);
  EXPECT_EQ(win->height, 760u);
  EXPECT_EQ(win->x, 410);
  EXPECT_EQ(win->y, 160);
  stop(*child, world);
}

TEST(ProcessTest, BackgroundStartKeepsTheMainWindowHiddenAndPlaced) {
  AppWorld world(1920, 1080);
  auto child = start_and_settle(world, {"--background"});
  const auto windows = world.app_windows();
  ASSERT_EQ(windows.size(), 1u) << "the main window exists, hidden";
  EXPECT_FALSE(windows[0].mapped);

  // Brought forward later, it comes up with the size and place it was given while hidden.
  auto second = world.start({});
  EXPECT_EQ(second->wait_exit(kExitLimit), 0) << world.stderr_text();
  std::optional<X11Window> win;
  EXPECT_TRUE(eventually(
      [&] {
        win = mapped_window(world);
        return win && win->width == 1100 && win->height == 760 && win->x == 410 && win->y == 160;
      },
      20s));
  ASSERT_TRUE(win);
  EXPECT_EQ(win->width, 1100u);
  EXPECT_EQ(win->height, 760u);
  EXPECT_EQ(win->x, 410);
  EXPECT_EQ(win->y, 160);
  stop(*child, world);
}

TEST(ProcessTest, ClosingTheMainWindowKeepsTheProgramRunning) {
  AppWorld world;
  auto child = world.start({});
  std::optional<X11Window> win;
  ASSERT_TRUE(eventually([&] { return (win = mapped_window(world)).has_value(); }, kStartLimit)) << world.stderr_text();
  world.close_window(win->id);
  EXPECT_TRUE(eventually([&] { return !mapped_window(world); }, 20s)) << "the window was not hidden";
  EXPECT_TRUE(child->running());
  ASSERT_EQ(world.app_windows().size(), 1u) << "the window was destroyed instead of hidden";
  stop(*child, world);
}

TEST(ProcessTest, StartLinesFollowTheRecordedVersion) {
  AppWorld world;
  {
    auto first = start_and_settle(world, {});
    stop(*first, world);
  }
  EXPECT_EQ(read_file(world.data_dir() / "last_version"), "0.1.111");
  {
    auto same = start_and_settle(world, {"--background"});
    stop(*same, world);
  }
  {
    std::ofstream(world.data_dir() / "last_version") << "0.1.111\n";
    auto same_with_newline = start_and_settle(world, {"--background"});
    stop(*same_with_newline, world);
  }
  {
    std::ofstream(world.data_dir() / "last_version") << " 0.1.110\n";
    auto upgraded = start_and_settle(world, {"--background"});
    stop(*upgraded, world);
  }
  EXPECT_EQ(start_lines(world), (std::vector<std::string>{
                                    "v0.1.111 start 0.1.111",
                                    "v0.1.111 start 0.1.111 (w tle)",
                                    "v0.1.111 start 0.1.111 (w tle)",
                                    "v0.1.111 start 0.1.111 (w tle) - po aktualizacji z 0.1.110",
                                }));
  EXPECT_EQ(read_file(world.data_dir() / "last_version"), "0.1.111");
}

TEST(ProcessTest, SecondStartHandsOverAndShowsTheMainWindow) {
  AppWorld world;
  auto first = start_and_settle(world, {"--background"});
  ASSERT_FALSE(mapped_window(world));

  // A start at login while the program runs changes nothing.
  auto quiet = world.start({"--background"});
  EXPECT_EQ(quiet->wait_exit(kExitLimit), 0) << world.stderr_text();
  EXPECT_FALSE(mapped_window(world));

  auto second = world.start({});
  EXPECT_EQ(second->wait_exit(kExitLimit), 0) << world.stderr_text();
  EXPECT_TRUE(eventually([&] { return mapped_window(world).has_value(); }, 20s));
  EXPECT_TRUE(first->running());
  EXPECT_EQ(start_lines(world).size(), 1u) << "a second start ran its own setup";
  stop(*first, world);
}

TEST(ProcessTest, ASecondStartWithALinkAnnouncesItAndBringsTheMainWindowForward) {
  AppWorld world;
  auto first = start_and_settle(world, {"--background"});
  ASSERT_FALSE(mapped_window(world));
  auto second = world.start({"pontra://help/ab-cd-12-34"});
  EXPECT_EQ(second->wait_exit(kExitLimit), 0) << world.stderr_text();
  EXPECT_TRUE(eventually([&] { return file_has(world.app_log(), "dunmar_remote_lib: link pomocy serwisanta"); }, 20s))
      << read_file(world.app_log());
  EXPECT_TRUE(eventually([&] { return mapped_window(world).has_value(); }, 20s));
  EXPECT_FALSE(file_has(world.app_log(), "ABCD1234")) << "a link's value reached the log";
  EXPECT_TRUE(file_has(world.home() / ".local/share/applications/pontra-url-handler.desktop",
                       "MimeType=x-scheme-handler/pontra;"));
  stop(*first, world);
}

TEST(ProcessTest, AReloadRequestReloadsAndAWeakeningChangeWaitsInFrontOfThePerson) {
  AppWorld world;
  auto first = start_and_settle(world, {"--background"});
  auto quiet = world.start({"--background", "--reload-config"});
  EXPECT_EQ(quiet->wait_exit(kExitLimit), 0) << world.stderr_text();
  EXPECT_TRUE(
      eventually([&] { return file_has(world.app_log(), "konfiguracja wczytana ponownie (wiersz poleceń)"); }, 20s));
  EXPECT_FALSE(mapped_window(world)) << "a reload without a held change showed the window";
  EXPECT_TRUE(std::filesystem::exists(world.home() / ".config/autostart/pontra.desktop"))
      << "start at login follows the setting";

  // The file loses the masking of password fields: that weakens access and waits at the computer.
  const std::filesystem::path file = world.data_dir() / "config.json";
  std::string text = read_file(file);
  const std::string on = "\"mask_passwords\": true";
  ASSERT_NE(text.find(on), std::string::npos) << text;
  text.replace(text.find(on), on.size(), "\"mask_passwords\": false");
  std::ofstream(file) << text;
  auto reload = world.start({"--background", "--reload-config"});
  EXPECT_EQ(reload->wait_exit(kExitLimit), 0) << world.stderr_text();
  EXPECT_TRUE(eventually([&] { return file_has(world.app_log(), "osłabienie dostępu czeka na zatwierdzenie"); }, 20s))
      << read_file(world.app_log());
  EXPECT_TRUE(eventually([&] { return mapped_window(world).has_value(); }, 20s));
  EXPECT_TRUE(std::filesystem::exists(world.data_dir() / "access-pending.json"));
  stop(*first, world);
}

}  // namespace
}  // namespace pontra::test
