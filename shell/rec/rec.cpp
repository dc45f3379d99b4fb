#include "shell/rec/rec.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "engine/host/cmd.hpp"
#include "engine/log/log.hpp"
#include "engine/mp4/recorder.hpp"
#include "engine/platform/linux_platform.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/json.hpp"
#include "engine/util/json_writer.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"
#include "shell/clipx/receive.hpp"
#include "shell/core/app.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/guards.hpp"
#include "shell/fmx/listing.hpp"
#include "shell/ui/dialogs.hpp"
#include "shell/ui/labels.hpp"

namespace pontra::rec {
namespace fs = std::filesystem;
namespace {

using Recorders = std::map<std::string, std::unique_ptr<mp4::Mp4Recorder>, std::less<>>;

// Absent until the first start; every other operation takes an absent registry as an empty one.
std::mutex g_registry_mu;
std::optional<Recorders> g_registry;
// The windows whose recording failed to write since its start, under `g_registry_mu`: their stop is no normal end.
std::set<std::string, std::less<>> g_failed;

std::string as_text(const fs::path& p) { return util::utf8_lossy(p.native()); }

// The first `first`..`last` code points of `cps` as UTF-8.
std::string encode(const std::vector<char32_t>& cps, std::size_t first, std::size_t last) {
  std::string out;
  for (std::size_t i = first; i < last; ++i) util::utf8_append(out, cps[i]);
  return out;
}

fs::path default_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') {
    const fs::path h(home);
    if (auto videos = platform::xdg_user_dir("VIDEOS", h, platform::xdg_config_home(h))) return *videos / "Pontra";
    // No videos folder set up (no user-dirs.dirs, or no entry in it): the folder it would be made as, rather than
    // one relative to wherever the program was started.
    return h / "Videos" / "Pontra";
  }
  return fs::path("Pontra");
}

// A file name whose extension is exactly "mp4": the text after its last ".", which must not be its first character.
bool has_mp4_extension(const fs::path& p) {
  const std::string name = p.filename().native();
  if (name == "..") return false;
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "mp4") == 0;
}

// The path with every link, "." and ".." resolved, by the system's own resolver; its errno on failure.
Result<fs::path> resolve(const fs::path& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) {
    const int err = errno;
    return fail(std::strerror(err), err);
  }
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// The record of finished recordings: read, changed and written whole under one lock.
std::mutex g_kept_mu;
constexpr std::size_t kKeptFileBytes = 4 * 1024 * 1024;

fs::path kept_path(const fs::path& data_dir) { return data_dir / "recordings.json"; }

// The kept entries; a missing or unreadable record is an empty one.
json::Array read_kept(const fs::path& data_dir) {
  auto text = util::read_file_bounded(kept_path(data_dir), kKeptFileBytes);
  if (!text) return {};
  auto parsed = json::parse(*text);
  if (!parsed) return {};
  json::Array* items = parsed->if_array();
  return items != nullptr ? std::move(*items) : json::Array{};
}

// Each string of the entry's "files".
template <class F>
void each_file(const json::Value& entry, F&& f) {
  const json::Value* files = entry.find("files");
  if (files == nullptr || !files->is_array()) return;
  for (const json::Value& file : *files->if_array()) {
    if (const std::string* p = file.if_string()) f(*p);
  }
}

bool kept(const fs::path& data_dir, const fs::path& canonical) {
  std::lock_guard lock(g_kept_mu);
  bool found = false;
  for (const json::Value& entry : read_kept(data_dir)) {
    each_file(entry, [&](const std::string& p) { found = found || p == canonical.native(); });
    if (found) return true;
  }
  return false;
}

bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

std::string rec_base_name(std::string_view name) {
  const std::vector<char32_t> cps = util::utf8_code_points(ui::sanitize_file_name(name));
  std::size_t first = 0, last = cps.size();
  while (first < last && util::is_unicode_space(cps[first])) ++first;
  while (last > first && util::is_unicode_space(cps[last - 1])) --last;
  while (first < last && cps[first] == U'.') ++first;
  while (last > first && cps[last - 1] == U'.') --last;
  last = std::min(last, first + kBaseNameChars);
  std::string out = encode(cps, first, last);
  return out.empty() ? std::string("Pontra") : out;
}

