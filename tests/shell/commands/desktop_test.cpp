// The pages' desktop commands without windows: the address checks with a stub "xdg-open" on PATH recording what
// it was given, the product's pages, the user settings, the capture facts, the page log line, the fixed answers,
// the tray texts, and the permission wizard's place through a recording window port.

#include "shell/commands/desktop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "appconfig/hosts.hpp"
#include "command_fixture.hpp"
#include "engine/log/logfile.hpp"
#include "shell/commands/event_windows.hpp"
#include "shell/core/tray_menu.hpp"
#include "shell/keytap/shortcuts.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder on PATH with "xdg-open" that appends its argument count and arguments, one a line, to a file.
class StubPath {
 public:
  StubPath() : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    const auto script = dir_.path() / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" << record().string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ::setenv("PATH", (dir_.path().string() + ":" + old_).c_str(), 1);
  }
  ~StubPath() { ::setenv("PATH", old_.c_str(), 1); }
  // PATH with nothing but the stub.
  void only_stub() const { ::setenv("PATH", dir_.path().c_str(), 1); }
  std::filesystem::path record() const { return dir_.path() / "calls"; }
  // The lines recorded once `lines` have arrived, else what is there.
  std::string wait_lines(std::size_t lines) const {
    eventually(
        [&] {
          const std::string text = read_all(record());
          return std::count(text.begin(), text.end(), '\n') >= static_cast<long>(lines);
        },
        20s, 10ms);
    return read_all(record());
  }

 private:
  TempDir dir_;
  std::string old_;
};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class Desktop : public CommandTest {};

TEST_F(Desktop, OpenHttpsTakesOnlyTheAllowedAddresses) {
  StubPath stub;
  const std::string host(appconfig::product_host());
  const std::string base = "https://" + host;
  std::string long_ok = base + "/";
  long_ok += std::string(4000 - long_ok.size(), 'a');
  struct Case {
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {base + "/pomoc/a?x=1&y=%20#sekcja", true},
      {"https://www." + host + "/", true},
      {"https://" + std::string(appconfig::maker_host()) + "?q", true},
      {"https://" + std::string(appconfig::zerlot_host()) + "#f", true},
      {"https://" + std::string(appconfig::halvik_host()), true},
      {long_ok, true},
      {"http://" + host + "/", false},
      {"HTTPS://" + host + "/", false},
      {"https://" + upper(host) + "/", false},
      {base + ":443/", false},
      {"https://user@" + host + "/", false},
      {"https://" + host + ".evil.example/", false},
      {"https://evil.example/" + host, false},
      {long_ok + "a", false},
      {base + "/a\tb", false},
      {base + "/a\nb", false},
      {base + "/a\"b", false},
      {base + "/a\u0085b", false},
      {base + "/zażółć", true},
  };
  std::vector<std::string> started;
  for (const Case& c : cases) {
    const std::string answer = call("open_https", R"({"url":)" + json::write(json::Value(c.url)) + "}");
    EXPECT_EQ(answer, c.ok ? ok("null") : err("bad_url")) << c.url.substr(0, 80);
    if (c.ok) started.push_back(c.url);
  }
  // Each start is its own process: the lines may come in any order, so compare them as sets of pairs.
  const std::string got = stub.wait_lines(2 * started.size());
  std::multiset<std::string> want_urls(started.begin(), started.end()), got_urls;
  std::istringstream lines(got);
  for (std::string count, url; std::getline(lines, count) && std::getline(lines, url);) {
    EXPECT_EQ(count, "1");
    got_urls.insert(url);
  }
  EXPECT_EQ(got_urls, want_urls);
}

