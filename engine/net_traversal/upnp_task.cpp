#include "engine/net_traversal/upnp_task.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>
#include <vector>

#include "crypto/encoding.hpp"
#include "crypto/primitives.hpp"
#include "engine/log/log.hpp"
#include "engine/net_traversal/addr_text.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/timer.hpp"

namespace pontra::net_traversal {
using boost::asio::experimental::awaitable_operators::operator||;

namespace {

constexpr int kPortsPerCycle = 5;

crypto::Digest labelled_digest(std::string_view label, std::string_view device_key) {
  std::string text(label);
  text.append(device_key);
  return crypto::sha256(crypto::as_bytes(text));
}

// A mapping the router took, or a port whose request got no usable answer.
struct Held {
  IgdService service;
  std::uint16_t port = 0;
  bool same(const Held& o) const { return service.gateway == o.service.gateway && port == o.port; }
};

struct Phase {
  std::optional<std::uint16_t> mapped;  // the external port, on success
  std::uint32_t code = 0;
};

// An address behind which the router is itself behind another NAT, or no address at all.
bool public_ipv4(const std::optional<std::string>& ip) {
  if (!ip) return false;
  const auto b = ipv4_bytes(*ip);
  if (!b) return false;
  const bool zero = (*b)[0] == 0 && (*b)[1] == 0 && (*b)[2] == 0 && (*b)[3] == 0;
  return !zero && !ipv4_is_local(*b);
}

class MappingRun {
 public:
  MappingRun(std::string tag, std::shared_ptr<UpnpState> state, NetworkSink events, std::uint16_t port,
             rt::WatchReceiver<bool> stop, UpnpTaskParams params)
      : tag_(std::move(tag)),
        state_(std::move(state)),
        events_(std::move(events)),
        port_(port),
        stop_(std::move(stop)),
        params_(std::move(params)) {}

  rt::Awaitable<void> run() {
    if (stop_.get()) co_return;
    co_await cycles();
    co_await exit();
  }

 private:
  bool stopping() const { return stop_.get(); }
  rt::Duration limit() const { return params_.igd.soap_limit; }

  rt::Awaitable<void> cycles() {
    for (;;) {
      upnp_emit_status(events_, port_, UpnpStatus{UpnpStatusKind::searching, std::nullopt});
      auto found = co_await igd_discover(params_.igd, tag_, stop_);
      if (found.stopped) co_return;
      UpnpStatus outcome{UpnpStatusKind::no_router, std::nullopt};
      if (found.value) {
        const IgdService& service = *found.value;
        attempts_.clear();
        const Phase phase = co_await map_phase(service);
        for (const auto port : attempts_) {
          Held entry{service, port};
          if (std::none_of(exit_list_.begin(), exit_list_.end(), [&](const Held& h) { return h.same(entry); }))
            exit_list_.push_back(std::move(entry));
        }
        if (!phase.mapped) {
          if (stopping()) co_return;
          log::info(kUpnpLogTarget, "UPnP: router odmowil otwarcia portu {} (kod {})", port_, phase.code);
          outcome.kind = UpnpStatusKind::failed;
        } else {
          current_ = Held{service, *phase.mapped};
          if (stopping()) co_return;
          auto ip = co_await igd_external_ip(service, stop_, limit());
          if (ip.stopped) co_return;
          outcome = public_ipv4(ip.value) ? UpnpStatus::mapped(SocketAddress{*ip.value, *phase.mapped})
                                          : UpnpStatus{UpnpStatusKind::double_nat, std::nullopt};
        }
      }
      log::info(kUpnpLogTarget, "UPnP: {}", upnp_status_name(outcome.kind));
      upnp_set_status(*state_, outcome.kind == UpnpStatusKind::mapped ? outcome : UpnpStatus{});
      upnp_emit_status(events_, port_, outcome);

      const bool long_wait = outcome.kind == UpnpStatusKind::mapped || outcome.kind == UpnpStatusKind::double_nat;
      auto waited = co_await (stop_.changed() || rt::sleep_for(long_wait ? params_.mapped_wait : params_.retry_wait));
      if (waited.index() == 0 || stopping()) co_return;
    }
  }

  // One attempt for `external`, noting it for the clean-up when the router gave no usable answer.
  rt::Awaitable<Result<void, SoapFault>> attempt(const IgdService& service, std::uint16_t external) {
    auto r = co_await igd_map_port(service, external, port_, stop_, limit());
    if (!r && r.error().code == 0 && std::find(attempts_.begin(), attempts_.end(), external) == attempts_.end())
      attempts_.push_back(external);
    co_return r;
  }

