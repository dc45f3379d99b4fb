#include "shell/commands/unattended.hpp"

#include <memory>
#include <utility>
#include <variant>

#include "crypto/password.hpp"
#include "crypto/primitives.hpp"
#include "engine/host/allow_list.hpp"
#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/text.hpp"
#include "shell/access_guard/weakening.hpp"
#include "shell/commands/settings.hpp"
#include "shell/core/app.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/guards.hpp"
#include "shell/core/log_target.hpp"

namespace pontra::commands {
namespace {

constexpr std::size_t kMinPasswordChars = 8;

// Wipes the password's buffer however the command ends.
struct WipedText {
  std::string& text;
  ~WipedText() { crypto::wipe_text(text); }
};

}  // namespace

UnattendedDeps& unattended_deps() {
  static UnattendedDeps deps = [] {
    UnattendedDeps d;
    d.hash_password = [](std::string_view password) { return crypto::hash_password(password); };
    return d;
  }();
  return deps;
}

Error host_off_error() { return Error("err.host_off"); }

Result<void> set_password(app::AppState& state, std::optional<std::string> password, const ControlCells& cells,
                          const util::Clock& clock) {
  std::string text = password ? std::move(*password) : std::string();
  WipedText wiped{text};
  if (password) crypto::wipe_text(*password);
  if (remote_input_refuses(cells, clock)) {
    log::warn(kLog, "zmiana hasła nienadzorowanego odrzucona - zdalne wejście");
    return fail("perm.local_only");
  }
  std::optional<std::string> hash;
  // Clearing narrows access: the guard is not asked.
  if (!text.empty()) {
    if (Result<void> guard = local_change_guard(state, cells, clock); !guard) {
      log::warn(kLog, "nowe hasło nienadzorowane odrzucone ({})", guard.error().message);
      return guard;
    }
    if (util::char_count(text) < kMinPasswordChars) return fail("err.password_short");
    const auto& hasher = unattended_deps().hash_password;
    auto made = hasher ? hasher(text) : crypto::Expected<std::string>(crypto::failure("no hasher"));
    // Storing an empty hash would read back as no password while the page believes one is set.
    if (!made || made->empty()) {
      log::warn(kLog, "hasło nienadzorowane: skrót nie powstał ({})", made ? "pusty" : made.error());
      return fail("err.unknown");
    }
    hash = std::move(*made);
  }
  state.config.with([&](config::Config& c) { c.unattended_password_hash = hash; });
  app::persist_settings(state);
  app::send_host_request(state, app::host_request::PasswordHash{std::move(hash)});
  return {};
}

Result<std::string> set_unattended_allow(app::AppState& state, const std::vector<std::string>& list,
                                         const ControlCells& cells, const util::Clock& clock) {
  if (remote_input_refuses(cells, clock)) {
    log::warn(kLog, "zmiana listy dozwolonych odrzucona - zdalne wejście");
    return fail("perm.local_only");
  }
  auto parsed = host::parse_allow_list(list);
  auto* entries = std::get_if<std::vector<std::string>>(&parsed);
  if (!entries) return fail("err.allow_entry");

  const config::Config current = state.config.copy();
  config::Config proposed = current;
  proposed.unattended_allow = *entries;
  const std::vector<std::string> labels = access_guard::access_change_labels(
      config::access_from_config(current, json::Value()), config::access_from_config(proposed, json::Value()));
  if (!labels.empty()) {
    if (Result<void> guard = local_change_guard(state, cells, clock); !guard) {
      log::warn(kLog, "poszerzenie listy dozwolonych odrzucone ({})", guard.error().message);
      return fail(std::move(guard).error());
    }
  }

  app::send_host_request(state, app::host_request::AllowList{*entries});
  log::info(kLog, "lista dozwolonych (dostęp nienadzorowany): {} wpisów", entries->size());
  state.config.with([&](config::Config& c) { c.unattended_allow = std::move(*entries); });
  app::persist_settings(state);
  return settings_view_json(state);
}

void register_unattended_commands(Registry& reg) {
  // Both block (Argon2, saving), so they run on the blocking pool; the arguments reach the job through a shared
  // record built outside the co_await expression.
  reg.async_task("set_password", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(st, key<std::optional<std::string>>("password"), key<bool>("elevate"));
    if (!p) co_return p.error();
    app::AppState* state = std::get<0>(*p);
    auto password = std::make_shared<std::optional<std::string>>(std::move(std::get<1>(*p)));
    const ControlCells* cells = &cells_of(c);
    const util::Clock* clock = &clock_of(c);
    auto job = [state, password, cells, clock]() -> Result<void> {
      return set_password(*state, std::move(*password), *cells, *clock);
    };
    auto work = c.app().runtime()->spawn_blocking(std::move(job));
    Result<void> done = co_await std::move(work);
    co_return null_or_error(done);
  });
  reg.async_task("set_unattended_allow", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(st, key<std::vector<std::string>>("list"), key<bool>("elevate"));
    if (!p) co_return p.error();
    app::AppState* state = std::get<0>(*p);
    auto list = std::make_shared<std::vector<std::string>>(std::move(std::get<1>(*p)));
    const ControlCells* cells = &cells_of(c);
    const util::Clock* clock = &clock_of(c);
    auto job = [state, list, cells, clock]() -> Result<std::string> {
      return set_unattended_allow(*state, *list, *cells, *clock);
    };
    auto work = c.app().runtime()->spawn_blocking(std::move(job));
    Result<std::string> view = co_await std::move(work);
    co_return json_or_error(std::move(view));
  });
}

}  // namespace pontra::commands
