#include "shell/core/session_info.hpp"

#include "engine/host/event.hpp"

namespace pontra::app {

void write_session_info(json::Writer& w, const SessionInfo& info) {
  w.begin_object()
      .member("session", info.session)
      .member("from_id", info.from_id)
      .member("from_name", info.from_name)
      .member("from_alias", info.from_alias)
      .member("alias_changed_recently", info.alias_changed_recently)
      .member("alias_prev_until", info.alias_prev_until)
      .member("own_device", info.own_device)
      .member("message", info.message);
  host::write_via_invite(w, info.via_invite);
  host::write_tech(w, info.tech);
  host::write_net(w, info.net);
  w.member("active", info.active).key("perm");
  if (info.perm) {
    session::write_permissions(w, session::to_permissions(*info.perm));
  } else {
    w.null();
  }
  w.member("access", info.access).member("account", info.account).member("masking_partial", info.masking_partial);
  w.end_object();
}

std::string session_info_json(const SessionInfo& info) {
  json::Writer w;
  write_session_info(w, info);
  return std::move(w).take();
}

}  // namespace pontra::app