  rt::Awaitable<Phase> map_phase(const IgdService& service) {
    std::uint32_t last = 0;
    for (int i = 0; i < kPortsPerCycle; ++i) {
      const unsigned wanted = unsigned{port_} + static_cast<unsigned>(i);
      if (wanted > 65535) break;
      const auto external = static_cast<std::uint16_t>(wanted);
      if (stopping()) co_return Phase{std::nullopt, last};
      auto r = co_await attempt(service, external);
      if (r) co_return Phase{external, 0};
      if (r.error().code != kFaultConflict) co_return Phase{std::nullopt, r.error().code};
      last = kFaultConflict;
      if (current_ || stopping()) continue;
      const bool ours = co_await igd_get_mapping(service, external, port_, limit());
      if (!ours) continue;
      if (stopping()) co_return Phase{std::nullopt, kFaultConflict};
      co_await igd_delete_mapping(service, external, limit());
      if (stopping()) co_return Phase{std::nullopt, kFaultConflict};
      auto again = co_await attempt(service, external);
      if (again) {
        log::info(kUpnpLogTarget, "UPnP: przejete stare mapowanie portu {}", external);
        co_return Phase{external, 0};
      }
      if (again.error().code != kFaultConflict) co_return Phase{std::nullopt, again.error().code};
    }
    co_return Phase{std::nullopt, last};
  }

  // Runs to its end even though the stop was signalled.
  rt::Awaitable<void> exit() {
    upnp_set_status(*state_, UpnpStatus{});
    if (current_) {
      std::erase_if(exit_list_, [&](const Held& h) { return h.same(*current_); });
      co_await igd_delete_mapping(current_->service, current_->port, limit());
      log::info(kUpnpLogTarget, "UPnP: port {} zamkniety na routerze", current_->port);
    }
    for (const auto& entry : exit_list_) {
      const bool ours = co_await igd_get_mapping(entry.service, entry.port, port_, limit());
      if (!ours) continue;
      co_await igd_delete_mapping(entry.service, entry.port, limit());
      log::info(kUpnpLogTarget, "UPnP: port {} po zadaniu bez odpowiedzi zamkniety na routerze", entry.port);
    }
  }

  std::string tag_;
  std::shared_ptr<UpnpState> state_;
  NetworkSink events_;
  std::uint16_t port_;
  rt::WatchReceiver<bool> stop_;
  UpnpTaskParams params_;
  std::optional<Held> current_;
  std::vector<Held> exit_list_;
  std::vector<std::uint16_t> attempts_;
};

}  // namespace

std::uint16_t upnp_external_port(std::string_view device_key) {
  const auto digest = labelled_digest("krv-upnp-port:", device_key);
  const unsigned c = (unsigned{digest[0]} << 8) | digest[1];
  return static_cast<std::uint16_t>(c <= 39999 ? c + 20000 : c - 20000);
}

std::string upnp_mapping_tag(std::string_view device_key) {
  const auto digest = labelled_digest("krv-upnp-tag:", device_key);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

void upnp_emit_status(const NetworkSink& events, std::uint16_t port, const UpnpStatus& status) {
  if (!events) return;
  NetworkEvent e{std::string(upnp_status_name(status.kind)), std::nullopt, port};
  if (status.kind == UpnpStatusKind::mapped && status.address)
    e.external = status.address->ip + ":" + std::to_string(status.address->port);
  events(std::move(e));
}

rt::Awaitable<Result<void, SoapFault>> igd_map_port(const IgdService& service, std::uint16_t external,
                                                    std::uint16_t internal, const rt::WatchReceiver<bool>& stop,
                                                    rt::Duration limit) {
  auto first = co_await igd_add_mapping(service, external, internal, kUpnpLease, limit);
  if (!first && first.error().code == kFaultOnlyPermanentLeases && !stop.get())
    co_return co_await igd_add_mapping(service, external, internal, 0, limit);
  co_return first;
}

rt::Awaitable<void> upnp_mapping_task(std::optional<rt::Task> previous, std::string tag,
                                      std::shared_ptr<UpnpState> state, NetworkSink events, std::uint16_t port,
                                      rt::WatchReceiver<bool> stop, UpnpTaskParams params) {
  if (previous) (void)co_await previous->join();
  MappingRun run(std::move(tag), std::move(state), std::move(events), port, std::move(stop), std::move(params));
  co_await run.run();
}

}  // namespace pontra::net_traversal
