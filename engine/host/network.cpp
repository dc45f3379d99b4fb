#include <utility>

#include "engine/host/handlers.hpp"
#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"

namespace pontra::host {
namespace {

net_traversal::NetworkSink network_sink(const HostState& s) {
  return [events = s.events](net_traversal::NetworkEvent e) { (void)events.send(HostEvent(std::move(e))); };
}

void emit_off(HostState& s, std::uint16_t port) {
  net_traversal::upnp_emit_status(network_sink(s), port, net_traversal::UpnpStatus{});
}

// The new task first waits for the reaper, so it asks the router for nothing before the old mappings are gone.
void start_task(HostState& s, std::uint16_t port) {
  if (!s.deps.runtime) return;
  auto [stop_tx, stop_rx] = rt::Watch<bool>(false);
  std::optional<rt::Task> previous = std::move(s.upnp_removal);
  s.upnp_removal.reset();
  rt::Task task = s.deps.runtime->spawn(net_traversal::upnp_mapping_task(
      std::move(previous), s.upnp_tag, s.upnp, network_sink(s), port, std::move(stop_rx), s.deps.upnp));
  s.upnp_task.emplace(UpnpTask{std::move(stop_tx), std::move(task), port});
}

void stop_task(HostState& s) {
  UpnpTask running = std::move(*s.upnp_task);
  s.upnp_task.reset();
  if (running.stop.has_receivers()) running.stop.send(true);
  { auto gone = std::move(running.stop); }
  std::optional<rt::Task> earlier = std::move(s.upnp_removal);
  s.upnp_removal.reset();
  if (!s.deps.runtime) return;
  s.upnp_removal = s.deps.runtime->spawn(upnp_task_reaper(std::move(earlier), std::move(running.task)));
}

}  // namespace

rt::Awaitable<void> upnp_task_reaper(std::optional<rt::Task> earlier, rt::Task stopped) {
  if (earlier) (void)co_await earlier->join();
  (void)co_await stopped.join();
}

void host_emit_network(HostState& s, std::string relay, std::uint16_t direct_port, bool upnp) {
  const bool manual = direct_port >= 1024;
  const std::uint16_t port = manual ? direct_port : upnp ? s.upnp_port : 0;
  log::info(kLogTarget, "siec: port {} (reczny: {}), UPnP: {}, przekaznik: {}", port, manual, upnp,
            relay.empty() ? std::string_view("auto") : std::string_view(relay));
  net_traversal::upnp_set_port(*s.upnp, port, manual);
  const bool relay_changed = relay != s.preferred_relay;

  if (s.upnp_task && upnp && s.upnp_task->port == port) {
    // The running task already maps this port.
  } else {
    if (s.upnp_task) stop_task(s);
    if (upnp) {
      start_task(s, port);
    } else {
      emit_off(s, port);
    }
  }

  s.preferred_relay = std::move(relay);
  if (relay_changed) host_emit_relays(s);
}

void on_cmd(HostState& s, cmd::SetNetwork&& c, const Now&) {
  host_emit_network(s, c.settings.preferred_relay.value_or(""), c.settings.manual_port, c.settings.upnp);
}

}  // namespace pontra::host
