#pragma once

// The DTLS identity of one peer connection: a fresh self-signed ECDSA P-256 certificate, and the certificate
// fingerprints that SDP carries (RFC 8122 "a=fingerprint:").

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/rtc/transport.hpp"
#include "engine/util/result.hpp"

struct x509_st;
struct evp_pkey_st;

namespace pontra::rtc {

struct Fingerprint {
  std::string algorithm;  // lower case: "sha-256", "sha-384", "sha-512", "sha-1", ...
  Bytes digest;
  bool operator==(const Fingerprint&) const = default;
};

// Parses the value of an "a=fingerprint:" attribute: a hash function name and the digest as colon-separated
// pairs of hexadecimal digits of exactly that function's length.
Result<Fingerprint> parse_fingerprint(std::string_view value);
// The attribute value: the algorithm, a blank and the digest in upper-case pairs ("sha-256 AB:CD:...").
std::string format_fingerprint(const Fingerprint& fp);
// True for the algorithms a peer certificate can be checked against (SHA-256 and stronger).
bool fingerprint_algorithm_usable(std::string_view algorithm);

class Certificate {
 public:
  // A new key pair and a certificate valid from a day ago for 30 days, with a random serial number.
  static Result<std::shared_ptr<const Certificate>> generate();
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // The SHA-256 fingerprint for the local SDP.
  const Fingerprint& fingerprint() const { return fingerprint_; }

  x509_st* x509() const { return x509_; }
  evp_pkey_st* key() const { return key_; }

 private:
  Certificate(x509_st* x509, evp_pkey_st* key, Fingerprint fp) : x509_(x509), key_(key), fingerprint_(std::move(fp)) {}
  x509_st* x509_;
  evp_pkey_st* key_;
  Fingerprint fingerprint_;
};

// The digest of a certificate's DER encoding under one of the usable algorithms.
Result<Fingerprint> fingerprint_of(x509_st* cert, std::string_view algorithm);

// Whether `cert` matches the fingerprints a peer announced: among those with a usable algorithm, the strongest
// algorithm present is chosen and the certificate must match one fingerprint of that algorithm (RFC 8122
// section 5). No usable fingerprint means no match.
bool certificate_matches(x509_st* cert, const std::vector<Fingerprint>& expected);

}  // namespace pontra::rtc