fs::path rec_folder(app::AppState& state) {
  const std::optional<std::string> set = state.config.with([](const config::Config& c) { return c.record_dir; });
  fs::path folder = set ? fs::path(*set) : default_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  return folder;
}

void rec_remember(const fs::path& data_dir, std::string_view session, const std::vector<std::string>& files) {
  json::Value paths = json::Value::array();
  for (const std::string& f : files) {
    // Kept as the system resolves them now, so that a check compares like with like.
    if (auto canonical = resolve(fs::path(f)); canonical && has_mp4_extension(*canonical)) {
      paths.push(json::Value(canonical->native()));
    }
  }
  if (paths.if_array()->empty()) return;
  json::Value entry = json::Value::object();
  entry.add("session", json::Value(std::string(session)));
  entry.add("files", std::move(paths));
  std::lock_guard lock(g_kept_mu);
  json::Array entries = read_kept(data_dir);
  entries.push_back(std::move(entry));
  if (entries.size() > kKeptRecordings) entries.erase(entries.begin(), entries.end() - kKeptRecordings);
  const std::string text = json::write(json::Value(std::move(entries)), json::Style::compact, json::KeyOrder::as_built);
  if (auto written = util::write_file_atomic(kept_path(data_dir), text); !written) {
    log::warn(kRecLog, "spis nagrań: zapis nieudany ({})", written.error().message);
  }
}

std::vector<std::string> rec_kept_files(const fs::path& data_dir, std::string_view session) {
  std::vector<std::string> out;
  if (session.empty()) return out;
  std::lock_guard lock(g_kept_mu);
  for (const json::Value& entry : read_kept(data_dir)) {
    const json::Value* s = entry.find("session");
    if (s == nullptr || s->as_string() != session) continue;
    each_file(entry, [&](const std::string& p) {
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    });
  }
  return out;
}

Result<fs::path> rec_path_check(app::AppState& state, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail("not_found");
  auto canonical = resolve(fs::path(std::string(path)));
  if (!canonical) return fail("not_found");
  // A recording this program finished plays wherever it was written, also after the folder setting changed.
  if (has_mp4_extension(*canonical) && kept(state.data_dir, *canonical)) return canonical;
  auto folder = resolve(rec_folder(state));
  if (!folder) return fail(std::move(folder).error());
  if (!inside(*canonical, *folder) || !has_mp4_extension(*canonical)) return fail("not_recording");
  return canonical;
}

fs::path rec_start(app::AppState& state, const std::string& label, std::string_view name) {
  const fs::path folder = rec_folder(state);
  log::info(kRecLog, "[{}] nagrywanie podglądu: start ({})", label, as_text(folder));
  std::lock_guard lock(g_registry_mu);
  if (!g_registry) g_registry.emplace();
  auto& slot = (*g_registry)[label];
  // A recording replaced by a new start still gets its last fragment written.
  if (slot) (void)mp4::mp4_close(*slot, false, 0);
  slot = std::make_unique<mp4::Mp4Recorder>(folder, rec_base_name(name));
  g_failed.erase(label);
  return folder;
}

Result<bool> rec_push(const std::string& label, std::span<const std::uint8_t> frame, std::uint64_t ts_us) {
  std::lock_guard lock(g_registry_mu);
  if (!g_registry) return false;
  auto it = g_registry->find(label);
  if (it == g_registry->end()) return false;
  auto pushed = mp4::mp4_push(*it->second, frame, ts_us);
  if (!pushed) {
    if (g_failed.insert(std::string(label)).second) {
      log::warn(kRecLog, "[{}] nagrywanie podglądu: zapis nieudany ({})", label, pushed.error().message);
    }
    return fail(std::move(pushed).error());
  }
  return pushed->waiting;
}

