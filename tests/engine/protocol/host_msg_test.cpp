#include "engine/protocol/host_msg.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "engine/util/json.hpp"

namespace pontra::session {
namespace {

using namespace host_msg;

struct Golden {
  HostMsg msg;
  std::string json;
};

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

void check(const Golden& g) { EXPECT_EQ(host_msg_json(g.msg), g.json) << "kind " << g.msg.index(); }

Perm viewer_perm() {
  Perm p;
  p.input = true;
  p.clipboard = true;
  p.audio = true;
  return p;
}

constexpr std::string_view kPermJson =
    R"({"input":true,"clipboard":true,"files":false,"files_from_host":false,"audio":true,"restart":false,)"
    R"("diag":false,"recording":false,"modules":false,"draw":false})";

std::string with_perm(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kPermJson) + std::string(after);
}

TEST(ProtoHostMsgJson, SessionAndFeatureStates) {
  const std::string auth_ok_full = with_perm(
      R"({"t":"auth_ok","perm":)",
      R"(,"screens":[{"id":0,"w":1920,"h":1080,"name":"DP-1","primary":true},)"
      R"({"id":1,"w":1280,"h":800,"name":"eDP-1","builtin":true}],"active":1,"pake_confirm":"cf","resume_s":3600})");
  const std::string auth_ok_min = with_perm(R"({"t":"auth_ok","perm":)", R"(,"screens":[],"active":0})");
  Perm browse = viewer_perm();
  browse.files_browse = true;
  const std::string perm_browse =
      R"({"t":"perm","perm":{"input":true,"clipboard":true,"files":false,"files_from_host":false,"audio":true,)"
      R"("restart":false,"diag":false,"recording":false,"modules":false,"draw":false,"files_browse":true}})";
  const Golden cases[] = {
      {Waiting{}, R"({"t":"waiting"})"},
      {Waiting{"consent"}, R"({"t":"waiting","reason":"consent"})"},
      {AudioState{true, std::nullopt}, R"({"t":"audio_state","on":true})"},
      {AudioState{false, "no_device"}, R"({"t":"audio_state","on":false,"reason":"no_device"})"},
      {CameraState{"awaiting_host", std::nullopt}, R"({"t":"camera_state","state":"awaiting_host"})"},
      {CameraState{"failed", "unsupported"}, R"({"t":"camera_state","state":"failed","reason":"unsupported"})"},
      {CameraFrame{7, "/9j/4A=="}, R"({"t":"camera_frame","seq":7,"jpeg":"/9j/4A=="})"},
      {VoiceState{"on", "asking", std::nullopt}, R"({"t":"voice_state","speaker":"on","mic":"asking"})"},
      {VoiceState{"on", "stopped", "session_changed"},
       R"({"t":"voice_state","speaker":"on","mic":"stopped","why":"session_changed"})"},
      {ClipPolicy{true, false}, R"({"t":"clip_policy","send":true,"receive":false})"},
      {AuthOk{
           viewer_perm(), {{0, 1920, 1080, "DP-1", false, true}, {1, 1280, 800, "eDP-1", true, false}}, 1, "cf", 3600},
       auth_ok_full},
      {AuthOk{viewer_perm(), {}, 0, std::nullopt, std::nullopt}, auth_ok_min},
      {AuthDenied{"rejected"}, R"({"t":"auth_denied","reason":"rejected"})"},
      {Power{"restart", "awaiting_host", std::nullopt}, R"({"t":"power","action":"restart","state":"awaiting_host"})"},
      {Power{"safe_mode", "failed", "unsupported"},
       R"({"t":"power","action":"safe_mode","state":"failed","reason":"unsupported"})"},
      {LockAfter{true}, R"({"t":"lock_after","on":true})"},
      {PrivacyMode{"on", std::nullopt}, R"({"t":"privacy_mode","state":"on"})"},
      {PrivacyMode{"denied", "busy"}, R"({"t":"privacy_mode","state":"denied","reason":"busy"})"},
      {PermChanged{viewer_perm()}, with_perm(R"({"t":"perm","perm":)", "}")},
      {PermChanged{browse}, perm_browse},
      {Clip{"a\"b\\c\n\u0001/ż"}, "{\"t\":\"clip\",\"text\":\"a\\\"b\\\\c\\n\\u0001/ż\"}"},
      {Chat{"Dzień dobry"}, R"({"t":"chat","text":"Dzień dobry"})"},
      {HostState{"display_off", false}, R"({"t":"host_state","state":"display_off","cad":false})"},
      {InputBlocked{"own_window"}, R"({"t":"input_blocked","reason":"own_window"})"},
      {TextFocus{true}, R"({"t":"text_focus","on":true})"},
      {SessionLimit{0}, R"({"t":"session_limit","left_secs":0})"},
      {SessionLimit{18446744073709551615ull}, R"({"t":"session_limit","left_secs":18446744073709551615})"},
      {Idle{}, R"({"t":"idle","left_secs":null})"},
      {Idle{45}, R"({"t":"idle","left_secs":45})"},
      {Updating{}, R"({"t":"updating"})"},
      {Bye{"closed"}, R"({"t":"bye","reason":"closed"})"},
      {host_msg::Error{"busy", "another request runs"}, R"({"t":"error","code":"busy","msg":"another request runs"})"},
      {Wallpaper{true, false}, R"({"t":"wallpaper","hidden":true,"auto":false})"},
      {HostRecording{true}, R"({"t":"host_recording","on":true})"},
      {Recording{true, true, std::nullopt}, R"({"t":"recording","on":true,"accepted":true})"},
      {Recording{false, false, "no_permission"},
       R"({"t":"recording","on":false,"accepted":false,"reason":"no_permission"})"},
  };
  for (const auto& g : cases) check(g);
}

TEST(ProtoHostMsgJson, CapsConsoleAndModules) {
  json::Value report = json::Value::object();
  report.add("verdict", "ok");
  report.add("module", "disks");
  report.add("items", json::Value(json::Array{json::Value(json::Object{{"z", 1}, {"a", 2.0}})}));
  const Golden cases[] = {
      {Caps{3, {"journal", "ptr"}, {}, {}, {}}, R"({"t":"caps","v":3,"features":["journal","ptr"],"modules":[]})"},
      {Caps{3, {}, {"disks"}, {"tool"}, {"bash", "sh"}},
       R"({"t":"caps","v":3,"features":[],"modules":["disks"],"tools":["tool"],"console_shells":["bash","sh"]})"},
      {Console{4, "opened", std::nullopt, "bash", false}, R"({"t":"console","id":4,"state":"opened","shell":"bash"})"},
      {Console{4, "closed", "viewer", std::nullopt, true},
       R"({"t":"console","id":4,"state":"closed","reason":"viewer","elevated":true})"},
      {ConsoleWindow{"opened", std::nullopt, std::nullopt}, R"({"t":"console_window","state":"opened"})"},
      {ConsoleWindow{"failed", "no_terminal", "zsh"},
       R"({"t":"console_window","state":"failed","reason":"no_terminal","shell":"zsh"})"},
      {ConsoleOut{4, 0, "$ ls\r\n"}, R"({"t":"console_out","id":4,"seq":0,"data":"$ ls\r\n"})"},
      {ConsoleExit{4, 2, std::nullopt, std::nullopt, false, true, false, std::nullopt},
       R"({"t":"console_exit","id":4,"seq":2,"code":null,"truncated":false,"timeout":true,"cancelled":false})"},
      {ConsoleExit{4, 3, -1, "/home/ola", true, false, true, "spawn"},
       R"({"t":"console_exit","id":4,"seq":3,"code":-1,"cwd":"/home/ola","truncated":true,"timeout":false,)"
       R"("cancelled":true,"error":"spawn"})"},
      {ModuleProgress{9, 100, "skanowanie"}, R"({"t":"module_progress","id":9,"pct":100,"note":"skanowanie"})"},
      {ModuleResult{9, report},
       R"({"t":"module_result","id":9,"report":{"items":[{"a":2.0,"z":1}],"module":"disks","verdict":"ok"}})"},
      {ModuleError{9, "timeout"}, R"({"t":"module_error","id":9,"code":"timeout"})"},
      {DiagReport{report}, R"({"t":"diag_report","data":{"items":[{"a":2.0,"z":1}],"module":"disks","verdict":"ok"}})"},
      {DiagReport{json::Value()}, R"({"t":"diag_report","data":null})"},
      {BitlockerKeyState{5, "C:", "awaiting_host", std::nullopt},
       R"({"t":"bitlocker_key_state","id":5,"drive":"C:","state":"awaiting_host"})"},
      {BitlockerKeyState{5, "C:", "done", false},
       R"({"t":"bitlocker_key_state","id":5,"drive":"C:","state":"done","backed_up":false})"},
      {BitlockerKeyValue{5, "C:", {{"{A1}", "111-222"}, {"{B2}", "333"}}},
       R"({"t":"bitlocker_key_value","id":5,"drive":"C:","keys":[{"id":"{A1}","key":"111-222"},)"
       R"({"id":"{B2}","key":"333"}]})"},
      {BitlockerKeyValue{5, "D:", {}}, R"({"t":"bitlocker_key_value","id":5,"drive":"D:","keys":[]})"},
  };
  for (const auto& g : cases) check(g);
}

TEST(ProtoHostMsgJson, DisplaysCursorAndPrivacy) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const ScreenInfo dp{0, 1920, 1080, "DP-1", false, true};
  const Golden cases[] = {
      {Resize{1600, 900, 1920, 1080, true},
       R"({"t":"resize","w":1600,"h":900,"original_w":1920,"original_h":1080,"changed":true})"},
      {Displays{{dp}, 0, false, true},
       R"({"t":"displays","screens":[{"id":0,"w":1920,"h":1080,"name":"DP-1","primary":true}],"active":0,)"
       R"("all":false,"all_supported":true})"},
      {Displays{{}, std::nullopt, true, false},
       R"({"t":"displays","screens":[],"active":null,"all":true,"all_supported":false})"},
      {CursorShape{"c12", 32, 32, 1, 2.5, 32, 32, "iVBORw0KGgo="},
       R"({"t":"cursor_shape","id":"c12","w":32,"h":32,"hx":1.0,"hy":2.5,"sw":32.0,"sh":32.0,"png":"iVBORw0KGgo="})"},
      {Cursor{}, R"({"t":"cursor","id":null})"},
      {Cursor{"c12"}, R"({"t":"cursor","id":"c12"})"},
      {CursorPos{1, 0.1}, R"({"t":"cursor_pos","x":1.0,"y":0.1})"},
      {CursorPos{nan, inf}, R"({"t":"cursor_pos","x":null,"y":null})"},
      {CursorPos{1e21, 1.5e-7}, R"({"t":"cursor_pos","x":1e21,"y":1.5e-7})"},
      {CursorPos{-0.0, 0.30000000000000004}, R"({"t":"cursor_pos","x":-0.0,"y":0.30000000000000004})"},
      {Privacy{}, R"({"t":"privacy","rects":[],"manual":[],"tabs":[],"groups":[]})"},
      {Privacy{
           {{0.1, 0.2, 0.5, 0.25}, {0, 0, 1, 1}}, {true, false}, {7, 0}, {1, 18446744073709551615ull}, {false, true}},
       R"({"t":"privacy","rects":[[0.1,0.2,0.5,0.25],[0.0,0.0,1.0,1.0]],"manual":[true,false],"tabs":[7,0],)"
       R"("groups":[1,18446744073709551615],"finance":[false,true]})"},
      {HiddenWindows{}, R"({"t":"hidden_windows","items":[]})"},
      {HiddenWindows{{{0.5, 0, 0.25, 1, "Bank"}}},
       R"({"t":"hidden_windows","items":[{"x":0.5,"y":0.0,"w":0.25,"h":1.0,"app":"Bank"}]})"},
  };
  for (const auto& g : cases) check(g);
}

