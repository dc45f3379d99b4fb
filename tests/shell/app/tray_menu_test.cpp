// The tray's menu, tooltip and texts as data.

#include "shell/core/tray_menu.hpp"

#include <gtest/gtest.h>

#include "engine/util/json.hpp"

namespace pontra::app {
namespace {

SessionInfo record(std::string id, std::string name, std::optional<std::string> alias = std::nullopt,
                   std::optional<std::string> account = std::nullopt) {
  SessionInfo s;
  s.session = "s";
  s.from_id = std::move(id);
  s.from_name = std::move(name);
  s.from_alias = std::move(alias);
  s.account = std::move(account);
  return s;
}

std::vector<std::string> ids(const std::vector<TrayItem>& items) {
  std::vector<std::string> out;
  for (const TrayItem& i : items) out.push_back(i.separator() ? "---" : i.id);
  return out;
}

TEST(TrayMenu, ItemsFollowTheSessions) {
  const Texts t = builtin_tray_texts();
  struct Case {
    std::vector<TraySession> sessions;
    std::vector<std::string> ids;
    std::string tooltip;
  };
  const std::vector<Case> cases = {
      {{}, {"open", "quit"}, "Pontra"},
      {{{"s1", "Anna", false}}, {"who:s1", "show:s1", "end:s1", "---", "open", "quit"}, "Connected: Anna"},
      {{{"a", "Anna", true}, {"b", "Bob", false}},
       {"who:a", "camoff:a", "show:a", "end:a", "who:b", "show:b", "end:b", "end_all", "---", "open", "quit"},
       "Camera on: Anna\nConnected: Anna\nConnected: Bob"},
  };
  for (const Case& c : cases) {
    const auto items = tray_menu_items(t, c.sessions);
    EXPECT_EQ(ids(items), c.ids);
    EXPECT_EQ(tray_tooltip(t, c.sessions), c.tooltip);
  }
  const auto items = tray_menu_items(t, {{"s1", "Anna", true}});
  EXPECT_EQ(items[0], (TrayItem{"who:s1", "Connected: Anna", false}));
  EXPECT_EQ(items[1], (TrayItem{"camoff:s1", "Turn off camera", true}));
  EXPECT_EQ(items[3], (TrayItem{"end:s1", "Disconnect", true}));
}

TEST(TrayMenu, LabelsFallBackAndSessionsSort) {
  EXPECT_EQ(tray_label(record("123456789", "Anna", "Biuro")), "Biuro");
  EXPECT_EQ(tray_label(record("123456789", "Anna", "")), "Anna");
  EXPECT_EQ(tray_label(record("123456789", "", "")), "123456789");
  EXPECT_EQ(tray_label(record("123456789", "", std::nullopt, "jan@x.pl")), "123456789 (jan@x.pl)");

  KeyedMap<SessionInfo> sessions;
  sessions.emplace("b-2", record("2", "Bob"));
  sessions.emplace("a-1", record("1", "Anna"));
  KeyedSet camera;
  camera.insert("b-2");
  EXPECT_EQ(tray_sessions(sessions, camera), (std::vector<TraySession>{{"a-1", "Anna", false}, {"b-2", "Bob", true}}));
}

TEST(TrayMenu, NameIsFilledEverywhere) {
  EXPECT_EQ(fill_name("{name} i {name}", "Ala"), "Ala i Ala");
  EXPECT_EQ(fill_name("Połączono", "Ala"), "Połączono");
  EXPECT_EQ(fill_name("{nam}{name}}", "{name}"), "{nam}{name}}");
}

TEST(TrayMenu, TextsFromThePages) {
  struct Case {
    const char* json;
    bool ok;
    const char* disconnect = "";  // expected when accepted
  };
  const Case cases[] = {
      {R"(["Otwórz","Zakończ","Nie teraz"])", true, "Disconnect"},
      {R"(["1","2","3","4","5","Rozłącz","7","8","9","10"])", true, "Rozłącz"},
      {R"(["1","2","3","4","5","6","7","8","9","10","11"])", false},
      {R"(["1","2"])", false},
      {R"({"open":"O","quit_refused":"N"})", false},
      {R"({"open":"O","quit":"Q","quit_refused":"N","disconnect":"R","other":1})", true, "R"},
      {R"({"open":"O","quit":"Q","quit":"Q2","quit_refused":"N"})", false},
      {R"({"open":"O","quit":null,"quit_refused":"N"})", false},
      {R"("open")", false},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    auto texts = read_tray_texts(*v);
    EXPECT_EQ(texts.has_value(), c.ok) << c.json;
    if (texts && c.ok) {
      EXPECT_EQ(texts->disconnect, c.disconnect) << c.json;
    }
  }
  auto three = read_tray_texts(*json::parse(R"(["O","Q","N"])"));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->hide, "");
  EXPECT_EQ(three->camera_on, "Camera on: {name}");
}

TEST(TrayMenu, StoredTextsReplaceTheBuiltInOnes) {
  clear_tray_texts();
  EXPECT_EQ(current_tray_texts().quit_refused, "Pontra can't be closed remotely during a session.");
  EXPECT_EQ(current_tray_texts().hide, "Hide Window");
  Texts t = builtin_tray_texts();
  t.quit = "Zakończ";
  store_tray_texts(t);
  EXPECT_EQ(current_tray_texts().quit, "Zakończ");
  clear_tray_texts();
}

}  // namespace
}  // namespace pontra::app
