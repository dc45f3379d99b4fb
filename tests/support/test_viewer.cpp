#include "support/test_viewer.hpp"

#include <algorithm>
#include <future>
#include <stdexcept>
#include <utility>

#include "engine/identity/statements_json.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/task.hpp"

namespace pontra::test {
namespace {

crypto::IdentityKey fresh_key() {
  auto key = crypto::generate_identity_key();
  if (!key) throw std::runtime_error("no random source for the viewer's key");
  return *key;
}

rt::Runtime::Options viewer_workers() {
  rt::Runtime::Options o;
  o.workers = 2;
  return o;
}

json::Value candidate_payload(const rtc::IceCandidateInit& c) {
  json::Value inner = json::Value::object();
  inner.add("candidate", c.candidate);
  inner.add("sdpMid", c.sdp_mid);
  inner.add("sdpMLineIndex", c.sdp_mline_index ? json::Value(*c.sdp_mline_index) : json::Value());
  inner.add("usernameFragment", json::Value());
  json::Value out = json::Value::object();
  out.add("candidate", std::move(inner));
  return out;
}

const std::string* string_at(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m ? m->if_string() : nullptr;
}

}  // namespace

TestViewer::TestViewer(Options options)
    : options_(std::move(options)),
      key_(fresh_key()),
      runtime_(viewer_workers()),
      strand_(rt::make_strand(runtime_.executor())) {}

TestViewer::~TestViewer() {
  stop_ = true;
  if (pump_.joinable()) pump_.join();
  on([this] {
    for (auto& c : channels_) {
      c->on_open(nullptr);
      c->on_close(nullptr);
    }
    if (pc_) pc_->close();
    channels_.clear();
    video_track_.reset();
    audio_track_.reset();
    pc_.reset();
    return 0;
  });
  runtime_.stop(std::chrono::seconds(5));
}

template <class F>
auto TestViewer::on(F f) -> decltype(f()) {
  using R = decltype(f());
  std::packaged_task<R()> task(std::move(f));
  auto fut = task.get_future();
  rt::post_to(strand_, [&task] { task(); });
  return fut.get();
}

void TestViewer::note(const std::function<void()>& f) {
  {
    std::lock_guard lock(mu_);
    f();
    ++notes_;
  }
  cv_.notify_all();
}

Result<json::Value> TestViewer::offer(const std::string& session, const crypto::IdentityKey* signer,
                                      std::optional<json::Value> statement) {
  auto sdp = on([&]() -> Result<std::string> {
    rtc::PeerConnectionConfig config;
    config.ice_servers = options_.ice_servers;
    config.relay_only = options_.relay_only;
    config.local_addresses = options_.local_addresses;
    config.trust_anchors_pem = options_.trust_anchors_pem;
    config.video_codecs = rtc::viewer_video_codecs();
    if (options_.opus) config.audio_codecs = {rtc::opus_codec()};
    auto created = rtc::PeerConnection::create(strand_, config);
    if (!created) return fail(created.error());
    pc_ = std::move(*created);
    pc_->on_local_candidate([this](rtc::IceCandidateInit c) {
      if (c.candidate.empty()) return;
      auto payload = candidate_payload(c);
      std::optional<rt::Sender<session::SessionCmd>> inbox;
      note([&] {
        if (wired_inbox_) {
          inbox = wired_inbox_;
        } else {
          signals_.push_back(payload);
        }
      });
      if (inbox) (void)inbox->send(session::session_cmd::Signal{std::move(payload)});
    });
    pc_->on_state([this](rtc::PeerConnectionState s) { note([&] { states_.push_back(s); }); });
    pc_->on_track([this](std::shared_ptr<rtc::RemoteMediaTrack> track) {
      if (track->kind() == rtc::SectionKind::audio) {
        audio_track_ = track;
        track->on_rtp([this](rtc::ReceivedRtp p) {
          note([&] {
            audio_pt_ = p.payload_type;
            audio_payloads_.push_back(std::move(p.payload));
          });
        });
        return;
      }
      if (track->kind() != rtc::SectionKind::video) return;
      video_track_ = track;
      track->on_rtp([this](rtc::ReceivedRtp p) {
        rtc::Bytes out;
        const bool taken = depacketizer_.push(p.payload, out).has_value();
        note([&] {
          ++video_packets_;
          if (!taken) return;
          partial_unit_.insert(partial_unit_.end(), out.begin(), out.end());
          if (p.marker) video_units_.push_back(std::exchange(partial_unit_, {}));
        });
      });
    });
    if (auto r = pc_->add_transceiver(rtc::SectionKind::video, rtc::Direction::recvonly); !r) return fail(r.error());
    if (options_.opus) {
      if (auto r = pc_->add_transceiver(rtc::SectionKind::audio, rtc::Direction::recvonly); !r) return fail(r.error());
    }
    for (const char* label : {"control", "clip-bin", "lossless", "ptr"}) {
      rtc::DataChannelOptions o;
      o.label = label;
      if (o.label == "ptr") {
        o.ordered = false;
        o.max_retransmits = 0;
      }
      auto channel = pc_->create_data_channel(o);
      if (!channel) return fail(channel.error());
      (*channel)->on_open([this] { note([] {}); });
      if (o.label == "control") {
        (*channel)->on_message([this](rtc::DataChannel::Message m) {
          if (!m.binary) note([&] { control_texts_.emplace_back(m.data.begin(), m.data.end()); });
        });
        (*channel)->on_close([this] { note([&] { control_closed_ = true; }); });
      }
      channels_.push_back(*channel);
    }
    auto d = pc_->create_offer();
    if (!d) return fail(d.error());
    if (auto r = pc_->set_local_description(*d); !r) return fail(r.error());
    return d->sdp;
  });
  if (!sdp) return fail(sdp.error());

  json::Value desc = json::Value::object();
  desc.add("type", "offer");
  desc.add("sdp", *sdp);
  json::Value payload = json::Value::object();
  payload.add("sdp", std::move(desc));
  if (statement) {
    if (!statement->is_null()) payload.add("dtls_sig", std::move(*statement));
  } else {
    payload.add("dtls_sig", identity::dtls_binding_value(
                                crypto::sign_dtls_binding(signer ? *signer : key_, session, "viewer", *sdp)));
  }
  if (!options_.video.is_null()) payload.add("video", options_.video);
  return payload;
}

Result<void> TestViewer::deliver(const json::Value& payload) {
  return on([&]() -> Result<void> {
    if (!pc_) return fail("no offer yet");
    note([&] { received_.push_back(payload); });
    if (const auto* desc = payload.find("sdp")) {
      const auto* sdp = string_at(*desc, "sdp");
      if (!sdp) return fail("answer without sdp");
      note([&] { answer_ = payload; });
      return pc_->set_remote_description({rtc::SdpType::answer, *sdp});
    }
    if (const auto* c = payload.find("candidate")) {
      rtc::IceCandidateInit init;
      if (const auto* line = string_at(*c, "candidate")) init.candidate = *line;
      if (const auto* mid = string_at(*c, "sdpMid")) init.sdp_mid = *mid;
      if (const auto* index = c->find("sdpMLineIndex"); index && index->is_number())
        init.sdp_mline_index = static_cast<std::uint16_t>(index->as_u64().value_or(0));
      return pc_->add_remote_candidate(init);
    }
    return fail("neither answer nor candidate");
  });
}

std::vector<json::Value> TestViewer::take_signals() {
  std::lock_guard lock(mu_);
  return std::exchange(signals_, {});
}

bool TestViewer::wait_state(rtc::PeerConnectionState state, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    for (auto s : states_)
      if (s == state) return true;
    return false;
  });
}

