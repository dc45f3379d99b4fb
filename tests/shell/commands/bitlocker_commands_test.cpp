// The consent window's key commands through the real glue: the parked keys taken once by the right window only,
// and the key file saved byte for byte where an injected save dialog points.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "engine/util/json.hpp"
#include "shell/commands/bitlocker.hpp"
#include "shell/ui/dialogs.hpp"
#include "support/file_size_limit.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_dialogs.hpp"

namespace pontra::test {
namespace {

class BitlockerCommands : public CommandTest {
 protected:
  BitlockerCommands() { LogCapture::get().take(); }
  ~BitlockerCommands() override { ui::set_file_dialogs(nullptr); }

  void park(const std::string& session, std::uint32_t id, std::vector<std::pair<std::string, std::string>> keys) {
    app::ShownBitlockerKeys entry;
    entry.request_id = id;
    for (auto& [kid, key] : keys) entry.items.emplace_back(kid, key);
    state().shown_bitlocker_keys.with(
        [&](app::KeyedMap<app::ShownBitlockerKeys>& shown) { shown[session] = std::move(entry); });
  }
  bool parked(const std::string& session) {
    return state().shown_bitlocker_keys.with([&](auto& shown) { return shown.contains(session); });
  }
  std::string take_from(std::string window, std::string_view args) {
    ui::Invocation inv;
    inv.window = std::move(window);
    inv.command = "bitlocker_key_take";
    inv.args = *json::parse(args);
    return call_in(table_, std::move(inv));
  }
  ScriptedDialogs* dialogs(std::optional<std::filesystem::path> answer) {
    return ScriptedDialogs::install(std::move(answer));
  }
  std::string save(std::string_view content, std::string_view name = "BitLocker-C-2026-12-16.pontrakey") {
    json::Value args = json::Value::object();
    args.add("content", json::Value(content));
    args.add("name", json::Value(name));
    return call("bitlocker_key_save", json::write(args));
  }
  std::vector<std::string> app_lines() {
    std::vector<std::string> out;
    for (const auto& r : LogCapture::get().take()) {
      if (r.target == "app") out.push_back(r.message);
    }
    return out;
  }
};

TEST_F(BitlockerCommands, OnlyTheSessionsConsentWindowTakesItsKeysOnce) {
  park("s1", 7, {{"C:", "111111-222222"}, {"D:", "333333-\"444444\""}});
  park("a-b_2", 9, {{"E:", "555555"}});
  struct Case {
    const char* window;
    const char* args;
    std::string answer;
  };
  const Case cases[] = {
      {"main", R"({"session":"s1","id":7})", err("forbidden")},
      {"accept-s2", R"({"session":"s1","id":7})", err("forbidden")},
      {"accept-s1", R"({"session":"s.1","id":7})", err("forbidden")},
      {"accept-s1", R"({"session":"s 1","id":7})", err("forbidden")},
      {"accept-", R"({"session":"","id":7})", err("forbidden")},
      {"accept-s1", R"({"session":"s1","id":6})", err("gone")},  // stale: the entry stays
      {"accept-s1", R"({"session":"s1","id":7})",
       ok(R"([{"id":"C:","key":"111111-222222"},{"id":"D:","key":"333333-\"444444\""}])")},
      {"accept-s1", R"({"session":"s1","id":7})", err("gone")},
      {"accept-ab2", R"({"session":"a-b_2","id":9})", err("forbidden")},
      {"accept-a-b_2", R"({"session":"a-b_2","id":9})", ok(R"([{"id":"E:","key":"555555"}])")},
      {"accept-s1", R"({"session":"s1","id":4294967296})",
       err("invalid args `id` for command `bitlocker_key_take`: invalid value: integer `4294967296`, expected u32")},
  };
  for (const Case& c : cases) EXPECT_EQ(take_from(c.window, c.args), c.answer) << c.window << " " << c.args;
  EXPECT_FALSE(parked("s1"));
  EXPECT_FALSE(parked("a-b_2"));
}

TEST_F(BitlockerCommands, AnEmptyParkedListIsAnEmptyArray) {
  park("s1", 3, {});
  EXPECT_EQ(take_from("accept-s1", R"({"session":"s1","id":3})"), ok("[]"));
}

TEST_F(BitlockerCommands, ContentThatIsNoKeyFileOpensNoDialog) {
  ScriptedDialogs* d = dialogs(dir_ / "never.pontrakey");
  for (const char* content : {R"({"format":"Pontra-BitLocker-Key"})", R"([{"format":"pontra-bitlocker-key"}])",
                              R"({"format":1})", R"({"v":1})", "nie json", R"({"format":"pontra-bitlocker-key")"}) {
    EXPECT_EQ(save(content), err("bad_file")) << content;
  }
  EXPECT_TRUE(d->requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "never.pontrakey"));
}

