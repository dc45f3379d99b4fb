#pragma once

// The body of an "incoming" connection request and its nested records, with their strict readers.
//
// Only `session` is required. Strings, integers and records that are "none when absent" also take null as none;
// fields with a plain default (empty string, false, true for `require_accept`, 0 for `created_at`, no flags for
// `perm`) refuse null, so only leaving the key out gives the default. Every record also reads from an array of
// its field values in declaration order (the order of the members below). No value is checked beyond its JSON
// type here: cleaning and meaning belong to the host service.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/signal/kinds.hpp"
#include "engine/signal/records.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"

namespace pontra::json {
class Record;
}

namespace pontra::signal {

// What an invitation lets the caller do.
struct InvitePerm {
  bool input = false;
  bool clipboard = false;
  bool files = false;
  bool audio = false;
  bool operator==(const InvitePerm&) const = default;
};

// The invitation a caller came through, as the server reports it.
struct Invite {
  std::string invite_id;
  std::uint64_t created_at = 0;
  InvitePerm perm;
  std::optional<std::uint64_t> session_limit_secs;
  bool pin_used = false;
  bool require_accept = true;  // acceptance at the computer unless the server says otherwise
  std::string note;
  bool help = false;
  std::optional<std::string> request_id;
  bool operator==(const Invite&) const = default;
};

// Facts about the technician behind the caller.
struct TechInfo {
  bool account = false;
  std::optional<std::string> name;
  std::optional<std::string> company;
  std::optional<std::string> country;
  bool verified = false;
  bool paid = false;
  std::optional<std::uint64_t> account_days;
  std::optional<bool> other_country;
  std::optional<std::string> acct;
  std::optional<std::string> terms;
  std::optional<std::uint64_t> terms_v;
  bool operator==(const TechInfo&) const = default;
};

// Facts about the caller's network.
struct NetInfo {
  std::optional<std::string> country;
  std::optional<std::string> host_country;
  bool unusual_country = false;
  bool proxy = false;
  bool hosting = false;
  std::optional<std::string> org;
  bool operator==(const NetInfo&) const = default;
};

namespace signal_in {

// A viewer asks to connect; the server opened session `session` for it.
struct Incoming {
  static constexpr SignalInKind kind = SignalInKind::incoming;
  std::string session;
  std::string from;  // the caller as the server names it; not used
  std::string from_id;
  std::string from_name;
  std::optional<std::string> from_alias;
  bool alias_changed_recently = false;
  bool id_restored = false;
  std::optional<std::uint64_t> alias_prev_until;
  bool same_account = false;
  std::optional<std::string> account;
  std::optional<std::string> message;
  std::optional<std::string> from_pub;
  std::optional<std::uint64_t> from_pub_changed_at;
  std::optional<Invite> via_invite;
  std::optional<OwnerSig> owner_sig;
  std::optional<OwnerSig> from_cert;
  std::optional<TechInfo> tech;
  std::optional<bool> unattended_allow;
  std::optional<NetInfo> net;
  bool operator==(const Incoming&) const = default;
};

}  // namespace signal_in

// The key identifier of `InvitePerm` for keys given as bytes: exact, case-sensitive comparison.
enum class PermField : std::uint8_t { input = 0, clipboard = 1, files = 2, audio = 3, skip = 4 };
PermField perm_field_id(std::span<const std::uint8_t> key) noexcept;
PermField perm_field_id(std::string_view key) noexcept;

Result<InvitePerm> read_invite_perm(const json::Value& v);
Result<Invite> read_invite(const json::Value& v);
Result<TechInfo> read_tech_info(const json::Value& v);
Result<NetInfo> read_net_info(const json::Value& v);

// Reads the fields of an "incoming" body (the envelope's members without "t", or its elements after the tag).
void read_incoming_fields(json::Record& r, signal_in::Incoming& m);

}  // namespace pontra::signal
