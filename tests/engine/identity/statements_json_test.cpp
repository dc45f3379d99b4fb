#include "engine/identity/statements_json.hpp"

#include <gtest/gtest.h>

#include "crypto/argon2.hpp"
#include "crypto/phc.hpp"
#include "engine/util/json.hpp"

namespace pontra::identity {
namespace {

constexpr std::string_view kSdp = "a=fingerprint:sha-256 AB:CD\r\n";

crypto::IdentityKey test_key() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(3);
  return crypto::IdentityKey::from_seed(seed);
}

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(BindingJson, WrittenInKeyOrderAndVerifiedFromText) {
  crypto::IdentityKey key = test_key();
  crypto::DtlsBinding b = crypto::sign_dtls_binding(key, "s", "viewer", kSdp);
  std::string text = json::write(dtls_binding_value(b), json::Style::compact, json::KeyOrder::as_built);
  EXPECT_EQ(text, R"({"fp":"sha-256 AB:CD","sig":")" + b.sig + R"(","v":1})");

  json::Value received = parsed(text);
  auto ok = verify_dtls_binding(std::nullopt, key.public_key_text(), "s", "viewer", kSdp, &received);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, key.public_key_text());

  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no binding at all
    crypto::DtlsBindingError error;
  };
  const Case cases[] = {
      {"absent", std::nullopt, crypto::DtlsBindingError::Missing},
      {"a string", "\"x\"", crypto::DtlsBindingError::Missing},
      {"an array", "[\"sha-256 AB:CD\"]", crypto::DtlsBindingError::Missing},
      {"fp a number", R"({"fp":1,"sig":")" + b.sig + R"("})", crypto::DtlsBindingError::BadSignature},
      {"sig null", R"({"fp":"sha-256 AB:CD","sig":null})", crypto::DtlsBindingError::BadSignature},
  };
  for (const Case& c : cases) {
    json::Value v = c.text ? parsed(*c.text) : json::Value();
    auto r = verify_dtls_binding(std::nullopt, key.public_key_text(), "s", "viewer", kSdp, c.text ? &v : nullptr);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(TrustedProofJson, SignatureThenTime) {
  EXPECT_EQ(json::write(trusted_proof_value("c2ln", 1700000000), json::Style::compact, json::KeyOrder::as_built),
            R"({"sig":"c2ln","ts":1700000000})");
}

TEST(PakeJson, RoundTripThroughText) {
  const crypto::Bytes salt(16, 7);
  crypto::PhcString phc;
  phc.id = "argon2id";
  phc.version = 19;
  phc.params = {{"m", "32"}, {"t", "1"}, {"p", "1"}};
  phc.salt = salt;
  phc.hash = *crypto::argon2_hash({crypto::Argon2Variant::argon2id, 19, 32, 1, 1, 32}, crypto::as_bytes("pw"), salt);
  auto pending = crypto::pake_host_start(crypto::format_phc(phc), "s", "sha-256 AA", "sha-256 BB");
  ASSERT_TRUE(pending);

  std::string opening = json::write(pake_params_value(pending->params), json::Style::compact, json::KeyOrder::as_built);
  EXPECT_TRUE(opening.starts_with(R"({"t":"pake","alg":"argon2id","ver":19,"m":32,"i":1,"p":1,"len":32,"salt":")"))
      << opening;
  auto viewer = crypto::pake_viewer_respond("pw", pake_params_input(parsed(opening)), "s", "sha-256 AA", "sha-256 BB");
  ASSERT_TRUE(viewer) << viewer.error();

  json::Value reply = parsed(json::write(pake_reply_value(viewer->reply)));
  ASSERT_EQ(reply.find("t")->as_string(), "pake");
  auto confirm = crypto::pake_host_finish(std::move(*pending), *reply.find("msg")->as_string(),
                                          *reply.find("confirm")->as_string());
  ASSERT_TRUE(confirm);
  EXPECT_TRUE(crypto::pake_confirm_verify(viewer->key, "host", "s", *confirm));
}

TEST(PakeJson, MemberKindsDecideWhatIsMissing) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  for (const Case& c : {
           Case{R"(["argon2id"])", "unsupported algorithm"},
           Case{R"("argon2id")", "unsupported algorithm"},
           Case{R"({"alg":7,"m":8,"i":1,"p":1,"len":32,"ver":19})", "unsupported algorithm"},
           Case{R"({"alg":"argon2id","m":19456.0,"i":1,"p":1,"len":32,"ver":19})", "pake: brak m"},
           Case{R"({"alg":"argon2id","m":-1,"i":1,"p":1,"len":32,"ver":19})", "pake: brak m"},
           Case{R"({"alg":"argon2id","m":4294967296,"i":1,"p":1,"len":32,"ver":19})", "pake: brak m"},
           Case{R"({"alg":"argon2id","m":"8","i":1,"p":1,"len":32,"ver":19})", "pake: brak m"},
           Case{R"({"alg":"argon2id","m":8,"i":1,"p":1,"len":32.5,"ver":19})", "pake: brak len"},
           Case{R"({"alg":"argon2id","m":8,"i":1,"p":1,"len":32,"ver":null})", "pake: brak ver"},
           Case{R"({"alg":"argon2id","m":8,"i":1,"p":1,"len":32,"ver":19,"salt":5})", "salt is too short"},
           Case{R"({"alg":"argon2id","m":8,"i":1,"p":1,"len":32,"ver":19,"salt":"c2FsdHNhbHQ","msg":[]})",
                "pake: WrongLength"},
       }) {
    auto r = crypto::pake_viewer_respond("pw", pake_params_input(parsed(c.text)), "s", "a", "b");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace pontra::identity