bool TestViewer::wait_channels_open(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The count is taken before the look, so that a channel opening between the look and the wait still wakes it.
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mu_);
      seen = notes_;
    }
    const bool open = on([this] {
      for (const auto& c : channels_)
        if (c->ready_state() != rtc::DataChannel::ReadyState::open) return false;
      return !channels_.empty();
    });
    if (open) return true;
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, until, [&] { return notes_ != seen; })) return false;
  }
}

std::vector<rtc::PeerConnectionState> TestViewer::states() {
  std::lock_guard lock(mu_);
  return states_;
}

rtc::StatsReport TestViewer::stats() {
  return on([this] { return pc_ ? pc_->stats() : rtc::StatsReport{}; });
}

std::vector<json::Value> TestViewer::received() {
  std::lock_guard lock(mu_);
  return received_;
}

std::optional<json::Value> TestViewer::answer() {
  std::lock_guard lock(mu_);
  return answer_;
}

void TestViewer::wire(rt::Receiver<signal::SignalOut>& host_signal, rt::Sender<session::SessionCmd> inbox) {
  std::vector<json::Value> held;
  {
    std::lock_guard lock(mu_);
    wired_inbox_ = inbox;
    held = std::exchange(signals_, {});
  }
  for (auto& p : held) (void)inbox.send(session::session_cmd::Signal{std::move(p)});
  pump_ = std::thread([this, &host_signal] {
    while (!stop_) {
      auto m = host_signal.recv_for(std::chrono::milliseconds(20));
      if (!m) continue;
      if (auto* s = std::get_if<signal::signal_out::Signal>(&*m)) (void)deliver(s->data);
    }
  });
}

}  // namespace pontra::test

namespace pontra::test {

std::vector<std::vector<std::uint8_t>> TestViewer::video_units() {
  std::lock_guard lock(mu_);
  return video_units_;
}

std::size_t TestViewer::video_packets() {
  std::lock_guard lock(mu_);
  return video_packets_;
}

std::vector<std::vector<std::uint8_t>> TestViewer::audio_payloads() {
  std::lock_guard lock(mu_);
  return audio_payloads_;
}

std::optional<std::uint8_t> TestViewer::audio_payload_type() {
  std::lock_guard lock(mu_);
  return audio_pt_;
}

bool TestViewer::send_pli() {
  return on([this] { return video_track_ && video_track_->send_pli(); });
}

std::vector<std::string> TestViewer::control_texts(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return control_texts_.size() >= count; });
  return control_texts_;
}

std::vector<std::string> TestViewer::texts_until_bye(std::size_t from, std::chrono::milliseconds limit) {
  auto starts = [](const std::string& t, std::string_view head) { return t.rfind(head, 0) == 0; };
  std::vector<std::string> out;
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] {
    return control_texts_.size() > from &&
           std::any_of(control_texts_.begin() + static_cast<std::ptrdiff_t>(from), control_texts_.end(),
                       [&](const std::string& t) { return starts(t, R"({"t":"bye")"); });
  });
  for (std::size_t i = from; i < control_texts_.size(); ++i)
    if (!starts(control_texts_[i], R"({"t":"stats")")) out.push_back(control_texts_[i]);
  return out;
}

bool TestViewer::send_text(const std::string& label, const std::string& text) {
  return on([&] {
    for (const auto& c : channels_)
      if (c->label() == label) return c->send_text(text).has_value();
    return false;
  });
}

bool TestViewer::wait_control_closed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return control_closed_; });
}

}  // namespace pontra::test
