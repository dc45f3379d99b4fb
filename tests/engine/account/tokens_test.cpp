// The checks on service tokens and account device certificates, with statements signed like the service and an
// account holder's client sign them.

#include "engine/account/tokens.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "support/signal_server.hpp"

namespace pontra::account {
namespace {

using test::device_cert;
using test::host_account_token;
using test::owner_token;
using test::sign_statement;

crypto::IdentityKey key_from(char fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(static_cast<std::uint8_t>(fill));
  return crypto::IdentityKey::from_seed(seed);
}

const crypto::IdentityKey& service() { return test::test_service_key(); }
const crypto::IdentityKey& other_service() {
  static const crypto::IdentityKey k = key_from('o');
  return k;
}

// The key of the small-order identity point: with it, (R = identity, S = 0) satisfies the plain verification
// equation for every message.
const std::string kSmallOrderKey = [] {
  std::array<std::uint8_t, 32> identity{};
  identity[0] = 1;
  return crypto::base64url_encode(identity);
}();
const std::string kSmallOrderSig = [] {
  std::array<std::uint8_t, 64> sig{};
  sig[0] = 1;
  return crypto::base64url_encode(sig);
}();

constexpr std::uint64_t kNow = 1'700'000'000;
const std::string kHost = "123456789";
const std::string kHostPub = key_from('h').public_key_text();

class Tokens : public ::testing::Test {
 protected:
  Tokens()
      : other_pub_(other_service().public_key_text()),
        service_pub_(service().public_key_text()),
        keys_{{ServerKey{"zz", "not a key"}, ServerKey{"o1", other_pub_}, ServerKey{"t1", service_pub_}}} {}

  std::string other_pub_, service_pub_;
  std::vector<ServerKey> keys_;
};

TEST(ServerKeys, TestBuildsCarryTheTestServiceKey) {
  const ServerKeys keys = builtin_server_keys();
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.back().kid, "t1");
  EXPECT_EQ(keys.back().key, service().public_key_text());
  EXPECT_EQ(server_key_for_kid("t1"), service().public_key());
  EXPECT_EQ(server_key_for_kid("t2"), std::nullopt);

