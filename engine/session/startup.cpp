#include "engine/session/startup.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <type_traits>
#include <utility>
#include <variant>

#include "crypto/identity.hpp"
#include "engine/identity/statements_json.hpp"
#include "engine/log/log.hpp"
#include "engine/media/bwe_chain.hpp"
#include "engine/media/link.hpp"
#include "engine/net_traversal/vpn.hpp"
#include "engine/platform/platform.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/session/candidates.hpp"
#include "engine/session/grade.hpp"
#include "engine/session/loop.hpp"
#include "engine/session/route.hpp"
#include "engine/session/side_tasks.hpp"

namespace pontra::session {
namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;

// The offer as it left the inbox, with what the start-up needs from its payload.
struct OfferSeen {
  std::string sdp;
  std::optional<json::Value> dtls_sig;
  ViewerCaps caps;
};

// The SDP text of an RTCSessionDescription of type "offer"; none for anything else.
std::optional<std::string> offer_sdp(const json::Value& desc) {
  if (!desc.is_object()) return std::nullopt;
  const auto* type = desc.find("type");
  const auto* sdp = desc.find("sdp");
  if (!type || !type->if_string() || *type->if_string() != "offer") return std::nullopt;
  if (!sdp || !sdp->if_string()) return std::nullopt;
  return *sdp->if_string();
}

rtc::PeerConnectionConfig peer_config(const SessionEnv& env, const SessionArgs& args, const SessionShared& s) {
  rtc::PeerConnectionConfig c;
  for (const auto& server : args.ice_servers)
    c.ice_servers.push_back({server.urls, server.username, server.credential});
  c.relay_only = args.force_relay;
  c.local_addresses = env.local_addresses;
  c.port = s.port_mapping ? s.port_mapping->port() : 0;
  c.trust_anchors_pem = env.trust_anchors_pem;
  c.data_send_queue_limit = std::size_t{4} << 20;
  return c;
}

json::Value answer_payload(std::string sdp, json::Value statement) {
  json::Value desc = json::Value::object();
  desc.add("type", "answer");
  desc.add("sdp", std::move(sdp));
  json::Value out = json::Value::object();
  out.add("sdp", std::move(desc));
  out.add("dtls_sig", std::move(statement));
  return out;
}

// What the wait for the offer ended with.
struct OfferWait {
  std::optional<OfferSeen> offer;
  std::vector<rtc::IceCandidateInit> early;  // the viewer's candidates that came first, in arrival order
};

rt::Awaitable<OfferWait> wait_for_offer(SessionShared& s, rt::Receiver<SessionCmd>& inbox) {
  OfferWait out;
  for (;;) {
    auto cmd = co_await inbox.recv();
    if (!cmd) co_return out;
    bool stop = false;
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, session_cmd::Signal>) {
            // A payload that is not an object carries neither member and is dropped.
            if (!c.data.is_object()) return;
            if (const auto* desc = c.data.find("sdp")) {
              auto sdp = offer_sdp(*desc);
              if (!sdp) return;
              OfferSeen seen;
              seen.sdp = std::move(*sdp);
              if (const auto* sig = c.data.find("dtls_sig")) seen.dtls_sig = *sig;
              seen.caps = parse_viewer_caps(c.data.find("video"));
              out.offer = std::move(seen);
            } else if (auto candidate = signal_candidate(c.data)) {
              out.early.push_back(std::move(*candidate));
            }
          } else if constexpr (std::is_same_v<C, session_cmd::Event>) {
            journal_event(s, c.kind, c.data);
          } else if constexpr (std::is_same_v<C, session_cmd::EndReason>) {
            // The host's reason stays the session's first even before the offer.
            end_session(s, c.reason);
          } else if constexpr (std::is_same_v<C, session_cmd::Denied>) {
            journal_consent_end(s, c.reason);
            stop = true;
          } else if constexpr (std::is_same_v<C, session_cmd::Stop>) {
            stop = true;
          }
        },
        *cmd);
    if (stop || out.offer) co_return out;
  }
}

}  // namespace

