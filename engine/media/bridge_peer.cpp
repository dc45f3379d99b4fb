#include "engine/media/bridge_peer.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <string_view>
#include <utility>

#include "crypto/primitives.hpp"
#include "engine/log/log.hpp"
#include "engine/media/audio_player.hpp"
#include "engine/media/audio_track.hpp"
#include "engine/media/bridge_stats.hpp"
#include "engine/media/rtc_bridge_proto.hpp"
#include "engine/media/video_receive.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/notifier.hpp"
#include "engine/rt/task.hpp"
#include "engine/rt/timer.hpp"
#include "engine/util/json.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::media {
namespace {

constexpr std::string_view kLogTarget = "krv_core::rtc_bridge";
// A sender waiting for room looks again after this even without a low-buffer event: the room it waits for may
// be taken by another channel's messages, whose drain it does not hear of.
constexpr auto kRoomRecheck = std::chrono::milliseconds(50);
constexpr std::size_t kLowThreshold = 64 * 1024;

const json::Value* member(const json::Value& v, std::string_view name) {
  return v.is_object() ? v.find(name) : nullptr;
}

// How long a started microphone may stay silent before "voice" says it gives no sound.
constexpr std::chrono::milliseconds kVoiceFirstSamples{2000};
constexpr std::chrono::milliseconds kVoiceLook{20};

// Passes the samples on and notes that some came.
class HeardSink final : public platform::SampleSink {
 public:
  HeardSink(std::shared_ptr<platform::SampleSink> next, std::shared_ptr<std::atomic<bool>> heard)
      : next_(std::move(next)), heard_(std::move(heard)) {}
  void samples(std::span<const float> block) override {
    if (!block.empty()) heard_->store(true, std::memory_order_relaxed);
    next_->samples(block);
  }

 private:
  std::shared_ptr<platform::SampleSink> next_;
  std::shared_ptr<std::atomic<bool>> heard_;
};

std::string string_or_empty(const json::Value* v) { return v != nullptr && v->is_string() ? *v->if_string() : ""; }

// What the peer and its channels share: whether the bridge has cut them off, and the connection-wide pause of
// data-channel receiving while messages are held for the page.
struct PeerLink {
  rt::Executor strand;
  std::shared_ptr<rtc::PeerConnection> pc;
  bool cut = false;
  std::size_t holding = 0;  // channels with held messages
  // Moved on whenever a channel's buffered amount falls low: a sender waiting for room looks again.
  std::shared_ptr<rt::detail::Notifier> room = rt::detail::Notifier::make();
  std::vector<std::shared_ptr<rtc::DataChannel>> channels;
  std::vector<std::shared_ptr<rtc::RemoteMediaTrack>> tracks;
  // The viewer's own audio track, its RTP numbering once negotiated (kept across captures, so the host's decoder
  // sees one unbroken stream), and the microphone's capture while "voice" is on.
  std::shared_ptr<rtc::LocalMediaTrack> audio_out;
  std::optional<AudioTrack> voice_track;
  std::optional<AudioCapture> voice;
  AudioSourceStart microphone;
  // Set by the running capture's first samples: a microphone that gives none is no microphone.
  std::shared_ptr<std::atomic<bool>> voice_heard;