std::vector<std::string> rec_stop(const std::string& label) {
  std::unique_ptr<mp4::Mp4Recorder> taken;
  bool failed = false;
  {
    std::lock_guard lock(g_registry_mu);
    if (g_registry) {
      if (auto node = g_registry->extract(label)) taken = std::move(node.mapped());
    }
    failed = g_failed.erase(label) > 0;
  }
  std::vector<std::string> files;
  std::optional<std::string> close_error;
  if (taken) {
    // A close that fails (the last fragment could not be written) still leaves the earlier fragments playable in
    // every file made so far, so the page gets them all.
    if (auto closed = mp4::mp4_close(*taken, false, 0); !closed) close_error = closed.error().message;
    for (const auto& f : taken->files()) files.push_back(util::utf8_lossy(f));
  }
  // A recording that lost frames or its last fragment ends with a warning, never with the line of a normal end.
  if (close_error) {
    log::warn(kRecLog, "[{}] nagrywanie podglądu: zamknięcie nieudane ({}), pliki {}", label, *close_error,
              files.size());
  } else if (failed) {
    log::warn(kRecLog, "[{}] nagrywanie podglądu: przerwane po błędzie zapisu, pliki {}", label, files.size());
  } else {
    log::info(kRecLog, "[{}] nagrywanie podglądu: koniec, pliki {}", label, files.size());
  }
  return files;
}

void rec_finish_window(std::string_view label) {
  std::lock_guard lock(g_registry_mu);
  if (!g_registry) return;
  auto it = g_registry->find(label);
  if (it == g_registry->end()) return;
  (void)mp4::mp4_close(*it->second, false, 0);
  g_registry->erase(it);
  if (auto failed = g_failed.find(label); failed != g_failed.end()) g_failed.erase(failed);
}

void rec_finish_all() {
  std::lock_guard lock(g_registry_mu);
  if (!g_registry) return;
  for (auto& [label, recorder] : *g_registry) (void)mp4::mp4_close(*recorder, false, 0);
  g_registry->clear();
  g_failed.clear();
}

namespace {

using commands::Answer;
using commands::Call;
using commands::key;

json::Value texts(const std::vector<std::string>& items) {
  json::Value out = json::Value::array();
  for (const auto& s : items) out.push(json::Value(s));
  return out;
}

// A refusal by the guard is logged and answers null.
bool guard_allows(Call& c, app::AppState& state) {
  auto allowed = commands::local_change_guard(state, commands::cells_of(c), commands::clock_of(c));
  if (allowed) return true;
  log::warn(kRecLog, "katalog nagrań: zmiana odrzucona ({})", allowed.error().message);
  return false;
}

// `rec_play` and `rec_reveal`: the checked recording, or its folder, to "xdg-open".
Answer open_checked(Call& c, bool folder) {
  auto p = c.obtain(commands::st, key<std::string>("path"));
  if (!p) return p.error();
  auto& [state, path] = *p;
  auto checked = rec_path_check(*state, path);
  if (!checked) return Answer(std::move(checked).error());
  fs::path target = *checked;
  if (folder && target.has_relative_path()) target = target.parent_path();
  return commands::null_or_error(fmx::fmx_open_folder(target));
}

}  // namespace