std::shared_ptr<EncoderProbes> EncoderProbes::process() {
  static const auto probes = std::make_shared<EncoderProbes>();
  return probes;
}

template <class T>
rt::Awaitable<T> encoder_probe_timed(rt::TimePoint deadline, std::string_view label,
                                     std::shared_ptr<SharedProbe<T>> probe, rt::BlockingPool& pool,
                                     std::function<T()> run) {
  const std::string name(label);
  if (probe->claim()) probe_start(probe, pool, std::move(run));
  if (auto result = co_await probe_wait(*probe, deadline)) co_return std::move(*result);
  log::warn(kLogTarget, "wykrywanie koderow ({}): brak odpowiedzi w 15 s - lacze w zwyklym trybie", name);
  co_return T{};
}

template rt::Awaitable<std::vector<capture::HwEncoderInfo>> encoder_probe_timed(
    rt::TimePoint, std::string_view, std::shared_ptr<SharedProbe<std::vector<capture::HwEncoderInfo>>>,
    rt::BlockingPool&, std::function<std::vector<capture::HwEncoderInfo>()>);
template rt::Awaitable<bool> encoder_probe_timed(rt::TimePoint, std::string_view, std::shared_ptr<SharedProbe<bool>>,
                                                 rt::BlockingPool&, std::function<bool()>);

std::optional<std::string> detect_vpn() { return net_traversal::detect_vpn(); }

