#include "crypto/pake.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "crypto/argon2.hpp"
#include "crypto/phc.hpp"

namespace pontra::crypto {
namespace {

Bytes prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

constexpr std::string_view kOffer = "sha-256 AA:BB";
constexpr std::string_view kAnswer = "sha-256 CC:DD";

// A stored hash with small parameters so that each exchange runs in milliseconds.
std::string stored_hash(std::string_view password, Argon2Variant variant = Argon2Variant::argon2id,
                        std::uint32_t version = 19, bool write_version = true) {
  const Bytes salt(16, 0x33);
  Argon2Params p{variant, version, 64, 1, 2, 32};
  PhcString phc;
  phc.id = std::string(argon2_variant_name(variant));
  if (write_version) phc.version = version;
  phc.params = {{"m", "64"}, {"t", "1"}, {"p", "2"}};
  phc.salt = salt;
  phc.hash = *argon2_hash(p, as_bytes(password), salt);
  return format_phc(phc);
}

TEST(Spake2, FixedElementsAreDistinctPrimeOrderPoints) {
  ASSERT_TRUE(sodium_ready());
  const GroupElement& m = spake2_m();
  const GroupElement& n = spake2_n();
  EXPECT_EQ(m, spake2_element_for_label("krv-spake2-M-v1"));
  EXPECT_EQ(n, spake2_element_for_label("krv-spake2-N-v1"));
  EXPECT_NE(m, n);
  // Canonical, on the curve, not of small order and inside the prime-order subgroup.
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(m.data()), 1);
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(n.data()), 1);
  GroupElement base{};
  std::array<std::uint8_t, 32> one{1};
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(base.data(), one.data()), 0);
  EXPECT_NE(m, base);
  EXPECT_NE(n, base);
}

// The expected values were computed by a separate model of the group arithmetic, not by this code.
TEST(Spake2, FixedDrawsGiveAFixedKey) {
  const Bytes secret(32, 0x11);
  std::array<std::uint8_t, 64> ra{}, rb{};
  ra.fill(0x0a);
  rb.fill(0x0b);
  auto a = Spake2::start_with_random(Spake2Side::A, secret, "krv-viewer|x", "krv-host|y", ra);
  auto b = Spake2::start_with_random(Spake2Side::B, secret, "krv-viewer|x", "krv-host|y", rb);
  ASSERT_TRUE(a && b);
  auto ka = a->finish(b->message());
  auto kb = b->finish(a->message());
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(*ka, *kb);
  EXPECT_EQ(hex_encode(a->message()), "4183736c7eb6274c10c7bec19f80fba4635b6ac9e14435193e5df168f26013fc69");
  EXPECT_EQ(hex_encode(b->message()), "425f880d85c7e11abd1f24ab4a4806ad4de964ec56801316962c2a09fc20e5e2ae");
  EXPECT_EQ(hex_encode(*ka), "8f5641412b17c8ef0535bfcf06c11960326d13635e5f37add9e7218988286534");
}

TEST(Pake, RoundTripForEveryVariantAndVersion) {
  for (Argon2Variant v : {Argon2Variant::argon2id, Argon2Variant::argon2i, Argon2Variant::argon2d}) {
    for (std::uint32_t version : {16u, 19u}) {
      std::string phc = stored_hash("correct horse", v, version);
      auto pending = pake_host_start(phc, "sess", kOffer, kAnswer);
      ASSERT_TRUE(pending) << phc;
      EXPECT_EQ(pending->params.alg, argon2_variant_name(v));
      EXPECT_EQ(pending->params.ver, version);
      EXPECT_EQ(pending->params.msg.size(), 44u);

      auto viewer = pake_viewer_respond("correct horse", to_input(pending->params), "sess", kOffer, kAnswer);
      ASSERT_TRUE(viewer) << viewer.error();
      EXPECT_EQ(viewer->session, "sess");
      EXPECT_EQ(viewer->reply.msg.size(), 44u);
      EXPECT_EQ(viewer->reply.confirm.size(), 43u);

      auto host_confirm = pake_host_finish(std::move(*pending), viewer->reply.msg, viewer->reply.confirm);
      ASSERT_TRUE(host_confirm);
      EXPECT_TRUE(pake_confirm_verify(viewer->key, "host", "sess", *host_confirm));
      EXPECT_FALSE(pake_confirm_verify(viewer->key, "viewer", "sess", *host_confirm));
    }
  }
}

TEST(Pake, MismatchesFailOnTheHost) {
  const std::string phc = stored_hash("correct horse");
  struct Case {
    const char* name;
    std::string_view password, session, offer, answer;
  };
  for (const Case& c : {
           Case{"wrong password", "correct horsf", "sess", kOffer, kAnswer},
           Case{"other offer list", "correct horse", "sess", "sha-256 AA:BC", kAnswer},
           Case{"other answer list", "correct horse", "sess", kOffer, "sha-256 CC:DE"},
           Case{"other session", "correct horse", "sess2", kOffer, kAnswer},
       }) {
    auto pending = pake_host_start(phc, "sess", kOffer, kAnswer);
    ASSERT_TRUE(pending);
    auto viewer = pake_viewer_respond(c.password, to_input(pending->params), c.session, c.offer, c.answer);
    ASSERT_TRUE(viewer) << c.name << ": " << viewer.error();
    EXPECT_FALSE(pake_host_finish(std::move(*pending), viewer->reply.msg, viewer->reply.confirm)) << c.name;
  }
}