TEST_F(Desktop, ProductPagesAndTheirLanguages) {
  const std::string host(appconfig::product_host());
  struct Case {
    const char* page;
    const char* lang;
    std::string address;  // empty: unknown page
  };
  const std::vector<Case> cases = {
      {"terms", "pt-BR", "https://" + host + "/pt-br/regulamin/"},
      {"terms", "en", "https://" + host + "/regulamin/"},
      {"terms", "EN", "https://" + host + "/regulamin/"},
      {"terms", "PL", "https://" + host + "/regulamin/"},
      {"privacy", "pl", "https://" + host + "/pl/privacy/"},
      {"trust", "ja", "https://" + host + "/ja/trust/"},
      {"tech_terms", "cs", "https://" + host + "/cs/serwisanci/"},
      {"status", "de", "https://" + host + "/status/"},
      {"download", "pl", "https://" + host + "/download/"},
      {"openh264_license", "de", "http://" + std::string(appconfig::codec_host()) + "/BINARY_LICENSE.txt"},
      {"Terms", "pl", ""},
      {"", "pl", ""},
  };
  for (const Case& c : cases) {
    auto address = commands::product_page_address(c.page, c.lang);
    if (c.address.empty()) {
      ASSERT_FALSE(address) << c.page;
      EXPECT_EQ(address.error().message, "nieznana strona");
    } else {
      EXPECT_EQ(address.value_or("<none>"), c.address) << c.page << " " << c.lang;
    }
  }
  StubPath stub;
  EXPECT_EQ(call("open_page", R"({"page":"Terms","lang":"pl"})"), err("nieznana strona"));
  EXPECT_EQ(call("open_page", R"({"page":"terms","lang":"pt-BR"})"), ok("null"));
  EXPECT_EQ(stub.wait_lines(2), "1\nhttps://" + host + "/pt-br/regulamin/\n");
}

TEST_F(Desktop, ProgramsThatCannotStartAnswerTheSystemsText) {
  StubPath stub;
  stub.only_stub();
  EXPECT_EQ(call("linux_open_users"), err("gnome-control-center"));
  auto missing = commands::start_program({"pontra-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
  // The log folder is made and handed over even when it did not exist.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
  EXPECT_EQ(call("open_logs"), ok("null"));
  const std::filesystem::path logs = log::log_dir();
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(stub.wait_lines(2), "1\n" + logs.string() + "\n");
  EXPECT_TRUE(std::filesystem::is_directory(logs));
  EXPECT_TRUE(logs.string().starts_with((dir_.path() / "home").string()));
}

TEST_F(Desktop, CaptureStatusOnX11) {
  ::setenv("XDG_SESSION_TYPE", "x11", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  auto status = json::parse(call("linux_status"));
  ASSERT_TRUE(status);
  const json::Value* value = status->find("value");
  ASSERT_NE(value, nullptr);
  ASSERT_TRUE(value->is_object());
  std::vector<std::string> keys;
  for (const json::Member& m : *value->if_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"session", "pipewire", "consent", "audio", "tray", "frames", "input", "input_reason"}));
  EXPECT_EQ(value->find("session")->as_string(), "x11");
  EXPECT_EQ(value->find("input")->as_bool(), true) << "X11 input goes through XTEST";
  EXPECT_TRUE(value->find("input_reason")->is_null());
  // The test's shell has no tray icon, and its X server no compositing manager.
  EXPECT_EQ(value->find("tray")->as_bool(), false);
  EXPECT_EQ(value->find("frames")->as_bool(), false);
  EXPECT_EQ(value->find("consent")->as_bool(), false);
  EXPECT_TRUE(value->find("pipewire")->is_bool());
  EXPECT_TRUE(value->find("audio")->is_bool());

  std::ofstream(state().data_dir / "portal_token") << "  token-1\n";
  auto again = json::parse(call("linux_status"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->find("value")->find("consent")->as_bool(), true);
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  EXPECT_EQ(json::parse(call("linux_status"))->find("value")->find("session")->as_string(), "wayland");
  ::unsetenv("XDG_SESSION_TYPE");
}

TEST_F(Desktop, PageLogLineKeepsFiveHundredCharacters) {
  std::string msg;
  for (int i = 0; i < 600; ++i) msg += i < 500 ? "ż" : "x";
  LogCapture::get().take();
  EXPECT_EQ(call("debug_log", R"({"msg":")" + msg + "\"}"), ok("null"));
  std::vector<std::string> lines;
  for (const LogRecord& r : LogCapture::get().take()) {
    if (r.target == "app" && r.level == log::Level::info) lines.push_back(r.message);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[main] " + msg.substr(0, 1000));
}

TEST_F(Desktop, FixedAnswers) {
  struct Case {
    const char* command;
    const char* args;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"os_permissions", "{}", ok(R"({"screen_recording":true,"accessibility":true})")},
      {"open_os_settings", R"({"kind":"camera"})", ok("null")},
      {"open_os_settings", R"({"kind":"screen_recording"})", ok("null")},
      {"open_os_settings", R"({"kind":"microphone"})", err("nieznane uprawnienie")},
      {"open_installed_app", "{}", err("err.unknown")},
      {"capture_keys", R"({"on":true})", ok("false")},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.command, c.args), c.answer) << c.command << " " << c.args;
  EXPECT_EQ(keytap::keytap_target(), "main");
  EXPECT_EQ(call("capture_keys", R"({"on":false})"), ok("false"));
  EXPECT_EQ(keytap::keytap_target(), "");
}

