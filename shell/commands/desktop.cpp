#include "shell/commands/desktop.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "appconfig/hosts.hpp"
#include "engine/capture/pipewire_lib.hpp"
#include "engine/capture/portal_thread.hpp"
#include "engine/capture/portal_token.hpp"
#include "engine/capture/session_type.hpp"
#include "engine/log/log.hpp"
#include "engine/log/logfile.hpp"
#include "engine/platform/dbus.hpp"
#include "engine/platform/linux_platform.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/json_writer.hpp"
#include "engine/util/utf8.hpp"
#include "shell/commands/event_windows.hpp"
#include "shell/core/app.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/log_target.hpp"
#include "shell/core/process_control.hpp"
#include "shell/core/records.hpp"
#include "shell/core/tray_actions.hpp"
#include "shell/core/tray_menu.hpp"
#include "shell/keytap/shortcuts.hpp"
#include "shell/ui/labels.hpp"

namespace pontra::commands {
namespace {

constexpr std::size_t kMaxAddressBytes = 4000;
constexpr std::size_t kLogChars = 500;
constexpr int kWizardWidth = 340;
constexpr int kWizardHeight = 430;
constexpr int kWizardMargin = 24;

struct LastPosition {
  std::mutex mu;
  std::int64_t x = 0;
  std::int64_t y = 0;
};
LastPosition& last_wizard_position() {
  static LastPosition p;
  return p;
}

std::int64_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Decodes one UTF-8 code point at `i` (advancing it); an ill-formed byte counts as itself.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) {
      len = 1;
      cp = b;
      break;
    }
    cp = (cp << 6) | (c & 0x3f);
  }
  i += len;
  return cp;
}

}  // namespace

Result<void> start_program(const std::vector<std::string>& argv, bool discard_errors) {
  util::ChildSpec spec;
  spec.argv = argv;
  spec.in = util::ChildStdio::inherit;
  spec.err = discard_errors ? util::ChildStdio::null : util::ChildStdio::inherit;
  auto child = util::ChildProcess::start(spec);
  if (!child) {
    const int err = child.error().sys_errno;
    // The desktop's opener missing is said as such, so the page can name the package that brings it.
    if (err == ENOENT && !argv.empty() && argv.front() == "xdg-open") return fail("no_opener", err);
    return fail(err ? std::string(std::strerror(err)) : child.error().message, err);
  }
  try {
    std::thread([child = std::move(*child)]() mutable { (void)child.wait(); }).detach();
  } catch (const std::system_error&) {
    // Without a thread to wait for it, the handle's end takes the child down and reaps it.
  }
  return {};
}

bool https_address_allowed(std::string_view url) {
  static constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return false;
  const std::string_view rest = url.substr(kScheme.size());
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  const std::string www = fmt::format("www.{}", appconfig::product_host());
  const std::array<std::string_view, 5> allowed = {appconfig::product_host(), www, appconfig::maker_host(),
                                                   appconfig::zerlot_host(), appconfig::halvik_host()};
  if (std::find(allowed.begin(), allowed.end(), host) == allowed.end()) return false;
  if (url.size() > kMaxAddressBytes) return false;
  for (std::size_t i = 0; i < url.size();) {
    const char32_t cp = next_code_point(url, i);
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f) || cp == U'"') return false;
  }
  return true;
}

Result<std::string> product_page_address(std::string_view page, std::string_view lang) {
  static constexpr std::array<std::string_view, 11> kLanguages = {"pl", "uk", "de", "es", "fr",   "it",
                                                                  "nl", "cs", "tr", "ja", "pt-BR"};
  std::string prefix;
  if (std::find(kLanguages.begin(), kLanguages.end(), lang) != kLanguages.end()) {
    for (char c : lang) prefix.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    prefix.push_back('/');
  }
  const std::string_view host = appconfig::product_host();
  if (page == "terms") return fmt::format("https://{}/{}regulamin/", host, prefix);
  if (page == "trust") return fmt::format("https://{}/{}trust/", host, prefix);
  if (page == "privacy") return fmt::format("https://{}/{}privacy/", host, prefix);
  if (page == "tech_terms") return fmt::format("https://{}/{}serwisanci/", host, prefix);
  if (page == "status") return fmt::format("https://{}/status/", host);
  if (page == "download") return fmt::format("https://{}/download/", host);
  if (page == "openh264_license") return fmt::format("http://{}/BINARY_LICENSE.txt", appconfig::codec_host());
  return fail("nieznana strona");
}

std::string page_log_line(std::string_view label, std::string_view msg) {
  return fmt::format("[{}] {}", label, ui::char_prefix(msg, kLogChars));
}

std::string cursor_answer(std::optional<ui::PhysicalPoint> pointer, std::optional<double> scale) {
  if (!pointer) return "null";
  const double s = scale.value_or(1.0);
  json::Writer w;
  w.begin_array();
  w.value(pointer->x / s);
  w.value(pointer->y / s);
  w.end_array();
  return std::move(w).take();
}

