#include "engine/host/handlers.hpp"

namespace pontra::host {

void host_handle_cmd(HostState& s, HostCmd&& c, const Now& now) {
  std::visit([&](auto&& k) { on_cmd(s, std::move(k), now); }, static_cast<HostCmdVariant&>(c));
}

void on_cmd(HostState& s, cmd::SetPassword&& c, const Now&) {
  std::optional<std::string_view> password;
  if (c.password) password = *c.password;
  (void)identity::set_unattended_password(s.unattended, password);
}

void on_cmd(HostState&, cmd::UnsupportedRequest&& c, const Now&) { c.reply.send(fail("unsupported")); }

void on_cmd(HostState& s, cmd::Sync&& c, const Now& now) {
  if (c.command) host_handle_cmd(s, std::move(*c.command), now);
  c.reply.send(Ok{});
}

}  // namespace pontra::host
