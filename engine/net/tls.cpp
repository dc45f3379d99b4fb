#include "engine/net/tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>

namespace pontra::net {

extern const std::string_view kBuiltinAnchorsPem;

std::string_view builtin_anchors_pem() { return kBuiltinAnchorsPem; }

std::string openssl_error_text(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<X509StorePtr> make_trust_store(std::string_view pem) {
  X509StorePtr store(X509_STORE_new(), X509_STORE_free);
  if (!store) return fail(openssl_error_text("X509_STORE_new failed"));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return fail(openssl_error_text("BIO_new_mem_buf failed"));
  int added = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      // The end of the text shows as "no start line"; anything else is a broken block.
      const unsigned long err = ERR_peek_last_error();
      if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      return fail(openssl_error_text("bad certificate"));
    }
    const int ok = X509_STORE_add_cert(store.get(), cert);
    X509_free(cert);
    if (ok != 1) return fail(openssl_error_text("X509_STORE_add_cert failed"));
    ++added;
  }
  if (added == 0) return fail("no trust anchor certificate");
  return store;
}

Result<X509StorePtr> resolve_trust_store(const TrustAnchors& anchors) {
  if (anchors.store) return anchors.store;
  if (!anchors.pem.empty()) return make_trust_store(anchors.pem);
  static std::once_flag once;
  static Result<X509StorePtr>* builtin = nullptr;
  std::call_once(once, [] { builtin = new Result<X509StorePtr>(make_trust_store(kBuiltinAnchorsPem)); });
  return *builtin;
}

Result<void> configure_client_context(ssl_ctx_st* ctx, const TrustAnchors& anchors) {
  auto store = resolve_trust_store(anchors);
  if (!store) return fail(std::move(store).error());
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
    return fail(openssl_error_text("cannot set the TLS version"));
  SSL_CTX_set1_cert_store(ctx, store->get());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

bool tls_set_peer_name(ssl_st* ssl, std::string_view host) {
  // An empty name would switch the check off; a NUL inside would cut the name OpenSSL checks short.
  if (host.empty() || host.find('\0') != std::string_view::npos) return false;
  const std::string name(host);
  unsigned char addr[16];
  const bool is_ip = inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1;
  bool ok = false;
  if (is_ip) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
  } else {
    // Wildcards match one label only, never a partial label.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set1_host(ssl, name.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
  }
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace pontra::net
