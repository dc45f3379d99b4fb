// The program's links: the table of forms, the slots the main page takes them from, the announcement to the main
// window, the shell event's payload, the links among the start arguments and the desktop entry that hands the
// links to the program.

#include "shell/deeplink/deeplink.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/env_setting.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {
namespace {

using deeplink::LinkAction;
using deeplink::LinkKind;

std::string repeat(char c, std::size_t n) { return std::string(n, c); }
std::string login_token(std::size_t bytes) { return "krv_l_" + repeat('a', bytes - 6); }

struct LinkCase {
  std::string link;
  std::optional<LinkAction> action;
};

TEST(DeepLinkForms, EachLinkLeadsToItsOneValue) {
  const std::vector<LinkCase> cases = {
      {"pontra://help/ab-cd-12-34", LinkAction{LinkKind::help, "ABCD1234"}},
      {"https://example.test/p/abcd-1234?lang=pl", LinkAction{LinkKind::help, "ABCD1234"}},
      {"pontra://help/abc-1234", std::nullopt},    // 7 characters
      {"pontra://help/abcde-1234", std::nullopt},  // 9 characters
      {"pontra://help/ab_cd1234", std::nullopt},   // "_" ends a help code
      {"pontra://login?t=" + login_token(14), LinkAction{LinkKind::login, login_token(14)}},
      {"pontra://login?t=" + login_token(140), LinkAction{LinkKind::login, login_token(140)}},
      {"pontra://login?t=" + login_token(13), std::nullopt},
      {"pontra://login?t=" + login_token(141), std::nullopt},
      {"pontra://login?t=krv_x_" + repeat('a', 20), std::nullopt},
      {"pontra://login?lang=pl&t=" + login_token(20) + "&next=home", LinkAction{LinkKind::login, login_token(20)}},
      {"pontra://login/t=" + login_token(20) + "?t=krv_l_other", LinkAction{LinkKind::login, login_token(20)}},
      {"pontra://invite/Ab3_x-9Z", LinkAction{LinkKind::invite, "Ab3_x-9Z"}},
      {"pontra://invite/Ab3_x-9", std::nullopt},
      {"pontra://invite/" + repeat('Z', 64), LinkAction{LinkKind::invite, repeat('Z', 64)}},
      {"pontra://invite/" + repeat('Z', 65), std::nullopt},
      {"https://example.test/r/rrrrrrrr/i/iiiiiiii", LinkAction{LinkKind::invite, "iiiiiiii"}},
      {"https://example.test/r/rrrrrrrr?x=1", LinkAction{LinkKind::invite, "rrrrrrrr"}},
      // A help link too short to be one still opens an invitation it carries.
      {"https://example.test/p/abc/i/Code1234", LinkAction{LinkKind::invite, "Code1234"}},
      {"pontra://other/abcd1234", std::nullopt},
      {"PONTRA://invite/Ab3_x-9Z", std::nullopt},
  };
  for (const LinkCase& c : cases) EXPECT_EQ(deeplink::classify_link(c.link), c.action) << c.link;
}

// Records what reaches the main window.
class MainPort final : public deeplink::NoWindowPort {
 public:
  bool exists(std::string_view label) override { return label == "main"; }
  Result<void> show(std::string_view label) override { return note("show", label); }
  Result<void> unminimize(std::string_view label) override { return note("unminimize", label); }
  Result<void> focus(std::string_view label) override { return note("focus", label); }
  void emit_to(std::string_view label, std::string_view event, std::string payload) override {
    calls.push_back(std::string(label) + " " + std::string(event) + " " + payload);
    events.emplace_back(event);
  }
  std::vector<std::string> calls;
  std::vector<std::string> events;