TEST(Pake, HostFinishRefusesBrokenReplies) {
  const std::string phc = stored_hash("pw");
  auto probe = pake_host_start(phc, "s", kOffer, kAnswer);
  ASSERT_TRUE(probe);
  auto viewer = pake_viewer_respond("pw", to_input(probe->params), "s", kOffer, kAnswer);
  ASSERT_TRUE(viewer);
  Bytes msg = *base64url_decode(viewer->reply.msg);
  Bytes as_host = msg;
  as_host[0] = 0x42;
  struct Case {
    const char* name;
    std::string msg, confirm;
  };
  for (const Case& c : {
           Case{"msg not base64", "!!", viewer->reply.confirm},
           Case{"msg of the wrong side", base64url_encode(as_host), viewer->reply.confirm},
           Case{"msg too short", base64url_encode(prefix(msg, 32)), viewer->reply.confirm},
           Case{"confirmation missing", viewer->reply.msg, ""},
       }) {
    auto pending = pake_host_start(phc, "s", kOffer, kAnswer);
    ASSERT_TRUE(pending);
    EXPECT_FALSE(pake_host_finish(std::move(*pending), c.msg, c.confirm)) << c.name;
  }
}

TEST(Pake, HostStartNeedsAReadableArgon2Hash) {
  struct Case {
    std::string_view phc;
    bool ok;
  };
  for (const Case& c : {
           Case{"$argon2id$v=19$m=64,t=1,p=2$MzMzMzMzMzMzMzMzMzMzMw$aGFzaGhhc2hoYXNoaGFzaA", true},
           Case{"$argon2id$m=64,t=1,p=2$MzMzMzMzMzMzMzMzMzMzMw$aGFzaGhhc2hoYXNoaGFzaA", true},
           Case{"not a phc string", false},
           Case{"$argon2x$v=19$m=64,t=1,p=2$MzMzMzMzMzMzMzMzMzMzMw$aGFzaGhhc2hoYXNoaGFzaA", false},
           Case{"$argon2id$v=19$m=64,t=1,p=2$MzMzMzMzMzMzMzMzMzMzMw", false},                     // no hash output
           Case{"$argon2id$v=19$m=64,t=1,p=2", false},                                            // no salt
           Case{"$argon2id$v=19$m=64,t=1$MzMzMzMzMzMzMzMzMzMzMw$aGFzaGhhc2hoYXNoaGFzaA", false},  // no lanes
           Case{"$argon2id$v=19$m=64,t=x,p=2$MzMzMzMzMzMzMzMzMzMzMw$aGFzaGhhc2hoYXNoaGFzaA", false},
       }) {
    auto pending = pake_host_start(c.phc, "s", kOffer, kAnswer);
    ASSERT_EQ(pending.has_value(), c.ok) << c.phc;
    if (c.ok) {
      EXPECT_EQ(pending->params.ver, 19u);
      EXPECT_EQ(pending->params.m, 64u);
      EXPECT_EQ(pending->params.i, 1u);
      EXPECT_EQ(pending->params.p, 2u);
      EXPECT_EQ(pending->params.len, 16u);
      EXPECT_EQ(pending->params.salt, base64url_encode(Bytes(16, 0x33)));
    }
  }
}

TEST(Pake, VersionChangesTheSecret) {
  // Same password and parameters, different version: the viewer's secret differs, so the exchange fails.
  auto pending = pake_host_start(stored_hash("pw", Argon2Variant::argon2id, 19), "s", kOffer, kAnswer);
  ASSERT_TRUE(pending);
  PakeParamsInput in = to_input(pending->params);
  in.ver = 16;
  auto viewer = pake_viewer_respond("pw", in, "s", kOffer, kAnswer);
  ASSERT_TRUE(viewer);
  EXPECT_FALSE(pake_host_finish(std::move(*pending), viewer->reply.msg, viewer->reply.confirm));
}