WizardPosition wizard_position(const ui::Monitor& monitor) {
  const double scale = monitor.scale;
  const double mx = monitor.position.x / scale;
  const double my = monitor.position.y / scale;
  const double mw = monitor.size.width / scale;
  const double mh = monitor.size.height / scale;
  const double x = mx + mw - kWizardWidth - kWizardMargin;
  const double y = my + (mh - kWizardHeight) * 0.5;
  const double cx = std::max(x, mx);
  const double cy = std::max(y, my);
  return {std::isnan(cx) ? x : cx, std::isnan(cy) ? y : cy};
}

ui::WindowSetup wizard_window_setup() {
  ui::WindowSetup s;
  s.label = std::string(kWizardLabel);
  s.page = "perm-wizard.html";
  s.title = "Pontra";
  s.size = {kWizardWidth, kWizardHeight};
  s.resizable = false;
  s.minimizable = false;
  s.always_on_top = true;
  return s;
}

void reset_wizard_position() {
  LastPosition& last = last_wizard_position();
  std::lock_guard lock(last.mu);
  last.x = 0;
  last.y = 0;
}

void place_wizard(WindowPort& port) {
  std::optional<ui::Monitor> monitor;
  if (auto current = port.current_monitor(kWizardLabel); current && *current) monitor = **current;
  if (!monitor) monitor = port.primary_monitor();
  if (!monitor) {
    log::warn(kLog, "kreator uprawnień: brak monitora - okno bez pozycji");
    return;
  }
  const WizardPosition at = wizard_position(*monitor);
  bool moved = false;
  {
    LastPosition& last = last_wizard_position();
    std::lock_guard lock(last.mu);
    const std::int64_t x = saturate(at.x), y = saturate(at.y);
    moved = x != last.x || y != last.y;
    last.x = x;
    last.y = y;
  }
  if (moved && log::enabled(log::Level::info, kLog)) {
    log::info(kLog, "kreator uprawnień: okno w {},{} (Ustawienia systemowe: {})", fmt::format("{:.0f}", at.x),
              fmt::format("{:.0f}", at.y), "None");
  }
  const double scale = monitor->scale > 0 ? monitor->scale : 1.0;
  (void)port.set_size(kWizardLabel, {static_cast<int>(std::lround(kWizardWidth * scale)),
                                     static_cast<int>(std::lround(kWizardHeight * scale))});
  (void)port.set_position(kWizardLabel,
                          {static_cast<int>(std::lround(at.x * scale)), static_cast<int>(std::lround(at.y * scale))});
}

Result<void> open_wizard(WindowPort& port) {
  if (port.exists(kWizardLabel)) {
    (void)port.show(kWizardLabel);
    (void)port.focus(kWizardLabel);
    return {};
  }
  if (auto made = port.create(wizard_window_setup()); !made) return made;
  place_wizard(port);
  return {};
}

namespace {

// The session-bus connection of the portal sessions the pages ask for, made once and kept.
GDBusConnection* portal_bus() {
  static std::once_flag once;
  static platform::DbusConnection conn;
  std::call_once(once, [] {
    if (auto address = platform::standard_session_bus_address()) {
      conn = platform::dbus_connect(*address, std::chrono::seconds(5));
    }
  });
  return conn.get();
}

std::optional<ui::PhysicalPoint> pointer_of(app::App& app) {
  ui::Shell* shell = app.shell();
  if (!shell) return std::nullopt;
  auto at = shell->cursor_position();
  if (!at) return std::nullopt;
  return *at;
}

// The main thread waits this long at most for the portal's word on input.
constexpr std::chrono::milliseconds kInputProbeLimit{1500};

Answer capture_status(app::App& app) {
  CaptureStatus status;
  status.session = capture::is_wayland() ? "wayland" : "x11";
  status.pipewire = capture::pipewire_library() != nullptr;
  std::optional<std::filesystem::path> data_dir;
  if (app::AppState* state = app.state()) data_dir = state->data_dir;
  status.consent = capture::portal_token_read(data_dir).has_value();
  status.audio = platform::parec_available();
  status.tray = app::tray_present();
  status.frames = !capture::is_wayland() && capture::x11_compositor_running();
  if (capture::is_wayland()) {
    capture::PortalThreadOptions options;
    options.bus = [] { return portal_bus(); };
    status.no_input = capture::portal_input_unavailable(options, kInputProbeLimit);
  }
  return Answer::json_text(capture_status_json(status));
}

}  // namespace

