#include "default_host_wiring.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "engine/host/default_deps.hpp"
#include "engine/host/service.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "shell/commands/host_events.hpp"
#include "shell/commands/host_start.hpp"
#include "shell/core/app_state.hpp"

namespace pontra::test {

void wire_default_host(app::App& app, const commands::ControlCells& cells, account::ServiceAddresses addresses,
                       std::string ca_pem, std::function<void(host::HostDeps&)> adjust) {
  app::HostWiring& w = app.host_wiring;
  w.start = [last_input = cells.last_remote_input_ms, addresses = std::move(addresses), ca_pem = std::move(ca_pem),
             adjust = std::move(adjust)](app::App& a, host::HostStartArgs args, rt::Sender<host::HostEvent> events) {
    host::DefaultHostOptions o;
    o.data_dir = a.state()->data_dir;
    o.service_addresses = addresses;
    o.anchors.pem = ca_pem;
    o.last_remote_input = last_input;
    host::HostDeps deps = host::default_host_deps(*a.runtime(), std::move(o));
    deps.platform = {};
    if (adjust) adjust(deps);
    return host::host_start(std::move(args), std::move(events), std::move(deps));
  };
  w.on_event = [](app::App& a, host::HostEvent event) -> rt::Awaitable<void> {
    commands::EventBridge bridge;
    bridge.cells = nullptr;
    co_await commands::on_host_event(a, commands::convert_host_event(std::move(event)), std::move(bridge));
  };
}

void stop_wired_host(app::App& app) {
  using namespace std::chrono_literals;
  if (auto host = commands::replace_host_handle(*app.state(), std::nullopt)) {
    EXPECT_TRUE(host->stop(15s));
  }
  app.stop_runtime(5s);
}

}  // namespace pontra::test
