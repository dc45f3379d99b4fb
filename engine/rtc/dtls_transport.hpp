#pragma once

// DTLS 1.2 on the ICE transport through memory BIOs: OpenSSL never touches a socket. Records come in through
// `incoming`, go out through the lower layer, and the retransmission timer is a deadline the owner checks on
// its ticks (`deadline`, `tick`). The peer's certificate must match the fingerprint its SDP announced, or the
// handshake fails and the transport reports `failed`.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/rtc/certificate.hpp"
#include "engine/rtc/srtp_session.hpp"
#include "engine/rtc/transport.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/result.hpp"

struct ssl_st;
struct ssl_ctx_st;
struct x509_store_ctx_st;

namespace pontra::rtc {

enum class DtlsRole { client, server };

// Our role from the peer's "a=setup:" value (RFC 5763 section 5, RFC 8842 section 5): the peer's "active" makes
// us the server and its "passive" the client; "actpass" is valid only in an offer, and its answerer is active.
Result<DtlsRole> dtls_role_from_remote_setup(std::string_view remote_setup, bool remote_is_offer);
// The "a=setup:" value we write: "actpass" in an offer, otherwise "active" for the client and "passive" for the server.
std::string_view dtls_setup_attribute(DtlsRole local, bool local_is_offer);

struct DtlsConfig {
  std::shared_ptr<const Certificate> certificate;
  DtlsRole role = DtlsRole::client;
  // From the remote SDP; may also be given later with set_remote_fingerprints().
  std::vector<Fingerprint> remote_fingerprints;
  // Offered in this order of preference; empty leaves the use_srtp extension out (data channels only).
  std::vector<SrtpProfile> srtp_profiles{SrtpProfile::aead_aes_128_gcm, SrtpProfile::aes128_cm_sha1_80,
                                         SrtpProfile::aead_aes_256_gcm};
  std::size_t mtu = 1200;
  // First retransmission timeout, doubled on each retransmission up to 60 s (RFC 6347 section 4.2.4.1).
  std::chrono::microseconds retransmit_initial = std::chrono::seconds(1);
  // The whole handshake, counted from its start, including a wait for the remote fingerprint.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(30);
  const util::Clock* clock = nullptr;  // null: the system clock
};

class DtlsTransport : public Transport {
 public:
  static Result<std::unique_ptr<DtlsTransport>> create(Transport* lower, DtlsConfig config);
  ~DtlsTransport() override;

  // The fingerprints of the remote SDP. A handshake that finished before they were known completes now, or fails.
  void set_remote_fingerprints(std::vector<Fingerprint> fps);

  // Starts the handshake; it also starts by itself when the lower layer connects or the first record arrives.
  void start();
  void incoming(Packet packet) override;
  // Application data, one record per call; false before the handshake has finished and verified the peer.
  bool outgoing(Packet packet) override;
  // The most a record adds to the application data it carries with the suites offered (header, explicit nonce
  // and tag), rounded up.
  static constexpr std::size_t kMaxRecordOverhead = 64;

  // The next instant `tick` has work: a retransmission or the end of the handshake's time.
  std::optional<util::Clock::time_point> deadline() const;
  void tick();
  // Sends close_notify and reports `closed`.
  void close();

  DtlsRole role() const { return role_; }
  // After the handshake: the IANA cipher suite name ("TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256") and the protocol
  // ("DTLSv1.2"); empty before.
  std::string cipher_name() const;
  std::string protocol_name() const;
  std::optional<SrtpProfile> srtp_profile() const;
  // DTLS-SRTP keys exported from the finished handshake (RFC 5764 section 4.2).
  Result<SrtpKeys> srtp_keys() const;
  // Why the transport failed; empty otherwise.
  const std::string& error() const { return error_; }

 protected:
  DtlsTransport(Transport* lower, DtlsConfig config);
  Result<void> init();
  void lower_state(State s) override;
  // Called once when the handshake has finished and the peer is verified, before `connected` is reported; an
  // error fails the transport.
  virtual Result<void> handshake_complete() { return {}; }
  void fail_with(std::string why);
  const util::Clock& clock() const { return *clock_; }

 private:
  friend struct DtlsCallbacks;
  void pump();
  void read_records();
  void finish_handshake();
  void verify_late();
  void update_deadline();
  bool write_out(const char* data, int len);

  DtlsConfig config_;
  const util::Clock* clock_;
  DtlsRole role_;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  bool started_ = false;
  bool handshake_done_ = false;  // OpenSSL finished; the peer may still wait for its fingerprint
  bool verified_ = false;
  std::vector<Fingerprint> remote_fps_;
  std::optional<util::Clock::time_point> retransmit_at_;
  std::optional<util::Clock::time_point> handshake_end_;
  std::string error_;
  Bytes read_buf_;
};

}  // namespace pontra::rtc
