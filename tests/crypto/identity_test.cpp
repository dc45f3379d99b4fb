#include "crypto/identity.hpp"

#include <gtest/gtest.h>

#include "crypto/primitives.hpp"

namespace pontra::crypto {
namespace {

// RFC 8032, section 7.1, test 1.
constexpr std::string_view kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kRfcSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b";

IdentityKey rfc_key() { return *parse_identity_key_file(kRfcSeed); }

IdentityKey other_key() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  return IdentityKey::from_seed(seed);
}

constexpr std::string_view kSdp =
    "v=0\r\n"
    "o=- 1 2 IN IP4 127.0.0.1\r\n"
    "a=fingerprint:sha-256 ab:cd:ef\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=fingerprint:SHA-1 01:0a\r\n";
constexpr std::string_view kSdpList = "sha-1 01:0A,sha-256 AB:CD:EF";

TEST(IdentityKey, Rfc8032FirstVector) {
  IdentityKey key = rfc_key();
  EXPECT_EQ(hex_encode(key.public_key()), kRfcPublic);
  EXPECT_EQ(hex_encode(key.sign({})), kRfcSignature);
  EXPECT_TRUE(verify_signature(key.public_key(), {}, *hex_decode(kRfcSignature)));
  EXPECT_EQ(key.public_key_text().size(), 43u);
  EXPECT_EQ(identity_key_file_text(key), kRfcSeed);
}

TEST(IdentityKey, FileContentTable) {
  std::string upper(kRfcSeed);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    bool ok;
  };
  for (const Case& c : {
           Case{std::string(kRfcSeed), true},
           Case{std::string(kRfcSeed) + "\n", true},
           Case{" \t" + std::string(kRfcSeed) + "\r\n", true},
           Case{upper, true},
           Case{std::string(kRfcSeed.substr(0, 63)), false},
           Case{std::string(kRfcSeed) + "0", false},
           Case{"g" + std::string(kRfcSeed.substr(1)), false},
           Case{std::string(kRfcSeed.substr(0, 32)) + " " + std::string(kRfcSeed.substr(32, 31)), false},
           Case{"", false},
       }) {
    auto key = parse_identity_key_file(c.text);
    ASSERT_EQ(key.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(hex_encode(key->public_key()), kRfcPublic);
    } else {
      EXPECT_EQ(key.error(), "uszkodzony identity.key");
    }
  }
}

TEST(IdentityKey, GeneratedKeysDiffer) {
  auto a = generate_identity_key();
  auto b = generate_identity_key();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key(), b->public_key());
  auto again = parse_identity_key_file(identity_key_file_text(*a));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), a->public_key());
}

TEST(ShortKeyId, FirstSixteenHexDigitsOfTheDigest) {
  IdentityKey key = rfc_key();
  EXPECT_EQ(short_key_id(key.public_key_text()), hex_encode(sha256(key.public_key())).substr(0, 16));
  // An undecodable text counts as zero bytes: SHA-256 of nothing.
  EXPECT_EQ(short_key_id("not base64!"), "e3b0c44298fc1c14");
}

TEST(TrustedProof, SignsTheLabelledMessage) {
  IdentityKey key = rfc_key();
  std::string sig = sign_trusted(key, "tok.en", 1700000000);
  ASSERT_EQ(sig.size(), 86u);
  EXPECT_TRUE(verify_signature(key.public_key(), as_bytes("krv-trusted-v1|tok.en|1700000000"), *base64url_decode(sig)));
  EXPECT_EQ(sig, sign_trusted(key, "tok.en", 1700000000));
  EXPECT_NE(sig, sign_trusted(key, "tok.en", 1700000001));
}

TEST(Fingerprints, NormalisationTable) {
  struct Case {
    std::string_view sdp, list;
  };
  for (const Case& c : {
           Case{"", ""},
           Case{"v=0\r\n", ""},
           Case{kSdp, kSdpList},
           // The same fingerprint in two spellings is one entry.
           Case{"a=fingerprint:SHA-256 ab:cd\na=fingerprint:sha-256 AB:CD\n", "sha-256 AB:CD"},
           // sha-1 sorts before sha-256 whatever the order of the lines.
           Case{"a=fingerprint:sha-256 AA\na=fingerprint:sha-1 BB", "sha-1 BB,sha-256 AA"},
           // A value without a space contributes nothing.
           Case{"a=fingerprint:sha-256\r\na=fingerprint:sha-256:AB\r\n", ""},
           // White space around the line and inside the value is trimmed; only the first space splits.
           Case{"  a=fingerprint:  sha-256   ab cd  \r\n", "sha-256 AB CD"},
           // The prefix is case-sensitive.
           Case{"A=fingerprint:sha-256 AB\na=Fingerprint:sha-256 AB\n", ""},
           // Letters outside ASCII keep their case.
           Case{"a=fingerprint:sha-256 \xc3\xa9x\n", "sha-256 \xc3\xa9X"},
       }) {
    EXPECT_EQ(normalize_fingerprints(c.sdp), c.list) << c.sdp;
  }
  EXPECT_EQ(normalize_fingerprint(" SHA-256 ab:cd "), "sha-256 AB:CD");
  EXPECT_EQ(normalize_fingerprint("sha-256"), std::nullopt);
}

