#pragma once

// The shell's record of one incoming or running session, kept in `AppState::sessions` from the incoming request
// until the session has ended, and its JSON form for the pages.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/protocol/perm.hpp"
#include "engine/signal/incoming.hpp"
#include "engine/util/json_writer.hpp"

namespace pontra::app {

struct SessionInfo {
  std::string session;
  std::string from_id;
  std::string from_name;
  std::optional<std::string> from_alias;
  bool alias_changed_recently = false;
  std::optional<std::uint64_t> alias_prev_until;
  bool own_device = false;
  std::optional<std::string> message;
  std::optional<signal::Invite> via_invite;
  std::optional<signal::TechInfo> tech;
  std::optional<signal::NetInfo> net;
  bool active = false;  // the session has started; false while the request waits
  std::optional<session::Perm> perm;
  std::optional<std::string> access;  // how the session was admitted ("own_device", "unattended", ...)
  std::optional<std::string> account;
  bool masking_partial = false;  // password windows of some programs cannot be covered on this desktop
};

// One object with the sixteen keys in the order above; every absent value is written as null.
void write_session_info(json::Writer& w, const SessionInfo& info);
std::string session_info_json(const SessionInfo& info);

}  // namespace pontra::app
