#include "shell/commands/secrets.hpp"

#include <functional>
#include <memory>
#include <utility>

#include "appconfig/hosts.hpp"
#include "crypto/primitives.hpp"
#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/json.hpp"
#include "shell/core/app.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/guards.hpp"
#include "shell/core/log_target.hpp"

namespace pontra::commands {
namespace {

bool password_name(std::string_view name) { return name.starts_with("acc_pw_") || name.starts_with("unatt_pw_"); }

Answer value_answer(const Result<std::optional<std::string>>& value) {
  if (!value) return value.error();
  if (!*value) return Answer::null();
  return Answer::value(json::Value(**value));
}

// Runs `job` on the blocking pool and answers with what it makes of its result.
template <class Job>
rt::Awaitable<Answer> off_main(app::App* app, Job job) {
  rt::Runtime* runtime = app->runtime();
  if (!runtime) co_return Answer::error("err.unknown");
  std::function<Answer()> named = std::move(job);
  auto work = runtime->spawn_blocking(std::move(named));
  Answer answer = co_await std::move(work);
  co_return answer;
}

}  // namespace

secrets::SecretPlace secret_place(const app::AppState& st) {
  return {secrets::SecretFiles{st.data_dir, appconfig::app_identifier(), secrets::process_binding()},
          secrets::process_keyring()};
}

std::optional<std::string> account_email(std::string_view value) {
  auto parsed = json::parse(value);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* email = parsed->find("email");
  if (!email || !email->is_string()) return std::nullopt;
  return *json::read<std::string>(*email);
}

Result<std::optional<std::string>> secret_get(app::AppState& st, const ControlCells& cells, const util::Clock& clock,
                                              const secrets::SecretPlace& place, std::string_view name) {
  if (password_name(name)) {
    if (auto guard = local_signin_guard(st, cells, clock); !guard) {
      log::warn(kLog, "pęk kluczy: odczyt hasła odrzucony ({})", guard.error().message);
      return fail(guard.error().message);
    }
  }
  auto entry = secrets::keyring_entry(place.files.scope, name);
  if (!entry) return fail(entry.error());
  return secrets::keyring_lookup(place, *entry);
}

Result<void> secret_set(app::AppState& st, const ControlCells& cells, const util::Clock& clock,
                        const secrets::SecretPlace& place, std::string_view name, const std::string& value) {
  if (password_name(name)) {
    if (auto guard = local_signin_guard(st, cells, clock); !guard) {
      log::warn(kLog, "pęk kluczy: zapis hasła odrzucony ({})", guard.error().message);
      return fail(guard.error().message);
    }
  }
  auto entry = secrets::keyring_entry(place.files.scope, name);
  if (!entry) return fail(entry.error());
  if (name == "account") {
    if (auto guard = local_signin_guard(st, cells, clock); !guard) {
      // Refreshing the data of the account already signed in is not a new sign-in.
      bool same = false;
      if (auto stored = secrets::keyring_lookup(place, *entry); stored && *stored) {
        auto old_email = account_email(**stored);
        auto new_email = account_email(value);
        same = old_email && new_email && *old_email == *new_email;
      }
      if (!same) {
        log::warn(kLog, "konto: logowanie na tym komputerze odrzucone ({})", guard.error().message);
        return fail(guard.error().message);
      }
    }
  }
  return secrets::keyring_store(place, *entry, value);
}

Result<void> secret_del(const secrets::SecretPlace& place, std::string_view name) {
  auto entry = secrets::keyring_entry(place.files.scope, name);
  if (!entry) return fail(entry.error());
  return secrets::keyring_clear(place, *entry);
}

void register_secret_commands(Registry& reg) {
  reg.async_task("secret_get", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(st, key<std::string>("name"));
    if (!p) co_return p.error();
    app::AppState* state = std::get<0>(*p);
    const ControlCells* cells = &cells_of(c);
    const util::Clock* clock = &clock_of(c);
    auto job = [state, cells, clock, name = std::get<1>(std::move(*p))]() -> Answer {
      return value_answer(secret_get(*state, *cells, *clock, secret_place(*state), name));
    };
    auto work = off_main(&c.app(), std::move(job));
    Answer answer = co_await std::move(work);
    co_return answer;
  });
  reg.async_task("secret_set", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(st, key<std::string>("name"), key<std::string>("value"));
    if (!p) co_return p.error();
    app::AppState* state = std::get<0>(*p);
    const ControlCells* cells = &cells_of(c);
    const util::Clock* clock = &clock_of(c);
    auto args =
        std::make_shared<std::pair<std::string, std::string>>(std::get<1>(std::move(*p)), std::get<2>(std::move(*p)));
    auto job = [state, cells, clock, args]() -> Answer {
      Result<void> done = secret_set(*state, *cells, *clock, secret_place(*state), args->first, args->second);
      crypto::wipe_text(args->second);
      if (!done) return done.error();
      return Answer::null();
    };
    auto work = off_main(&c.app(), std::move(job));
    Answer answer = co_await std::move(work);
    co_return answer;
  });
  reg.async_task("secret_del", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(st, key<std::string>("name"));
    if (!p) co_return p.error();
    app::AppState* state = std::get<0>(*p);
    auto job = [state, name = std::get<1>(std::move(*p))]() -> Answer {
      Result<void> done = secret_del(secret_place(*state), name);
      if (!done) return done.error();
      return Answer::null();
    };
    auto work = off_main(&c.app(), std::move(job));
    Answer answer = co_await std::move(work);
    co_return answer;
  });
}

}  // namespace pontra::commands
