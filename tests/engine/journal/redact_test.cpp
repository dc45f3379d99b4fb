#include "engine/journal/redact.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/util/json.hpp"

namespace pontra::journal {
namespace {

const std::string kMask(kTitleMask);

std::string redacted(std::string_view title, bool hide = false) {
  return json::write(title_redact_passwords("Firefox", title, hide));
}

std::string visible(std::string_view title) {
  return json::write(json::Value(json::Object{{"app", "Firefox"}, {"title", title}}));
}

constexpr std::string_view kHidden = R"({"app":"Firefox","hidden":true,"title":null})";

TEST(TitleRedaction, TitlesThatNameAPasswordAreHiddenInAnyCase) {
  const std::string_view titles[] = {
      "Change your password",
      "passwd - Terminal",
      "Enter passphrase",
      "HAS\xC5\x81O do banku",  // HASŁO
      "Zmien haslo",
      "Passwort vergessen",
      "KENNWORT",
      "Contrase\xC3\x91"
      "a olvidada",  // ContraseÑa
      "Mot De Passe",
      "Wachtwoord wijzigen",
      "Senha do banco",
      "Zadejte heslo",
      "\xC5\x9E"
      "ifre giri\xC5\x9Fi",  // Şifre girişi
      "Parola",
      "\xD0\x9F\xD0\x90\xD0\xA0\xD0\x9E\xD0\x9B\xD0\xAC",                                      // ПАРОЛЬ
      "\xE3\x83\x91\xE3\x82\xB9\xE3\x83\xAF\xE3\x83\xBC\xE3\x83\x89\xE5\x85\xA5\xE5\x8A\x9B",  // パスワード入力
  };
  for (std::string_view t : titles) EXPECT_EQ(redacted(t), kHidden) << t;
  EXPECT_EQ(redacted("Inbox", true), kHidden) << "a sensitive window is hidden whatever its title";
}

TEST(TitleRedaction, SecretLookingWordsAreMaskedAndOthersKept) {
  const struct {
    std::string_view title;
    std::string out;
  } cases[] = {
      // Letters and digits: 8 or more characters always, 6 or 7 only with a special character.
      {"Token aB3dE5gH9 here", "Token " + kMask + " here"},
      {"code ab12cd", "code ab12cd"},
      {"code a1b2c3d", "code a1b2c3d"},
      {"code ab12c#", "code " + kMask},
      {"code a1-b2c3", "code a1-b2c3"},
      {"v1.2.3-rc4", kMask},
      // Letters only: a secret only with a special character and 8 or more characters.
      {"Supercalifragilistic", "Supercalifragilistic"},
      {"Hello!World", kMask},
      {"Hi!World", kMask},
      {"Hi!Wor", "Hi!Wor"},
      {"Hello!", "Hello!"},
      {"za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87!g\xC4\x99\xC5\x9Bl\xC4\x85", kMask},  // zażółć!gęślą
      {"re-re-re-re-re", "re-re-re-re-re"},
      // Without letters: 8 or more characters with a digit and a special character.
      {"1234#5678", kMask},
      {"12-34-56-78", "12-34-56-78"},
      {"#$%^&*()_", "#$%^&*()_"},
      {"1\xC2\xB2\xC2\xB3\xE2\x81\xB4\xE2\x81\xB5\xE2\x81\xB6\xE2\x81\xB7\xE2\x81\xB8",  // 1²³⁴⁵⁶⁷⁸
       "1\xC2\xB2\xC2\xB3\xE2\x81\xB4\xE2\x81\xB5\xE2\x81\xB6\xE2\x81\xB7\xE2\x81\xB8"},
      // Punctuation at the ends is not part of the word, but a masked word goes whole.
      {"(aB3dE5gH9),", kMask},
      {"\"ab12\"!?", "\"ab12\"!?"},
      // Addresses, paths and numbers stay readable.
      {"https://example.com/a1b2c3d4e5", "https://example.com/a1b2c3d4e5"},
      {"HTTP://X1Y2Z3W4", "HTTP://X1Y2Z3W4"},
      {"www.a1b2c3d4.com", "www.a1b2c3d4.com"},
      {"jan.kowalski2024@example.com", "jan.kowalski2024@example.com"},
      {"a:b1c2d3e4@x.com", kMask},
      {"x1y2z3@w4v5", kMask},
      {"x1y2z3@w4_v5.com", kMask},
      {"/home/user/a1b2c3d4", "/home/user/a1b2c3d4"},
      {"~/dl/x1y2z3w4", "~/dl/x1y2z3w4"},
      {"\\\\srv\\share1234", "\\\\srv\\share1234"},
      {"C:\\Users\\ab12cd34", "C:\\Users\\ab12cd34"},
      {"c:/x1y2z3w4q", "c:/x1y2z3w4q"},
      {"1234567890123", "1234567890123"},
      {"a1!", "a1!"},
      // White space runs collapse.
      {"  a \t  b\xC2\xA0\xE3\x80\x80"
       "c  ",
       "a b c"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redacted(c.title), visible(c.out)) << c.title;
}

TEST(TitleRedaction, TitlesAreCutToEightyCharacters) {
  std::string letters;
  for (int i = 0; i < 100; ++i) letters += "\xC5\xBC";  // ż: characters are counted, not bytes
  EXPECT_EQ(redacted(letters), visible(letters.substr(0, 160)));
  EXPECT_EQ(redacted("aB3dE5gH9 " + std::string(90, 'x')), visible(kMask + " " + std::string(76, 'x')))
      << "the mask counts as three characters";
}

}  // namespace
}  // namespace pontra::journal