  void hold_started() {
    if (holding++ == 0 && !cut) pc->pause_data_receive(true);
  }
  void hold_ended() {
    if (--holding == 0 && !cut) pc->pause_data_receive(false);
  }
};

// One channel's way to the page.
struct ChannelForward {
  std::shared_ptr<PeerLink> link;
  std::uint8_t index = 0;
  rt::Sender<std::string> event_tx;
  rt::BoundedSender<net::WsMessage> binary_tx;
  std::deque<net::WsMessage> held;
  bool moving = false;  // the task that moves held messages on is running
  bool gone = false;    // binary_tx closed: nothing more is forwarded
};

// Moves held messages into binary_tx as room appears, in order, then lets the connection read again.
rt::Awaitable<void> move_held(std::shared_ptr<ChannelForward> f) {
  while (!f->held.empty() && !f->link->cut) {
    net::WsMessage m = std::move(f->held.front());
    f->held.pop_front();
    auto back = co_await f->binary_tx.send(std::move(m));
    if (back) {
      f->gone = true;
      f->held.clear();
    }
  }
  f->held.clear();
  f->moving = false;
  f->link->hold_ended();
}

void forward_message(const std::shared_ptr<ChannelForward>& f, rtc::DataChannel::Message msg) {
  if (f->gone || f->link->cut) return;
  net::WsMessage out;
  if (msg.binary) {
    out = net::WsMessage{false, dc_binary_frame(f->index, msg.data)};
  } else {
    const std::string_view raw(reinterpret_cast<const char*>(msg.data.data()), msg.data.size());
    out = net::WsMessage{true, json::write(bridge_event_dc_msg(f->index, util::utf8_lossy(raw)))};
  }
  if (f->moving) {
    f->held.push_back(std::move(out));
    return;
  }
  auto sent = f->binary_tx.try_send(std::move(out));
  if (sent.sent()) return;
  if (sent.status == rt::SendStatus::closed) {
    f->gone = true;
    return;
  }
  f->held.push_back(std::move(*sent.value));
  f->moving = true;
  f->link->hold_started();
  rt::spawn(f->link->strand, move_held(f));
}

std::size_t item_size(const DcOutgoing& item) {
  return std::visit([](const auto& v) { return v.size(); }, item);
}

Result<void> send_item(rtc::DataChannel& ch, const DcOutgoing& item) {
  if (const auto* text = std::get_if<std::string>(&item)) return ch.send_text(*text);
  return ch.send_binary(std::get<Bytes>(item));
}

// Hands the page's items to the channel one at a time, in queue order. An item that does not fit in the
// connection's send queue waits for room, so a page sending faster than the link loses nothing.
rt::Awaitable<void> rtc_bridge_dc_sent(std::shared_ptr<PeerLink> link, std::shared_ptr<rtc::DataChannel> ch,
                                       std::uint8_t index, rt::Receiver<DcOutgoing> queue,
                                       rt::Sender<std::string> event_tx) {
  for (;;) {
    auto item = co_await queue.recv();
    if (!item || link->cut) co_return;
    auto seen = link->room->epoch();
    Result<void> sent = send_item(*ch, *item);
    while (!sent && sent.error().sys_errno == ENOBUFS && !link->cut) {
      co_await link->room->wait(seen, rt::SteadyClock::now() + kRoomRecheck);
      if (link->cut) co_return;
      seen = link->room->epoch();
      sent = send_item(*ch, *item);
    }
    if (!sent) log::debug(kLogTarget, "most: kanal {}: {}", index, sent.error().message);
    rtc_bridge_emit(event_tx, bridge_event_dc_sent(index, item_size(*item)));
  }
}

// The channel's events to the page: open and close through event_tx, messages through binary_tx.
void rtc_bridge_dc_events(const std::shared_ptr<PeerLink>& link, const std::shared_ptr<rtc::DataChannel>& ch,
                          std::uint8_t index, rt::Sender<std::string> event_tx,
                          rt::BoundedSender<net::WsMessage> binary_tx) {
  auto f = std::make_shared<ChannelForward>();
  f->link = link;
  f->index = index;
  f->event_tx = event_tx;
  f->binary_tx = std::move(binary_tx);
  ch->on_open([event_tx, index] { rtc_bridge_emit(event_tx, bridge_event_dc_open(index)); });
  ch->on_close([event_tx, index] { rtc_bridge_emit(event_tx, bridge_event_dc_close(index)); });
  ch->on_message([f](rtc::DataChannel::Message m) { forward_message(f, std::move(m)); });
  ch->set_buffered_amount_low_threshold(kLowThreshold);
  ch->on_buffered_amount_low([weak = std::weak_ptr<PeerLink>(link)] {
    if (auto l = weak.lock()) l->room->notify();
  });
}

// Creates the channel's queue and its two tasks; gives the queue's sending end.
rt::Sender<DcOutgoing> rtc_bridge_channel_tasks(const std::shared_ptr<PeerLink>& link,
                                                const std::shared_ptr<rtc::DataChannel>& ch, std::uint8_t index,
                                                const rt::Sender<std::string>& event_tx,
                                                const rt::BoundedSender<net::WsMessage>& binary_tx) {
  auto [tx, rx] = rt::Channel<DcOutgoing>();
  rt::spawn(link->strand, rtc_bridge_dc_sent(link, ch, index, std::move(rx), event_tx));
  rtc_bridge_dc_events(link, ch, index, event_tx, binary_tx);
  return std::move(tx);
}

// A random odd SSRC for the viewer's audio track.
std::uint32_t voice_ssrc() {
  std::uint32_t v = 0x5eed;
  if (auto r = crypto::random_bytes(sizeof v)) std::memcpy(&v, r->data(), sizeof v);
  return v | 1u;
}

std::string_view bridge_sdp_type(BridgeSdpType t) { return bridge_sdp_type_name(t); }

class RtcBridgePeer final : public BridgePeer {
 public:
  explicit RtcBridgePeer(std::shared_ptr<PeerLink> link) : link_(std::move(link)) {}
  // A peer dropped without close (a failed "offer", or one replaced): its callbacks end with it.
  ~RtcBridgePeer() override { cut(); }