void register_rec_commands(commands::Registry& reg) {
  reg.sync("rec_start", [](Call& c) -> Answer {
    auto p = c.obtain(commands::st, key<std::string>("name"));
    if (!p) return p.error();
    auto& [state, name] = *p;
    return Answer::value(json::Value(as_text(rec_start(*state, c.window(), name))));
  });
  reg.sync("rec_push", [](Call& c) -> Answer {
    auto raw = c.raw_request();
    if (!raw) return raw.error();
    const std::uint64_t ts = clipx::header_number((*raw)->header("ts")).value_or(0);
    const std::string& body = (*raw)->body;
    auto waiting = rec_push(c.window(), std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), ts);
    if (!waiting) return Answer(std::move(waiting).error());
    return Answer::boolean(*waiting);
  });
  reg.sync("rec_stop", [](Call& c) -> Answer {
    auto p = c.obtain(commands::st);
    if (!p) return p.error();
    std::vector<std::string> files = rec_stop(c.window());
    rec_remember(std::get<0>(*p)->data_dir, "", files);
    return Answer::value(texts(files));
  });
  reg.sync("rec_list", [](Call& c) -> Answer {
    auto p = c.obtain(commands::st, key<std::string>("session"));
    if (!p) return p.error();
    auto& [state, session] = *p;
    return Answer::value(texts(rec_kept_files(state->data_dir, session)));
  });
  reg.sync("rec_dir", [](Call& c) -> Answer {
    auto p = c.obtain(commands::st);
    if (!p) return p.error();
    return Answer::value(json::Value(as_text(rec_folder(*std::get<0>(*p)))));
  });
  reg.async_task("rec_pick_dir", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(commands::st);
    if (!p) co_return p.error();
    app::AppState* state = std::get<0>(*p);
    if (!guard_allows(c, *state)) co_return Answer::null();
    const fs::path start = rec_folder(*state);
    std::optional<fs::path> chosen;
    try {
      auto work = c.app().runtime()->spawn_blocking([start]() -> std::optional<fs::path> {
        ui::FileDialogs* dialogs = ui::file_dialogs();
        if (dialogs == nullptr) return std::nullopt;
        return dialogs->pick_folder(start);
      });
      chosen = co_await std::move(work);
    } catch (const std::exception& e) {
      log::warn(kRecLog, "katalog nagrań: okno wyboru: {}", e.what());
    }
    if (!chosen || chosen->empty()) co_return Answer::null();
    if (!guard_allows(c, *state)) co_return Answer::null();
    std::string text = as_text(*chosen);
    state->config.with([&](config::Config& cfg) { cfg.record_dir = text; });
    app::persist_settings(*state);
    co_return Answer::value(json::Value(std::move(text)));
  });
  reg.sync("rec_open_dir", [](Call& c) -> Answer {
    auto p = c.obtain(commands::st);
    if (!p) return p.error();
    return commands::null_or_error(fmx::fmx_open_folder(rec_folder(*std::get<0>(*p))));
  });
  reg.sync("rec_play", [](Call& c) -> Answer { return open_checked(c, false); });
  reg.sync("rec_reveal", [](Call& c) -> Answer { return open_checked(c, true); });
  reg.sync("rec_file_info", [](Call& c) -> Answer {
    auto p = c.obtain(commands::st, key<std::string>("path"));
    if (!p) return p.error();
    auto& [state, path] = *p;
    auto checked = rec_path_check(*state, path);
    if (!checked) return Answer(std::move(checked).error());
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(*checked, ec);
    json::Value info = json::Value::object();
    info.add("name", as_text(checked->filename()));
    info.add("size", static_cast<std::uint64_t>(ec ? 0 : size));
    return Answer::json_text(json::write(info, json::Style::compact, json::KeyOrder::as_built));
  });
  reg.sync("host_record", [](Call& c) -> Answer {
    auto p = c.obtain(commands::st, key<std::string>("session"), key<bool>("on"), key<std::string>("name"));
    if (!p) return p.error();
    auto& [state, session, on, name] = *p;
    const fs::path folder = rec_folder(*state);
    log::info(kRecLog, "sesja {}: nagrywanie hosta {} ({})", session, on ? "start" : "stop", as_text(folder));
    app::with_host(*state, [&](const host::HostHandle& host) {
      // A host service that has gone drops the command; nobody is told.
      if (on) {
        host.record(session, folder.native(), rec_base_name(name));
      } else {
        (void)host.send(host::cmd::HostRecord{session, std::nullopt});
      }
    });
    return Answer::null();
  });
}

}  // namespace pontra::rec

namespace pontra::app {

void rec_finish_window(std::string_view label) { rec::rec_finish_window(label); }
void rec_finish_all() { rec::rec_finish_all(); }

}  // namespace pontra::app