TEST_F(Desktop, TrayTextsAreReplacedWholeOrNotAtAll) {
  app::clear_tray_texts();
  EXPECT_EQ(call("set_tray_texts", R"({"texts":["Otwórz","Zakończ","Nie"]})"), ok("null"));
  EXPECT_EQ(app::current_tray_texts().quit, "Zakończ");
  EXPECT_EQ(app::current_tray_texts().disconnect, "Disconnect");
  for (const char* bad : {R"({"texts":["1","2","3","4","5","6","7","8","9","10","11"]})",
                          R"({"texts":{"open":"O","quit_refused":"N"}})", R"({})"}) {
    EXPECT_NE(call("set_tray_texts", bad), ok("null")) << bad;
    EXPECT_EQ(app::current_tray_texts().quit, "Zakończ") << bad;
  }
  app::clear_tray_texts();
}

TEST(CursorAnswer, DividesByTheWindowsScale) {
  EXPECT_EQ(commands::cursor_answer(ui::PhysicalPoint{200, 100}, 2.0), "[100.0,50.0]");
  EXPECT_EQ(commands::cursor_answer(ui::PhysicalPoint{201, 100}, 2.0), "[100.5,50.0]");
  EXPECT_EQ(commands::cursor_answer(ui::PhysicalPoint{200, 100}, std::nullopt), "[200.0,100.0]");
  EXPECT_EQ(commands::cursor_answer(ui::PhysicalPoint{1, 1}, 0.0), "[null,null]");
  EXPECT_EQ(commands::cursor_answer(std::nullopt, 1.0), "null");
}

ui::Monitor monitor(int x, int y, int w, int h, double scale) {
  ui::Monitor m;
  m.position = {x, y};
  m.size = {w, h};
  m.scale = scale;
  return m;
}

TEST(WizardPlace, RightEdgeVerticallyCentred) {
  struct Case {
    ui::Monitor monitor;
    double x, y;
  };
  const Case cases[] = {
      {monitor(0, 0, 1920, 1080, 1), 1556, 325},    {monitor(0, 0, 3840, 2160, 2), 1556, 325},
      {monitor(1920, 0, 1920, 1080, 1), 3476, 325}, {monitor(100, 0, 300, 1080, 1), 100, 325},
      {monitor(0, 50, 1920, 400, 1), 1556, 50},
  };
  for (const Case& c : cases) {
    const auto at = commands::wizard_position(c.monitor);
    EXPECT_DOUBLE_EQ(at.x, c.x) << c.monitor.size.width;
    EXPECT_DOUBLE_EQ(at.y, c.y) << c.monitor.size.height;
  }
}

