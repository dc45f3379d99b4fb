#include "engine/privacy/classify.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pontra::privacy {
namespace classify_test {

TEST(SensitiveWindows, LabelsFromNameIdentifierAndTitle) {
  struct Case {
    std::string app, app_id, title;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"KeePassXC.EXE", "", "Database", "KeePassXC"},
      {".exe", "", "Passwords", std::nullopt},
      {"whatever", "org.keepassxc.KeePassXC", "x", "KeePassXC"},
      {"Keeper", "", "", "Keeper"},
      {"firefox", "", "  Passwords — Mozilla Firefox", "Browser passwords"},
      {"chrome", "", "Passwords and keys", std::nullopt},
      {"chrome", "", "Passwords:", std::nullopt},
      {"chrome", "", "Passwords: Google", "Browser passwords"},
      {"chrome", "", "wallet", std::nullopt},
      {"chrome", "", "Wallet | Google", "Browser passwords"},
      {"anything", "com.google.Chrome", "Hasła - Chrome", "Browser passwords"},
      {"explorer", "", "Credential Manager", "Credential Manager"},
      {"explorer", "", "Documents", std::nullopt},
      {"Passwords", "", "", "Passwords"},
      {"Passwords", "org.example.notes", "", std::nullopt},
      {"Ustawienia systemowe", "", "Hasła – konta", "Passwords"},
      {"pontra", "", "Settings\u200b", "Pontra settings"},
      {"pontra", "", "Settings", std::nullopt},
      {"PontraTest", "", "\u200b", "Pontra settings"},
      {"Ledger Live", "", "", "finance:ledger.com"},
      {"electrum", "", "", "finance:electrum.org"},
      {"whatever", "com.revolut.revolut", "", "finance:revolut.com"},
      {"SzafirHost", "", "", "finance:kir.pl"},
      {"gedit", "", "Passwords", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = classify_sensitive_window(c.app, c.app_id, c.title);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.app << " / " << c.title;
  }
}

TEST(SensitiveWindows, BankingLabelsAreInterned) {
  const auto a = classify_sensitive_window("Ledger Live", "", "");
  const auto b = classify_sensitive_window("ledger live", "", "x");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->data(), b->data());
  EXPECT_EQ(finance_label("x").data(), finance_label(std::string("x")).data());
  EXPECT_EQ(finance_label_site("finance:x"), std::optional<std::string_view>("x"));
  EXPECT_EQ(finance_label_site("finance"), std::nullopt);
  EXPECT_TRUE(is_browser_app("Google Chrome", ""));
  EXPECT_TRUE(is_browser_app("x", "org.mozilla.firefox"));
  EXPECT_FALSE(is_browser_app("x", ""));
  EXPECT_EQ(strip_exe_suffix("KeePassXC.EXE"), "keepassxc");
}

}  // namespace classify_test
}  // namespace pontra::privacy
