#include "engine/rtc/dtls_srtp_transport.hpp"

#include <cstring>

#include "engine/rtc/demux.hpp"

namespace pontra::rtc {
namespace {

// An RTP packet carried by ICE is bounded by the path MTU; anything larger is not ours to unprotect.
constexpr std::size_t kMaxMedia = 65536 - SrtpSession::kMaxOverhead;

}  // namespace

Result<std::unique_ptr<DtlsSrtpTransport>> DtlsSrtpTransport::create(Transport* lower, DtlsConfig config) {
  if (config.srtp_profiles.empty()) return fail("DTLS-SRTP: brak profili SRTP");
  std::unique_ptr<DtlsSrtpTransport> t(new DtlsSrtpTransport(lower, std::move(config)));
  if (auto r = t->init(); !r) return fail(r.error());
  return t;
}

Result<void> DtlsSrtpTransport::handshake_complete() {
  auto keys = srtp_keys();
  if (!keys) return fail(keys.error());
  auto session = SrtpSession::create(*keys);
  std::fill(keys->local.begin(), keys->local.end(), 0);
  std::fill(keys->remote.begin(), keys->remote.end(), 0);
  if (!session) return fail(session.error());
  srtp_ = std::move(*session);
  return {};
}

void DtlsSrtpTransport::incoming(Packet packet) {
  switch (classify_packet(packet)) {
    case PacketKind::dtls:
      DtlsTransport::incoming(packet);
      return;
    case PacketKind::rtp:
      media_in(packet, false);
      return;
    case PacketKind::rtcp:
      media_in(packet, true);
      return;
    default:
      // STUN is answered inside the ICE agent and never reaches this layer; ZRTP, TURN channel data and
      // unknown bytes have no receiver here.
      ++counters_.not_demuxed;
      return;
  }
}

std::string_view DtlsSrtpTransport::srtp_cipher_name() const {
  return srtp_ ? srtp_profile_name(srtp_->profile()) : std::string_view{};
}

bool DtlsSrtpTransport::send_rtp(Packet packet) { return media_out(packet, false); }

bool DtlsSrtpTransport::send_rtcp(Packet packet) { return media_out(packet, true); }

void DtlsSrtpTransport::media_in(Packet packet, bool rtcp) {
  if (!srtp_ || state() != State::connected) {
    ++counters_.before_keys;
    return;
  }
  if (packet.size() > kMaxMedia) {
    ++counters_.unprotect_failed;
    return;
  }
  in_buf_.assign(packet.begin(), packet.end());
  auto n = rtcp ? srtp_->unprotect_rtcp(in_buf_.data(), in_buf_.size())
                : srtp_->unprotect_rtp(in_buf_.data(), in_buf_.size());
  if (!n) {
    ++counters_.unprotect_failed;
    return;
  }
  ++(rtcp ? counters_.rtcp_in : counters_.rtp_in);
  const RecvFn& fn = rtcp ? rtcp_fn_ : rtp_fn_;
  if (fn) fn(Packet(in_buf_.data(), *n));
}

bool DtlsSrtpTransport::media_out(Packet packet, bool rtcp) {
  if (!srtp_ || state() != State::connected || packet.size() > kMaxMedia) return false;
  out_buf_.resize(packet.size() + SrtpSession::kMaxOverhead);
  std::memcpy(out_buf_.data(), packet.data(), packet.size());
  auto n = rtcp ? srtp_->protect_rtcp(out_buf_.data(), packet.size(), out_buf_.size())
                : srtp_->protect_rtp(out_buf_.data(), packet.size(), out_buf_.size());
  if (!n) return false;
  if (!send_down(Packet(out_buf_.data(), *n))) return false;
  ++(rtcp ? counters_.rtcp_out : counters_.rtp_out);
  return true;
}

}  // namespace pontra::rtc
