#pragma once

// The messages between the host and the signalling server, one JSON text frame each, tagged by "t".
//
// Outgoing (`SignalOut`) messages are written as compact JSON with "t" first and the fields in declaration order;
// a field whose presence rule leaves it out is not written at all.
//
// Incoming (`SignalIn`) messages are read strictly: exactly one JSON value (white space around it allowed, at most
// 127 nested levels counting the message itself), an object whose "t" may stand anywhere or an array whose first
// element is the tag and whose other elements are the body's fields by position. A missing, repeated, non-string
// or unknown tag (compared byte for byte) fails; keys the body does not know are skipped; a known key given twice,
// a missing required field, a wrong JSON type or a null where the field has a plain default fail the whole
// message. `ping` and `pong` ignore whatever they come with.
//
// `SignalIn` lists its kinds in catalogue order and `SignalInKind` names them in the same order, so the variant
// index is the kind; the same holds for `SignalOut` and `SignalOutKind`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/signal/incoming.hpp"
#include "engine/signal/kinds.hpp"
#include "engine/signal/records.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"

namespace pontra::signal {

namespace signal_in {

// The answer to a registration. `invite_only` is three-state: unset and false both mean ID protection is not
// confirmed.
struct Registered {
  static constexpr SignalInKind kind = SignalInKind::registered;
  std::string id;
  std::optional<TurnInfo> turn;
  std::optional<std::string> alias;
  std::optional<OwnerSig> account_cert;
  std::optional<bool> invite_only;
  bool operator==(const Registered&) const = default;
};

// `Incoming`, the connection request, is declared in incoming.hpp.

// A payload of a session's peer, relayed by the server without looking into it; null is a valid payload.
struct Signal {
  static constexpr SignalInKind kind = SignalInKind::signal;
  std::string session;
  json::Value data;
  bool operator==(const Signal&) const = default;
};

struct Bye {
  static constexpr SignalInKind kind = SignalInKind::bye;
  std::string session;
  std::string reason;
  bool operator==(const Bye&) const = default;
};

// The server recorded the acceptance sent with `accepted`.
struct AcceptedOk {
  static constexpr SignalInKind kind = SignalInKind::accepted_ok;
  std::string session;
  bool operator==(const AcceptedOk&) const = default;
};

struct Ping {
  static constexpr SignalInKind kind = SignalInKind::ping;
  bool operator==(const Ping&) const = default;
};

struct Pong {
  static constexpr SignalInKind kind = SignalInKind::pong;
  bool operator==(const Pong&) const = default;
};

// "bad_key" in `code` means the server refused the device key for the registered ID.
struct Error {
  static constexpr SignalInKind kind = SignalInKind::error;
  std::string code;
  std::string msg;
  bool operator==(const Error&) const = default;
};

struct UpdateAvailable {
  static constexpr SignalInKind kind = SignalInKind::update_available;
  std::string version;
  bool operator==(const UpdateAvailable&) const = default;
};

struct HelpRequest {
  static constexpr SignalInKind kind = SignalInKind::help_request;
  std::string id;
  std::string category;
  std::string excerpt;
  bool operator==(const HelpRequest&) const = default;
};

struct SupportRequest {
  static constexpr SignalInKind kind = SignalInKind::support_request;
  std::string id;
  std::string device;
  std::string name;
  bool operator==(const SupportRequest&) const = default;
};

// Wake-on-LAN request for an account device; `target` is only logged.
struct WakeSend {
  static constexpr SignalInKind kind = SignalInKind::wake_send;
  std::string target;
  std::vector<std::string> macs;
  bool operator==(const WakeSend&) const = default;
};

}  // namespace signal_in

using SignalIn =
    std::variant<signal_in::Registered, signal_in::Incoming, signal_in::Signal, signal_in::Bye, signal_in::AcceptedOk,
                 signal_in::Ping, signal_in::Pong, signal_in::Error, signal_in::UpdateAvailable, signal_in::HelpRequest,
                 signal_in::SupportRequest, signal_in::WakeSend>;

namespace signal_out {

// The registration; the client fills it from its configuration. The device key in `key` is secret: never log it.
struct Register {
  static constexpr SignalOutKind kind = SignalOutKind::register_;
  std::uint32_t v = 1;
  std::optional<std::string> id;  // null while the device has no ID
  std::string key;
  std::string name;
  std::string os = "linux";
  std::string app;
  std::optional<std::string> pub;  // left out when the host has no identity key
  std::vector<std::string> unattended_allow;
  bool invite_only = false;  // written only when true
  std::vector<std::string> macs;
  std::vector<std::string> caps = {"wake"};
  bool operator==(const Register&) const = default;
};

struct Signal {
  static constexpr SignalOutKind kind = SignalOutKind::signal;
  std::string session;
  json::Value data;
  bool operator==(const Signal&) const = default;
};

// `authorized` and `duration` are set together for a session that had been authorized; each is left out when
// unset.
struct Bye {
  static constexpr SignalOutKind kind = SignalOutKind::bye;
  std::string session;
  std::string reason;
  std::optional<bool> authorized;
  std::optional<std::uint64_t> duration;
  bool operator==(const Bye&) const = default;
};

struct Accepted {
  static constexpr SignalOutKind kind = SignalOutKind::accepted;
  std::string session;
  bool operator==(const Accepted&) const = default;
};

struct Ping {
  static constexpr SignalOutKind kind = SignalOutKind::ping;
  bool operator==(const Ping&) const = default;
};

struct Pong {
  static constexpr SignalOutKind kind = SignalOutKind::pong;
  bool operator==(const Pong&) const = default;
};

}  // namespace signal_out

using SignalOut = std::variant<signal_out::Register, signal_out::Signal, signal_out::Bye, signal_out::Accepted,
                               signal_out::Ping, signal_out::Pong>;

namespace detail {
template <class V, std::size_t... I>
consteval bool kinds_in_order(std::index_sequence<I...>) {
  return ((static_cast<std::size_t>(std::variant_alternative_t<I, V>::kind) == I) && ...);
}
}  // namespace detail
static_assert(detail::kinds_in_order<SignalIn>(std::make_index_sequence<std::variant_size_v<SignalIn>>{}),
              "SignalIn alternatives must stand in SignalInKind order");
static_assert(detail::kinds_in_order<SignalOut>(std::make_index_sequence<std::variant_size_v<SignalOut>>{}),
              "SignalOut alternatives must stand in SignalOutKind order");

inline SignalInKind signal_in_kind(const SignalIn& m) noexcept { return static_cast<SignalInKind>(m.index()); }
inline SignalOutKind signal_out_kind(const SignalOut& m) noexcept { return static_cast<SignalOutKind>(m.index()); }

// The tag of a kind as it stands in "t".
std::string_view signal_in_tag(SignalInKind kind) noexcept;
std::string_view signal_out_tag(SignalOutKind kind) noexcept;

// Decodes the text of one frame. The error text describes the fault for debugging; callers drop the message.
Result<SignalIn> decode_signal_in(std::string_view text);

// The compact JSON text of one frame. `data` of a signal is written as built (member order kept).
std::string encode_signal_out(const SignalOut& message);

}  // namespace pontra::signal
