#pragma once

// Everything the host service calls outward, in one value, so that tests start a host over fakes.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/account/api_base.hpp"
#include "engine/account/api_client.hpp"
#include "engine/capture/own_windows.hpp"
#include "engine/channels/channels.hpp"
#include "engine/net_traversal/upnp_task.hpp"
#include "engine/rt/channel.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/rt/task.hpp"
#include "engine/rt/timer.hpp"
#include "engine/rt/watch.hpp"
#include "engine/signal/client.hpp"
#include "engine/signal/messages.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/result.hpp"

namespace pontra::privacy {
struct PrivacySettings;
}
namespace pontra::platform {
using PrivacySettings = privacy::PrivacySettings;
}

namespace pontra::host {

struct HostState;

// The cells the host service shares with the sessions (the signalling client's own cells are in its
// `signal::SignalConfig`).
struct SharedCells {
  std::shared_ptr<std::atomic<bool>> console_allowed = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<std::uint64_t>> last_remote_input = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<signal::Locked<std::vector<std::pair<std::string, std::chrono::milliseconds>>>> relay_pings =
      std::make_shared<signal::Locked<std::vector<std::pair<std::string, std::chrono::milliseconds>>>>();
  // Sessions that start while it is set offer the host camera to their viewer.
  std::shared_ptr<std::atomic<bool>> camera_available = std::make_shared<std::atomic<bool>>(false);
  // What the applications at the computer can ask their user; every session checks its questions against it.
  std::shared_ptr<session::UiAskRegistry> ui_ask = std::make_shared<session::UiAskRegistry>();
};

// Starts the signalling client: it delivers server messages on `events`, writes what arrives on `outgoing` and
// ends once `stop` changes, after writing what was queued before.
using SignalStarter = std::function<rt::Task(signal::SignalConfig config, rt::Receiver<signal::SignalOut> outgoing,
                                             rt::Sender<signal::SignalEvent> events, rt::WatchReceiver<bool> stop)>;

// Facts of a host-account token of the server.
struct HostAccountFacts {
  std::string account_hash;
  std::uint64_t exp = 0;
};

struct TokenVerifiers {
  // The token's optional `account_hash`, or the failure text to log.
  std::function<Result<std::optional<std::string>>(const signal::OwnerSig& token, std::string_view session,
                                                   std::string_view host_id, std::string_view viewer_id,
                                                   std::optional<std::string_view> viewer_pub, std::uint64_t now)>
      owner_sig;
  std::function<Result<void>(const signal::OwnerSig& cert, std::string_view account_pub, std::string_view device_id,
                             std::string_view device_pub)>
      device_cert;
  std::function<Result<HostAccountFacts>(const signal::OwnerSig& attestation, std::string_view device_id,
                                         std::string_view identity_pub, std::optional<std::uint64_t> now)>
      host_account;
};

// An HTTP answer of the service: status and body text, or a transport failure text.
struct HttpReply {
  std::uint16_t status = 0;
  std::string body;
};

// The service calls; they block, so the host makes them on worker threads only.
struct ApiCalls {
  std::function<Result<HttpReply>(std::string_view api, std::string_view method, std::string_view path,
                                  std::optional<std::string_view> body, std::string_view device_id,
                                  std::string_view device_key)>
      device_headers;
  std::function<Result<HttpReply>(std::string_view api, std::string_view device_id, std::string_view device_key,
                                  std::string_view field, std::string_view value)>
      put_device;
  // The binding calls answer the service's attestation of this computer's account, none when it sent none.
  std::function<Result<std::optional<signal::OwnerSig>>(std::string_view api, std::string_view token,
                                                        std::string_view device_id, std::string_view device_key,
                                                        bool confirm_only)>
      pin_account;
  std::function<Result<std::optional<signal::OwnerSig>>(std::string_view api, std::string_view enroll_token,
                                                        std::string_view device_id, std::string_view device_key)>
      enroll_device;
  std::function<Result<HttpReply>(std::string_view api, std::string_view path, std::string_view body)> post;
  // POST /reports of a scam or abuse report, with this computer's registration.
  std::function<Result<HttpReply>(std::string_view api, std::string_view device_id, std::string_view device_key,
                                  const account::Report& report)>
      post_report;
};

// The operations of the platform the host service itself calls.
struct PlatformOps {
  std::function<std::vector<std::string>()> missing_permissions;
  // Blocking (D-Bus calls with a time limit each): on a runtime the host calls it on the blocking pool only.
  std::function<void(bool on)> inhibit_sleep;
  // The rectangle (x, y, width, height) of display `index`; none without monitors (Wayland) or for no such display.
  std::function<std::optional<std::array<double, 4>>(std::uint32_t index)> monitor_rect;
  // Hands the host's privacy choices to the privacy guard; unset, they go nowhere.
  std::function<void(const platform::PrivacySettings& settings)> privacy_apply;
  // The shareable windows of this computer; blocking, so called on workers only. Unset, there are none.
  std::function<std::vector<capture::ShareableWindow>()> window_list;
  // One protected screen of the shell more (true) or fewer (false); unset, the count is not kept.
  std::function<void(bool on)> screen_guard_set;
  // Starts and waits for the system programs of a power action; blocking, so called on workers only.
  std::function<Result<void>(session::PowerAction action)> run_power_action;
  // True where the windows of some programs cannot be masked (a Wayland desktop shows the masking only its X11 and
  // XWayland windows); unset, every window can be.
  std::function<bool()> masking_partial;
};

// How long the stop waits: for the release of keep-awake, after ending the sessions, for the port-mapping task,
// for the signalling client.
struct StopLimits {
  rt::Duration keep_awake = std::chrono::seconds(10);
  rt::Duration settle = std::chrono::milliseconds(100);
  rt::Duration upnp = std::chrono::seconds(13);
  rt::Duration signal = std::chrono::seconds(1);
};

struct HostDeps {
  rt::Runtime* runtime = nullptr;  // where the host task, the signalling client and side tasks run
  util::Clock* clock = &util::system_clock();
  PlatformOps platform;
  std::shared_ptr<platform::Platform> session_platform;  // handed to every session
  // The cell of the latest remote input that `session_platform` writes; unset, the host keeps one of its own.
  std::shared_ptr<std::atomic<std::uint64_t>> last_remote_input;
  std::vector<std::string> default_ice_servers;
  std::optional<std::filesystem::path> data_dir;
  // The folder of the log files for the log tail; unset, the one the process's log file was opened in.
  std::optional<std::filesystem::path> log_dir;
  // Starts a session task and returns the sender of its command channel.
  std::function<rt::Sender<session::SessionCmd>(session::SessionArgs)> spawn_session;
  // Unset: the signalling client of engine/signal on `runtime`.
  SignalStarter start_signal;
  // Starts the source of the host's ticks; unset, a ticker on the monotonic clock follows `schedule`.
  std::function<rt::Task(rt::Interval schedule, rt::Sender<rt::Tick> out)> start_ticker;
  rt::Duration tick_period = std::chrono::seconds(1);
  TokenVerifiers verifiers;
  ApiCalls api;
  // The built-in signalling addresses: a service API address is accepted only from the host's own server.
  account::ServiceAddresses service_addresses;
  // Relays and reconnect windows: the round trip of one relay's STUN address (none when it does not answer; unset,
  // no relay is measured), and the Unix time of the last boot (unset: the "btime" line of /proc/stat).
  std::function<rt::Awaitable<std::optional<std::chrono::milliseconds>>(signal::RelayInfo relay)> ping_relay;
  std::function<std::uint64_t()> boot_time;
  StopLimits stop_limits;
  // Where the port-mapping task looks for the router and how long it waits.
  net_traversal::UpnpTaskParams upnp;
  // Seams for tests: called on the host task with the state once start-up is done, and after every handled input.
  std::function<void(HostState&)> after_start;
  std::function<void(HostState&)> after_input;
  // Wakes the request tasks waiting on (session, request id); unset, nobody waits.
  std::function<void(std::string_view session, std::uint32_t id)> notify_session_waiters;
  // The check of a signed banking-site list (list, signature, key): the list's version when it is taken, else the
  // complaint ("old" when it is not newer than the one in force). Unset, every list is refused.
  std::function<Result<std::uint64_t>(std::string_view list, std::string_view sig, std::string_view key)>
      finance_list_update;
};

}  // namespace pontra::host
