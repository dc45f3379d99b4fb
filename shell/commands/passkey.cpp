#include "shell/commands/passkey.hpp"

#include "crypto/encoding.hpp"
#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/util/json_value.hpp"
#include "shell/core/dispatch.hpp"

namespace pontra::commands {

Result<void> passkey_window_check(std::string_view window) {
  if (window == "main") return {};
  log::warn("app", "klucz dostępu: wywołanie z okna {} odrzucone", window);
  return fail("passkey.unsupported");
}

Error passkey_create(std::string_view window) {
  if (auto checked = passkey_window_check(window); !checked) return checked.error();
  return Error("passkey.unsupported");
}

Error passkey_get(std::string_view window, const std::optional<std::string>& prf) {
  if (auto checked = passkey_window_check(window); !checked) return checked.error();
  if (prf) {
    std::string_view text = *prf;
    while (text.ends_with('=')) text.remove_suffix(1);
    if (!crypto::base64url_decode(text)) return Error("passkey: zły prf");
  }
  return Error("passkey.unsupported");
}

void register_passkey_commands(Registry& reg) {
  reg.async_task("passkey_create", [](Call c) -> rt::Awaitable<Answer> {
    if (auto checked = passkey_window_check(c.window()); !checked) co_return checked.error();
    auto p = c.obtain(key<json::Value>("options"));
    if (!p) co_return p.error();
    co_return passkey_create(c.window());
  });
  reg.async_task("passkey_get", [](Call c) -> rt::Awaitable<Answer> {
    if (auto checked = passkey_window_check(c.window()); !checked) co_return checked.error();
    auto p = c.obtain(key<json::Value>("options"), key<std::optional<std::string>>("prf"));
    if (!p) co_return p.error();
    co_return passkey_get(c.window(), std::get<1>(*p));
  });
}

}  // namespace pontra::commands
