// The start-up module over temporary autostart folders and over the machine's own /etc/xdg/autostart.

#include "engine/modules/startup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/modules/module.hpp"
#include "module_fixture.hpp"
#include "parse_json.hpp"

namespace pontra::modules {
namespace {

namespace fs = std::filesystem;

struct Folders {
  Folders() {
    fs::create_directories(user);
    fs::create_directories(machine);
  }
  StartupDirs dirs() const { return StartupDirs{user, machine}; }
  test::TempDir root;
  fs::path user = root / "config/autostart";
  fs::path machine = root / "etc/xdg/autostart";
};

const json::Array& items_of(const Report& r) { return *r->find("items")->if_array(); }

std::vector<std::string> names_of(const Report& r) {
  std::vector<std::string> out;
  for (const auto& it : items_of(r)) out.emplace_back(*it.find("name")->as_string());
  return out;
}

const json::Value* by_file(const Report& r, std::string_view file) {
  for (const auto& it : items_of(r)) {
    if (it.find("file")->as_string() == file) return &it;
  }
  return nullptr;
}

TEST(Startup, AUserEntryHidesTheMachineEntryAndOnlyDotDesktopFilesCount) {
  Folders f;
  test::put(f.user / "same.desktop", "[Desktop Entry]\nName=Mine\nExec=mine --now\n");
  test::put(f.machine / "same.desktop", "[Desktop Entry]\nName=Theirs\n");
  test::put(f.machine / "tool.desktop", "[Desktop Entry]\r\nExec=tool\r\n");
  test::put(f.machine / "SHOUT.DESKTOP", "[Desktop Entry]\nName=Shout\n");
  test::put(f.machine / ".desktop", "[Desktop Entry]\nName=Dot\n");
  test::put(f.machine / "notes.txt", "[Desktop Entry]\nName=Notes\n");
  test::ModuleRun run;
  const auto r = startup_list(run.ctx, f.dirs());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(names_of(r), (std::vector<std::string>{"Mine", "tool"}));

  const json::Value want =
      test::parse(R"({"name": "Mine", "command": "mine --now", "location": ")" + (f.user / "same.desktop").string() +
                  R"(", "scope": "user", "kind": "autostart", "user": null, "enabled": true,
                                          "file": "same.desktop"})");
  EXPECT_EQ(*by_file(r, "same.desktop"), want);
  EXPECT_EQ(*by_file(r, "tool.desktop")->find("scope"), json::Value("machine"));
  EXPECT_EQ(*by_file(r, "tool.desktop")->find("command"), json::Value("tool"));
  EXPECT_EQ(*r->find("can"), json::Value::array());
  EXPECT_EQ(*r->find("verdict"), json::Value("ok"));
}

