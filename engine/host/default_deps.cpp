#include "engine/host/default_deps.hpp"

#include <utility>

#include "engine/account/api_client.hpp"
#include "engine/account/tokens.hpp"
#include "engine/capture/session_type.hpp"
#include "engine/net_traversal/candidates.hpp"
#include "engine/net_traversal/relay_probe.hpp"
#include "engine/net_traversal/wol.hpp"
#include "engine/platform/linux_platform.hpp"
#include "engine/privacy/settings.hpp"
#include "engine/rt/async.hpp"
#include "engine/signal/client.hpp"

namespace pontra::host {
namespace {

Result<HttpReply> to_host_reply(Result<net::HttpReply> r) {
  if (!r) return fail(std::move(r).error());
  return HttpReply{r->status, std::move(r->body)};
}

TokenVerifiers default_verifiers() {
  TokenVerifiers v;
  v.owner_sig = [](const signal::OwnerSig& token, std::string_view session, std::string_view host_id,
                   std::string_view viewer_id, std::optional<std::string_view> viewer_pub, std::uint64_t now) {
    return account::verify_owner_sig(token, session, host_id, viewer_id, viewer_pub, now);
  };
  v.device_cert = [](const signal::OwnerSig& cert, std::string_view account_pub, std::string_view device_id,
                     std::string_view device_pub) {
    return account::verify_device_cert(cert, account_pub, device_id, device_pub);
  };
  v.host_account = [](const signal::OwnerSig& attestation, std::string_view device_id, std::string_view identity_pub,
                      std::optional<std::uint64_t> now) -> Result<HostAccountFacts> {
    // Without a readable clock no expiry can be checked, so the attestation is not taken.
    if (!now) return fail(std::string(account::kExpired));
    auto grant = account::verify_host_account_token(attestation, device_id, identity_pub, *now);
    if (!grant) return fail(std::move(grant).error());
    return HostAccountFacts{std::move(grant->account_hash), grant->exp};
  };
  return v;
}

}  // namespace

ApiCalls default_api_calls(const net::TrustAnchors& anchors) {
  account::ApiOptions options;
  options.anchors = anchors;
  ApiCalls api;
  api.device_headers = [options](std::string_view base, std::string_view method, std::string_view path,
                                 std::optional<std::string_view> body, std::string_view device_id,
                                 std::string_view device_key) {
    return to_host_reply(account::api_device_headers(base, method, path, device_id, device_key, body, options));
  };
  api.put_device = [options](std::string_view base, std::string_view device_id, std::string_view device_key,
                             std::string_view field, std::string_view value) {
    return to_host_reply(account::api_put_device(base, device_id, device_key, field, value, options));
  };
  api.pin_account = [options](std::string_view base, std::string_view token, std::string_view device_id,
                              std::string_view device_key, bool confirm_only) {
    return account::api_pin_account(base, token, device_id, device_key, confirm_only, options);
  };
  api.enroll_device = [options](std::string_view base, std::string_view token, std::string_view device_id,
                                std::string_view device_key) {
    return account::api_enroll_device(base, token, device_id, device_key, options);
  };
  api.post = [options](std::string_view base, std::string_view path, std::string_view body) {
    return to_host_reply(account::api_post(base, path, body, options));
  };
  api.post_report = [options](std::string_view base, std::string_view device_id, std::string_view device_key,
                              const account::Report& report) {
    return to_host_reply(account::api_post_report(base, device_id, device_key, report, options));
  };
  return api;
}

namespace {

// The one platform object of the process: every session gets it, and the host's own platform calls go to it.
void add_platform(HostDeps& deps, std::shared_ptr<std::atomic<std::uint64_t>> last_remote_input) {
  if (!last_remote_input) last_remote_input = std::make_shared<std::atomic<std::uint64_t>>(0);
  platform::LinuxPlatformOptions options;
  options.last_remote_input = last_remote_input;
  options.data_dir = deps.data_dir;
  auto linux_platform = std::make_shared<platform::LinuxPlatform>(std::move(options));
  deps.last_remote_input = std::move(last_remote_input);
  deps.platform.missing_permissions = [linux_platform] { return linux_platform->missing_permissions(); };
  deps.platform.inhibit_sleep = [linux_platform](bool on) { linux_platform->inhibit_sleep(on); };
  deps.platform.monitor_rect = [linux_platform](std::uint32_t index) -> std::optional<std::array<double, 4>> {
    const auto rect = linux_platform->display_rect(index);
    if (!rect) return std::nullopt;
    return std::array<double, 4>{rect->x, rect->y, rect->width, rect->height};
  };
  deps.platform.window_list = [linux_platform] { return linux_platform->window_list(); };
  deps.platform.run_power_action = [linux_platform](session::PowerAction action) {
    return linux_platform->run_power_action(action);
  };
  deps.platform.privacy_apply = [linux_platform](const platform::PrivacySettings& settings) {
    linux_platform->privacy_apply(settings);
  };
  // The shell's protected screens count on the one protected-screen counter, as the blackout holds do.
  deps.platform.screen_guard_set = [linux_platform](bool on) { linux_platform->blackout_hold(on); };
  deps.platform.masking_partial = [] { return capture::is_wayland(); };
  deps.session_platform = std::move(linux_platform);
}

}  // namespace

rt::Awaitable<std::optional<std::chrono::milliseconds>> relay_round_trip(signal::RelayInfo relay) {
  const auto ping = co_await net_traversal::stun_ping(relay.id, net_traversal::relay_stun_host(relay.urls));
  if (!ping.rtt_ms) co_return std::nullopt;
  co_return std::chrono::milliseconds(*ping.rtt_ms);
}

HostDeps default_host_deps(rt::Runtime& runtime, DefaultHostOptions options) {
  HostDeps deps;
  deps.runtime = &runtime;
  deps.data_dir = std::move(options.data_dir);
  deps.service_addresses = std::move(options.service_addresses);
  deps.verifiers = default_verifiers();
  deps.api = default_api_calls(options.anchors);
  add_platform(deps, std::move(options.last_remote_input));
  deps.ping_relay = relay_round_trip;
  deps.finance_list_update = [](std::string_view list, std::string_view sig, std::string_view key) {
    return privacy::finance_list_update(list, sig, key);
  };
  deps.start_signal = [&runtime, anchors = options.anchors, version = std::move(options.app_version)](
                          signal::SignalConfig config, rt::Receiver<signal::SignalOut> outgoing,
                          rt::Sender<signal::SignalEvent> events, rt::WatchReceiver<bool> stop) {
    signal::SignalClientDeps client;
    client.anchors = anchors;
    client.app_version = version;
    // The client runs it on the blocking pool and caps a request at 16 MAC texts.
    client.wake = [](std::vector<std::string> macs) { (void)net_traversal::send_wake_on_lan(macs); };
    return signal::spawn_signal_client(runtime, std::move(config), std::move(outgoing), std::move(events),
                                       std::move(stop), std::move(client));
  };
  return deps;
}

}  // namespace pontra::host
