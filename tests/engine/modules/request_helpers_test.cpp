// How the session reads a module request: action, state, request key, open-settings actions and labels.

#include "engine/modules/request_helpers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "parse_json.hpp"

namespace pontra::modules {
namespace {

TEST(ModuleRequestHelpers, ArgumentsThatAreNoObject) {
  for (const char* text : {"null", "[]", "\"action\"", "7"}) {
    const json::Value args = test::parse(text);
    EXPECT_FALSE(module_args_has_action(args)) << text;
    EXPECT_EQ(module_arg_action(args), std::nullopt) << text;
    EXPECT_EQ(module_arg_state(args), std::nullopt) << text;
    EXPECT_FALSE(is_open_settings_action("updates", args)) << text;
    EXPECT_EQ(module_request_key("events", args), "events") << text;
    EXPECT_EQ(module_action_label("processes", args), "list") << text;
  }
  const json::Value null_action = test::parse(R"({"action": null, "state": ""})");
  EXPECT_TRUE(module_args_has_action(null_action));
  EXPECT_EQ(module_arg_action(null_action), std::nullopt);
  EXPECT_EQ(module_arg_action(test::parse(R"({"action": ""})")), std::nullopt);
  EXPECT_EQ(module_arg_state(null_action), "");
  EXPECT_EQ(module_action_label("devices", null_action), "list");
}

TEST(ModuleRequestHelpers, Labels) {
  const std::string long_name(300, 'n');
  struct Case {
    const char* module;
    std::string args;
    std::string label;
  };
  const Case cases[] = {
      {"devices", R"({"action": "dev_disable"})", "dev_disable"},
      {"devices", R"({"action": "dev_disable", "name": "GPU  \u0007"})", "dev_disable GPU"},
      {"processes", R"({"action": "kill", "name": "editor", "pid": 4321})", "kill editor (4321)"},
      {"processes", R"({"action": "kill", "name": "editor", "pid": -5})", "kill editor (0)"},
      {"processes", R"({"action": "kill", "name": "editor", "pid": 12.5})", "kill editor (0)"},
      {"processes", R"({"action": "kill", "pid": 9})", "kill  (9)"},
      {"services", R"({"action": "startup", "name": "cron", "startup": "manual"})", "startup cron manual"},
      {"services", R"({"action": "startup", "name": ")" + long_name + R"(", "startup": "auto"})",
       "startup " + std::string(120, 'n') + " auto"},
      {"services", R"({"action": "stop", "name": "a\tb\u0085c"})", "stop abc"},
      {"programs", R"({"action": "uninstall", "name": "zsh "})", "uninstall zsh "},
      {"events", R"({"action": "clear"})", "clear"},
      {"travok", R"({"action": "quarantine\n", "name": "x"})", "quarantine\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(module_action_label(c.module, test::parse(c.args)), c.label) << c.module << " " << c.args;
  }
}

TEST(ModuleRequestHelpers, KeysAndOpenSettingsActions) {
  struct Key {
    const char* module;
    const char* args;
    const char* key;
  };
  for (const Key& k :
       {Key{"events", R"({"log": "SECURITY"})", "events:Security"},
        Key{"events", R"({"log": "Security"})", "events:Security"}, Key{"events", R"({"log": "security "})", "events"},
        Key{"events", R"({})", "events"}, Key{"processes", R"({"log": "security"})", "processes"}}) {
    EXPECT_EQ(module_request_key(k.module, test::parse(k.args)), k.key) << k.module << " " << k.args;
  }
  struct Open {
    const char* module;
    const char* action;
    bool open;
  };
  for (const Open& o : {Open{"updates", "open_settings", true}, Open{"devices", "dev_manager", true},
                        Open{"programs", "uninstall", true}, Open{"programs", "open_folder", true},
                        Open{"devices", "open_settings", false}, Open{"updates", "install", false}}) {
    json::Value args = json::Value::object();
    args.add("action", o.action);
    EXPECT_EQ(is_open_settings_action(o.module, args), o.open) << o.module << " " << o.action;
  }
  EXPECT_FALSE(is_open_settings_action("updates", test::parse(R"({"action": 1})")));
}

}  // namespace
}  // namespace pontra::modules
