#include "shell/cli/command.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "shell/cli/system.hpp"
#include "support/temp_dir.hpp"

namespace pontra::cli {
namespace {

CliCommand parsed(const std::vector<std::string>& args) {
  auto result = parse_args(args);
  if (auto* error = std::get_if<ParseError>(&result)) ADD_FAILURE() << error->message;
  return std::get<CliCommand>(result);
}

TEST(CliParse, TriggerNeedsACommandOption) {
  EXPECT_FALSE(has_trigger({}));
  EXPECT_FALSE(has_trigger({"--background"}));
  EXPECT_FALSE(has_trigger({"--user", "alice"}));
  EXPECT_FALSE(has_trigger({"pontra://login?t=krv_l_abc", "--reload-config"}));
  EXPECT_FALSE(has_trigger({"--get-id=1", "--HELP"}));
  for (const char* trigger : {"-h", "/?", "--help", "--get-id", "--set", "--set-password", "--clear-password",
                              "--enroll", "--unattended-allow"})
    EXPECT_TRUE(has_trigger({"--background", trigger})) << trigger;
}

TEST(CliParse, LaterPasswordOptionWins) {
  EXPECT_EQ(parsed({"--clear-password", "--set-password", "x"}).password, PasswordOp(PasswordSet{"x"}));
  EXPECT_EQ(parsed({"--set-password", "x", "--clear-password"}).password, PasswordOp(PasswordClear{}));
  // A value is taken whatever it looks like.
  EXPECT_EQ(parsed({"--set-password", "--get-id"}).password, PasswordOp(PasswordSet{"--get-id"}));
  EXPECT_FALSE(parsed({"--set-password", "--get-id"}).get_id);
}

TEST(CliParse, SetsKeepOrderAndUntrimmedValues) {
  const CliCommand command = parsed({"--set", "name=  Biuro 1  ", "--set", "keep_awake=ON", "--set", "name=x=y"});
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"name", "  Biuro 1  "}, {"keep_awake", "ON"}, {"name", "x=y"}};
  EXPECT_EQ(command.sets, expected);
}

TEST(CliParse, EnrollAndAllowAreTrimmedAndReplaced) {
  const CliCommand command = parsed({"--enroll", " krv_e_first1 ", "--enroll", "\tkrv_e_second-2\n",
                                     "--unattended-allow", "123 456 789", "--unattended-allow", ""});
  EXPECT_EQ(command.enroll, "krv_e_second-2");
  ASSERT_TRUE(command.allow);
  EXPECT_TRUE(command.allow->empty());
  EXPECT_EQ(parsed({"--enroll", " - "}).enroll, "-");
}

TEST(CliParse, NameLengthCountsCharacters) {
  const std::string polish64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "\xC5\x82";  // ł
    return s;
  }();
  EXPECT_TRUE(std::holds_alternative<CliCommand>(parse_args({"--set", "name=" + polish64})));
  EXPECT_TRUE(std::holds_alternative<CliCommand>(parse_args({"--set", "name=" + std::string(64, 'a')})));
  for (const std::string& bad : {std::string(65, 'a'), " " + std::string(63, 'a') + "b", std::string(""),
                                 std::string("   "), std::string("\xFF\xFE")}) {
    auto result = parse_args({"--set", "name=" + bad});
    ASSERT_TRUE(std::holds_alternative<ParseError>(result)) << bad;
    EXPECT_EQ(std::get<ParseError>(result).message, "--set name: 1-64 znaki");
  }
}

TEST(CliParse, OnOffValues) {
  for (const char* on : {"1", "on", "ON", "Yes", "true", "TRUE"}) EXPECT_EQ(parse_on_off(on), true) << on;
  for (const char* off : {"0", "no", "Off", "FALSE"}) EXPECT_EQ(parse_on_off(off), false) << off;
  for (const char* bad : {"", " on", "on ", "2", "y", "enabled"}) EXPECT_EQ(parse_on_off(bad), std::nullopt) << bad;
}

