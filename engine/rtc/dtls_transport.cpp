#include "engine/rtc/dtls_transport.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>

#include "engine/log/log.hpp"

namespace pontra::rtc {
namespace {

constexpr std::string_view kLog = "rtc::dtls";

// Forward secrecy and AEAD only; the ECDSA suites serve our own certificate, the RSA ones a peer that uses RSA.
constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";
constexpr unsigned int kMaxRetransmitUs = 60'000'000;
constexpr std::size_t kMaxRecord = 16384 + 2048;

const char* openssl_profile_name(SrtpProfile p) {
  switch (p) {
    case SrtpProfile::aes128_cm_sha1_80:
      return "SRTP_AES128_CM_SHA1_80";
    case SrtpProfile::aead_aes_128_gcm:
      return "SRTP_AEAD_AES_128_GCM";
    case SrtpProfile::aead_aes_256_gcm:
      return "SRTP_AEAD_AES_256_GCM";
  }
  return "";
}

// The last OpenSSL error of this thread as text, and the queue cleared.
std::string openssl_error() {
  unsigned long e = ERR_get_error();
  unsigned long last = e;
  while (e != 0) {
    last = e;
    e = ERR_get_error();
  }
  if (last == 0) return "nieznany blad";
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

// Empties this thread's error queue before a call whose failure is read with SSL_get_error. Checking first is far
// cheaper than clearing: on the paths every record takes the queue is nearly always empty already.
void clear_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

// OpenSSL's callbacks into the transport; a struct so it can be the transport's friend.
struct DtlsCallbacks {
  static DtlsTransport* of(SSL* ssl) { return static_cast<DtlsTransport*>(SSL_get_app_data(ssl)); }

  static int bio_write(BIO* b, const char* data, int len) {
    auto* t = static_cast<DtlsTransport*>(BIO_get_data(b));
    if (t != nullptr && len > 0) t->write_out(data, len);
    // A datagram the lower layer could not take is lost like any other; DTLS retransmits its flights.
    return len;
  }

  static long bio_ctrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      default:
        return 0;
    }
  }

  static BIO_METHOD* out_method() {
    static std::once_flag once;
    static BIO_METHOD* method = nullptr;
    std::call_once(once, [] {
      method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pontra dtls out");
      if (method == nullptr) return;
      BIO_meth_set_write(method, bio_write);
      BIO_meth_set_ctrl(method, bio_ctrl);
    });
    return method;
  }

  static int verify(X509_STORE_CTX* store, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    DtlsTransport* t = ssl != nullptr ? of(ssl) : nullptr;
    X509* cert = X509_STORE_CTX_get0_cert(store);
    if (t == nullptr || cert == nullptr) return 0;
    // Self-signed by design: the only thing that vouches for the peer is the fingerprint the signalling carried.
    // Without one yet, the check waits for set_remote_fingerprints() and nothing flows until it passes.
    if (t->remote_fps_.empty()) return 1;
    if (!certificate_matches(cert, t->remote_fps_)) {
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
      t->error_ = "DTLS: certyfikat drugiej strony nie zgadza sie z odciskiem z SDP";
      return 0;
    }
    t->verified_ = true;
    return 1;
  }

