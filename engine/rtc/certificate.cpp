#include "engine/rtc/certificate.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <cctype>

namespace pontra::rtc {
namespace {

struct Algorithm {
  std::string_view name;
  std::size_t length;
  const EVP_MD* (*md)();  // null: known, but too weak to check a certificate against
};

constexpr std::array<Algorithm, 7> kAlgorithms{{
    {"md2", 16, nullptr},
    {"md5", 16, nullptr},
    {"sha-1", 20, nullptr},
    {"sha-224", 28, nullptr},
    {"sha-256", 32, EVP_sha256},
    {"sha-384", 48, EVP_sha384},
    {"sha-512", 64, EVP_sha512},
}};

const Algorithm* find_algorithm(std::string_view name) {
  for (const auto& a : kAlgorithms)
    if (a.name == name) return &a;
  return nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Position of an algorithm in kAlgorithms; higher is stronger.
std::size_t strength(std::string_view name) {
  for (std::size_t i = 0; i < kAlgorithms.size(); ++i)
    if (kAlgorithms[i].name == name) return i;
  return 0;
}

}  // namespace

Result<Fingerprint> parse_fingerprint(std::string_view value) {
  const auto blank = value.find(' ');
  if (blank == std::string_view::npos) return fail("odcisk certyfikatu bez algorytmu");
  std::string algorithm;
  for (char c : value.substr(0, blank))
    algorithm.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  const Algorithm* alg = find_algorithm(algorithm);
  if (alg == nullptr) return fail("nieznany algorytm odcisku certyfikatu");
  std::string_view hex = value.substr(blank + 1);
  // Each byte is two digits; bytes are separated by one colon, with none before the first or after the last.
  if (hex.size() != alg->length * 3 - 1) return fail("zla dlugosc odcisku certyfikatu");
  Fingerprint fp{std::move(algorithm), {}};
  fp.digest.reserve(alg->length);
  for (std::size_t i = 0; i < alg->length; ++i) {
    const int hi = hex_value(hex[i * 3]);
    const int lo = hex_value(hex[i * 3 + 1]);
    if (hi < 0 || lo < 0 || (i + 1 < alg->length && hex[i * 3 + 2] != ':'))
      return fail("nieprawidlowy odcisk certyfikatu");
    fp.digest.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return fp;
}

std::string format_fingerprint(const Fingerprint& fp) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = fp.algorithm;
  out.push_back(' ');
  for (std::size_t i = 0; i < fp.digest.size(); ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kDigits[fp.digest[i] >> 4]);
    out.push_back(kDigits[fp.digest[i] & 0x0f]);
  }
  return out;
}

bool fingerprint_algorithm_usable(std::string_view algorithm) {
  const Algorithm* alg = find_algorithm(algorithm);
  return alg != nullptr && alg->md != nullptr;
}

Result<Fingerprint> fingerprint_of(x509_st* cert, std::string_view algorithm) {
  const Algorithm* alg = find_algorithm(algorithm);
  if (alg == nullptr || alg->md == nullptr) return fail("nieobslugiwany algorytm odcisku certyfikatu");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, alg->md(), md, &n) != 1) return fail("nie udalo sie policzyc odcisku certyfikatu");
  return Fingerprint{std::string(alg->name), Bytes(md, md + n)};
}

bool certificate_matches(x509_st* cert, const std::vector<Fingerprint>& expected) {
  std::string_view best;
  for (const auto& fp : expected)
    if (fingerprint_algorithm_usable(fp.algorithm) && (best.empty() || strength(fp.algorithm) > strength(best)))
      best = fp.algorithm;
  if (best.empty()) return false;
  auto actual = fingerprint_of(cert, best);
  if (!actual) return false;
  for (const auto& fp : expected)
    if (fp.algorithm == best && fp.digest == actual->digest) return true;
  return false;
}

Result<std::shared_ptr<const Certificate>> Certificate::generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return fail("nie udalo sie utworzyc klucza DTLS");
  X509* x = X509_new();
  auto cleanup = [&] {
    X509_free(x);
    EVP_PKEY_free(key);
  };
  std::array<unsigned char, 8> serial{};
  bool ok = x != nullptr && RAND_bytes(serial.data(), serial.size()) == 1;
  if (ok) {
    serial[0] &= 0x7f;  // a positive serial number
    BIGNUM* bn = BN_bin2bn(serial.data(), serial.size(), nullptr);
    ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
    BN_free(bn);
  }
  ok = ok && X509_set_version(x, X509_VERSION_3) == 1;
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(x), -24 * 3600) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600) != nullptr;
  ok = ok && X509_set_pubkey(x, key) == 1;
  if (ok) {
    X509_NAME* name = X509_get_subject_name(x);
    ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("pontra"), -1, -1,
                                    0) == 1 &&
         X509_set_issuer_name(x, name) == 1;
  }
  ok = ok && X509_sign(x, key, EVP_sha256()) > 0;
  if (!ok) {
    cleanup();
    return fail("nie udalo sie utworzyc certyfikatu DTLS");
  }
  auto fp = fingerprint_of(x, "sha-256");
  if (!fp) {
    cleanup();
    return fail(fp.error());
  }
  return std::shared_ptr<const Certificate>(new Certificate(x, key, std::move(*fp)));
}

Certificate::~Certificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

}  // namespace pontra::rtc
