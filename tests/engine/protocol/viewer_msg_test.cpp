#include "engine/protocol/viewer_msg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "viewer_case.hpp"

namespace pontra::session {
namespace {

using namespace viewer_msg;

using test::Case;
using test::check;

TEST(ProtoViewerMsgEnvelope, TagsFormsAndTextRules) {
  const std::string deep_ok = R"({"t":"stay","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string deep_bad = R"({"t":"stay","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  const Case cases[] = {
      {R"({"x":1,"t":"stay"})", Stay{}, ""},
      {R"({"t":"stay","t":"stay"})", std::nullopt, "duplicate field `t`"},
      {R"({"x":1})", std::nullopt, "missing field `t`"},
      {R"({"t":1})", std::nullopt, "invalid type: integer `1`, expected a tag string"},
      {R"({"t":null})", std::nullopt, "invalid type: null, expected a tag string"},
      {R"("stay")", std::nullopt, R"(invalid type: string "stay", expected enum ViewerMsg)"},
      {"7", std::nullopt, "invalid type: integer `7`, expected enum ViewerMsg"},
      {"[]", std::nullopt, "invalid length 0, expected enum ViewerMsg with a tag"},
      {R"(["stay"])", Stay{}, ""},
      {R"(["stay",1])", std::nullopt,
       "invalid length 1, expected struct variant ViewerMsg::Stay with at most 0 elements"},
      {R"({"t":"cad","code":"x","b":999})", Cad{}, ""},
      {R"({"t":"type_keys_stop"})", TypeKeysStop{}, ""},
      {" \t\r\n{\"t\":\"stay\"} \n", Stay{}, ""},
      {"", std::nullopt, ""},
      {" \n\t", std::nullopt, ""},
      {R"({"t":"stay"}{"t":"stay"})", std::nullopt, ""},
      {R"({"t":"stay"} x)", std::nullopt, ""},
      {"\xEF\xBB\xBF{\"t\":\"stay\"}", std::nullopt, ""},
      {"{\"t\":\"chat\",\"text\":\"\xC3\"}", std::nullopt, ""},
      {"{\"t\":\"stay\",\"x\":\"\xFF\"}", std::nullopt, ""},
      {R"({"t":"chat","text":"ok"})", Chat{"ok"}, ""},
      {deep_ok, Stay{}, ""},
      {deep_bad, std::nullopt, ""},
      {R"({"t":"nav","dir":"back"})", std::nullopt, ""},
  };
  for (const auto& c : cases) check(c);
}

// A NUL byte must not end the message early: what follows it is never left unchecked.
TEST(ProtoViewerMsgEnvelope, NulByteFailsTheMessage) {
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"{\"t\":\"stay\"}\0{\"t\":\"diag\"}"sv, std::nullopt, "invalid text: NUL byte at line 1 column 13"},
      {"{\"t\":\"chat\",\"text\":\"a\"}\0\xFF\xFE"sv, std::nullopt, ""},
      {"{\"t\":\"chat\",\"text\":\"a\"}\0 "sv, std::nullopt, ""},
      {"[\"stay\"]\0"sv, std::nullopt, ""},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProtoViewerMsgEnvelope, UnknownTagListsAcceptedTagsInCatalogueOrder) {
  auto got = decode_viewer_msg(R"({"t":"Stay"})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "unknown variant `Stay`, expected one of `hello`, `pake`, `mm`, `mb`, `text_focus_watch`, "
            "`journal_watch`, `stay`, `wh`, `kd`, `ku`, `text`, `txt`, `type_keys`, `type_keys_stop`, `clip`, "
            "`clip_policy`, `chat`, `draw`, `audio`, `camera`, `camera_ack`, `voice`, `voice_mic`, `module_run`, "
            "`module_cancel`, `bitlocker_key`, `host_settings_get`, `trust_request`, `diag_upload`, "
            "`host_settings`, `screen`, `cad`, `power`, `lock_after`, `console_open`, `console_window`, "
            "`console_run`, `console_cancel`, `console_close`, `privacy_mode`, `diag`, `files_offer`, `files_get`, "
            "`files_cancel`, `fm_list`, `fm_get`, `fm_put`, `fm_put_part`, `fm_rename`, `fm_mkdir`, `fm_delete`, "
            "`fm_cancel`, `recording`, `resize_request`, `displays`, `select_display`, `wallpaper`, `cursor_mode`, "
            "`privacy_close`, `vstats`, `quality`");
}

// Every kind's tag, in catalogue order; each decodes from its minimal message to the kind at its own index.
TEST(ProtoViewerMsgEnvelope, KindsAndTagsAgree) {
  const std::pair<std::string_view, std::string_view> kinds[] = {
      {"hello", "{}"},
      {"pake", R"({"msg":"m","confirm":"c"})"},
      {"mm", R"({"x":0,"y":0})"},
      {"mb", R"({"b":0,"d":true})"},
      {"text_focus_watch", "{}"},
      {"journal_watch", R"({"on":true})"},
      {"stay", "{}"},
      {"wh", "{}"},
      {"kd", R"({"code":"KeyA"})"},
      {"ku", R"({"code":"KeyA"})"},
      {"text", R"({"text":"a"})"},
      {"type_keys", R"({"text":"a"})"},
      {"type_keys_stop", "{}"},
      {"clip", R"({"text":"a"})"},
      {"clip_policy", R"({"send":true,"receive":true})"},
      {"chat", R"({"text":"a"})"},
      {"draw", R"({"id":1,"pts":[]})"},
      {"audio", R"({"on":true})"},
      {"camera", R"({"on":true})"},
      {"camera_ack", R"({"seq":1})"},
      {"voice", R"({"talk":true})"},
      {"voice_mic", R"({"on":true})"},
      {"module_run", R"({"id":1,"module":"space"})"},
      {"module_cancel", R"({"id":1})"},
      {"bitlocker_key", R"({"id":1,"drive":"C:"})"},
      {"host_settings_get", "{}"},
      {"trust_request", "{}"},
      {"diag_upload", "{}"},
      {"host_settings", R"({"set":{}})"},
      {"screen", R"({"id":1})"},
      {"cad", "{}"},
      {"power", R"({"action":"lock"})"},
      {"lock_after", R"({"on":true})"},
      {"console_open", R"({"id":1})"},
      {"console_window", "{}"},
      {"console_run", R"({"id":1,"seq":1,"cmd":"ls"})"},
      {"console_cancel", R"({"id":1})"},
      {"console_close", R"({"id":1})"},
      {"privacy_mode", R"({"on":true})"},
      {"diag", "{}"},
      {"files_offer", R"({"id":1,"files":[]})"},
      {"files_get", R"({"id":1})"},
      {"files_cancel", R"({"id":1})"},
      {"fm_list", R"({"id":1})"},
      {"fm_get", R"({"id":1,"path":"/"})"},
      {"fm_put", R"({"id":1,"dir":"/","files":[]})"},
      {"fm_put_part", R"({"id":1,"files":[]})"},
      {"fm_rename", R"({"id":1,"path":"/a","name":"b"})"},
      {"fm_mkdir", R"({"id":1,"path":"/","name":"b"})"},
      {"fm_delete", R"({"id":1,"paths":[]})"},
      {"fm_cancel", R"({"id":1})"},
      {"recording", R"({"on":true})"},
      {"resize_request", "{}"},
      {"displays", "{}"},
      {"select_display", "{}"},
      {"wallpaper", "{}"},
      {"cursor_mode", R"({"mode":"local"})"},
      {"privacy_close", R"({"id":1})"},
      {"vstats", "{}"},
      {"quality", "{}"},
  };
  ASSERT_EQ(std::size(kinds), std::variant_size_v<ViewerMsg>);
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    const auto [tag, body] = kinds[i];
    SCOPED_TRACE(std::string(tag));
    EXPECT_EQ(viewer_kind_tag(static_cast<ViewerKind>(i)), tag);
    std::string text = R"({"t":")" + std::string(tag) + "\"";
    if (body.size() > 2) text += "," + std::string(body.substr(1, body.size() - 2));
    text += "}";
    auto got = decode_viewer_msg(text);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->index(), i);
  }
}

