#include "shell/commands/status_network.hpp"

#include <algorithm>
#include <utility>

#include "engine/capture/openh264_lib.hpp"
#include "engine/log/log.hpp"
#include "engine/media/bridge_peer.hpp"
#include "engine/media/rtc_bridge.hpp"
#include "engine/net_traversal/relay_probe.hpp"
#include "engine/net_traversal/vpn.hpp"
#include "engine/platform/linux_platform.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/json_writer.hpp"
#include "shell/config/page_records.hpp"
#include "shell/core/app.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/log_target.hpp"

namespace pontra::commands {
namespace {

}  // namespace

std::string status_json(const app::StatusView& status) {
  json::Writer w;
  w.begin_object();
  if (std::holds_alternative<app::status::Connecting>(status)) {
    w.key("state").value("connecting");
  } else if (const auto* on = std::get_if<app::status::Online>(&status)) {
    w.key("state").value("online");
    w.key("id").value(on->id);
    w.key("alias").value(on->alias);
    w.key("invite_only_unconfirmed").value(on->invite_only_unconfirmed);
  } else if (const auto* off = std::get_if<app::status::Offline>(&status)) {
    w.key("state").value("offline");
    w.key("retry_in_secs").value(off->retry_in_secs);
  }
  w.end_object();
  return std::move(w).take();
}

bool vpn_route_answer(const std::optional<std::string>& interface) {
  if (!interface) return false;
  log::info(kLog, "ten komputer łączy się z internetem przez VPN (interfejs {})", *interface);
  return true;
}

rt::Awaitable<json::Value> ping_relays_answer(std::vector<json::Value> relays) {
  std::vector<signal::RelayInfo> kept;
  for (const json::Value& element : relays) {
    if (kept.size() == kMaxPingedRelays) break;
    auto relay = config::read_relay_info(element);
    if (!relay) continue;
    kept.push_back({std::move(relay->id), std::move(relay->name), std::move(relay->urls)});
  }
  const auto ex = co_await boost::asio::this_coro::executor;
  std::vector<std::pair<std::string, std::optional<std::uint32_t>>> results;
  for (auto& handle : net_traversal::spawn_relay_pings(ex, kept)) {
    auto ping = co_await net_traversal::relay_ping_result(std::move(handle));
    if (!ping) continue;
    auto same = std::find_if(results.begin(), results.end(), [&](const auto& r) { return r.first == ping->id; });
    if (same != results.end()) {
      same->second = ping->rtt_ms;
    } else {
      results.emplace_back(std::move(ping->id), ping->rtt_ms);
    }
  }
  json::Value out = json::Value::object();
  for (auto& [id, rtt] : results) out.add(std::move(id), rtt ? json::Value(*rtt) : json::Value());
  co_return out;
}

void register_status_network_commands(Registry& reg) {
  reg.sync("get_status", [](Call& c) -> Answer {
    auto p = c.obtain(st);
    if (!p) return p.error();
    return Answer::json_text(status_json(std::get<0>(*p)->registration.copy()));
  });
  reg.sync("net_status", [](Call& c) -> Answer {
    auto p = c.obtain(st);
    if (!p) return p.error();
    return Answer::value(std::get<0>(*p)->network_status.copy());
  });
  reg.async_task("vpn_route", [](Call c) -> rt::Awaitable<Answer> {
    rt::Runtime* runtime = c.app().runtime();
    std::optional<std::string> found;
    if (runtime) found = co_await runtime->spawn_blocking([] { return net_traversal::detect_vpn(); });
    co_return Answer::boolean(vpn_route_answer(found));
  });
  reg.async_task("ping_relays", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(key<std::vector<json::Value>>("relays"));
    if (!p) co_return p.error();
    co_return Answer::value(co_await ping_relays_answer(std::move(std::get<0>(*p))));
  });
  reg.async_task("rtc_bridge_url", [](Call c) -> rt::Awaitable<Answer> {
    rt::Runtime* runtime = c.app().runtime();
    if (!runtime) co_return Answer::error("the runtime is not running");
    media::RtcBridgeDeps deps;
    media::BridgePeerDeps peer;
    peer.microphone = [](std::shared_ptr<platform::SampleSink> sink) { return platform::parec_microphone(sink); };
    deps.build_pc = media::bridge_peer_builder(std::move(peer));
    auto url = media::rtc_bridge_start(*runtime, std::move(deps));
    if (!url) co_return url.error();
    co_return Answer::value(json::Value(std::move(*url)));
  });
  reg.sync("rtc_bridge_ready", [](Call&) -> Answer { return Answer::boolean(capture::h264lib_load().has_value()); });
}

}  // namespace pontra::commands
