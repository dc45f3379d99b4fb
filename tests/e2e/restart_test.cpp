// The restart the permission wizard asks for: the program stops its host service, ends, and the same executable
// runs again in its place with the arguments it was started with.

#include <gtest/gtest.h>

#include "e2e/instance.hpp"
#include "support/signal_server.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

std::size_t start_lines(const AppWorld& world) {
  std::size_t n = 0;
  for (const std::string& line : read_lines(world.update_log())) n += line.find(" start ") != std::string::npos;
  return n;
}

TEST(Restart, TheSameProgramRunsAgainWithTheSameArguments) {
  SignalServerOptions options;
  options.tls = false;
  SignalServer server(std::move(options));
  Instance app(1280, 1024, e2e_settings("Biuro", 'c', server.ws_url() + "ws"), {"--background"});
  ASSERT_TRUE(eventually([&] { return start_lines(app.world()) == 1; }, 90s)) << app.diagnostics();
  const pid_t pid = app.child().pid();
  const std::filesystem::path cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
  const std::string before = read_file(cmdline);
  ASSERT_NE(before.find("--background"), std::string::npos);
  const std::string page_ready = "return location.protocol === 'pontra-app:' && document.readyState === 'complete';";
  ASSERT_TRUE(app.wait_true("main", page_ready, 90s)) << app.diagnostics();
  // The restart is the wizard's: only its window may ask for it.
  const auto opened = app.eval("main", R"JS(
    const bridge = await import("/assets/bridge.js");
    await bridge.invoke("perm_wizard_open", { auto: false });
    return true;
  )JS");
  ASSERT_TRUE(opened && json::write(*opened) == "true") << (opened ? json::write(*opened) : "") << app.diagnostics();
  ASSERT_TRUE(app.wait_true("permwiz", page_ready, 90s)) << app.diagnostics();

  json::Value ask = json::Value::object();
  ask.add("op", "eval");
  ask.add("window", "permwiz");
  // Called after this script has answered: the program ends right after the command.
  ask.add("script", R"JS(
    const bridge = await import("/assets/bridge.js");
    setTimeout(() => bridge.invoke("app_restart").catch(() => {}), 200);
    return true;
  )JS");
  const json::Value asked = app.call(ask);
  ASSERT_EQ(json::write(asked), R"({"ok":true,"value":true})") << app.diagnostics();
  ASSERT_TRUE(eventually([&] { return start_lines(app.world()) == 2 || !app.running(); }, 90s)) << app.diagnostics();
  ASSERT_TRUE(app.running()) << app.diagnostics();
  EXPECT_EQ(read_file(cmdline), before);
  const std::string log = read_file(app.world().app_log());
  EXPECT_NE(log.find("ponowne uruchomienie po nadaniu uprawnień"), std::string::npos);
  // The new program is whole: its control socket and main window are back.
  EXPECT_TRUE(app.wait_true("main", page_ready, 90s)) << app.diagnostics();
}

}  // namespace
}  // namespace pontra::test
