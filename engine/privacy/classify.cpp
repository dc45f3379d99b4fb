#include "engine/privacy/classify.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "engine/util/text.hpp"

namespace pontra::privacy {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kPasswordsLabel = "Passwords";
constexpr std::string_view kCredentialLabel = "Credential Manager";

constexpr std::array kPasswordAppNames = {"passwords"sv, "hasła"sv, "passwörter"sv, "pęk kluczy"sv,
                                          "паролі"sv,    "keychain access"sv, "schlüsselbundverwaltung"sv};
constexpr std::array kBrowserNames = {"arc"sv,     "zen"sv,      "brave"sv,    "opera"sv,         "chrome"sv,
                                      "msedge"sv,  "safari"sv,   "firefox"sv,  "vivaldi"sv,       "chromium"sv,
                                      "librewolf"sv, "waterfox"sv, "browser"sv, "google chrome"sv, "brave browser"sv,
                                      "microsoft edge"sv};
constexpr std::array kBrowserPasswordTitles = {
    "Google Password Manager"sv, "Menedżer haseł Google"sv, "Google Passwortmanager"sv, "Google Passwort-Manager"sv,
    "Менеджер паролів Google"sv, "Wallet"sv, "Portfel"sv, "Brieftasche"sv, "Гаманець"sv, "Settings - Passwords"sv,
    "Ustawienia - Hasła"sv, "Einstellungen - Passwörter"sv, "Налаштування - Паролі"sv, "Passwords"sv, "Hasła"sv,
    "Passwörter"sv, "Паролі"sv, "Logins & Passwords"sv};
constexpr std::array kCredentialTitles = {"Credential Manager"sv, "Menedżer poświadczeń"sv,
                                          "Anmeldeinformationsverwaltung"sv, "Диспетчер облікових даних"sv};
constexpr std::array kSystemSettingsApps = {"system settings"sv, "systemeinstellungen"sv, "ustawienia systemowe"sv,
                                            "системні параметри"sv};
constexpr std::array kSystemPasswordTitles = {"Passwords"sv, "Hasła"sv, "Passwörter"sv, "Паролі"sv};
constexpr std::string_view kZeroWidthSpace = "\u200b";

template <class List>
bool contains(const List& list, std::string_view text) {
  for (const auto item : list) {
    if (!item.empty() && item == text) return true;
  }
  return false;
}

template <class List>
bool any_prefix(const List& prefixes, std::string_view id) {
  if (id.empty()) return false;
  for (const auto prefix : prefixes) {
    if (!prefix.empty() && id.starts_with(prefix)) return true;
  }
  return false;
}

template <class List>
bool any_title(const List& titles, std::string_view title) {
  for (const auto t : titles) {
    if (title_has_prefix(title, t)) return true;
  }
  return false;
}

}  // namespace

std::string strip_exe_suffix(std::string_view name) {
  std::string lower = util::to_lower(name);
  if (lower.size() >= 4 && lower.ends_with(".exe")) lower.resize(lower.size() - 4);
  return lower;
}

bool title_has_prefix(std::string_view title, std::string_view text) {
  const std::string_view trimmed = util::trim(title);
  if (!trimmed.starts_with(text)) return false;
  const std::string_view rest = trimmed.substr(text.size());
  if (rest.empty()) return true;
  for (const auto sep : {" - "sv, " — "sv, " – "sv, " | "sv, ": "sv}) {
    if (rest.starts_with(sep)) return true;
  }
  return false;
}

bool is_browser_app(std::string_view app, std::string_view app_id) {
  return contains(kBrowserNames, strip_exe_suffix(app)) || any_prefix(tables::kBrowserIds, util::to_lower(app_id));
}

std::optional<std::string_view> finance_app_label(std::string_view app, std::string_view app_id) {
  const std::string name = strip_exe_suffix(app);
  const std::string id = util::to_lower(app_id);
  for (const auto& row : tables::kFinanceApps) {
    if (contains(row.names, name)) return row.site;
    if (!id.empty() && !row.id.empty() && id.starts_with(row.id)) return row.site;
  }
  return std::nullopt;
}

std::string_view finance_label(std::string_view site) {
  // The labels are never freed, so callers may keep the views for the life of the process.
  static auto* mu = new std::mutex;
  static auto* labels = new std::map<std::string, std::unique_ptr<const std::string>, std::less<>>;
  std::lock_guard lock(*mu);
  if (auto it = labels->find(site); it != labels->end()) return *it->second;
  auto label = std::make_unique<const std::string>(std::string(kFinancePrefix) + std::string(site));
  const std::string_view view = *label;
  labels->emplace(std::string(site), std::move(label));
  return view;
}

std::optional<std::string_view> finance_label_site(std::string_view label) {
  if (!label.starts_with(kFinancePrefix)) return std::nullopt;
  return label.substr(kFinancePrefix.size());
}

std::optional<std::string_view> classify_sensitive_window(std::string_view app, std::string_view app_id,
                                                          std::string_view title) {
  const std::string name = strip_exe_suffix(app);
  const std::string id = util::to_lower(app_id);
  if ((name == "pontra" || name == "pontratest") && title.size() >= 3 && title.ends_with(kZeroWidthSpace))
    return kOwnSettingsLabel;
  for (const auto& row : tables::kPasswordManagers) {
    if (any_prefix(row.ids, id) || contains(row.names, name)) return row.label;
  }
  if (id.empty() && contains(kPasswordAppNames, name)) return kPasswordsLabel;
  if ((contains(kBrowserNames, name) || any_prefix(tables::kBrowserIds, id)) &&
      any_title(kBrowserPasswordTitles, title))
    return kBrowserPasswordsLabel;
  if (name == "explorer" && any_title(kCredentialTitles, title)) return kCredentialLabel;
  if (contains(kSystemSettingsApps, name) && any_title(kSystemPasswordTitles, title)) return kPasswordsLabel;
  if (auto site = finance_app_label(app, app_id)) return finance_label(*site);
  return std::nullopt;
}

}  // namespace pontra::privacy