  rt::Awaitable<Result<void>> set_local_description(BridgeDescription desc) override {
    co_return set(std::move(desc), true);
  }
  rt::Awaitable<Result<void>> set_remote_description(BridgeDescription desc) override {
    co_return set(std::move(desc), false);
  }
  rt::Awaitable<Result<void>> add_candidate(BridgeCandidate c) override {
    rtc::IceCandidateInit init{std::move(c.candidate), c.sdp_mid.value_or(""), c.sdp_mline_index};
    co_return link_->pc->add_remote_candidate(init);
  }
  rt::Awaitable<json::Value> stats(std::shared_ptr<FrameSlot> slot) override {
    for (const auto& t : link_->tracks) {
      if (t->kind() != rtc::SectionKind::video) continue;
      const auto counts = t->stats();
      slot->nacks_sent.store(counts.nack_sent, std::memory_order_relaxed);
      slot->plis_sent.store(counts.pli_sent, std::memory_order_relaxed);
    }
    co_return co_await rtc_bridge_stats(link_->pc, std::move(slot));
  }
  rt::Awaitable<Result<void>> voice(bool on) override {
    auto switched = voice_switch(on);
    if (!on || !switched) co_return switched;
    // A microphone that starts but records nothing (no input device): the voice is said to fail, not to go out.
    const auto heard = link_->voice_heard;
    for (auto waited = std::chrono::milliseconds(0); waited < kVoiceFirstSamples; waited += kVoiceLook) {
      if (!link_->voice || heard->load(std::memory_order_relaxed)) co_return Result<void>{};
      co_await rt::sleep_for(kVoiceLook);
    }
    if (!link_->voice || heard->load(std::memory_order_relaxed)) co_return Result<void>{};
    link_->voice.reset();
    log::warn(kLogTarget, "glos: mikrofon nie daje dzwieku");
    co_return fail("glos: mikrofon nie daje dzwieku");
  }
  rt::Awaitable<void> close() override {
    cut();
    link_->pc->close();
    co_return;
  }

 private:
  Result<void> set(BridgeDescription desc, bool local) {
    auto type = rtc::parse_sdp_type(bridge_sdp_type(desc.type));
    if (!type) return fail(std::move(type).error());
    rtc::Description d{*type, std::move(desc.sdp)};
    return local ? link_->pc->set_local_description(d) : link_->pc->set_remote_description(d);
  }