void register_desktop_commands(Registry& reg) {
  reg.sync("set_tray_texts", [](Call& c) -> Answer {
    auto p = c.obtain(key<json::Value>("texts"));
    if (!p) return p.error();
    auto texts = app::read_tray_texts(std::get<0>(*p));
    if (!texts)
      return Error(fmt::format("invalid args `texts` for command `set_tray_texts`: {}", texts.error().message));
    app::store_tray_texts(std::move(*texts));
    app::refresh_tray(c.app());
    return Answer::null();
  });
  reg.sync("open_https", [](Call& c) -> Answer {
    auto p = c.obtain(key<std::string>("url"));
    if (!p) return p.error();
    const std::string& url = std::get<0>(*p);
    if (!https_address_allowed(url)) return Answer::error("bad_url");
    return null_or_error(start_program({"xdg-open", url}));
  });
  reg.sync("open_logs", [](Call&) -> Answer {
    const std::filesystem::path folder = log::log_dir();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return null_or_error(start_program({"xdg-open", folder.string()}));
  });
  reg.sync("open_page", [](Call& c) -> Answer {
    auto p = c.obtain(key<std::string>("page"), key<std::string>("lang"));
    if (!p) return p.error();
    auto address = product_page_address(std::get<0>(*p), std::get<1>(*p));
    if (!address) return address.error();
    return null_or_error(start_program({"xdg-open", *address}));
  });
  reg.sync("open_os_settings", [](Call& c) -> Answer {
    auto p = c.obtain(key<std::string>("kind"));
    if (!p) return p.error();
    const std::string& kind = std::get<0>(*p);
    if (kind == "camera" || kind == "accessibility" || kind == "screen_recording") return Answer::null();
    return Answer::error("nieznane uprawnienie");
  });
  reg.sync("linux_open_users", [](Call&) -> Answer {
    if (start_program({"gnome-control-center", "system", "users"}, true)) return Answer::null();
    if (start_program({"gnome-control-center", "users"}, true)) return Answer::null();
    return Answer::error("gnome-control-center");
  });
  reg.sync("linux_status", [](Call& c) -> Answer { return capture_status(c.app()); });
  reg.async_task("linux_request_consent", [](Call c) -> rt::Awaitable<Answer> {
    rt::Runtime* runtime = c.app().runtime();
    if (!runtime) co_return Answer::error("the runtime is not running");
    capture::PortalThreadOptions options;
    options.bus = [] { return portal_bus(); };
    if (app::AppState* state = c.app().state()) options.data_dir = state->data_dir;
    auto start = [options] { return capture::portal_thread_start(options); };
    auto session = co_await runtime->spawn_blocking(std::move(start));
    if (!session) co_return session.error();
    // Sessions whose capture failed try again now instead of at the end of their pause.
    if (app::AppState* state = c.app().state()) app::with_host(*state, [](host::HostHandle& h) { h.refresh_capture(); });
    co_return Answer::null();
  });
  reg.sync("app_restart", [](Call& c) -> Answer {
    log::info(kLog, "ponowne uruchomienie po nadaniu uprawnień");
    app::request_restart(c.app());
    return Answer::null();
  });
  reg.sync("perm_wizard_open", [](Call& c) -> Answer {
    auto p = c.obtain(key<std::optional<bool>>("auto"));
    if (!p) return p.error();
    ui::Shell* shell = c.app().shell();
    if (!shell) return Answer::error("no shell");
    ShellWindowPort port(*shell);
    return null_or_error(open_wizard(port));
  });
  reg.sync("perm_wizard_place", [](Call& c) -> Answer {
    if (ui::Shell* shell = c.app().shell(); shell && shell->has_window(kWizardLabel)) {
      ShellWindowPort port(*shell);
      place_wizard(port);
    }
    return Answer::null();
  });
  reg.sync("os_permissions",
           [](Call&) -> Answer { return Answer::json_text(R"({"screen_recording":true,"accessibility":true})"); });
  reg.sync("debug_log", [](Call& c) -> Answer {
    auto p = c.obtain(key<std::string>("msg"));
    if (!p) return p.error();
    if (log::enabled(log::Level::info, kLog)) log::info(kLog, "{}", page_log_line(c.window(), std::get<0>(*p)));
    return Answer::null();
  });
  reg.sync("open_installed_app", [](Call&) -> Answer { return Answer::error("err.unknown"); });
  reg.sync("cursor_screen", [](Call& c) -> Answer {
    std::optional<double> scale;
    if (ui::Shell* shell = c.app().shell()) {
      if (auto s = shell->scale_factor(c.window())) scale = *s;
    }
    return Answer::json_text(cursor_answer(pointer_of(c.app()), scale));
  });
  // How many of the calling page's pictures have reached the screen: the viewer chooses its renderer on it.
  reg.sync("window_paints", [](Call& c) -> Answer {
    ui::Shell* shell = c.app().shell();
    if (!shell) return Answer::error("err.unknown");
    auto n = shell->paints(c.window());
    if (!n) return Answer::error("err.unknown");
    return Answer::json_text(std::to_string(*n));
  });
  reg.async_task("capture_keys", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(key<bool>("on"));
    if (!p) co_return p.error();
    keytap::keytap_set(c.window(), std::get<0>(*p));
    co_return Answer::boolean(false);
  });
}

}  // namespace pontra::commands
