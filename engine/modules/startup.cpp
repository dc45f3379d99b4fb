#include "engine/modules/startup.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/modules/generic.hpp"
#include "engine/modules/items.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::modules {
namespace {

namespace fs = std::filesystem;

// Files of this size or more are listed by their name alone.
constexpr std::uintmax_t kMaxEntryBytes = 262'144;
constexpr std::size_t kCommandChars = 400;
constexpr std::size_t kDisplayChars = 120;

// The extension is the text after the last dot; a name whose only dot leads has none.
bool has_desktop_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "desktop";
}

std::vector<fs::path> entry_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (has_desktop_extension(it->path().filename().native())) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return out;
}

std::string entry_content(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) >= kMaxEntryBytes) return {};
  auto bytes = util::read_file_bounded(path, kMaxEntryBytes - 1);
  return bytes ? util::utf8_lossy(*bytes) : std::string();
}

std::string strip_desktop_suffixes(std::string_view name) {
  while (name.ends_with(".desktop")) name.remove_suffix(8);
  return std::string(name);
}

}  // namespace

StartupDirs startup_dirs() {
  StartupDirs dirs;
  const char* xdg = ::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && fs::path(xdg).is_absolute()) {
    dirs.user = fs::path(xdg) / "autostart";
  } else if (const char* home = ::getenv("HOME"); home != nullptr && *home != '\0') {
    dirs.user = fs::path(home) / ".config" / "autostart";
  }
  return dirs;
}

json::Value desktop_entry_parse(std::string_view file_name, std::string_view content, std::string_view scope,
                                std::string_view location) {
  bool in_section = false;
  std::optional<std::string> name;
  std::optional<std::string> exec;
  bool enabled = true;
  while (!content.empty()) {
    const auto lf = content.find('\n');
    std::string_view line = content.substr(0, lf);
    content = lf == std::string_view::npos ? std::string_view() : content.substr(lf + 1);
    line = util::trim(line);
    if (line.starts_with('[')) {
      in_section = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (!in_section || eq == std::string_view::npos) continue;
    const std::string_view key = util::trim(line.substr(0, eq));
    const std::string_view value = util::trim(line.substr(eq + 1));
    if (key == "Hidden") {
      if (util::equals_ascii_ci(value, "true")) enabled = false;
    } else if (key == "X-GNOME-Autostart-enabled") {
      if (util::equals_ascii_ci(value, "false")) enabled = false;
    } else if (key == "Name") {
      if (!name) name = std::string(value);
    } else if (key == "Exec") {
      exec = std::string(value);
    }
  }
  json::Value item = json::Value::object();
  item.add("name", name ? std::move(*name) : strip_desktop_suffixes(file_name));
  item.add("command", truncate_chars(exec.value_or(""), kCommandChars));
  item.add("location", std::string(location));
  item.add("scope", std::string(scope));
  item.add("kind", "autostart");
  item.add("user", nullptr);
  item.add("enabled", enabled);
  return item;
}

Report startup_list(const ModuleCtx& ctx, const StartupDirs& dirs) {
  std::vector<std::pair<fs::path, std::string_view>> sources;
  if (dirs.user) sources.emplace_back(*dirs.user, "user");
  sources.emplace_back(dirs.machine, "machine");
  std::vector<json::Value> items;
  for (const auto& [dir, scope] : sources) {
    for (const fs::path& path : entry_files(dir)) {
      if (auto stop = check_cancel(ctx); !stop) return fail(stop.error());
      const std::string file = util::utf8_lossy(path.filename().native());
      const bool hidden = std::any_of(items.begin(), items.end(), [&](const json::Value& it) {
        const auto* f = it.find("file");
        return f != nullptr && f->if_string() != nullptr && *f->if_string() == file;
      });
      if (hidden) continue;
      json::Value item = desktop_entry_parse(file, entry_content(path), scope, util::utf8_lossy(path.native()));
      item.add("file", file);
      items.push_back(std::move(item));
    }
  }
  sort_by_name(items);
  json::Value r = json::Value::object();
  r.add("verdict", "ok");
  r.add("items", json::Value(json::Array(std::move(items))));
  r.add("can", json::Value::array());
  return r;
}

std::optional<std::string> startup_item_display(const json::Value& report, std::string_view name) {
  const auto* items = report.find("items");
  if (items == nullptr || !items->is_array()) return std::nullopt;
  for (const auto& item : *items->if_array()) {
    const auto* n = item.find("name");
    if (n == nullptr || n->if_string() == nullptr || !util::equals_ascii_ci(*n->if_string(), name)) continue;
    const auto* c = item.find("command");
    if (c == nullptr || c->if_string() == nullptr) return std::nullopt;
    const std::string& command = *c->if_string();
    if (command.empty() || util::equals_ascii_ci(command, name)) return std::nullopt;
    return truncate_chars(command, kDisplayChars);
  }
  return std::nullopt;
}

Report updates_list(const ModuleCtx&) { return fail(std::string(platform::kUnsupported)); }

}  // namespace pontra::modules
