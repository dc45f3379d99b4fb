#include <gtest/gtest.h>

#include <string>

#include "engine/protocol/viewer_checks.hpp"
#include "engine/protocol/viewer_msg.hpp"
#include "engine/util/json_value.hpp"
#include "viewer_case.hpp"

namespace pontra::session {
namespace {

using namespace viewer_msg;
using test::Case;
using test::check;

json::Value value(std::string_view text) { return *json::parse(text); }

TEST(ProtoViewerMsgTools, ModulesKeysAndSettings) {
  const Case cases[] = {
      {R"({"t":"module_run","id":1,"module":"space"})", ModuleRun{1, "space", nullptr}, ""},
      {R"({"t":"module_run","id":1,"module":"tool:x","args":{"action":"start","n":[1,{"b":2,"a":1}]}})",
       ModuleRun{1, "tool:x", value(R"({"action":"start","n":[1,{"b":2,"a":1}]})")}, ""},
      {R"({"t":"module_run","id":1,"module":"m","args":null})", ModuleRun{1, "m", nullptr}, ""},
      {R"(["module_run",4294967295,"m",[true]])", ModuleRun{4294967295u, "m", value("[true]")}, ""},
      {R"({"t":"module_run","module":"space"})", std::nullopt, "missing field `id`"},
      {R"({"t":"module_run","id":1})", std::nullopt, "missing field `module`"},
      {R"({"t":"module_run","id":-1,"module":"space"})", std::nullopt, "invalid value: integer `-1`, expected u32"},
      {R"({"t":"module_run","id":1.5,"module":"space"})", std::nullopt,
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"t":"module_run","id":4294967296,"module":"space"})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"module_run","id":1,"module":7})", std::nullopt, "invalid type: integer `7`, expected a string"},
      {R"({"t":"module_cancel","id":7})", ModuleCancel{7}, ""},
      {R"(["module_cancel"])", std::nullopt,
       "invalid length 0, expected struct variant ViewerMsg::ModuleCancel with at least 1 element"},
      {R"({"t":"bitlocker_key","id":3,"drive":"C:"})", BitlockerKey{3, "C:"}, ""},
      {R"({"t":"bitlocker_key","id":3})", std::nullopt, "missing field `drive`"},
      {R"({"t":"host_settings_get","set":{"x":1}})", HostSettingsGet{}, ""},
      {R"(["host_settings_get",1])", std::nullopt,
       "invalid length 1, expected struct variant ViewerMsg::HostSettingsGet with at most 0 elements"},
      {R"({"t":"trust_request"})", TrustRequest{}, ""},
      {R"({"t":"host_settings","set":{}})", HostSettings{json::Value::object()}, ""},
      {R"({"t":"host_settings","set":{"keep_awake":true,"name":"PC","keep_awake":false}})",
       HostSettings{value(R"({"keep_awake":false,"name":"PC"})")}, ""},
      {R"(["host_settings",{"record_auto":true}])", HostSettings{value(R"({"record_auto":true})")}, ""},
      {R"({"t":"host_settings"})", std::nullopt, "missing field `set`"},
      {R"({"t":"host_settings","set":[]})", std::nullopt, "invalid type: array, expected a map"},
      {R"({"t":"host_settings","set":null})", std::nullopt, "invalid type: null, expected a map"},
      {R"({"t":"diag_upload"})", DiagUpload{""}, ""},
      {R"({"t":"diag_upload","reason":"fps"})", DiagUpload{"fps"}, ""},
      {R"({"t":"diag_upload","reason":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"t":"diag","x":1})", Diag{}, ""},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProtoViewerMsgTools, Console) {
  const Case cases[] = {
      {R"({"t":"console_open","id":5})", ConsoleOpen{5, ""}, ""},
      {R"({"t":"console_open","id":5,"shell":"bash"})", ConsoleOpen{5, "bash"}, ""},
      {R"(["console_open",5,"zsh"])", ConsoleOpen{5, "zsh"}, ""},
      {R"({"t":"console_open","id":5,"shell":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"t":"console_open"})", std::nullopt, "missing field `id`"},
      {R"({"t":"console_window"})", ConsoleWindow{""}, ""},
      {R"({"t":"console_window","shell":"bash"})", ConsoleWindow{"bash"}, ""},
      {R"({"t":"console_run","id":5,"seq":1,"cmd":"ls -l"})", ConsoleRun{5, 1, "ls -l"}, ""},
      {R"(["console_run",5,2,"pwd"])", ConsoleRun{5, 2, "pwd"}, ""},
      {R"({"t":"console_run","id":5,"seq":1})", std::nullopt, "missing field `cmd`"},
      {R"({"t":"console_run","id":5,"cmd":"ls"})", std::nullopt, "missing field `seq`"},
      {R"({"t":"console_run","id":5,"seq":1e0,"cmd":"ls"})", std::nullopt,
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"t":"console_run","id":5,"seq":1,"cmd":"a","cmd":"b"})", std::nullopt, "duplicate field `cmd`"},
      {R"({"t":"console_cancel","id":5})", ConsoleCancel{5}, ""},
      {R"({"t":"console_close","id":5})", ConsoleClose{5}, ""},
      {R"({"t":"console_close","id":"5"})", std::nullopt, R"(invalid type: string "5", expected u32)"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProtoViewerMsgTools, DiagUploadReasonKeepsThreeHundredCharacters) {
  std::string long_reason;
  for (int i = 0; i < 1000; ++i) long_reason += "\xC5\x82";  // "ł", two bytes each
  EXPECT_EQ(diag_upload_reason(long_reason), long_reason.substr(0, 600));
  EXPECT_EQ(diag_upload_reason(std::string(300, 'a')), std::string(300, 'a'));
  EXPECT_EQ(diag_upload_reason(std::string(301, 'a')), std::string(300, 'a'));
  EXPECT_EQ(diag_upload_reason(""), "");
}

}  // namespace
}  // namespace pontra::session
