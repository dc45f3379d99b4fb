#include "shell/commands/bitlocker.hpp"

#include <cerrno>
#include <exception>
#include <functional>
#include <system_error>
#include <utility>

#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/json.hpp"
#include "engine/util/json_writer.hpp"
#include "shell/commands/event_windows.hpp"
#include "shell/core/app.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/log_target.hpp"
#include "shell/ui/dialogs.hpp"

namespace pontra::commands {
namespace {

bool session_text_ok(std::string_view session) {
  if (session.empty()) return false;
  for (const char ch : session) {
    const bool ok =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

// Sized up front, so that the buffer holding key texts is never reallocated and left behind unwiped.
std::string keys_json(const std::vector<app::BitlockerKeyItem>& items) {
  std::size_t room = 8;
  for (const auto& item : items) room += 6 * (item.id.size() + item.key.size()) + 24;
  json::Writer w(json::Style::compact, room);
  w.begin_array();
  for (const auto& item : items) w.begin_object().member("id", item.id).member("key", item.key).end_object();
  w.end_array();
  return std::move(w).take();
}

std::string system_text(int err) { return std::system_category().message(err); }

Answer bitlocker_key_take(Call& c) {
  auto p = c.obtain(st, key<std::string>("session"), key<std::uint32_t>("id"));
  if (!p) return p.error();
  auto& [state, session, id] = *p;
  return json_or_error(take_shown_keys(*state, c.window(), session, id));
}

rt::Awaitable<Answer> bitlocker_key_save(Call c) {
  auto p = c.obtain(key<std::string>("content"), key<std::string>("name"));
  if (!p) co_return p.error();
  auto& [content, name] = *p;
  if (!key_file_content_ok(content)) co_return Answer::error("bad_file");

  std::function<std::optional<std::filesystem::path>()> job = [name] {
    return ui::pick_save_path(ui::kKeyFileSave, name);
  };
  std::optional<std::filesystem::path> chosen;
  try {
    auto dialog = c.app().runtime()->spawn_blocking(std::move(job));
    chosen = co_await std::move(dialog);
  } catch (const std::exception& e) {
    co_return Answer::error(e.what());
  }
  if (!chosen || chosen->empty() || !chosen->is_absolute()) co_return Answer::boolean(false);
  if (auto written = write_key_file(*chosen, content); !written) co_return Answer(std::move(written).error());
  log::info(kLog, "plik z kluczem BitLocker zapisany");
  co_return Answer::boolean(true);
}

}  // namespace

Result<std::string> take_shown_keys(app::AppState& state, std::string_view window, std::string_view session,
                                    std::uint32_t id) {
  if (!session_text_ok(session) || window != accept_window_label(session)) return fail("forbidden");
  std::optional<app::ShownBitlockerKeys> taken;
  state.shown_bitlocker_keys.with([&](app::KeyedMap<app::ShownBitlockerKeys>& shown) {
    auto it = shown.find(session);
    if (it == shown.end() || it->second.request_id != id) return;
    taken = std::move(it->second);
    shown.erase(it);
  });
  if (!taken) return fail("gone");
  return keys_json(taken->items);  // the items wipe their texts as `taken` goes
}

bool key_file_content_ok(std::string_view content) {
  auto parsed = json::parse(content);
  if (!parsed || !parsed->is_object()) return false;
  const json::Value* format = parsed->find("format");
  return format != nullptr && format->as_string() == kKeyFileFormat;
}

Result<void> write_key_file(const std::filesystem::path& path, std::string_view content) {
  // Written beside the target and renamed over it: a failed write leaves a key file saved earlier whole.
  util::AtomicWriteOptions options;
  options.own_parent = false;
  options.process_temp = true;
  auto written = util::write_file_atomic(path, content, options);
  if (!written) {
    const int err = written.error().sys_errno != 0 ? written.error().sys_errno : EIO;
    return fail(system_text(err), err);
  }
  return {};
}

void register_bitlocker_commands(Registry& reg) {
  reg.sync("bitlocker_key_take", bitlocker_key_take);
  reg.async_task("bitlocker_key_save", bitlocker_key_save);
}

}  // namespace pontra::commands