TEST(DtlsBinding, GoldenSignature) {
  DtlsBinding b = sign_dtls_binding(rfc_key(), "sess-42", "viewer", kSdp);
  EXPECT_EQ(b.fp, kSdpList);
  EXPECT_EQ(b.sig, "eUTllK5fvIWkUkczTqzW4GtJG_lTLVN2J8aN30regqWyBsISAw72jLUQyCKG24-zOSRMlPWdfgDlAje5RqJICQ");
  EXPECT_EQ(sign_dtls_binding(rfc_key(), "sess-42", "viewer", kSdp).sig, b.sig);
}

// A binding whose "fp" is the given text, signed by `key` for session "s" and role "host".
DtlsBindingFields signed_fields(const IdentityKey& key, std::string fp) {
  std::string msg = "krv-dtls-v1|s|host|" + fp;
  return DtlsBindingFields{fp, base64url_encode(key.sign(as_bytes(msg)))};
}

TEST(DtlsBinding, VerificationTable) {
  IdentityKey key = rfc_key();
  const std::string k = key.public_key_text();
  const std::string other = other_key().public_key_text();
  const DtlsBindingFields good = signed_fields(key, std::string(kSdpList));
  DtlsBindingFields padded = good;
  padded.sig = *good.sig + "==";
  DtlsBindingFields short_sig = good;
  short_sig.sig = base64url_encode(Bytes(63, 1));
  DtlsBindingFields no_fp = good;
  no_fp.fp.reset();
  DtlsBindingFields no_sig = good;
  no_sig.sig.reset();

  using E = DtlsBindingError;
  struct Case {
    const char* name;
    std::optional<std::string> pinned, server;
    std::string_view role, sdp;
    std::optional<DtlsBindingFields> binding;
    std::optional<E> error;  // nothing: verifies
  };
  const Case cases[] = {
      {"pinned only", k, std::nullopt, "host", kSdp, good, std::nullopt},
      {"server only", std::nullopt, k, "host", kSdp, good, std::nullopt},
      {"both equal", k, k, "host", kSdp, good, std::nullopt},
      {"other order, case and repetition", k, std::nullopt, "host", kSdp,
       signed_fields(key, " SHA-256 ab:cd:ef , sha-1 01:0a,sha-1 01:0A"), std::nullopt},
      {"no key beats a valid binding", std::nullopt, std::nullopt, "host", kSdp, good, E::NoKey},
      {"changed key beats a missing binding", k, other, "host", kSdp, std::nullopt, E::KeyChanged},
      {"missing", k, std::nullopt, "host", kSdp, std::nullopt, E::Missing},
      {"missing beats no fingerprint", k, std::nullopt, "host", "a=fingerprint:nospace\n", std::nullopt, E::Missing},
      {"no fingerprint", k, std::nullopt, "host", "a=fingerprint:nospace\n", good, E::NoFingerprint},
      {"fp not a string", k, std::nullopt, "host", kSdp, no_fp, E::BadSignature},
      {"fingerprint left out", k, std::nullopt, "host", kSdp, signed_fields(key, "sha-256 AB:CD:EF"), E::BadSignature},
      {"fingerprint added", k, std::nullopt, "host", kSdp, signed_fields(key, std::string(kSdpList) + ",sha-512 FF"),
       E::BadSignature},
      {"piece holding a line break", k, std::nullopt, "host", kSdp,
       signed_fields(key, "sha-1 01:0A\na=fingerprint:sha-256 AB:CD:EF"), E::BadSignature},
      {"key does not decode", "AAAA", std::nullopt, "host", kSdp, good, E::BadSignature},
      {"key of 32 bytes off the curve", base64url_encode(Bytes(32, 0xff)), std::nullopt, "host", kSdp, good,
       E::BadSignature},
      {"sig not a string", k, std::nullopt, "host", kSdp, no_sig, E::BadSignature},
      {"sig of 63 bytes", k, std::nullopt, "host", kSdp, short_sig, E::BadSignature},
      {"sig with padding", k, std::nullopt, "host", kSdp, padded, E::BadSignature},
      {"wrong role", k, std::nullopt, "viewer", kSdp, good, E::BadSignature},
      {"other signer", other, std::nullopt, "host", kSdp, good, E::BadSignature},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> pinned, server;
    if (c.pinned) pinned = *c.pinned;
    if (c.server) server = *c.server;
    auto r = verify_dtls_binding(pinned, server, "s", c.role, c.sdp, c.binding);
    if (!c.error) {
      ASSERT_TRUE(r) << c.name << ": " << to_string(r.error());
      EXPECT_EQ(*r, k) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name << ": got " << to_string(r.error());
    }
  }
}

TEST(DtlsBinding, SignedBindingVerifiesOnTheOtherSide) {
  IdentityKey key = rfc_key();
  DtlsBinding b = sign_dtls_binding(key, "s", "host", kSdp);
  auto r = verify_dtls_binding(std::nullopt, key.public_key_text(), "s", "host", kSdp, DtlsBindingFields{b.fp, b.sig});
  EXPECT_TRUE(r);
  auto other_session =
      verify_dtls_binding(std::nullopt, key.public_key_text(), "t", "host", kSdp, DtlsBindingFields{b.fp, b.sig});
  ASSERT_FALSE(other_session);
  EXPECT_EQ(to_string(other_session.error()), "BadSignature");
}

}  // namespace
}  // namespace pontra::crypto