TEST(Startup, EntryFileReadings) {
  struct Case {
    const char* content;
    const char* name;
    const char* command;
    bool enabled;
  };
  const std::string long_exec(500, 'e');
  const std::string with_long = "[Desktop Entry]\nExec=" + long_exec + "\n";
  const Case cases[] = {
      {"[Desktop Entry]\nHidden=TRUE\n", "x", "", false},
      {"[Desktop Entry]\nHidden=1\n", "x", "", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=False\n", "x", "", false},
      {"Name=Before\n[Desktop Entry]\n  Name = First  \nName=Second\nName[de]=Erste\nExec=a\nExec=b\n"
       "[Desktop Action new]\nName=Action\nExec=action\n",
       "First", "b", true},
      {with_long.c_str(), "x", nullptr, true},
  };
  for (const Case& c : cases) {
    const json::Value item = desktop_entry_parse("x.desktop.desktop", c.content, "user", "/p");
    EXPECT_EQ(*item.find("name"), json::Value(c.name)) << c.content;
    if (c.command != nullptr) {
      EXPECT_EQ(*item.find("command"), json::Value(c.command)) << c.content;
    } else {
      EXPECT_EQ(*item.find("command"), json::Value(long_exec.substr(0, 400)));
    }
    EXPECT_EQ(*item.find("enabled"), json::Value(c.enabled)) << c.content;
  }
}

TEST(Startup, AFileTooLargeIsListedByItsNameAndTheOrderIsByLowerCasedName) {
  Folders f;
  test::put(f.machine / "beta.desktop", "[Desktop Entry]\n");
  test::put(f.machine / "alpha.desktop", "[Desktop Entry]\n");
  test::put(f.machine / "Alpha.desktop", "[Desktop Entry]\n");
  test::put(f.machine / "big.desktop", "[Desktop Entry]\nName=Big\nHidden=true\n" + std::string(300'000, '#'));
  test::ModuleRun run;
  const auto r = startup_list(run.ctx, f.dirs());
  ASSERT_TRUE(r);
  EXPECT_EQ(names_of(r), (std::vector<std::string>{"Alpha", "alpha", "beta", "big"}));
  EXPECT_EQ(*by_file(r, "big.desktop")->find("command"), json::Value(""));
  EXPECT_EQ(*by_file(r, "big.desktop")->find("enabled"), json::Value(true));
}

TEST(Startup, MissingFoldersListNothingAndACancelStopsTheListing) {
  test::TempDir root;
  test::ModuleRun run;
  const auto none = startup_list(run.ctx, StartupDirs{root / "no", root / "nothing"});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, test::parse(R"({"verdict": "ok", "items": [], "can": []})"));

  Folders f;
  test::put(f.machine / "a.desktop", "[Desktop Entry]\n");
  run.cancel->store(true);
  const auto cancelled = startup_list(run.ctx, f.dirs());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "cancelled");
}

TEST(Startup, TheUserFolderFollowsAnAbsoluteXdgConfigHomeOnly) {
  const char* old_xdg = ::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> saved = old_xdg ? std::optional<std::string>(old_xdg) : std::nullopt;
  const std::string home = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/xdg-abs", 1);
  EXPECT_EQ(startup_dirs().user, fs::path("/tmp/xdg-abs/autostart"));
  ::setenv("XDG_CONFIG_HOME", "relative/conf", 1);
  EXPECT_EQ(startup_dirs().user, fs::path(home) / ".config/autostart");
  EXPECT_EQ(startup_dirs().machine, fs::path("/etc/xdg/autostart"));
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

TEST(Startup, TheDisplayTextOfAnEntry) {
  const json::Value report = test::parse(R"({"items": [
      {"name": "Editor", "command": "editor"},
      {"name": "Sync", "command": "sync-daemon  --quiet\t--tray"},
      {"name": "Empty", "command": ""},
      {"name": "Sync", "command": "second"}]})");
  struct Case {
    const char* name;
    std::optional<std::string> want;
  };
  for (const Case& c : {Case{"sync", "sync-daemon --quiet --tray"}, Case{"EDITOR", std::nullopt},
                        Case{"Empty", std::nullopt}, Case{"Other", std::nullopt}}) {
    EXPECT_EQ(startup_item_display(report, c.name), c.want) << c.name;
  }
  const json::Value long_command =
      test::parse(R"({"items": [{"name": "L", "command": ")" + std::string(200, 'c') + R"("}]})");
  EXPECT_EQ(startup_item_display(long_command, "l"), std::string(120, 'c'));
  EXPECT_EQ(startup_item_display(test::parse(R"({"items": {}})"), "L"), std::nullopt);
}

TEST(Startup, UpdatesAreUnsupported) {
  test::ModuleRun run;
  const auto r = run_module("updates", json::Value::object(), run.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unsupported");
}

TEST(Startup, TheMachinesOwnAutostartFolder) {
  ASSERT_TRUE(fs::exists("/etc/xdg/autostart/at-spi-dbus-bus.desktop"));
  test::TempDir empty;
  test::ModuleRun run;
  const auto r = startup_list(run.ctx, StartupDirs{empty / "none", "/etc/xdg/autostart"});
  ASSERT_TRUE(r);
  const json::Value* atspi = by_file(r, "at-spi-dbus-bus.desktop");
  ASSERT_NE(atspi, nullptr);
  EXPECT_EQ(*atspi->find("scope"), json::Value("machine"));
  EXPECT_EQ(*atspi->find("location"), json::Value("/etc/xdg/autostart/at-spi-dbus-bus.desktop"));
  EXPECT_FALSE(atspi->find("command")->as_string()->empty());
}

}  // namespace
}  // namespace pontra::modules