// The wizard's window as a record: which operations ran, and the size and place set last.
class WizardPort final : public commands::WindowPort {
 public:
  bool exists(std::string_view l) override { return open && l == commands::kWizardLabel; }
  Result<void> create(const ui::WindowSetup& s) override {
    ops.push_back("create");
    setup = s;
    open = true;
    return {};
  }
  Result<void> show(std::string_view) override { return op("show"); }
  Result<void> unminimize(std::string_view) override { return op("unminimize"); }
  Result<void> minimize(std::string_view) override { return op("minimize"); }
  Result<void> focus(std::string_view) override { return op("focus"); }
  Result<void> set_always_on_top(std::string_view, bool) override { return op("on_top"); }
  Result<void> center(std::string_view) override { return op("center"); }
  Result<void> request_attention(std::string_view, ui::Attention) override { return op("attention"); }
  Result<void> evaluate_script(std::string_view, std::string_view) override { return op("script"); }
  Result<void> destroy(std::string_view) override { return op("destroy"); }
  Result<void> set_click_through(std::string_view, bool) override { return op("click_through"); }
  Result<void> set_position(std::string_view, ui::PhysicalPoint p) override {
    placed_at = p;
    return op("position");
  }
  Result<void> set_size(std::string_view, ui::PhysicalSize s) override {
    placed_size = s;
    return op("size");
  }
  Result<bool> is_visible(std::string_view) override { return true; }
  Result<bool> is_minimized(std::string_view) override { return false; }
  Result<bool> is_focused(std::string_view) override { return true; }
  Result<ui::PhysicalPoint> position(std::string_view) override { return placed_at; }
  Result<ui::PhysicalSize> size(std::string_view) override { return placed_size; }
  Result<std::optional<ui::Monitor>> current_monitor(std::string_view) override { return current; }
  std::optional<ui::Monitor> primary_monitor() override { return primary; }
  std::vector<ui::Monitor> monitors() override { return {}; }
  void emit_to(std::string_view, std::string_view, std::string) override {}
  void emit_all(std::string_view, std::string) override {}

  bool open = false;
  ui::WindowSetup setup;
  std::vector<std::string> ops;
  ui::PhysicalPoint placed_at;
  ui::PhysicalSize placed_size;
  std::optional<ui::Monitor> current;
  std::optional<ui::Monitor> primary;

 private:
  Result<void> op(const char* name) {
    ops.push_back(name);
    return {};
  }
};

std::vector<std::string> place_lines() {
  std::vector<std::string> out;
  for (const LogRecord& r : LogCapture::get().take()) {
    if (r.target == "app" && r.message.starts_with("kreator uprawnień")) out.push_back(r.message);
  }
  return out;
}

TEST(WizardPlace, OpenPlacesOnceAndLogsNewPlacesOnly) {
  commands::reset_wizard_position();
  LogCapture::get().take();
  WizardPort port;
  port.primary = monitor(0, 0, 3840, 2160, 2);
  ASSERT_TRUE(commands::open_wizard(port));
  EXPECT_EQ(port.setup.page, "perm-wizard.html");
  EXPECT_EQ(port.setup.size.width, 340);
  EXPECT_FALSE(port.setup.resizable);
  EXPECT_FALSE(port.setup.minimizable);
  EXPECT_TRUE(port.setup.always_on_top);
  EXPECT_EQ(port.ops, (std::vector<std::string>{"create", "size", "position"}));
  EXPECT_EQ(port.placed_at, (ui::PhysicalPoint{3112, 650}));
  EXPECT_EQ(port.placed_size, (ui::PhysicalSize{680, 860}));
  EXPECT_EQ(place_lines(), std::vector<std::string>{"kreator uprawnień: okno w 1556,325 (Ustawienia systemowe: None)"});

  // A second open brings it forward where it is; placing at the same place again logs nothing.
  port.ops.clear();
  ASSERT_TRUE(commands::open_wizard(port));
  EXPECT_EQ(port.ops, (std::vector<std::string>{"show", "focus"}));
  commands::place_wizard(port);
  EXPECT_EQ(port.ops.size(), 4u);
  EXPECT_TRUE(place_lines().empty());

  // The window's own monitor wins over the primary one; without either it stays where it is.
  port.current = monitor(0, 0, 1280, 1024, 1);
  commands::place_wizard(port);
  EXPECT_EQ(port.placed_at, (ui::PhysicalPoint{916, 297}));
  EXPECT_EQ(place_lines().size(), 1u);
  port.current.reset();
  port.primary.reset();
  port.ops.clear();
  commands::place_wizard(port);
  EXPECT_TRUE(port.ops.empty());
  EXPECT_EQ(place_lines(), std::vector<std::string>{"kreator uprawnień: brak monitora - okno bez pozycji"});
}

}  // namespace
}  // namespace pontra::test
