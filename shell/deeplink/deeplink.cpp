#include "shell/deeplink/deeplink.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <system_error>

#include "appconfig/app_context.hpp"
#include "engine/log/log.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/json_writer.hpp"
#include "engine/util/text.hpp"
#include "shell/autostart/autostart.hpp"
#include "shell/cli/system.hpp"
#include "shell/commands/event_windows.hpp"
#include "shell/commands/viewer_windows.hpp"
#include "shell/core/app.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/ui/shell.hpp"

namespace pontra::deeplink {
namespace {

constexpr std::string_view kDeepLinkLog = "dunmar_remote_lib";
constexpr auto kCacheUpdateLimit = std::chrono::seconds(10);

struct LinkSlot {
  std::mutex mu;
  std::optional<std::string> value;
};

LinkSlot& link_slot(LinkKind kind) {
  static LinkSlot slots[3];
  return slots[static_cast<int>(kind)];
}

void park(LinkKind kind, std::string value) {
  LinkSlot& s = link_slot(kind);
  std::lock_guard lock(s.mu);
  s.value = std::move(value);
}

std::string_view event_of(LinkKind kind) {
  switch (kind) {
    case LinkKind::login:
      return "login-open";
    case LinkKind::help:
      return "help-open";
    case LinkKind::invite:
      break;
  }
  return "invite-open";
}

std::string_view log_line_of(LinkKind kind) {
  switch (kind) {
    case LinkKind::login:
      return "logowanie linkiem z maila";
    case LinkKind::help:
      return "link pomocy serwisanta";
    case LinkKind::invite:
      break;
  }
  return "zaproszenie z linku";
}

// The slot is written before the window and the event, so a page that reacts by taking finds the value.
void act(commands::WindowPort& port, LinkAction action) {
  log::info(kDeepLinkLog, "{}", log_line_of(action.kind));
  const std::string payload = json::write(json::Value(action.value));
  park(action.kind, std::move(action.value));
  commands::show_main_window(port);
  port.emit_to("main", event_of(action.kind), payload);
}

// Runs `f` with the application's window port.
template <class F>
void with_port(app::App& app, F&& f) {
  if (ui::Shell* shell = app.shell()) {
    commands::ShellWindowPort port(*shell);
    std::forward<F>(f)(port);
  } else {
    NoWindowPort port;
    std::forward<F>(f)(port);
  }
}

// The facility's current links and the listeners of "deep-link://new-url".
struct LinkFacility {
  std::mutex mu;
  std::vector<std::string> current;
  std::vector<std::function<void(std::string_view payload)>> listeners;
};
LinkFacility& facility() {
  static LinkFacility f;
  return f;
}

bool has_scheme(std::string_view url, const std::vector<std::string>& schemes) {
  const std::string z(url);
  const char* scheme = g_uri_peek_scheme(z.c_str());  // interned, lower-cased
  if (!scheme) return false;
  return std::any_of(schemes.begin(), schemes.end(),
                     [&](const std::string& s) { return util::equals_ascii_ci(s, scheme); });
}

std::string desktop_entry_value(std::string_view text) {
  // A desktop entry's value escapes its own line structure before the Exec quoting applies.
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> take_pending(LinkKind kind) {
  LinkSlot& s = link_slot(kind);
  std::lock_guard lock(s.mu);
  return std::exchange(s.value, std::nullopt);
}

void handle_link(commands::WindowPort& port, std::string_view link) {
  std::optional<LinkAction> action = classify_link(link);
  if (action) act(port, std::move(*action));
}

void open_invite_from_link(commands::WindowPort& port, std::string_view link) {
  if (auto code = parse_short_link(link)) act(port, LinkAction{LinkKind::invite, std::move(*code)});
}

void on_deep_link_event(commands::WindowPort& port, std::string_view payload) {
  const std::optional<std::vector<std::string>> links = parse_link_payload(payload);
  if (!links) return;
  for (const std::string& link : *links) handle_link(port, link);
}

std::vector<std::string> links_in_arguments(const std::vector<std::string>& args,
                                            const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!has_scheme(args[i], schemes)) continue;
    if (auto url = serialize_url(args[i])) out.push_back(std::move(*url));
  }
  return out;
}

std::string handler_entry(const std::filesystem::path& program, std::string_view scheme) {
  std::string out =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Pontra\n"
      "Exec=";
  out += desktop_entry_value(autostart::quote_exec_arg(program.string(), autostart::ExecFile::desktop_entry));
  out +=
      " %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/";
  out += scheme;
  out += ";\n";
  return out;
}

std::optional<std::filesystem::path> applications_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/') {
    return std::filesystem::path(xdg) / "applications";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".local" / "share" / "applications";
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> system_applications_dirs() {
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  const std::string list = dirs && *dirs ? dirs : "/usr/local/share/:/usr/share/";
  std::vector<std::filesystem::path> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    const std::string_view dir = std::string_view(list).substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') out.push_back(std::filesystem::path(dir) / "applications");
    start = end + 1;
  }
  return out;
}