TEST_F(BitlockerCommands, AKeyFileIsWrittenByteForByteAsAPrivateFile) {
  const std::filesystem::path target = dir_ / "klucz.pontrakey";
  { std::ofstream(target) << std::string(4096, 'x'); }  // an older, longer file is replaced whole
  ScriptedDialogs* d = dialogs(target);
  const std::string content = "{ \"format\" : \"pontra-bitlocker-key\",\n  \"v\": 1, \"blob\":\"ąę\" }\n";
  EXPECT_EQ(save(content), ok("true"));
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  const auto requests = d->requests();
  ASSERT_EQ(requests.size(), 1u);
  const ui::SaveRequest& r = requests[0];
  EXPECT_EQ(r.suggested_name, "BitLocker-C-2026-12-16.pontrakey");
  ASSERT_EQ(r.filters.size(), 1u);
  EXPECT_EQ(r.filters[0].name, "Pontra");
  EXPECT_EQ(r.filters[0].extensions, std::vector<std::string>{"pontrakey"});
  EXPECT_EQ(app_lines(), std::vector<std::string>{"plik z kluczem BitLocker zapisany"});

  const std::filesystem::path fresh = dir_ / "nowy.pontrakey";
  dialogs(fresh);
  EXPECT_EQ(save(content), ok("true"));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BitlockerCommands, ACancelOrAFailedWriteLeavesNothingAndLogsNothing) {
  const std::string content = R"({"format":"pontra-bitlocker-key"})";
  struct Case {
    std::optional<std::filesystem::path> chosen;
    std::string answer;
  };
  const Case cases[] = {
      {std::nullopt, ok("false")},
      {std::filesystem::path("relative.pontrakey"), ok("false")},
      // The kernel's own folder takes no files, whoever asks.
      {std::filesystem::path("/sys/klucz.pontrakey"), err("Permission denied")},
      {dir_ / "brak" / "klucz.pontrakey", err("No such file or directory")},
  };
  for (const Case& c : cases) {
    dialogs(c.chosen);
    EXPECT_EQ(save(content), c.answer) << (c.chosen ? c.chosen->string() : "cancel");
  }
  EXPECT_TRUE(app_lines().empty());
  EXPECT_FALSE(std::filesystem::exists("relative.pontrakey"));
}

// A disk that fills up during the save (here the process's file size limit): the key saved there before stays.
TEST_F(BitlockerCommands, AWriteThatFailsKeepsTheEarlierKeyFile) {
  const std::filesystem::path target = dir_ / "klucz.pontrakey";
  const std::string earlier = R"({"format":"pontra-bitlocker-key","blob":"stary"})";
  { std::ofstream(target) << earlier; }
  const std::string content = R"({"format":"pontra-bitlocker-key","blob":")" + std::string(256, 'n') + "\"}";

  FileSizeLimit small(16);
  ASSERT_TRUE(small.ok());
  const Result<void> written = commands::write_key_file(target, content);
  small.lift();

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "File too large");
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), earlier);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) left.push_back(entry.path().filename());
  EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& n) { return n.find(".tmp") != n.npos; }), 0)
      << "a temporary file stayed behind";
}

TEST(SaveDialogs, EachCallerHasItsOneFilter) {
  struct Case {
    ui::SaveFilter filter;
    const char* name;
    const char* extension;
  };
  for (const Case& c : {Case{ui::kPdfSave, "PDF", "pdf"}, Case{ui::kPngSave, "PNG", "png"},
                        Case{ui::kKeyFileSave, "Pontra", "pontrakey"}}) {
    ScriptedDialogs* d = ScriptedDialogs::install(std::filesystem::path("/tmp/x"));
    EXPECT_EQ(ui::pick_save_path(c.filter, "plik"), std::filesystem::path("/tmp/x"));
    ASSERT_EQ(d->requests().size(), 1u);
    EXPECT_EQ(d->requests()[0].suggested_name, "plik");
    ASSERT_EQ(d->requests()[0].filters.size(), 1u);
    EXPECT_EQ(d->requests()[0].filters[0].name, c.name);
    EXPECT_EQ(d->requests()[0].filters[0].extensions, std::vector<std::string>{c.extension});
  }
  ui::set_file_dialogs(nullptr);
  EXPECT_EQ(ui::pick_save_path(ui::kPdfSave, "plik"), std::nullopt) << "no dialogs: nothing chosen";
}

}  // namespace
}  // namespace pontra::test
