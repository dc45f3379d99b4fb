// Start at login against a stand-in "systemctl" on PATH (the machine has no user systemd to ask): it records its
// arguments and answers "is-active" as the test says. HOME and XDG_CONFIG_HOME point into the test's own folder.

#include "shell/autostart/autostart.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/env_setting.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {
namespace {

namespace fs = std::filesystem;
using autostart::ExecFile;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Autostart : public ::testing::Test {
 protected:
  Autostart()
      : home_("HOME", (dir_.path() / "home").string()),
        config_("XDG_CONFIG_HOME", (dir_.path() / "cfg").string()),
        image_("APPIMAGE", std::nullopt),
        path_("PATH", (dir_.path() / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")) {
    fs::create_directories(dir_.path() / "bin");
    const fs::path stub = dir_.path() / "bin" / "systemctl";
    std::ofstream(stub) << "#!/bin/sh\n"
                        << "echo \"$*\" >> '" << calls_file().string() << "'\n"
                        << "case \"$*\" in *is-active*) exit $(cat '" << (dir_.path() / "active").string()
                        << "' 2>/dev/null || echo 3);; *hang*) echo $$ > '" << (dir_.path() / "hung").string()
                        << "'; exec sleep 60;; esac\n"
                        << "exit 0\n";
    fs::permissions(stub, fs::perms::owner_all);
  }

  void graphical_session(bool on) { std::ofstream(dir_.path() / "active") << (on ? "0" : "3"); }
  fs::path calls_file() const { return dir_.path() / "calls"; }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::ifstream in(calls_file());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    fs::remove(calls_file());
    return out;
  }
  fs::path cfg() const { return dir_.path() / "cfg"; }
  fs::path unit() const { return cfg() / "systemd/user/pontra.service"; }
  fs::path entry() const { return cfg() / "autostart/pontra.desktop"; }
  static void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  static ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  TempDir dir_;
  EnvSetting home_, config_, image_, path_;
  const fs::path exe_ = "/opt/pontra/pontra";
};

const std::vector<std::string> kSystemdCalls = {"--user is-active --quiet graphical-session.target",
                                                "--user daemon-reload", "--user enable pontra.service"};

TEST_F(Autostart, SystemdModeWritesTheUnitOnceButEnablesItEveryTime) {
  graphical_session(true);
  put(entry(), "left from a desktop without systemd");
  autostart::sync_autostart_for(exe_, true);
  EXPECT_EQ(read(unit()),
            "[Unit]\nDescription=Pontra\nAfter=graphical-session.target\nPartOf=graphical-session.target\n\n"
            "[Service]\nExecStart=\"/opt/pontra/pontra\" --background\nRestart=on-failure\nRestartSec=10\n\n"
            "[Install]\nWantedBy=graphical-session.target\n");
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(calls(), kSystemdCalls);

  const ino_t first = inode(unit());
  autostart::sync_autostart_for(exe_, true);
  EXPECT_EQ(inode(unit()), first) << "an unchanged unit was written again";
  EXPECT_EQ(calls(), kSystemdCalls);

  // A unit of another program path is replaced.
  autostart::sync_autostart_for("/usr/bin/pontra", true);
  EXPECT_NE(read(unit()).find("ExecStart=\"/usr/bin/pontra\" --background\n"), std::string::npos);
}

TEST_F(Autostart, XdgModeWritesTheEntryAndLeavesAUnitAlone) {
  graphical_session(false);
  put(unit(), "an earlier start's unit");
  autostart::sync_autostart_for(exe_, true);
  EXPECT_EQ(read(entry()),
            "[Desktop Entry]\nType=Application\nName=Pontra\nExec=\"/opt/pontra/pontra\" --background\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(read(unit()), "an earlier start's unit");
  EXPECT_EQ(calls(), std::vector<std::string>{kSystemdCalls.front()});
}

TEST_F(Autostart, SwitchedOffDisablesAUnitAndRemovesBothFiles) {
  put(unit(), "unit");
  put(entry(), "entry");
  autostart::sync_autostart_for(exe_, false);
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user disable pontra.service", "--user daemon-reload"}));

  // Without a unit nothing asks systemd.
  put(entry(), "entry");
  autostart::sync_autostart_for(exe_, false);
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_TRUE(calls().empty());
}

TEST_F(Autostart, TheProgramPathIsQuotedForEachFile) {
  struct Case {
    std::string path;
    std::string unit;
    std::string entry;
  };
  const std::vector<Case> cases = {
      {"/opt/My Apps/pontra", R"("/opt/My Apps/pontra")", R"("/opt/My Apps/pontra")"},
      {R"(/o"p\t/100%)", R"("/o\"p\\t/100%%")", R"("/o\"p\\t/100%%")"},
      {"/opt/$HOME/`id`", R"("/opt/$$HOME/`id`")", R"("/opt/\$HOME/\`id\`")"},
      {"/opt/\xff", "\"/opt/\xef\xbf\xbd\"", "\"/opt/\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(autostart::quote_exec_arg(c.path, ExecFile::unit), c.unit) << c.path;
    EXPECT_EQ(autostart::quote_exec_arg(c.path, ExecFile::desktop_entry), c.entry) << c.path;
  }
  graphical_session(false);
  autostart::sync_autostart_for(cases[1].path, true);
  EXPECT_NE(read(entry()).find("\nExec=" + cases[1].entry + " --background\n"), std::string::npos) << read(entry());
}

TEST_F(Autostart, WhereTheFilesGoAndWhichProgramTheyStart) {
  graphical_session(false);
  {
    EnvSetting empty("XDG_CONFIG_HOME", "");
    EnvSetting image("APPIMAGE", "/apps/Pontra.AppImage");
    autostart::sync_autostart_for(exe_, true);
  }
  const fs::path home_entry = dir_.path() / "home/.config/autostart/pontra.desktop";
  EXPECT_NE(read(home_entry).find("Exec=\"/apps/Pontra.AppImage\" --background\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(entry()));

  // Neither folder known: nothing is done at all.
  EnvSetting no_config("XDG_CONFIG_HOME", std::nullopt);
  EnvSetting no_home("HOME", std::nullopt);
  calls();
  autostart::sync_autostart_for(exe_, true);
  EXPECT_TRUE(calls().empty());
}

TEST_F(Autostart, AFailedStartOfSystemctlIsAFalseAnswer) {
  EnvSetting path("PATH", (dir_.path() / "nowhere").string());
  EXPECT_FALSE(autostart::systemctl_user({"daemon-reload"}));
  autostart::sync_autostart_for(exe_, true);
  EXPECT_TRUE(fs::exists(entry())) << "without systemctl the autostart entry is the way";
}

TEST_F(Autostart, ASystemctlThatHangsIsStoppedAtTheLimitAndCountsAsFailed) {
  constexpr std::chrono::milliseconds kLimit{300};  // the production limit, shortened
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(autostart::systemctl_user({"hang"}, kLimit));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kLimit);
  const pid_t pid = static_cast<pid_t>(std::stol(read(dir_.path() / "hung")));
  EXPECT_NE(::kill(pid, 0), 0) << "the child outlived its limit";
}

}  // namespace
}  // namespace pontra::test