TEST(CliParse, EnrollTokenShape) {
  EXPECT_TRUE(check_enroll_token("krv_e_abcd"));
  EXPECT_TRUE(check_enroll_token("krv_e_AZaz09_-"));
  EXPECT_FALSE(check_enroll_token("krv_e_abc"));  // 9 bytes
  EXPECT_FALSE(check_enroll_token("krv_l_abcdef"));
  EXPECT_FALSE(check_enroll_token("KRV_E_abcdef"));
  EXPECT_FALSE(check_enroll_token("krv_e_abc.def"));
  EXPECT_FALSE(check_enroll_token("krv_e_abc def"));
  EXPECT_FALSE(check_enroll_token("krv_e_abc\xC5\x82"));
}

TEST(CliParse, TouchesAccess) {
  EXPECT_FALSE(touches_access(parsed({"--get-id", "--set", "name=x", "--set", "keep_awake=on", "--set", "autostart=0",
                                      "--set", "openh264=1", "--set", "lock_after_disconnect=on"})));
  EXPECT_TRUE(touches_access(parsed({"--clear-password"})));
  EXPECT_TRUE(touches_access(parsed({"--set-password", "x"})));
  EXPECT_TRUE(touches_access(parsed({"--enroll", "krv_e_abcdef"})));
  EXPECT_TRUE(touches_access(parsed({"--unattended-allow", ""})));
  for (const char* key : {"clip_sync", "record_auto", "ask_own_devices", "ask_own_device_files"})
    EXPECT_TRUE(touches_access(parsed({"--set", std::string(key) + "=off"}))) << key;
}

TEST(CliSystem, AppExecutableNames) {
  for (const char* yes :
       {"/usr/bin/pontra", "/opt/Pontra", "C:\\Apps\\Dunmar-Remote.EXE", "krv_service", "/x/krv_service.exe"})
    EXPECT_TRUE(is_app_executable_name(yes)) << yes;
  for (const char* no : {"/usr/bin/pontra-test", "/bin/sh", "", "/usr/bin/pontra (deleted)", "pontra.exe.bak"})
    EXPECT_FALSE(is_app_executable_name(no)) << no;
}

// A process tree in a folder shaped like /proc: each process has "stat" and an "exe" link.
class CliFakeProc : public ::testing::Test {
 protected:
  void add(int pid, int ppid, const std::string& comm, const std::string& exe) {
    const auto dir = tmp_ / std::to_string(pid);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "stat") << pid << " (" << comm << ") S " << ppid << " 1 1 0 -1\n";
    if (!exe.empty()) std::filesystem::create_symlink(exe, dir / "exe");
  }
  test::TempDir tmp_;
};

TEST_F(CliFakeProc, AppAnywhereAboveIsFound) {
  add(1, 0, "init", "/sbin/init");
  add(40, 1, "pontra", "/opt/pontra/Pontra");
  add(50, 40, "bash", "/usr/bin/bash");
  add(60, 50, "sh) S 7 (odd", "/usr/bin/dash");  // a command name that imitates the stat layout
  add(70, 60, "sudo", "");                       // an unreadable link does not end the walk
  add(80, 70, "self", "/usr/bin/pontra");        // the process itself is not its own ancestor
  EXPECT_TRUE(ancestor_is_app(80, tmp_.path()));
  EXPECT_TRUE(ancestor_is_app(50, tmp_.path()));
  EXPECT_FALSE(ancestor_is_app(40, tmp_.path()));
}

TEST_F(CliFakeProc, PlainChainIsNotTheApp) {
  add(1, 0, "init", "/sbin/init");
  add(30, 1, "sshd", "/usr/sbin/sshd");
  add(31, 30, "bash", "/usr/bin/bash");
  add(32, 31, "me", "/usr/bin/pontra");
  EXPECT_FALSE(ancestor_is_app(32, tmp_.path()));
  EXPECT_FALSE(ancestor_is_app(999, tmp_.path()));
}

TEST(CliSystem, StdinLineEnds) {
  struct Case {
    std::string input;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"", std::nullopt},   {"abc", "abc"}, {"  pass word \r\n", "  pass word "},
      {"abc\r\r\n", "abc"}, {"\n", ""},     {"first\nsecond\n", "first"},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    EXPECT_EQ(read_line_from(fds[0]), c.line) << c.input;
    ::close(fds[0]);
  }
}

}  // namespace
}  // namespace pontra::cli