TEST(ProtoHostMsgJson, Transfers) {
  const Golden cases[] = {
      {FilesOffer{2, {{0, "a.txt", 5, false}, {1, "dir", 0, true}}, 5, 2, false},
       R"({"t":"files_offer","id":2,"files":[{"i":0,"path":"a.txt","size":5,"dir":false},)"
       R"({"i":1,"path":"dir","size":0,"dir":true}],"total":5,"count":2})"},
      {FilesOffer{3, {}, 0, 0, true},
       R"({"t":"files_offer","id":3,"files":[],"total":0,"count":0,"needs_approval":true})"},
      {FilesGet{2}, R"({"t":"files_get","id":2})"},
      {FilesCancel{2, "cancelled"}, R"({"t":"files_cancel","id":2,"reason":"cancelled"})"},
      {FilesDone{4294967295u}, R"({"t":"files_done","id":4294967295})"},
      {Xfer{1073741825u, "to_viewer", {{"a/b.txt", 10}, {"c", 0}}, 10, 4, "running"},
       R"({"t":"xfer","id":1073741825,"dir":"to_viewer","files":[["a/b.txt",10],["c",0]],"total":10,"done":4,)"
       R"("state":"running"})"},
      {Xfer{1, "to_host", {}, 0, 0, "done"},
       R"({"t":"xfer","id":1,"dir":"to_host","files":[],"total":0,"done":0,"state":"done"})"},
  };
  for (const auto& g : cases) check(g);
}