TEST(Pake, ViewerErrorsInOrder) {
  auto pending = pake_host_start(stored_hash("pw"), "s", kOffer, kAnswer);
  ASSERT_TRUE(pending);
  const PakeParamsInput good = to_input(pending->params);
  Bytes host_msg = *base64url_decode(good.msg);

  struct Case {
    const char* name;
    void (*edit)(PakeParamsInput&);
    std::string_view error;
  };
  const Case cases[] = {
      {"no alg", [](PakeParamsInput& p) { p.alg.reset(); }, "unsupported algorithm"},
      {"alg in other case", [](PakeParamsInput& p) { p.alg = "Argon2id"; }, "unsupported algorithm"},
      {"alg wins over missing numbers",
       [](PakeParamsInput& p) {
         p.alg = "scrypt";
         p.m.reset();
       },
       "unsupported algorithm"},
      {"no m", [](PakeParamsInput& p) { p.m.reset(); }, "pake: brak m"},
      {"m read before i",
       [](PakeParamsInput& p) {
         p.i.reset();
         p.m.reset();
       },
       "pake: brak m"},
      {"no i", [](PakeParamsInput& p) { p.i.reset(); }, "pake: brak i"},
      {"no p", [](PakeParamsInput& p) { p.p.reset(); }, "pake: brak p"},
      {"no len", [](PakeParamsInput& p) { p.len.reset(); }, "pake: brak len"},
      {"missing number beats limit",
       [](PakeParamsInput& p) {
         p.i = 17;
         p.len.reset();
       },
       "pake: brak len"},
      {"i 17", [](PakeParamsInput& p) { p.i = 17; }, "pake: parametry poza limitem"},
      {"p 9", [](PakeParamsInput& p) { p.p = 9; }, "pake: parametry poza limitem"},
      {"m 262145", [](PakeParamsInput& p) { p.m = 262145; }, "pake: parametry poza limitem"},
      {"len 15", [](PakeParamsInput& p) { p.len = 15; }, "pake: parametry poza limitem"},
      {"len 65", [](PakeParamsInput& p) { p.len = 65; }, "pake: parametry poza limitem"},
      {"limit beats missing ver",
       [](PakeParamsInput& p) {
         p.m = 262145;
         p.ver.reset();
       },
       "pake: parametry poza limitem"},
      // Running Argon2 with these would try to fill 4 TiB; the limit refuses them first.
      {"huge m, no Argon2 run",
       [](PakeParamsInput& p) {
         p.m = 0xFFFFFFFFu;
         p.i = 0xFFFFFFFFu;
       },
       "pake: parametry poza limitem"},
      {"no ver", [](PakeParamsInput& p) { p.ver.reset(); }, "pake: brak ver"},
      {"ver 18", [](PakeParamsInput& p) { p.ver = 18; }, "invalid version"},
      {"ver 16 accepted, salt decoded next",
       [](PakeParamsInput& p) {
         p.ver = 16;
         p.salt = "!!";
       },
       "invalid base64 character"},
      {"salt decoded before msg",
       [](PakeParamsInput& p) {
         p.salt = "A";
         p.msg = "!!";
       },
       "invalid base64 length"},
      {"padded salt", [](PakeParamsInput& p) { p.salt += "=="; }, "invalid base64 character"},
      {"msg does not decode", [](PakeParamsInput& p) { p.msg = "Zh"; }, "invalid base64 trailing bits"},
      {"m 7", [](PakeParamsInput& p) { p.m = 7; }, "memory cost is too small"},
      {"m below 8 per lane",
       [](PakeParamsInput& p) {
         p.m = 15;
         p.p = 2;
       },
       "memory cost is too small"},
      {"p 0", [](PakeParamsInput& p) { p.p = 0; }, "not enough threads"},
      {"i 0", [](PakeParamsInput& p) { p.i = 0; }, "time cost is too small"},
      {"salt of 7 bytes", [](PakeParamsInput& p) { p.salt = base64url_encode(Bytes(7, 1)); }, "salt is too short"},
      {"empty salt", [](PakeParamsInput& p) { p.salt.clear(); }, "salt is too short"},
      {"msg of 32 bytes", [](PakeParamsInput& p) { p.msg = base64url_encode(prefix(*base64url_decode(p.msg), 32)); },
       "pake: WrongLength"},
      {"msg from side A",
       [](PakeParamsInput& p) {
         Bytes m = *base64url_decode(p.msg);
         m[0] = 0x41;
         p.msg = base64url_encode(m);
       },
       "pake: BadSide"},
      {"msg element off the curve",
       [](PakeParamsInput& p) {
         Bytes m(33, 0xff);
         m[0] = 0x42;
         p.msg = base64url_encode(m);
       },
       "pake: CorruptMessage"},
  };
  for (const Case& c : cases) {
    PakeParamsInput in = good;
    c.edit(in);
    auto r = pake_viewer_respond("pw", in, "s", kOffer, kAnswer);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_EQ(host_msg[0], 0x42);
}

TEST(Pake, ConfirmationVerification) {
  Digest key{};
  key.fill(9);
  std::string good = pake_confirm_make(key, "host", "s");
  ASSERT_EQ(good.size(), 43u);
  Digest other = key;
  other[0] ^= 1;
  EXPECT_TRUE(pake_confirm_verify(key, "host", "s", good));
  EXPECT_FALSE(pake_confirm_verify(key, "host", "s", good + "="));
  EXPECT_FALSE(pake_confirm_verify(key, "host", "s", base64url_encode(prefix(*base64url_decode(good), 31))));
  EXPECT_FALSE(pake_confirm_verify(key, "host", "t", good));
  EXPECT_FALSE(pake_confirm_verify(other, "host", "s", good));
  EXPECT_EQ(good, base64url_encode(hmac_sha256(key, as_bytes("pfl-drzt-b3|host|s"))));
}

}  // namespace
}  // namespace pontra::crypto
