#pragma once

// The records of the host's list files, as the host service holds them in memory.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "engine/session/protocol/perm.hpp"

namespace pontra::host {

// An invitation created on this computer (one element of `invites.json`).
struct LocalInvite {
  std::string invite_id;
  session::Permissions perm;
  std::optional<std::uint64_t> session_limit_secs;  // none: no limit
  bool require_accept = false;
  std::optional<std::uint64_t> expires_at;  // Unix seconds; none: never expires
  bool unattended = false;
  bool require_pin = true;
  std::optional<std::string> viewer_key;  // a guest device key pinned to the invitation
  std::uint64_t created_at = 0;
  bool operator==(const LocalInvite&) const = default;
};

// A remembered viewer device (one element of `trusted-operators.json`).
struct Trusted {
  std::string from_id;
  std::string name;
  std::optional<std::string> alias;
  session::Perm perm;
  std::uint64_t since = 0;
  std::optional<std::string> pub_key;
  std::optional<std::string> invite_id;
  std::optional<std::uint64_t> expires_at;
  bool full_control = false;
  bool operator==(const Trusted&) const = default;
};

// The remembered devices, keyed by "invite:<invite_id>" for a record made through an invitation, else by from_id.
struct TrustedStore {
  std::optional<std::filesystem::path> path;
  std::map<std::string, Trusted, std::less<>> entries;
};

}  // namespace pontra::host