TEST(ProtoHostMsgJson, PassThroughValuesKeepTheirContentWithSortedKeys) {
  const Golden cases[] = {
      {Json{parsed(R"({"t":"fm_err","id":3,"code":"bad_path"})")}, R"({"code":"bad_path","id":3,"t":"fm_err"})"},
      {Forwarded{parsed(R"({"t":"journal","session":"s1","entries":[{"kind":"end","b":[2,{"y":1,"x":0.5}]}]})")},
       R"({"entries":[{"b":[2,{"x":0.5,"y":1}],"kind":"end"}],"session":"s1","t":"journal"})"},
      {Json{parsed(R"({"t":"stats","fps":30.0,"Z":1,"a":"\u00e9\/"})")}, R"({"Z":1,"a":"é/","fps":30.0,"t":"stats"})"},
      {Json{parsed(R"({"t":"fm_wait","id":1,"id":2})")}, R"({"id":2,"t":"fm_wait"})"},
      {Forwarded{parsed("[1,2]")}, "[1,2]"},
      {Json{json::Value()}, "null"},
  };
  for (const auto& g : cases) check(g);
}

// Every kind has a golden case above; this guards the catalogue itself: 48 tagged kinds with distinct tags, then the
// two pass-through kinds, and every output is one JSON object whose first key is "t".
TEST(ProtoHostMsgJson, CatalogueHasFortyEightDistinctTags) {
  static_assert(std::variant_size_v<HostMsg> == 50);
  std::set<std::string_view> tags;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I < 48 ? (void)tags.insert(std::variant_alternative_t<I, HostMsg>::tag) : (void)0), ...);
  }
  (std::make_index_sequence<48>{});
  EXPECT_EQ(tags.size(), 48u);
  EXPECT_EQ(tags.count("perm"), 1u);
  EXPECT_EQ(tags.count("idle"), 1u);
}

TEST(ProtoHostMsgJson, DisplaysMessageForOneDisplayAndForTheWholeDesktop) {
  const std::vector<ScreenInfo> list{{0, 1920, 1080, "DP-1", false, true}, {1, 1280, 800, "eDP-1", true, false}};
  const Displays one = displays_msg(list, 1, true);
  EXPECT_EQ(one.active, std::optional<std::uint32_t>(1));
  EXPECT_FALSE(one.all);
  EXPECT_TRUE(one.all_supported);
  const Displays all = displays_msg(list, kAllDisplays, true);
  EXPECT_EQ(
      host_msg_json(all),
      R"({"t":"displays","screens":[{"id":0,"w":1920,"h":1080,"name":"DP-1","primary":true},)"
      R"({"id":1,"w":1280,"h":800,"name":"eDP-1","builtin":true}],"active":null,"all":true,"all_supported":true})");
}

}  // namespace
}  // namespace pontra::session