TEST(ProtoViewerMsgOpening, HelloAndPake) {
  const Case cases[] = {
      {R"({"t":"hello"})", Hello{std::nullopt, false, "", false, ""}, ""},
      {R"(["hello"])", Hello{}, ""},
      {R"({"t":"hello","password":null,"name":"A"})", Hello{std::nullopt, false, "A", false, ""}, ""},
      {R"({"t":"hello","password":"secret"})", Hello{"secret", false, "", false, ""}, ""},
      {R"({"t":"hello","pake":true,"name":"Ola","idle":true,"win":"0a1b","extra":[1]})",
       Hello{std::nullopt, true, "Ola", true, "0a1b"}, ""},
      {R"(["hello",null,true,"Ola",true,"ff"])", Hello{std::nullopt, true, "Ola", true, "ff"}, ""},
      {R"(["hello",null,true,"Ola",true,"ff",0])", std::nullopt,
       "invalid length 6, expected struct variant ViewerMsg::Hello with at most 5 elements"},
      {R"({"t":"hello","name":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"t":"hello","pake":null})", std::nullopt, "invalid type: null, expected a boolean"},
      {R"({"t":"hello","idle":"true"})", std::nullopt, R"(invalid type: string "true", expected a boolean)"},
      {R"({"t":"hello","password":7})", std::nullopt, "invalid type: integer `7`, expected a string"},
      {R"({"t":"hello","win":"a","win":"b"})", std::nullopt, "duplicate field `win`"},
      {R"({"t":"pake","msg":"m","confirm":"c"})", Pake{"m", "c"}, ""},
      {R"(["pake","m","c"])", Pake{"m", "c"}, ""},
      {R"({"t":"pake","msg":"m"})", std::nullopt, "missing field `confirm`"},
      {R"({"t":"pake"})", std::nullopt, "missing field `msg`"},
      {R"({"t":"pake","msg":null,"confirm":"c"})", std::nullopt, "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProtoViewerMsgInput, PointerAndWheel) {
  const Case cases[] = {
      {R"({"t":"mm","x":0.5,"y":0.5,"z":1})", Mm{0.5, 0.5}, ""},
      {R"(["mm",0.5,0.25])", Mm{0.5, 0.25}, ""},
      {R"({"t":"mm","x":1,"y":0})", Mm{1.0, 0.0}, ""},
      {R"({"t":"mm","x":-2.5e-1,"y":18446744073709551615})", Mm{-0.25, 18446744073709551615.0}, ""},
      {R"({"t":"mm","x":0.5})", std::nullopt, "missing field `y`"},
      {R"({"t":"mm","x":"0.5","y":0.5})", std::nullopt, R"(invalid type: string "0.5", expected f64)"},
      {R"({"t":"mm","x":null,"y":0.5})", std::nullopt, "invalid type: null, expected f64"},
      {R"(["mm",0.5])", std::nullopt,
       "invalid length 1, expected struct variant ViewerMsg::Mm with at least 2 elements"},
      {R"({"t":"mb","b":0,"d":true})", Mb{0, true}, ""},
      {R"(["mb",2,false])", Mb{2, false}, ""},
      {R"({"t":"mb","b":255,"d":false})", Mb{255, false}, ""},
      {R"({"t":"mb","b":256,"d":true})", std::nullopt, "invalid value: integer `256`, expected u8"},
      {R"({"t":"mb","b":-1,"d":true})", std::nullopt, "invalid value: integer `-1`, expected u8"},
      {R"({"t":"mb","b":1.0,"d":true})", std::nullopt, "invalid type: floating point `1.0`, expected u8"},
      {R"({"t":"mb","b":1e0,"d":true})", std::nullopt, "invalid type: floating point `1.0`, expected u8"},
      {R"({"t":"mb","b":0,"d":1})", std::nullopt, "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"mb","d":true})", std::nullopt, "missing field `b`"},
      {R"({"t":"wh"})", Wh{0, 0}, ""},
      {R"({"t":"wh","dy":120})", Wh{0, 120}, ""},
      {R"(["wh",-40])", Wh{-40, 0}, ""},
      {R"({"t":"wh","dx":null})", std::nullopt, "invalid type: null, expected f64"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProtoViewerMsgInput, KeysTextAndWatches) {
  const Case cases[] = {
      {R"({"t":"kd","code":"KeyA"})", Kd{"KeyA", {}}, ""},
      {R"({"t":"ku","code":"KeyA","mods":[]})", Ku{"KeyA", {}}, ""},
      {R"(["kd","KeyA",["Shift","Control"]])", Kd{"KeyA", {"Shift", "Control"}}, ""},
      {R"({"t":"kd","mods":["Shift"]})", std::nullopt, "missing field `code`"},
      {R"({"t":"kd","code":"KeyA","mods":"Shift"})", std::nullopt,
       R"(invalid type: string "Shift", expected an array)"},
      {R"({"t":"ku","code":"KeyA","mods":[1]})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"({"t":"kd","code":"KeyA","mods":null})", std::nullopt, "invalid type: null, expected an array"},
      {R"({"t":"txt","text":"é"})", Text{"é"}, ""},
      {R"({"t":"text","text":"é"})", Text{"é"}, ""},
      {R"(["txt","\u00e9"])", Text{"é"}, ""},
      {R"({"t":"text"})", std::nullopt, "missing field `text`"},
      {R"({"t":"type_keys","text":"line\nnext"})", TypeKeys{"line\nnext"}, ""},
      {R"({"t":"type_keys","text":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"t":"text_focus_watch"})", TextFocusWatch{false}, ""},
      {R"({"t":"text_focus_watch","on":true})", TextFocusWatch{true}, ""},
      {R"({"t":"journal_watch","on":true})", JournalWatch{true}, ""},
      {R"({"t":"journal_watch"})", std::nullopt, "missing field `on`"},
      {R"(["journal_watch"])", std::nullopt,
       "invalid length 0, expected struct variant ViewerMsg::JournalWatch with at least 1 element"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProtoViewerMsgChatDraw, FieldsAndShapes) {
  // A chat line has no length bound of its own: 500 characters, multi-byte ones too, decode unchanged.
  std::string long_line;
  for (int i = 0; i < 250; ++i) long_line += i % 2 == 0 ? "ż" : "a";
  long_line += std::string(250, 'b');
  const std::string long_chat = R"({"t":"chat","text":")" + long_line + "\"}";
  const Case cases[] = {
      {long_chat, Chat{long_line}, ""},
      {R"({"t":"chat","text":""})", Chat{""}, ""},
      {R"(["chat","hej"])", Chat{"hej"}, ""},
      {R"({"t":"chat"})", std::nullopt, "missing field `text`"},
      {R"({"t":"chat","text":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"(["chat"])", std::nullopt,
       "invalid length 0, expected struct variant ViewerMsg::Chat with at least 1 element"},
      {R"({"t":"draw","id":3,"pts":[[0.25,0.5],[0.3,0.55]]})", Draw{3, {{0.25, 0.5}, {0.3, 0.55}}, false}, ""},
      {R"({"t":"draw","id":3,"pts":[[0,1]],"end":true})", Draw{3, {{0.0, 1.0}}, true}, ""},
      {R"({"t":"draw","id":3,"pts":[],"end":true})", Draw{3, {}, true}, ""},
      {R"({"t":"draw","id":3,"pts":[[1.5,-0.2]]})", Draw{3, {{1.5, -0.2}}, false}, ""},
      {R"(["draw",3,[[0.5,0.5]]])", Draw{3, {{0.5, 0.5}}, false}, ""},
      {R"(["draw",4294967295,[],true])", Draw{4294967295u, {}, true}, ""},
      {R"({"t":"draw","id":3,"pts":[[0.1,0.2,0.3]]})", std::nullopt, "invalid length 3, expected a point [x, y]"},
      {R"({"t":"draw","id":3,"pts":[[0.1]]})", std::nullopt, "invalid length 1, expected a point [x, y]"},
      {R"({"t":"draw","id":3,"pts":[[0.1,null]]})", std::nullopt, "invalid type: null, expected f64"},
      {R"({"t":"draw","id":3,"pts":[{"x":0.1,"y":0.2}]})", std::nullopt,
       "invalid type: object, expected a point [x, y]"},
      {R"({"t":"draw","id":3,"pts":null})", std::nullopt, "invalid type: null, expected an array"},
      {R"({"t":"draw","id":-1,"pts":[]})", std::nullopt, "invalid value: integer `-1`, expected u32"},
      {R"({"t":"draw","id":4294967296,"pts":[]})", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"draw","id":3,"pts":[],"end":null})", std::nullopt, "invalid type: null, expected a boolean"},
      {R"({"t":"draw"})", std::nullopt, "missing field `id`"},
      {R"({"t":"draw","id":3})", std::nullopt, "missing field `pts`"},
      {R"(["draw",3])", std::nullopt,
       "invalid length 1, expected struct variant ViewerMsg::Draw with at least 2 elements"},
      {R"(["draw",3,[],false,1])", std::nullopt,
       "invalid length 4, expected struct variant ViewerMsg::Draw with at most 3 elements"},
  };
  for (const auto& c : cases) check(c);
}

}  // namespace
}  // namespace pontra::session