  static unsigned int timer(SSL* ssl, unsigned int previous_us) {
    DtlsTransport* t = of(ssl);
    const auto initial = t != nullptr ? t->config_.retransmit_initial.count() : 1'000'000;
    if (previous_us == 0) return static_cast<unsigned int>(std::clamp<long long>(initial, 1, kMaxRetransmitUs));
    return std::min<unsigned int>(previous_us * 2, kMaxRetransmitUs);
  }
};

Result<DtlsRole> dtls_role_from_remote_setup(std::string_view remote_setup, bool remote_is_offer) {
  if (remote_setup == "active") return DtlsRole::server;
  if (remote_setup == "passive") return DtlsRole::client;
  if (remote_setup == "actpass" && remote_is_offer) return DtlsRole::client;
  return fail("DTLS: nieprawidlowy atrybut setup");
}

std::string_view dtls_setup_attribute(DtlsRole local, bool local_is_offer) {
  if (local_is_offer) return "actpass";
  return local == DtlsRole::client ? "active" : "passive";
}

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::create(Transport* lower, DtlsConfig config) {
  std::unique_ptr<DtlsTransport> t(new DtlsTransport(lower, std::move(config)));
  if (auto r = t->init(); !r) return fail(r.error());
  return t;
}

DtlsTransport::DtlsTransport(Transport* lower, DtlsConfig config)
    : Transport(lower),
      config_(std::move(config)),
      clock_(config_.clock != nullptr ? config_.clock : &util::system_clock()),
      role_(config_.role),
      remote_fps_(config_.remote_fingerprints),
      read_buf_(kMaxRecord) {}

Result<void> DtlsTransport::init() {
  if (!config_.certificate) return fail("DTLS: brak certyfikatu");
  ERR_clear_error();
  ctx_ = SSL_CTX_new(DTLS_method());
  if (ctx_ == nullptr) return fail("DTLS: " + openssl_error());
  bool ok = SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION) == 1 &&
            SSL_CTX_use_certificate(ctx_, config_.certificate->x509()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx_, config_.certificate->key()) == 1 &&
            SSL_CTX_set_cipher_list(ctx_, kCiphers) == 1 && SSL_CTX_set1_groups_list(ctx_, kGroups) == 1;
  if (ok && !config_.srtp_profiles.empty()) {
    std::string profiles;
    for (auto p : config_.srtp_profiles) {
      if (!profiles.empty()) profiles.push_back(':');
      profiles += openssl_profile_name(p);
    }
    ok = SSL_CTX_set_tlsext_use_srtp(ctx_, profiles.c_str()) == 0;  // 0 is success here
  }
  if (!ok) return fail("DTLS: " + openssl_error());
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx_, DtlsCallbacks::verify, nullptr);
  SSL_CTX_set_read_ahead(ctx_, 1);
  SSL_CTX_set_options(ctx_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);

  ssl_ = SSL_new(ctx_);
  BIO_METHOD* method = DtlsCallbacks::out_method();
  if (ssl_ == nullptr || method == nullptr) return fail("DTLS: " + openssl_error());
  SSL_set_app_data(ssl_, this);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(method);
  if (in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    return fail("DTLS: " + openssl_error());
  }
  BIO_set_mem_eof_return(in, -1);  // an empty input means "wait", not end of stream
  BIO_set_data(out, this);
  BIO_set_init(out, 1);
  SSL_set_bio(ssl_, in, out);
  SSL_set_mtu(ssl_, static_cast<long>(config_.mtu));
  DTLS_set_timer_cb(ssl_, DtlsCallbacks::timer);
  if (role_ == DtlsRole::client)
    SSL_set_connect_state(ssl_);
  else
    SSL_set_accept_state(ssl_);
  return {};
}

DtlsTransport::~DtlsTransport() {
  if (ssl_ != nullptr) {
    BIO_set_data(SSL_get_wbio(ssl_), nullptr);
    SSL_free(ssl_);
  }
  SSL_CTX_free(ctx_);
}

void DtlsTransport::set_remote_fingerprints(std::vector<Fingerprint> fps) {
  remote_fps_ = std::move(fps);
  if (handshake_done_ && !verified_) verify_late();
}

void DtlsTransport::verify_late() {
  if (state() == State::failed || state() == State::closed || remote_fps_.empty()) return;
  X509* peer = SSL_get0_peer_certificate(ssl_);
  if (peer == nullptr || !certificate_matches(peer, remote_fps_)) {
    // The peer already believes the handshake good; close_notify tells it to stop instead of timing out.
    ERR_clear_error();
    SSL_shutdown(ssl_);
    fail_with("DTLS: certyfikat drugiej strony nie zgadza sie z odciskiem z SDP");
    return;
  }
  verified_ = true;
  finish_handshake();
}

void DtlsTransport::start() {
  if (started_ || state() == State::failed || state() == State::closed) return;
  started_ = true;
  handshake_end_ = clock_->now() + config_.handshake_timeout;
  set_state(State::connecting);
  pump();
}

void DtlsTransport::incoming(Packet packet) {
  if (packet.empty() || ssl_ == nullptr || state() == State::failed || state() == State::closed) return;
  start();
  if (state() == State::failed) return;
  BIO_write(SSL_get_rbio(ssl_), packet.data(), static_cast<int>(packet.size()));
  pump();
}

bool DtlsTransport::outgoing(Packet packet) {
  if (state() != State::connected || packet.empty() || packet.size() > 16384) return false;
  clear_errors();
  const int n = SSL_write(ssl_, packet.data(), static_cast<int>(packet.size()));
  if (n <= 0) {
    const int e = SSL_get_error(ssl_, n);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) fail_with("DTLS: " + openssl_error());
    return false;
  }
  return true;
}

std::optional<util::Clock::time_point> DtlsTransport::deadline() const {
  if (state() == State::failed || state() == State::closed) return std::nullopt;
  std::optional<util::Clock::time_point> d = retransmit_at_;
  if (!verified_ && handshake_end_ && (!d || *handshake_end_ < *d)) d = handshake_end_;
  return d;
}

void DtlsTransport::tick() {
  if (state() == State::failed || state() == State::closed || ssl_ == nullptr) return;
  const auto now = clock_->now();
  if (!verified_ && handshake_end_ && now >= *handshake_end_) {
    fail_with("DTLS: uzgadnianie nie zakonczylo sie w czasie");
    return;
  }
  if (retransmit_at_ && now >= *retransmit_at_) {
    ERR_clear_error();
    if (DTLSv1_handle_timeout(ssl_) < 0) {
      fail_with("DTLS: " + openssl_error());
      return;
    }
    update_deadline();
  }
}