  Result<void> voice_switch(bool on) {
    PeerLink& l = *link_;
    if (!on) {
      l.voice.reset();
      return {};
    }
    if (l.cut) return fail("brak polaczenia");
    if (l.voice) return {};
    if (!l.microphone) return fail("glos: brak mikrofonu");
    if (!l.voice_track) {
      // The payload type comes from the answer: before it, or when the host refused the section, nothing goes.
      const auto& codecs = l.audio_out ? l.audio_out->codecs() : std::vector<rtc::RtpCodec>{};
      if (codecs.empty()) return fail("glos: tor dzwieku nie uzgodniony");
      l.voice_track = audio_track_create(l.strand, l.audio_out, codecs.front().payload_type);
    }
    auto heard = std::make_shared<std::atomic<bool>>(false);
    AudioSourceStart counted = [source = l.microphone, heard](std::shared_ptr<platform::SampleSink> sink) {
      return source(std::make_shared<HeardSink>(std::move(sink), heard));
    };
    auto started = audio_capture_start_direct(*l.voice_track, counted);
    if (!started) return fail("glos: " + started.error().message);
    l.voice = std::move(*started);
    l.voice_heard = std::move(heard);
    return {};
  }

  // No event, frame or message of this connection reaches the page after this; the readers end with their
  // handlers, and the channel senders at their next item.
  void cut() {
    if (link_->cut) return;
    link_->cut = true;
    auto& pc = *link_->pc;
    pc.on_local_candidate(nullptr);
    pc.on_state(nullptr);
    pc.on_track(nullptr);
    for (auto& ch : link_->channels) {
      ch->on_open(nullptr);
      ch->on_close(nullptr);
      ch->on_message(nullptr);
      ch->on_buffered_amount_low(nullptr);
    }
    for (auto& t : link_->tracks) t->on_rtp(nullptr);
    link_->voice.reset();
    link_->room->notify();
  }

  std::shared_ptr<PeerLink> link_;
};

}  // namespace

rtc::PeerConnectionConfig bridge_pc_config(const json::Value& request, const BridgePeerDeps& deps) {
  rtc::PeerConnectionConfig c;
  const json::Value* config = member(request, "config");
  if (config != nullptr && !config->is_object()) config = nullptr;
  if (const json::Value* servers = config ? config->find("iceServers") : nullptr; servers && servers->is_array()) {
    for (const json::Value& e : *servers->if_array()) {
      rtc::IceServer s;
      if (const json::Value* urls = member(e, "urls"); urls != nullptr && urls->is_array()) {
        for (const json::Value& u : *urls->if_array())
          if (u.is_string()) s.urls.push_back(*u.if_string());
      }
      s.username = string_or_empty(member(e, "username"));
      s.credential = string_or_empty(member(e, "credential"));
      c.ice_servers.push_back(std::move(s));
    }
  }
  if (const json::Value* policy = config ? config->find("iceTransportPolicy") : nullptr)
    c.relay_only = policy->is_string() && *policy->if_string() == "relay";
  c.local_addresses = deps.local_addresses;
  c.video_codecs = rtc::viewer_video_codecs();
  c.audio_codecs = {rtc::opus_codec()};
  c.rtp.transport_cc = true;
  return c;
}

std::vector<rtc::DataChannelOptions> bridge_channel_options(const json::Value& request) {
  std::vector<rtc::DataChannelOptions> out;
  const json::Value* channels = member(request, "channels");
  if (channels == nullptr || !channels->is_array()) return out;
  for (const json::Value& e : *channels->if_array()) {
    if (!e.is_string()) continue;
    rtc::DataChannelOptions o;
    o.label = *e.if_string();
    if (o.label == "ptr") {
      o.ordered = false;
      o.max_retransmits = 0;
    }
    out.push_back(std::move(o));
  }
  return out;
}

