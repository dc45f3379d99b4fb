#include "engine/net_traversal/upnp_state.hpp"

#include <utility>

namespace pontra::net_traversal {

std::string_view upnp_status_name(UpnpStatusKind kind) noexcept {
  switch (kind) {
    case UpnpStatusKind::off:
      return "off";
    case UpnpStatusKind::searching:
      return "searching";
    case UpnpStatusKind::mapped:
      return "mapped";
    case UpnpStatusKind::no_router:
      return "no_router";
    case UpnpStatusKind::double_nat:
      return "double_nat";
    case UpnpStatusKind::failed:
      return "failed";
  }
  return "off";
}

PortLease::PortLease(std::shared_ptr<UpnpState> state, std::uint16_t port, bool manual,
                     std::optional<SocketAddress> external)
    : state_(std::move(state)), port_(port), manual_(manual), external_(std::move(external)) {}

PortLease::~PortLease() { upnp_release(*this); }

void upnp_set_port(UpnpState& state, std::uint16_t port, bool manual) {
  std::lock_guard lock(state.mu);
  if (port != state.port) state.status = UpnpStatus{};
  state.port = port;
  state.manual = manual;
}

std::shared_ptr<PortLease> upnp_acquire(const std::shared_ptr<UpnpState>& state) {
  if (!state) return nullptr;
  UpnpStatus status;
  std::uint16_t port = 0;
  bool manual = false;
  {
    std::lock_guard lock(state->mu);
    if (state->port == 0 || state->in_use) return nullptr;
    if (!state->manual && state->status.kind != UpnpStatusKind::mapped) return nullptr;
    state->in_use = true;
    status = state->status;
    port = state->port;
    manual = state->manual;
  }
  std::optional<SocketAddress> external;
  if (status.kind == UpnpStatusKind::mapped) external = std::move(status.address);
  return std::make_shared<PortLease>(state, port, manual, std::move(external));
}

void upnp_release(PortLease& lease) {
  auto state = std::move(lease.state_);
  if (!state) return;
  std::lock_guard lock(state->mu);
  state->in_use = false;
}

void upnp_set_status(UpnpState& state, UpnpStatus status) {
  std::lock_guard lock(state.mu);
  state.status = std::move(status);
}

UpnpSnapshot upnp_snapshot(const UpnpState& state) {
  std::lock_guard lock(state.mu);
  return UpnpSnapshot{state.status, state.port, state.manual, state.in_use};
}

}  // namespace pontra::net_traversal
