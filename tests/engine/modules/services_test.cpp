// The services module: its line and unit-file readings, its action checks, a stub systemctl on PATH, and
// Debian's systemctl in a container without a running systemd.

#include "engine/modules/services.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "module_fixture.hpp"
#include "parse_json.hpp"

namespace pontra::modules {
namespace {

TEST(Services, UnitLines) {
  const UnitFileMap files = {{"ssh.service", "enabled"},         {"cron.service", "disabled"},
                             {"gone.service", "masked"},         {"dbus.service", "static"},
                             {"odd.service", "enabled-runtime"}, {"bad.service", "transient"}};
  struct Case {
    const char* line;
    std::optional<const char*> item;  // none: the line is skipped
  };
  const Case cases[] = {
      {"\u25CF ssh.service loaded active running OpenBSD Secure Shell server",
       R"({"name": "ssh", "display": "OpenBSD Secure Shell server", "state": "running", "start": "auto",
           "pid": null, "protected": true})"},
      {"  * cron.service   loaded   active exited   Regular  background program",
       R"({"name": "cron", "display": "Regular background program", "state": "active", "start": "manual",
           "pid": null, "protected": true})"},
      {"gone.service loaded failed failed", R"({"name": "gone", "display": "gone", "state": "failed",
           "start": "disabled", "pid": null, "protected": true})"},
      {"dbus.service loaded activating start D-Bus", R"({"name": "dbus", "display": "D-Bus", "state": "starting",
           "start": "system", "pid": null, "protected": true})"},
      {"odd.service loaded deactivating stop Odd", R"({"name": "odd", "display": "Odd", "state": "stopping",
           "start": "auto", "pid": null, "protected": true})"},
      {"bad.service loaded reloading reload Bad", R"({"name": "bad", "display": "Bad", "state": "starting",
           "start": "unknown", "pid": null, "protected": true})"},
      {"new.service loaded inactive dead New", R"({"name": "new", "display": "New", "state": "stopped",
           "start": "unknown", "pid": null, "protected": true})"},
      {"x.service not-found inactive dead x.service", std::nullopt},
      {"ssh.socket loaded active listening OpenBSD Secure Shell socket", std::nullopt},
      {"ssh.service loaded active", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto item = systemctl_unit_line(c.line, files);
    if (!c.item) {
      EXPECT_FALSE(item) << c.line;
    } else {
      ASSERT_TRUE(item) << c.line;
      EXPECT_EQ(*item, test::parse(*c.item)) << c.line;
    }
  }
}

TEST(Services, Actions) {
  struct Case {
    const char* action;
    const char* args;
    std::optional<ServiceAction> valid;
    const char* error = "";
  };
  const std::string long_name(257, 'a');
  const std::string args_257 = R"({"name": ")" + long_name + R"("})";
  const Case cases[] = {
      {"start", R"({"name": "wuauserv"})", ServiceAction{"wuauserv", std::nullopt}},
      {"stop", R"({"name": "ssh"})", ServiceAction{"ssh", std::nullopt}},
      {"stop", R"({"name": "WinDefend"})", std::nullopt, "protected"},
      {"restart", R"({"name": "eventlog"})", std::nullopt, "protected"},
      {"startup", R"({"name": "wuauserv", "startup": "auto"})", ServiceAction{"wuauserv", "Automatic"}},
      {"startup", R"({"name": "wuauserv", "startup": "manual"})", std::nullopt, "protected"},
      {"startup", R"({"name": "my svc@1.{x}", "startup": "disabled"})", ServiceAction{"my svc@1.{x}", "Disabled"}},
      {"startup", R"({"name": "cron", "startup": "manual"})", ServiceAction{"cron", "Manual"}},
      {"startup", R"({"name": "cron", "startup": "Auto"})", std::nullopt, "bad_args"},
      {"startup", R"({"name": "cron"})", std::nullopt, "bad_args"},
      {"start", args_257.c_str(), std::nullopt, "bad_args"},
      {"start", R"({"name": ""})", std::nullopt, "bad_args"},
      {"start", R"({"name": "a/b"})", std::nullopt, "bad_args"},
      {"start", R"({"name": 7})", std::nullopt, "bad_args"},
      {"start", R"([])", std::nullopt, "bad_args"},
      {"pause", R"({"name": "cron"})", std::nullopt, "bad_args"},
  };
  for (const Case& c : cases) {
    const auto r = service_action(c.action, test::parse(c.args));
    if (c.valid) {
      ASSERT_TRUE(r) << c.action << " " << c.args << ": " << r.error().message;
      EXPECT_EQ(*r, *c.valid) << c.action << " " << c.args;
    } else {
      ASSERT_FALSE(r) << c.action << " " << c.args;
      EXPECT_EQ(r.error().message, c.error) << c.action << " " << c.args;
    }
  }
}

TEST(Services, AStubSystemctlIsAskedTwiceAndItsListingIsSorted) {
  test::StubPath stubs;
  const auto calls = stubs / "calls";
  stubs.add("systemctl", "echo \"$*\" >> '" + calls.string() +
                             "'\n"
                             "case \"$1\" in\n"
                             "list-units) printf '%b\\n' 'zeta.service loaded active exited Zeta' "
                             "'\\342\\227\\217 alpha.service loaded failed failed Alpha' "
                             "'beta.service loaded active running beta' ;;\n"
                             "list-unit-files) printf 'beta.service enabled enabled\\nalpha.service\\n' ;;\n"
                             "esac");
  test::ModuleRun run;
  const auto r = services_list(run.ctx);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(test::slurp(calls),
            "list-units --type=service --all --no-pager --no-legend --plain\n"
            "list-unit-files --type=service --no-pager --no-legend\n");
  const auto& items = *r->find("items")->if_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(*items[0].find("name"), json::Value("beta"));
  EXPECT_EQ(*items[0].find("start"), json::Value("auto"));
  EXPECT_EQ(*items[1].find("name"), json::Value("alpha"));
  EXPECT_EQ(*items[1].find("start"), json::Value("unknown"));
  EXPECT_EQ(*items[2].find("name"), json::Value("zeta"));
  EXPECT_EQ(*r->find("source"), json::Value("systemd"));
  EXPECT_EQ(*r->find("can"), json::Value::array());

  stubs.add("systemctl", "printf ' \\n'");
  const auto blank = services_list(run.ctx);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "unsupported");
}

TEST(Services, AMissingSystemctlGivesItsStartFailure) {
  test::StubPath stubs;
  test::ModuleRun run;
  const auto r = services_list(run.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "systemctl: No such file or directory");
}

TEST(Services, DebiansSystemctlWithoutARunningSystemd) {
  if (::access("/run/systemd/system", F_OK) == 0) GTEST_SKIP() << "systemd runs here";
  ASSERT_EQ(::access("/usr/bin/systemctl", X_OK), 0);
  test::ModuleRun run;
  const auto r = services_list(run.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unsupported");
}

}  // namespace
}  // namespace pontra::modules
