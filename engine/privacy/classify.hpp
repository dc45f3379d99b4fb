#pragma once

// Which windows show secrets: password managers, the browsers' password pages, credential stores, banking and
// wallet applications, and this program's own settings window. A window is judged by its application name, its
// application identifier and its title, and gets a short label; a label "finance:<site>" marks a banking window.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace pontra::privacy {

inline constexpr std::string_view kOwnSettingsLabel = "Pontra settings";
inline constexpr std::string_view kBrowserPasswordsLabel = "Browser passwords";
inline constexpr std::string_view kFinancePrefix = "finance:";

// The label of a sensitive window, or nothing. Labels live for the whole process.
std::optional<std::string_view> classify_sensitive_window(std::string_view app, std::string_view app_id,
                                                          std::string_view title);
bool is_browser_app(std::string_view app, std::string_view app_id);
// The application name lower-cased, a trailing ".exe" removed.
std::string strip_exe_suffix(std::string_view name);
// Whether the trimmed title is `text`, or starts with it followed by " - ", " — ", " – ", " | " or ": ".
bool title_has_prefix(std::string_view title, std::string_view text);
// The site of the banking application this is, or nothing.
std::optional<std::string_view> finance_app_label(std::string_view app, std::string_view app_id);
// "finance:<site>", the same text object for the same site on every call.
std::string_view finance_label(std::string_view site);
std::optional<std::string_view> finance_label_site(std::string_view label);

namespace tables {
struct PasswordManager {
  std::string_view label;
  std::array<std::string_view, 2> ids;    // identifier prefixes; empty entries are unused
  std::array<std::string_view, 3> names;  // normalised application names
};
struct FinanceApp {
  std::array<std::string_view, 2> names;
  std::string_view id;  // identifier prefix, empty for none
  std::string_view site;
};
extern const std::array<PasswordManager, 13> kPasswordManagers;
extern const std::array<std::string_view, 10> kBrowserIds;
extern const std::array<FinanceApp, 7> kFinanceApps;
}  // namespace tables

}  // namespace pontra::privacy
