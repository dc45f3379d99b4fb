#pragma once

// DTLS with SRTP beside it on one ICE transport: records go to DTLS, RTP and RTCP to SRTP (RFC 7983 first-byte
// demultiplexing). Once the handshake has verified the peer, the exported keys start the SRTP session; media sent
// before that is refused and media received before it is dropped and counted.

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/rtc/dtls_transport.hpp"
#include "engine/rtc/srtp_session.hpp"

namespace pontra::rtc {

class DtlsSrtpTransport final : public DtlsTransport {
 public:
  struct Counters {
    std::uint64_t rtp_in = 0, rtcp_in = 0, rtp_out = 0, rtcp_out = 0;
    std::uint64_t unprotect_failed = 0;  // forged, replayed or damaged packets
    std::uint64_t before_keys = 0;       // media that came before the handshake finished
    std::uint64_t not_demuxed = 0;       // first byte of no known protocol
  };

  static Result<std::unique_ptr<DtlsSrtpTransport>> create(Transport* lower, DtlsConfig config);

  void on_rtp(RecvFn fn) { rtp_fn_ = std::move(fn); }
  void on_rtcp(RecvFn fn) { rtcp_fn_ = std::move(fn); }

  // Protects a copy of one plain packet and sends it; false before the keys exist or when sending fails.
  bool send_rtp(Packet packet);
  bool send_rtcp(Packet packet);

  void incoming(Packet packet) override;

  const Counters& counters() const { return counters_; }
  // The SRTP crypto-suite name for statistics; empty before the keys exist.
  std::string_view srtp_cipher_name() const;

 private:
  DtlsSrtpTransport(Transport* lower, DtlsConfig config) : DtlsTransport(lower, std::move(config)) {}
  Result<void> handshake_complete() override;
  void media_in(Packet packet, bool rtcp);
  bool media_out(Packet packet, bool rtcp);

  std::unique_ptr<SrtpSession> srtp_;
  RecvFn rtp_fn_, rtcp_fn_;
  Counters counters_;
  Bytes in_buf_;  // separate buffers: a receiver may send from inside its callback
  Bytes out_buf_;
};

}  // namespace pontra::rtc