rt::Awaitable<Result<BuiltPeer>> rtc_bridge_build_pc(const json::Value& request, rt::Sender<std::string> event_tx,
                                                     rt::BoundedSender<net::WsMessage> binary_tx,
                                                     std::shared_ptr<FrameSlot> slot, BridgePeerDeps deps) {
  const rt::Executor strand = co_await boost::asio::this_coro::executor;
  auto created = rtc::PeerConnection::create(strand, bridge_pc_config(request, deps));
  if (!created) co_return fail(std::move(created).error());
  auto link = std::make_shared<PeerLink>();
  link->strand = strand;
  link->pc = std::shared_ptr<rtc::PeerConnection>(std::move(*created));
  link->microphone = std::move(deps.microphone);
  // From here a failure drops the peer, which cuts its callbacks and closes the connection.
  auto peer = std::make_shared<RtcBridgePeer>(link);
  rtc::PeerConnection& pc = *link->pc;
  std::weak_ptr<PeerLink> weak = link;

  pc.on_local_candidate([event_tx](rtc::IceCandidateInit c) {
    if (!c.candidate.empty()) rtc_bridge_emit(event_tx, bridge_event_ice(std::move(c.candidate)));
  });
  pc.on_state(
      [event_tx](rtc::PeerConnectionState s) { rtc_bridge_emit(event_tx, bridge_event_state(rtc::state_name(s))); });
  pc.on_track([event_tx, slot, weak, strand, source = deps.decoder_library](std::shared_ptr<rtc::RemoteMediaTrack> t) {
    auto l = weak.lock();
    if (!l || l->cut) return;
    if (t->kind() == rtc::SectionKind::audio) {
      // Played natively; the page hears of it through no event.
      l->tracks.push_back(t);
      rtc_bridge_audio_player(strand, std::move(t), slot ? slot->playback_gain : nullptr);
      return;
    }
    if (t->kind() != rtc::SectionKind::video) return;
    l->tracks.push_back(t);
    rtc_bridge_emit(event_tx, bridge_event_track_video());
    rtc_bridge_video_reader(strand, std::move(t), slot, source);
  });

  if (auto r = pc.add_transceiver(rtc::SectionKind::video, rtc::Direction::recvonly); !r) co_return fail(r.error());
  // Audio both ways: the host's sound comes back on it, the technician's voice goes out on it.
  auto audio_out = pc.add_track(audio_track_init(voice_ssrc()));
  if (!audio_out) co_return fail(std::move(audio_out).error());
  link->audio_out = std::move(*audio_out);

  // A channel's index travels as one byte: more channels than it can name would share indexes.
  auto channel_options = bridge_channel_options(request);
  if (channel_options.size() > kBridgeMaxChannels)
    co_return fail(fmt::format("za duzo kanalow danych: {} (najwyzej {})", channel_options.size(), kBridgeMaxChannels));
  BuiltPeer built;
  std::uint8_t index = 0;
  for (auto& options : channel_options) {
    auto ch = pc.create_data_channel(std::move(options));
    if (!ch) co_return fail(std::move(ch).error());
    link->channels.push_back(*ch);
    built.conn.channels.push_back(rtc_bridge_channel_tasks(link, *ch, index, event_tx, binary_tx));
    ++index;
  }
  auto offer = pc.create_offer();
  if (!offer) co_return fail(std::move(offer).error());
  built.sdp = std::move(offer->sdp);
  built.conn.peer = std::move(peer);
  co_return built;
}

BuildPc bridge_peer_builder(BridgePeerDeps deps) {
  return [deps = std::move(deps)](const json::Value& request, rt::Sender<std::string> event_tx,
                                  rt::BoundedSender<net::WsMessage> binary_tx, std::shared_ptr<FrameSlot> slot) {
    return rtc_bridge_build_pc(request, std::move(event_tx), std::move(binary_tx), std::move(slot), deps);
  };
}

}  // namespace pontra::media