rt::Awaitable<void> resolve_hosts_task(std::vector<std::string> names,
                                       std::shared_ptr<util::Guarded<std::vector<std::string>>> out,
                                       rt::Duration limit) {
  const auto ex = co_await asio::this_coro::executor;
  for (const auto& name : names) {
    const auto colon = name.rfind(':');
    if (colon == std::string::npos) continue;
    std::string host = name.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    asio::ip::udp::resolver resolver(ex);
    asio::steady_timer timer(ex, limit);
    auto done = co_await (resolver.async_resolve(host, name.substr(colon + 1), asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (done.index() != 0) continue;
    auto [ec, results] = std::get<0>(std::move(done));
    if (ec) continue;
    std::vector<std::string> found;
    for (const auto& entry : results) found.push_back(entry.endpoint().address().to_string());
    out->with([&](std::vector<std::string>& list) { list.insert(list.end(), found.begin(), found.end()); });
  }
}

void control_drain_task(rtc::LocalMediaTrack& track) {
  // The stack hands each batch to the reader as it arrives; dropping it here is the whole read loop.
  track.on_rtcp([](rtc::RtcpBatch) {});
}

std::string ice_start_line(std::string_view session_id, const std::vector<IceServer>& servers, bool force_relay) {
  return fmt::format("sesja {}: ICE start: serwery {}, {}", session_id, fmt::join(ice_url_schemes(servers), "+"),
                     force_relay ? "tylko przekaznik (force_relay w ustawieniach tego komputera)" : "wszystkie trasy");
}

rt::Awaitable<Result<std::optional<SessionStart>>> session_startup(const SessionEnv& env, const SessionArgs& args,
                                                                   std::shared_ptr<SessionShared> shared,
                                                                   rt::Receiver<SessionCmd>& inbox) {
  SessionShared& s = *shared;
  auto waited = co_await wait_for_offer(s, inbox);
  if (!waited.offer) co_return std::optional<SessionStart>();
  OfferSeen& offer = *waited.offer;

  // Only a key the server named is checked against; the hello may carry no other.
  if (args.peer_pub) {
    const json::Value* statement = offer.dtls_sig ? &*offer.dtls_sig : nullptr;
    auto verified =
        identity::verify_dtls_binding(std::nullopt, *args.peer_pub, s.session_id, "viewer", offer.sdp, statement);
    if (!verified) {
      log::warn(kLogTarget, "sesja {}: podpis DTLS podgladu nieprawidlowy ({}) - mozliwy atak, rozlaczam", s.session_id,
                crypto::to_string(verified.error()));
      end_session(s, "failed");
      co_return std::optional<SessionStart>();
    }
    s.verified_viewer_key.set(std::move(*verified));
  }

  // One budget for both hardware probes, counted from the check.
  const rt::TimePoint deadline = rt::SteadyClock::now() + env.probe_budget;
  auto probes = env.probes ? env.probes : EncoderProbes::process();
  rt::BlockingPool& pool = env.runtime->blocking();
  auto platform = s.platform;

  if (!platform) co_return fail("brak platformy");
  SessionStart start;
  start.caps = offer.caps;
  start.force_relay = args.force_relay;
  // Named before they are awaited: g++ 12 destroys a temporary's captures twice inside a co_await expression.
  std::function<std::vector<capture::HwEncoderInfo>()> codecs_probe = [platform] { return platform->hw_encoders(); };
  std::function<bool()> encoder_probe = [platform] { return platform->h264_software_ok(); };
  if (!start.caps.codecs.empty()) {
    start.hw_codecs = co_await encoder_probe_timed(deadline, "hw_codecs", probes->codecs, pool, codecs_probe);
  }
  start.video = codec_rtpmap(offer.sdp, start.caps.codecs, start.hw_codecs).value_or(default_video_choice());
  log::info(kLogTarget, "{}", video_choice_line(s.session_id, start.video, start.caps, start.hw_codecs));

  const bool legacy = media::bwe_legacy_option(env.data_dir);
  const auto displays = platform->display_list();
  start.start_rate = displays.empty() ? media::initial_rate() : media::initial_rate(displays[0].w, displays[0].h);
  auto rtp = media::host_rtp_setup(legacy, start.start_rate);
  start.bwe = rtp.bwe;
  start.pacer = rtp.pacer;

  rtc::PeerConnectionConfig config = peer_config(env, args, s);
  rtc::RtpCodec video = codec_mime(start.video.codec, start.video.fmtp);
  video.payload_type = start.video.pt;
  // The viewer asks for transport-wide feedback; the answer keeps it only when the codec lists it too.
  if (rtp.rtp.transport_cc) video.feedback.push_back({"transport-cc", ""});
  config.video_codecs = {std::move(video)};
  const auto opus_pt = sdp_has_opus(offer.sdp);
  const bool audio = opus_pt && platform->has_parec();
  if (audio) config.audio_codecs = {opus_codec_params(*opus_pt)};
  config.rtp = std::move(rtp.rtp);

  log::info(kLogTarget, "{}", ice_start_line(s.session_id, args.ice_servers, args.force_relay));
  if (auto names = relay_host_names(args.ice_servers, args.relay_urls); !names.empty())
    (void)env.runtime->spawn(resolve_hosts_task(std::move(names), s.server_addrs, env.resolve_limit));

  if (env.vpn_probe) {
    auto vpn = std::make_shared<SharedProbe<std::optional<std::string>>>();
    (void)vpn->claim();
    probe_start(vpn, pool, env.vpn_probe);
    auto found = co_await probe_wait(*vpn, rt::SteadyClock::now() + env.vpn_limit);
    if (found && *found) {
      log::info(kLogTarget, "sesja {}: ten komputer laczy sie z internetem przez VPN (interfejs {})", s.session_id,
                **found);
      start.vpn = true;
    }
  }

  const rt::Executor strand = co_await asio::this_coro::executor;
  auto created = rtc::PeerConnection::create(strand, std::move(config));
  if (!created) co_return fail(std::move(created).error());
  start.pc = std::shared_ptr<rtc::PeerConnection>(std::move(*created));
  rtc::PeerConnection& pc = *start.pc;
  std::weak_ptr<SessionShared> weak = shared;
  pc.on_local_candidate([weak](rtc::IceCandidateInit c) {
    if (auto held = weak.lock()) local_candidate_handler(*held, c);
  });
  pc.on_state([weak](rtc::PeerConnectionState state) {
    if (auto held = weak.lock()) connection_state_handler(*held, state);
  });
  auto [channel_tx, channel_rx] = rt::Channel<std::shared_ptr<PeerChannel>>();
  start.channels = std::move(channel_rx);
  pc.on_data_channel(channel_forwarder(strand, std::move(channel_tx)));
  // The viewer's voice reaches the playback while one runs.
  pc.on_track([weak](std::shared_ptr<rtc::RemoteMediaTrack> track) {
    if (track->kind() == rtc::SectionKind::audio) viewer_track_forward(*track, weak);
  });

  auto video_track = pc.add_track({rtc::SectionKind::video, "krv", "screen", random_u32() | 1u});
  if (!video_track) co_return fail(std::move(video_track).error());
  start.video_track = std::move(*video_track);
  start.audio_negotiated = opus_pt.has_value();
  if (audio) {
    auto audio_track = pc.add_track(media::audio_track_init(random_u32() | 1u));
    if (!audio_track) co_return fail(std::move(audio_track).error());
    control_drain_task(**audio_track);
    start.audio = media::audio_track_create(strand, *audio_track, *opus_pt);
    start.audio_track = std::move(*audio_track);
    start.voice_possible = platform->has_pacat();
  }

  if (auto mid = sdp_mid_check(offer.sdp)) {
    std::lock_guard lock(s.candidate_mid_mu);
    s.candidate_mid = std::move(*mid);
  }
  if (auto r = pc.set_remote_description({rtc::SdpType::offer, offer.sdp}); !r) co_return fail(std::move(r).error());
  for (const auto& candidate : waited.early) {
    log_candidate(s, CandidateSide::remote, candidate.candidate);
    (void)pc.add_remote_candidate(candidate);
  }
  auto answer = pc.create_answer();
  if (!answer) co_return fail(std::move(answer).error());
  if (auto r = pc.set_local_description(*answer); !r) co_return fail(std::move(r).error());
  if (!pc.local_description()) co_return fail("brak lokalnego opisu");
  const std::string local_sdp = pc.local_description()->sdp;

  if (!args.identity) co_return fail("brak klucza tozsamosci");
  const auto statement = crypto::sign_dtls_binding(*args.identity, s.session_id, "host", local_sdp);
  s.fingerprints.set({crypto::normalize_fingerprints(offer.sdp), crypto::normalize_fingerprints(local_sdp)});
  send_signal_data(s, answer_payload(local_sdp, identity::dtls_binding_value(statement)));
  if (auto router = s.candidates.with(
          [&](CandidateRecord& r) { return upnp_candidate(s.port_mapping.get(), std::nullopt, r.synthetic); })) {
    log::info(kLogTarget, "sesja {}: kandydat z portem otwartym na routerze ({})", s.session_id, router->source);
    send_signal_data(s, candidate_signal_data(s, router->line));
  }
  (void)candidate_queue_close(s);

  start.help = args.help;
  start.console_allowed = args.console_allowed;
  start.hw_encoder = co_await encoder_probe_timed(deadline, "hw_encoder", probes->encoder, pool, encoder_probe);
  co_return std::optional<SessionStart>(std::move(start));
}

rt::Awaitable<Result<void>> run_host_session(const SessionEnv& env, SessionArgs args,
                                             std::shared_ptr<SessionShared> shared, rt::Receiver<SessionCmd> inbox) {
  auto start = co_await session_startup(env, args, shared, inbox);
  if (!start) co_return fail(std::move(start).error());
  if (!*start) co_return Result<void>{};
  co_return co_await run_session_loop(env, std::move(shared), std::move(**start), std::move(inbox));
}

}  // namespace pontra::session
