#include "shell/core/app_state.hpp"

#include <random>

#include "appconfig/page_hash.hpp"
#include "crypto/primitives.hpp"
#include "engine/util/overloaded.hpp"
#include "engine/util/result.hpp"
#include "shell/access_guard/files.hpp"
#include "shell/core/later_steps.hpp"

namespace pontra::app {
namespace {

std::uint64_t random_u64() {
  std::random_device rd;  // the kernel's random source
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}


}  // namespace

KeyedHash::KeyedHash() : k0(random_u64()), k1(random_u64()) {}

std::size_t KeyedHash::operator()(std::string_view text) const noexcept {
  return static_cast<std::size_t>(appconfig::siphash13_128(text, k0, k1).low);
}

AppState::AppState(std::filesystem::path dir, trust::TrustStore trust_store, config::Config initial,
                   std::optional<PendingAccessChange> pending)
    : data_dir(std::move(dir)),
      trust(std::move(trust_store)),
      config(std::move(initial)),
      pending_access(std::move(pending)) {}

Guarded<KeyedSet>& ready_viewers() {
  static Guarded<KeyedSet> viewers;
  return viewers;
}

void BitlockerKeyItem::wipe() noexcept {
  crypto::wipe_text(key);
}

host::HostCmd to_host_cmd(HostRequest request) {
  return std::visit(
      util::Overloaded{
          [](host_request::PasswordHash& r) -> host::HostCmd { return host::cmd::SetPasswordHash{std::move(r.hash)}; },
          [](host_request::UnpinAccount&) -> host::HostCmd { return host::cmd::UnpinAccount{}; },
          [](host_request::AllowList& r) -> host::HostCmd { return host::cmd::SetAllowList{std::move(r.entries)}; },
          [](host_request::OwnDevices& r) -> host::HostCmd { return host::cmd::SetOwnDevicesNoPassword{!r.ask}; },
          [](host_request::CameraUnattended& r) -> host::HostCmd { return host::cmd::SetCameraUnattended{r.on}; },
          [](host_request::ClipDirections& r) -> host::HostCmd {
            return host::cmd::SetClipSync{r.send, r.receive};
          },
          [](host_request::Network& r) -> host::HostCmd { return host::cmd::SetNetwork{std::move(r.settings)}; },
          [](host_request::OwnDeviceFiles& r) -> host::HostCmd { return host::cmd::SetOwnDeviceFiles{!r.ask}; },
          [](host_request::ForceRelay& r) -> host::HostCmd { return host::cmd::SetForceRelay{r.on}; },
      },
      request);
}

void send_host_request(AppState& state, HostRequest request) {
  state.host.with([&](std::optional<host::HostHandle>& host) {
    if (host) host->send(to_host_cmd(std::move(request)));
  });
}

void persist_settings(AppState& state) {
  config::persist_settings(state.config, state.data_dir, access_guard::save_access_settings);
}

void push_host_settings(AppState& state) {
  config::config_snapshot(state.config, [&](json::Value settings) {
    state.host.with([&](std::optional<host::HostHandle>& host) {
      if (host) host->send(host::cmd::ApplyHostSettings{std::move(settings)});
    });
  });
}

std::string json_or_null(std::optional<std::string> json_text) {
  return json_text ? std::move(*json_text) : std::string("null");
}

}  // namespace pontra::app