 private:
  Result<void> note(std::string_view what, std::string_view label) {
    calls.push_back(std::string(what) + " " + std::string(label));
    return {};
  }
};

class DeepLinks : public ::testing::Test {
 protected:
  DeepLinks() {
    for (LinkKind k : {LinkKind::help, LinkKind::login, LinkKind::invite}) (void)deeplink::take_pending(k);
    LogCapture::get().take();
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (LogRecord& r : LogCapture::get().take()) out.push_back(r.target + ": " + r.message);
    return out;
  }
  MainPort port;
};

TEST_F(DeepLinks, TheValueIsParkedThenTheMainWindowComesForwardAndHearsIt) {
  deeplink::handle_link(port, "pontra://help/ab-cd-12-34");
  deeplink::handle_link(port, "pontra://help/zz-zz-00-00");
  EXPECT_EQ(port.calls,
            (std::vector<std::string>{"unminimize main", "show main", "focus main", R"(main help-open "ABCD1234")",
                                      "unminimize main", "show main", "focus main", R"(main help-open "ZZZZ0000")"}));
  // Only the second code is left, and it is taken once.
  EXPECT_EQ(deeplink::take_pending(LinkKind::help), "ZZZZ0000");
  EXPECT_EQ(deeplink::take_pending(LinkKind::help), std::nullopt);
  // The log says what kind of link came, never its value.
  EXPECT_EQ(lines(), (std::vector<std::string>{"dunmar_remote_lib: link pomocy serwisanta",
                                               "dunmar_remote_lib: link pomocy serwisanta"}));
}

TEST_F(DeepLinks, EachKindHasItsOwnSlotAndEvent) {
  const std::string token = login_token(30);
  deeplink::handle_link(port, "pontra://login?t=" + token);
  deeplink::handle_link(port, "pontra://invite/Ab3_x-9Z");
  deeplink::handle_link(port, "pontra://nothing-here");
  EXPECT_EQ(port.calls.at(3), "main login-open \"" + token + "\"");
  EXPECT_EQ(port.calls.at(7), R"(main invite-open "Ab3_x-9Z")");
  EXPECT_EQ(port.calls.size(), 8u);
  EXPECT_EQ(deeplink::take_pending(LinkKind::help), std::nullopt);
  EXPECT_EQ(deeplink::take_pending(LinkKind::login), token);
  EXPECT_EQ(deeplink::take_pending(LinkKind::invite), "Ab3_x-9Z");
  const std::vector<std::string> logged = lines();
  EXPECT_EQ(logged, (std::vector<std::string>{"dunmar_remote_lib: logowanie linkiem z maila",
                                              "dunmar_remote_lib: zaproszenie z linku"}));
}

TEST_F(DeepLinks, APayloadIsTakenWholeOrNotAtAll) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"(["pontra://help/ab-cd-12-34","pontra://invite/Ab3_x-9Z"])", {"help-open", "invite-open"}},
      {" [\"pontra://help/ab-cd-12-34\"] \n", {"help-open"}},
      {R"(["pontra://help/ab-cd-12-34","not a url"])", {}},
      {R"(["pontra://help/ab-cd-12-34","/relative/i/Ab3_x-9Z"])", {}},
      {R"(["pontra://help/ab-cd-12-34",7])", {}},
      {R"({"url":"pontra://help/ab-cd-12-34"})", {}},
      {R"(["pontra://help/ab-cd-12-34"] x)", {}},
      {"pontra://help/ab-cd-12-34", {}},
  };
  for (const auto& [payload, events] : cases) {
    port.events.clear();
    deeplink::on_deep_link_event(port, payload);
    EXPECT_EQ(port.events, events) << payload;
  }
  EXPECT_EQ(deeplink::take_pending(LinkKind::invite), "Ab3_x-9Z");
}

TEST(DeepLinkArguments, OnlyValidLinksOfTheProgramsSchemeAfterTheProgramPath) {
  const std::vector<std::string> schemes = {"pontra"};
  EXPECT_EQ(deeplink::links_in_arguments({"pontra://help/x", "--background", "pontra://help/ab-cd-12-34",
                                          "https://example.test/p/abcd1234", "pontra://invite/Ab3_x-9Z", "pontra"},
                                         schemes),
            (std::vector<std::string>{"pontra://help/ab-cd-12-34", "pontra://invite/Ab3_x-9Z"}));
}

TEST(DeepLinkHandler, TheDesktopEntryNamesTheSchemeAndQuotesTheProgram) {
  EXPECT_EQ(deeplink::handler_entry("/opt/My Apps/pontra$1", "pontra"),
            "[Desktop Entry]\nType=Application\nName=Pontra\nExec=\"/opt/My Apps/pontra\\$1\" %u\nTerminal=false\n"
            "NoDisplay=true\nMimeType=x-scheme-handler/pontra;\n");
}

TEST(DeepLinkHandler, TheEntryIsWrittenOnlyWhenItDiffers) {
  TempDir dir;
  const std::filesystem::path apps = dir.path() / "share/applications";
  const std::filesystem::path entry = apps / deeplink::kHandlerEntryName;
  const auto inode = [&] {
    struct stat st {};
    return ::stat(entry.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  deeplink::register_scheme_handler(apps, "/opt/pontra/pontra", "pontra");
  std::ifstream in(entry);
  const std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(written, deeplink::handler_entry("/opt/pontra/pontra", "pontra"));
  const auto first = inode();
  ASSERT_NE(first, 0u);
  deeplink::register_scheme_handler(apps, "/opt/pontra/pontra", "pontra");
  EXPECT_EQ(inode(), first);
  deeplink::register_scheme_handler(apps, "/usr/bin/pontra", "pontra");
  EXPECT_NE(inode(), first) << "a moved program keeps the old entry";
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// A system folder's applications with the package's menu entry, and the program it starts.
struct MenuEntryFixture {
  TempDir dir;
  std::filesystem::path program = dir.path() / "bin/pontra";
  std::filesystem::path first = dir.path() / "local/applications";
  std::filesystem::path second = dir.path() / "share/applications";
  std::filesystem::path user = dir.path() / "home/applications";
  EnvSetting path{"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"};
  MenuEntryFixture() {
    write_file(program, "#!/bin/sh\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
  std::vector<std::filesystem::path> dirs() const { return {first, second}; }
};

TEST(DeepLinkHandler, AMenuEntryHandsTheLinksOnlyWhenItStartsThisProgramForTheScheme) {
  MenuEntryFixture f;
  const std::string own = f.program.string();
  struct Case {
    const char* what;
    std::string first;   // the entry in the first folder; empty: none there
    std::string second;  // the entry in the second folder
    bool handles;
  };
  const std::string good = "[Desktop Entry]\nType=Application\nName=Pontra\nExec=pontra %u\n"
                           "MimeType=text/plain;x-scheme-handler/pontra;\n";
  const std::vector<Case> cases = {
      {"the program found in PATH", "", good, true},
      {"the program by its path", "", "[Desktop Entry]\nExec='" + own + "' %u\nMimeType=x-scheme-handler/pontra;\n",
       true},
      {"another program", "", "[Desktop Entry]\nExec=/bin/true %u\nMimeType=x-scheme-handler/pontra;\n", false},
      {"a command that is nowhere", "", "[Desktop Entry]\nExec=pontra-gone %u\nMimeType=x-scheme-handler/pontra;\n",
       false},
      {"another scheme", "", "[Desktop Entry]\nExec=pontra %u\nMimeType=x-scheme-handler/pontrax;\n", false},
      {"a hidden entry", "", good + "Hidden=true\n", false},
      {"an entry that is no key file", "", "Exec=pontra %u\nMimeType=x-scheme-handler/pontra;\n", false},
      {"an earlier folder's entry hides the later one", "[Desktop Entry]\nExec=/bin/true\n", good, false},
      {"no entry", "", "", false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(f.first);
    std::filesystem::remove_all(f.second);
    if (!c.first.empty()) write_file(f.first / deeplink::kMenuEntryName, c.first);
    if (!c.second.empty()) write_file(f.second / deeplink::kMenuEntryName, c.second);
    EXPECT_EQ(deeplink::menu_entry_handles(f.dirs(), f.program, "pontra"), c.handles) << c.what;
  }
}

TEST(DeepLinkHandler, WithThePackagesMenuEntryNoUserEntryIsWrittenAndAnEarlierOneGoes) {
  MenuEntryFixture f;
  const std::filesystem::path entry = f.user / deeplink::kHandlerEntryName;
  deeplink::register_scheme_handler(f.user, f.program, "pontra", f.dirs());
  ASSERT_TRUE(std::filesystem::exists(entry)) << "without a menu entry the program writes its own";

  write_file(f.second / deeplink::kMenuEntryName,
             "[Desktop Entry]\nType=Application\nExec=pontra %u\nMimeType=x-scheme-handler/pontra;\n");
  deeplink::register_scheme_handler(f.user, f.program, "pontra", f.dirs());
  EXPECT_FALSE(std::filesystem::exists(entry));
  deeplink::register_scheme_handler(f.user, f.program, "pontra", f.dirs());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(std::filesystem::exists(f.second / deeplink::kMenuEntryName)) << "the package's entry stays";
}

TEST(DeepLinkHandler, TheSystemFoldersComeFromXdgDataDirs) {
  {
    EnvSetting dirs("XDG_DATA_DIRS", "/opt/share:relative::/usr/share/");
    EXPECT_EQ(deeplink::system_applications_dirs(),
              (std::vector<std::filesystem::path>{"/opt/share/applications", "/usr/share/applications"}));
  }
  EnvSetting dirs("XDG_DATA_DIRS", std::nullopt);
  EXPECT_EQ(deeplink::system_applications_dirs(),
            (std::vector<std::filesystem::path>{"/usr/local/share/applications", "/usr/share/applications"}));
}

}  // namespace
}  // namespace pontra::test
