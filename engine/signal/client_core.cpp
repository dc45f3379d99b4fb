#include "engine/signal/client_core.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "engine/log/log.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::signal {
namespace {

constexpr std::string_view kTarget = "krv_core::signal";

bool is_known_in_tag(std::string_view tag) {
  for (std::size_t i = 0; i < std::variant_size_v<SignalIn>; ++i)
    if (signal_in_tag(static_cast<SignalInKind>(i)) == tag) return true;
  return false;
}

}  // namespace

std::uint32_t retry_units(std::uint32_t attempt, const SignalTimings& timings) noexcept {
  const std::uint32_t exponent = std::min({attempt, timings.retry_max_exponent, std::uint32_t{31}});
  return std::min(std::uint32_t{1} << exponent, timings.retry_cap);
}

std::uint32_t take_retry(ClientState& state, const SignalTimings& timings) noexcept {
  const std::uint32_t units = retry_units(state.attempt, timings);
  if (state.attempt != std::numeric_limits<std::uint32_t>::max()) ++state.attempt;
  return units;
}

signal_out::Register build_register(const ClientState& state, ConnectionState& conn, const SignalConfig& config,
                                    std::string app_version, std::vector<std::string> macs) {
  conn.asked_invite_only = config.invite_only->load();
  signal_out::Register r;
  r.id = state.id;
  r.key = config.key;
  r.app = std::move(app_version);
  r.pub = config.pub;
  r.invite_only = conn.asked_invite_only;
  r.macs = std::move(macs);
  {
    std::lock_guard name_lock(config.name->mu);
    std::lock_guard allow_lock(config.unattended_allow->mu);
    r.name = config.name->value;
    r.unattended_allow = config.unattended_allow->value.list;
    config.unattended_allow->value.sent = r.unattended_allow;
  }
  return r;
}

FrameEffects handle_text(ClientState& state, ConnectionState& conn, std::string_view text) {
  FrameEffects fx;
  auto decoded = decode_signal_in(text);
  if (!decoded) {
    log::debug(kTarget, "sygnalizacja: nieznana wiadomosc: {}", describe_frame(text));
    return fx;
  }
  SignalIn& msg = *decoded;
  switch (signal_in_kind(msg)) {
    case SignalInKind::registered: {
      auto& m = std::get<signal_in::Registered>(msg);
      state.attempt = 0;
      conn.registered_here = true;
      state.id = m.id;
      const bool unconfirmed = conn.asked_invite_only && m.invite_only != true;
      if (unconfirmed)
        log::warn(kTarget,
                  "sygnalizacja: serwer nie potwierdzil ochrony ID (invite_only) - laczenie po numerze nadal dziala");
      fx.event = signal_event::Registered{std::move(m.id), std::move(m.turn), std::move(m.alias),
                                          std::move(m.account_cert), unconfirmed};
      return fx;
    }
    case SignalInKind::ping:
      fx.pong = true;
      return fx;
    case SignalInKind::pong:
      return fx;
    case SignalInKind::error: {
      const auto& m = std::get<signal_in::Error>(msg);
      if (m.code == "bad_key" && !conn.registered_here && state.id) {
        log::warn(kTarget, "sygnalizacja: ID {} odrzucone (bad_key) - rejestruje nowe ID", *state.id);
        state.id.reset();
        state.attempt = 0;
        fx.reconnect = true;
      }
      fx.event = signal_event::Message{std::move(msg)};
      return fx;
    }
    case SignalInKind::wake_send: {
      auto& m = std::get<signal_in::WakeSend>(msg);
      log::info(kTarget, "sygnalizacja: budzenie urzadzenia konta {} ({} adres(y) MAC)", m.target, m.macs.size());
      if (m.macs.size() > kMaxWakeMacs) m.macs.resize(kMaxWakeMacs);
      fx.wake = std::move(m.macs);
      return fx;
    }
    default:
      fx.event = signal_event::Message{std::move(msg)};
      return fx;
  }
}

TickAction handle_tick(const ConnectionState& conn, util::Clock::time_point now, const SignalTimings& timings) {
  const auto silence = now > conn.last_frame_at ? now - conn.last_frame_at : util::Clock::duration::zero();
  if (silence < timings.silence_limit) return TickAction::ping;
  log::warn(kTarget, "sygnalizacja: brak odpowiedzi {}s, rozlaczam",
            std::chrono::duration_cast<std::chrono::seconds>(timings.silence_limit).count());
  return TickAction::drop;
}

std::string describe_frame(std::string_view text) {
  std::string kind = "nieznany";
  if (auto v = json::parse(text)) {
    const json::Value* tag = nullptr;
    if (v->is_object()) {
      tag = v->find("t");
    } else if (const json::Array* a = v->if_array(); a && !a->empty()) {
      tag = &a->front();
    }
    if (tag) {
      if (auto t = tag->as_string(); t && is_known_in_tag(*t)) kind = *t;
    }
  }
  return fmt::format("rodzaj {}, {} bajtow", kind, text.size());
}

}  // namespace pontra::signal