bool menu_entry_handles(const std::vector<std::filesystem::path>& system_dirs, const std::filesystem::path& program,
                        std::string_view scheme) {
  for (const std::filesystem::path& dir : system_dirs) {
    const std::filesystem::path path = dir / kMenuEntryName;
    g_autoptr(GKeyFile) entry = g_key_file_new();
    if (!g_key_file_load_from_file(entry, path.c_str(), G_KEY_FILE_NONE, nullptr)) continue;
    // The first entry of the name hides those after it, as it does for the desktop.
    constexpr const char* group = G_KEY_FILE_DESKTOP_GROUP;
    if (g_key_file_get_boolean(entry, group, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr)) return false;
    gsize count = 0;
    g_auto(GStrv) types = g_key_file_get_string_list(entry, group, G_KEY_FILE_DESKTOP_KEY_MIME_TYPE, &count, nullptr);
    const std::string wanted = "x-scheme-handler/" + std::string(scheme);
    if (!types || std::none_of(types, types + count, [&](const char* t) { return wanted == t; })) return false;
    g_autofree char* exec = g_key_file_get_string(entry, group, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
    g_auto(GStrv) argv = nullptr;
    if (!exec || !g_shell_parse_argv(exec, nullptr, &argv, nullptr)) return false;
    const std::string command = argv[0];
    g_autofree char* found = command.find('/') == std::string::npos ? g_find_program_in_path(command.c_str()) : nullptr;
    const std::filesystem::path started = found ? std::filesystem::path(found) : std::filesystem::path(command);
    std::error_code ec;
    return std::filesystem::equivalent(started, program, ec) && !ec;
  }
  return false;
}

void register_scheme_handler(const std::filesystem::path& dir, const std::filesystem::path& program,
                             std::string_view scheme, const std::vector<std::filesystem::path>& system_dirs) {
  const std::filesystem::path entry = dir / kHandlerEntryName;
  std::error_code ec;
  if (menu_entry_handles(system_dirs, program, scheme)) {
    if (!std::filesystem::remove(entry, ec)) return;
  } else {
    const std::string content = handler_entry(program, scheme);
    if (autostart::read_text_file(entry) == content) return;
    std::filesystem::create_directories(dir, ec);
    if (ec || !autostart::write_text_file(entry, content)) return;
  }

  g_autofree char* tool = g_find_program_in_path("update-desktop-database");
  if (!tool) return;
  util::ChildSpec spec;
  spec.argv = {tool, "-q", dir.string()};
  spec.out = util::ChildStdio::null;
  spec.err = util::ChildStdio::null;
  auto child = util::ChildProcess::start(spec);
  if (child && !child->wait_for(kCacheUpdateLimit)) child->kill();
}

void register_deep_link_commands(commands::Registry& reg) {
  using commands::Answer;
  using commands::Call;
  const auto take = [](LinkKind kind) {
    return [kind](Call&) -> Answer {
      const std::optional<std::string> value = take_pending(kind);
      return value ? Answer::value(json::Value(*value)) : Answer::null();
    };
  };
  reg.sync("take_pending_help", take(LinkKind::help));
  reg.sync("take_pending_login", take(LinkKind::login));
  reg.sync("take_pending_invite", take(LinkKind::invite));
  reg.sync("open_invite_link", [](Call& c) -> Answer {
    auto p = c.obtain(commands::key<std::string>("url"));
    if (!p) return p.error();
    const std::string& url = std::get<0>(*p);
    if (!parse_short_link(url)) return Answer::boolean(false);
    with_port(c.app(), [&](commands::WindowPort& port) { open_invite_from_link(port, url); });
    return Answer::boolean(true);
  });
}

}  // namespace pontra::deeplink

namespace pontra::app {

void enable_deep_link_scheme(App& app) {
  const std::optional<std::filesystem::path> exe = cli::own_executable();
  const std::optional<std::filesystem::path> dir = deeplink::applications_dir();
  if (!exe || !dir) return;
  const std::filesystem::path program = autostart::program_path(*exe);
  const std::vector<std::filesystem::path> system_dirs = deeplink::system_applications_dirs();
  for (const std::string& scheme : app.context().deep_link_schemes()) {
    deeplink::register_scheme_handler(*dir, program, scheme, system_dirs);
  }
}

std::vector<std::string> startup_deep_links(App& app) {
  std::vector<std::string> links = deeplink::links_in_arguments(app.args(), app.context().deep_link_schemes());
  deeplink::LinkFacility& f = deeplink::facility();
  std::lock_guard lock(f.mu);
  f.current = links;
  return links;
}

void handle_deep_link(App& app, std::string_view url) {
  deeplink::with_port(app, [&](commands::WindowPort& port) { deeplink::handle_link(port, url); });
}

void register_deep_link_listener(App& app) {
  deeplink::LinkFacility& f = deeplink::facility();
  std::lock_guard lock(f.mu);
  f.listeners.push_back([&app](std::string_view payload) {
    deeplink::with_port(app, [&](commands::WindowPort& port) { deeplink::on_deep_link_event(port, payload); });
  });
}

void deep_link_new_url(App&, const std::string& url) {
  json::Value list = json::Value::array();
  list.push(url);
  const std::string payload = json::write(list);
  std::vector<std::function<void(std::string_view)>> listeners;
  {
    deeplink::LinkFacility& f = deeplink::facility();
    std::lock_guard lock(f.mu);
    f.current = {url};
    listeners = f.listeners;
  }
  for (const auto& listener : listeners) listener(payload);
}

}  // namespace pontra::app
