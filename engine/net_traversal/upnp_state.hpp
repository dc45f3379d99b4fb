#pragma once

// The host's one record of the UDP port it wants reachable from outside, and a session's hold on that port.
//
// The host service sets the port whenever the network settings are applied, the mapping task publishes the
// router's answer, and each new session may take the port with `upnp_acquire`. At most one `PortLease` exists at
// a time; the port is free again once the last reference to the lease is gone. Every operation holds the state's
// mutex only for its few field accesses.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pontra::net_traversal {

// An IPv4 or IPv6 address in text form and a port.
struct SocketAddress {
  std::string ip;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

enum class UpnpStatusKind : std::uint8_t { off, searching, mapped, no_router, double_nat, failed };

// The outcome of the mapping work; `mapped` carries the router's public address and the external port it maps.
struct UpnpStatus {
  UpnpStatusKind kind = UpnpStatusKind::off;
  std::optional<SocketAddress> address;  // set only for `mapped`

  static UpnpStatus mapped(SocketAddress address) { return {UpnpStatusKind::mapped, std::move(address)}; }
  bool operator==(const UpnpStatus&) const = default;
};

// "off", "searching", "mapped", "no_router", "double_nat" or "failed", as log lines and the host event name them.
std::string_view upnp_status_name(UpnpStatusKind kind) noexcept;

// Only the mapping task stores anything but `off` in `status`, and only `mapped` or `off`.
struct UpnpState {
  mutable std::mutex mu;
  UpnpStatus status;
  std::uint16_t port = 0;  // 0: none
  bool manual = false;     // forwarded by hand, usable without UPnP
  bool in_use = false;     // a lease holds `port`
};

struct UpnpSnapshot {
  UpnpStatus status;
  std::uint16_t port = 0;
  bool manual = false;
  bool in_use = false;
};

// A session's hold on the host's port, made by `upnp_acquire`; destroying it releases the port.
class PortLease {
 public:
  PortLease(std::shared_ptr<UpnpState> state, std::uint16_t port, bool manual, std::optional<SocketAddress> external);
  ~PortLease();
  PortLease(const PortLease&) = delete;
  PortLease& operator=(const PortLease&) = delete;

  const std::shared_ptr<UpnpState>& state() const noexcept { return state_; }
  std::uint16_t port() const noexcept { return port_; }
  bool manual() const noexcept { return manual_; }
  // The router's public address and port of the mapping, when the port was `mapped` at acquisition.
  const std::optional<SocketAddress>& external() const noexcept { return external_; }

 private:
  friend void upnp_release(PortLease& lease);
  std::shared_ptr<UpnpState> state_;
  std::uint16_t port_;
  bool manual_;
  std::optional<SocketAddress> external_;
};

// A new port resets the status to `off` (the router's mapping was for the old one); `manual` is stored either way.
void upnp_set_port(UpnpState& state, std::uint16_t port, bool manual);

// The lease on the port, or none when the port is 0, already leased, or neither forwarded by hand nor `mapped`.
std::shared_ptr<PortLease> upnp_acquire(const std::shared_ptr<UpnpState>& state);

// Frees the lease's port; later calls on the same lease do nothing. The lease's destructor calls it.
void upnp_release(PortLease& lease);

void upnp_set_status(UpnpState& state, UpnpStatus status);

UpnpSnapshot upnp_snapshot(const UpnpState& state);

// The host event `network`: the status name, "a.b.c.d:port" for `mapped` only, and the local port.
struct NetworkEvent {
  std::string upnp;
  std::optional<std::string> external;
  std::uint16_t port = 0;
  bool operator==(const NetworkEvent&) const = default;
};

}  // namespace pontra::net_traversal