  // Only the first entry of a kid counts, padding is allowed, and the point is not checked here.
  const std::string padded = service().public_key_text() + "=";
  const std::vector<ServerKey> list{{"a", "short"}, {"a", padded}, {"b", padded}, {"s", kSmallOrderKey}};
  EXPECT_EQ(server_key_for_kid("a", list), std::nullopt);
  EXPECT_EQ(server_key_for_kid("b", list), service().public_key());
  EXPECT_TRUE(server_key_for_kid("s", list).has_value());
}

TEST_F(Tokens, ServerSignatureFindsTheKeyThatVerifies) {
  const OwnerSig token = host_account_token(service(), "t1", kHost, kHostPub, "acc", kNow);
  EXPECT_EQ(verify_server_signature(token, kHostAccountLabel, keys_).value(), "t1");
  EXPECT_EQ(verify_server_signature(host_account_token(other_service(), "o1", kHost, kHostPub, "acc", kNow),
                                    kHostAccountLabel, keys_)
                .value(),
            "o1");
  // The built-in list, and padded signatures.
  EXPECT_EQ(verify_server_signature(OwnerSig{token.payload, token.sig + "=="}, kHostAccountLabel).value(), "t1");

  struct Case {
    const char* name;
    OwnerSig envelope;
    std::vector<ServerKey> keys;
    std::string_view error;
  };
  const crypto::Signature sig = service().sign(crypto::as_bytes(std::string(kHostAccountLabel) + token.payload));
  const std::vector<ServerKey> small{{"s", kSmallOrderKey}};
  const Case cases[] = {
      {"63 bytes", {token.payload, crypto::base64url_encode(std::span(sig.data(), 63))}, keys_, kBadSignatureFormat},
      {"65 bytes", {token.payload, token.sig + "AA"}, keys_, kBadSignatureFormat},
      {"not base64url", {token.payload, "+" + token.sig.substr(1)}, keys_, kBadSignatureFormat},
      {"bad format before empty list", {token.payload, "x"}, {}, kBadSignatureFormat},
      {"empty list", token, {}, kNoServerKeys},
      {"payload respaced", {" " + token.payload, token.sig}, keys_, kServerSignatureMismatch},
      {"other label", sign_statement(service(), test::kOwnerLabel, token.payload), keys_, kServerSignatureMismatch},
      {"only unusable keys", token, {{"zz", "AAAA"}}, kServerSignatureMismatch},
      {"small-order key", {token.payload, kSmallOrderSig}, small, kServerSignatureMismatch},
  };
  for (const Case& c : cases) {
    auto r = verify_server_signature(c.envelope, kHostAccountLabel, c.keys);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

TEST_F(Tokens, HostAccountToken) {
  auto ok = verify_host_account_token(host_account_token(service(), "t1", kHost, kHostPub, "acc", kNow - 60), kHost,
                                      kHostPub, kNow, keys_);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(*ok, (HostAccountGrant{"acc", kNow - 60}));
  // A far-future expiry cannot wrap round to the past.
  EXPECT_TRUE(verify_host_account_token(host_account_token(service(), "t1", kHost, kHostPub, "acc", UINT64_MAX - 1),
                                        kHost, kHostPub, kNow, keys_)
                  .has_value());

  const std::string good = R"("host_id":"123456789","host_pub":")" + kHostPub + R"(")";
  struct Case {
    const char* name;
    OwnerSig token;
    std::string_view error;
  };
  const Case cases[] = {
      {"expired beyond the grace", host_account_token(service(), "t1", kHost, kHostPub, "acc", kNow - 61), kExpired},
      {"no account before expiry", host_account_token(service(), "t1", kHost, kHostPub, "", kNow - 1000), kNoAccount},
      {"other host", host_account_token(service(), "t1", "987654321", kHostPub, "acc", kNow), kOtherHost},
      {"other host key", host_account_token(service(), "t1", kHost, key_from('x').public_key_text(), "acc", kNow),
       kOtherHost},
      {"kid of another key", host_account_token(service(), "o1", kHost, kHostPub, "acc", kNow), kVersionOrKid},
      {"version 2",
       sign_statement(service(), kHostAccountLabel, R"({"v":2,"kid":"t1",)" + good + R"(,"account_hash":"a","exp":1})"),
       kVersionOrKid},
      {"no account_hash member",
       sign_statement(service(), kHostAccountLabel, R"({"v":1,"kid":"t1",)" + good + R"(,"exp":1})"), kBadContent},
      {"member twice",
       sign_statement(service(), kHostAccountLabel,
                      R"({"v":1,"kid":"t1","kid":"t1",)" + good + R"(,"account_hash":"a","exp":1})"),
       kBadContent},
      {"not JSON", sign_statement(service(), kHostAccountLabel, "{"), kBadContent},
      {"bad signature first", OwnerSig{"{", kSmallOrderSig}, kServerSignatureMismatch},
  };
  for (const Case& c : cases) {
    auto r = verify_host_account_token(c.token, kHost, kHostPub, kNow, keys_);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

TEST_F(Tokens, OwnerToken) {
  const std::string viewer_pub = key_from('v').public_key_text();
  const auto check = [&](const OwnerSig& t, std::optional<std::string_view> pub = std::nullopt) {
    return verify_owner_sig(t, "s1", kHost, "555666777", pub ? pub : std::optional<std::string_view>(viewer_pub), kNow,
                            keys_);
  };
  auto ok = check(owner_token(service(), "t1", "s1", kHost, "555666777", viewer_pub, kNow - 60, "acc"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(*ok, "acc");
  ok = check(owner_token(service(), "t1", "s1", kHost, "555666777", viewer_pub, kNow, std::nullopt));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(*ok, std::nullopt);

  const OwnerSig fine = owner_token(service(), "t1", "s1", kHost, "555666777", viewer_pub, kNow, "acc");
  auto none = verify_owner_sig(fine, "s1", kHost, "555666777", std::nullopt, kNow, keys_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, kOtherViewerKey);

  struct Case {
    const char* name;
    OwnerSig token;
    std::string_view error;
  };
  const Case cases[] = {
      {"expired", owner_token(service(), "t1", "s1", kHost, "555666777", viewer_pub, kNow - 61, "acc"), kExpired},
      {"other session", owner_token(service(), "t1", "s2", kHost, "555666777", viewer_pub, kNow, "acc"), kOtherSession},
      {"other viewer", owner_token(service(), "t1", "s1", kHost, "555666778", viewer_pub, kNow, "acc"), kOtherSession},
      {"other viewer key", owner_token(service(), "t1", "s1", kHost, "555666777", kHostPub, kNow, "acc"),
       kOtherViewerKey},
      {"kid of another key", owner_token(service(), "o1", "s1", kHost, "555666777", viewer_pub, kNow, "acc"),
       kVersionOrKid},
      {"host-account label", sign_statement(service(), kHostAccountLabel, fine.payload), kServerSignatureMismatch},
  };
  for (const Case& c : cases) {
    auto r = check(c.token);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

TEST(DeviceCert, Checks) {
  const crypto::IdentityKey account = key_from('a');
  const std::string account_pub = account.public_key_text();
  const std::string device_pub = key_from('d').public_key_text();
  const OwnerSig cert = device_cert(account, kHost, device_pub);
  EXPECT_TRUE(verify_device_cert(cert, account_pub, kHost, device_pub).has_value());
  // Padding in the signature is removed before decoding.
  EXPECT_TRUE(verify_device_cert(OwnerSig{cert.payload, cert.sig + "="}, account_pub, kHost, device_pub).has_value());

  const std::string fp = account_fingerprint(account.public_key());
  ASSERT_EQ(fp.size(), 16u);
  const auto signed_by_account = [&](std::string payload) {
    return sign_statement(account, kDeviceCertLabel, std::move(payload));
  };
  const std::string members = R"("account_pub":")" + account_pub + R"(","account_fp":")" + fp +
                              R"(","device_id":"123456789","device_pub":")" + device_pub + R"(")";
  struct Case {
    const char* name;
    OwnerSig cert;
    std::string account_key;
    std::string_view error;
  };
  const Case cases[] = {
      {"version 1.0", signed_by_account(R"({"v":1.0,)" + members + "}"), account_pub, kVersionOrAccountKey},
      {"an array", signed_by_account("[1]"), account_pub, kVersionOrAccountKey},
      {"a text", signed_by_account(R"("v")"), account_pub, kVersionOrAccountKey},
      {"wrong fingerprint",
       signed_by_account(R"({"v":1,"account_pub":")" + account_pub + R"(","account_fp":"0000000000000000",)" +
                         R"("device_id":"123456789","device_pub":")" + device_pub + R"("})"),
       account_pub, kVersionOrAccountKey},
      // The certificate repeats the key unpadded; the caller's padded text is compared as given.
      {"padded account key", cert, account_pub + "=", kVersionOrAccountKey},
      {"member twice", signed_by_account(R"({"v":1,"v":1,)" + members + "}"), account_pub, kBadContent},
      {"not JSON", signed_by_account("{"), account_pub, kBadContent},
      {"other device", device_cert(account, "987654321", device_pub), account_pub, kOtherDevice},
      {"other device key", device_cert(account, kHost, account_pub), account_pub, kOtherDevice},
      {"other account", device_cert(key_from('b'), kHost, device_pub), account_pub, kAccountSignatureMismatch},
      {"bad signature text", OwnerSig{cert.payload, "AAAA"}, account_pub, kBadSignatureFormat},
      {"account key not a key", cert, "AAAA", kBadAccountKey},
      {"small-order account key", OwnerSig{cert.payload, kSmallOrderSig}, kSmallOrderKey, kBadAccountKey},
  };
  for (const Case& c : cases) {
    auto r = verify_device_cert(c.cert, c.account_key, kHost, device_pub);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

TEST(Base64, TrailingPaddingIsRemovedAndTheRestIsStrict) {
  EXPECT_EQ(decode_b64url_lenient("AQ"), (crypto::Bytes{1}));
  EXPECT_EQ(decode_b64url_lenient("AQ=="), (crypto::Bytes{1}));
  EXPECT_EQ(decode_b64url_lenient("AQ==="), (crypto::Bytes{1}));
  for (const char* bad : {"AR", "A", "A=Q", "A+", "A/"}) EXPECT_EQ(decode_b64url_lenient(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace pontra::account