void DtlsTransport::close() {
  if (state() == State::closed || state() == State::failed) return;
  if (ssl_ != nullptr && handshake_done_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
  }
  retransmit_at_.reset();
  set_state(State::closed);
}

std::string DtlsTransport::cipher_name() const {
  if (!handshake_done_) return {};
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
  const char* name = c != nullptr ? SSL_CIPHER_standard_name(c) : nullptr;
  return name != nullptr ? name : "";
}

std::string DtlsTransport::protocol_name() const { return handshake_done_ ? SSL_get_version(ssl_) : ""; }

std::optional<SrtpProfile> DtlsTransport::srtp_profile() const {
  if (!handshake_done_) return std::nullopt;
  const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl_);
  if (p == nullptr) return std::nullopt;
  return srtp_profile_from_id(static_cast<std::uint16_t>(p->id));
}

Result<SrtpKeys> DtlsTransport::srtp_keys() const {
  if (!verified_) return fail("DTLS: uzgadnianie niezakonczone");
  auto profile = srtp_profile();
  if (!profile) return fail("DTLS: druga strona nie uzgodnila SRTP");
  Bytes material(2 * (srtp_master_key_length(*profile) + srtp_master_salt_length(*profile)));
  static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";  // RFC 5764 section 4.2
  ERR_clear_error();
  if (SSL_export_keying_material(ssl_, material.data(), material.size(), kLabel, sizeof kLabel - 1, nullptr, 0, 0) != 1)
    return fail("DTLS: " + openssl_error());
  auto keys = srtp_keys_from_material(*profile, material, role_ == DtlsRole::client);
  std::fill(material.begin(), material.end(), 0);
  return keys;
}

void DtlsTransport::lower_state(State s) {
  switch (s) {
    case State::connected:
      if (verified_ && state() == State::disconnected)
        set_state(State::connected);
      else
        start();
      break;
    case State::disconnected:
      if (state() == State::connected) set_state(State::disconnected);
      break;
    case State::failed:
      fail_with("DTLS: transport ICE zawiodl");
      break;
    case State::closed:
      retransmit_at_.reset();
      set_state(State::closed);
      break;
    default:
      break;
  }
}

void DtlsTransport::fail_with(std::string why) {
  if (state() == State::failed || state() == State::closed) return;
  if (error_.empty()) error_ = std::move(why);
  log::warn(kLog, "{}", error_);
  retransmit_at_.reset();
  set_state(State::failed);
}

void DtlsTransport::pump() {
  if (!handshake_done_) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      handshake_done_ = true;
      retransmit_at_.reset();
      // A fingerprint known when the peer's certificate came was checked in the verify callback; one that came
      // later is checked now, and one still missing when set_remote_fingerprints() brings it.
      if (verified_)
        finish_handshake();
      else
        verify_late();
    } else {
      const int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        const std::string detail = openssl_error();
        fail_with(error_.empty() ? "DTLS: " + detail : error_);
        return;
      }
    }
  }
  if (handshake_done_) read_records();
  if (!handshake_done_) update_deadline();
}

void DtlsTransport::read_records() {
  for (;;) {
    clear_errors();
    const int n = SSL_read(ssl_, read_buf_.data(), static_cast<int>(read_buf_.size()));
    if (n > 0) {
      // Application data before the peer is verified is dropped: nothing unauthenticated reaches the layers above.
      if (verified_ && state() == State::connected) deliver(Packet(read_buf_.data(), static_cast<std::size_t>(n)));
      // A datagram usually carries one record: with nothing left in the input nor in OpenSSL's buffers, the read
      // that would only answer "want read" is skipped (on every packet it costs as much as the record's own).
      if (ssl_ == nullptr || (BIO_ctrl_pending(SSL_get_rbio(ssl_)) == 0 && SSL_has_pending(ssl_) == 0)) return;
      continue;
    }
    const int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_ZERO_RETURN) {
      set_state(State::closed);
    } else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      fail_with("DTLS: " + openssl_error());
    }
    return;
  }
}

void DtlsTransport::finish_handshake() {
  if (auto r = handshake_complete(); !r) {
    fail_with(r.error().message);
    return;
  }
  handshake_end_.reset();
  log::debug(kLog, "DTLS polaczony: {} {}", protocol_name(), cipher_name());
  set_state(State::connected);
}

void DtlsTransport::update_deadline() {
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) == 1)
    retransmit_at_ = clock_->now() + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  else
    retransmit_at_.reset();
}

bool DtlsTransport::write_out(const char* data, int len) {
  return send_down(Packet(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len)));
}

}  // namespace pontra::rtc
