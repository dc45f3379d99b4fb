#pragma once

// The TLS client layer every HTTPS and WebSocket client of the engine stands on: trust anchors and the client
// context (TLS 1.2 or newer, peer verification on). Host-name verification and SNI are set per connection.

#include <memory>
#include <string>
#include <string_view>

#include "engine/util/result.hpp"

struct x509_store_st;
struct ssl_ctx_st;
struct ssl_st;

namespace pontra::net {

using X509StorePtr = std::shared_ptr<x509_store_st>;

// What a client trusts: a store shared with other clients when `store` is set, else the certificates of `pem`
// (one or more PEM blocks), else the built-in public authorities.
struct TrustAnchors {
  std::string pem;
  X509StorePtr store;
};

// The public root authorities built into the program (Debian's bundle at build time), as PEM text.
std::string_view builtin_anchors_pem();

// A store holding every certificate of `pem`. Fails when the text holds no certificate or a block does not parse.
Result<X509StorePtr> make_trust_store(std::string_view pem);

// The store for `anchors` as described above; the built-in store is parsed once and shared.
Result<X509StorePtr> resolve_trust_store(const TrustAnchors& anchors);

// Makes `ctx` a client context of this layer: TLS 1.2 or newer, the store of `anchors`, the peer's certificate
// checked. Fails with the store's error or OpenSSL's text.
Result<void> configure_client_context(ssl_ctx_st* ctx, const TrustAnchors& anchors);

// Verifies the peer's certificate against `host` (a DNS name, or an IP literal checked against the IP addresses
// of its subjectAltName) and, for DNS names only, sends it as the server name. False for an empty name or one with
// a NUL inside, and when OpenSSL refuses.
bool tls_set_peer_name(ssl_st* ssl, std::string_view host);

// The text of OpenSSL's most recent error on this thread, or `fallback` when its queue is empty.
std::string openssl_error_text(std::string_view fallback);

}  // namespace pontra::net
