#include "crypto/password.hpp"

#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <regex>

#include "crypto/phc.hpp"
#include "support/temp_dir.hpp"

namespace pontra::crypto {
namespace {

// Runs Debian's argon2 program over the password with the same parameters and returns its encoded output.
std::string argon2_program(const std::string& password, const std::string& salt) {
  test::TempDir dir;
  std::filesystem::path input = dir / "password";
  std::ofstream(input, std::ios::binary) << password;
  std::string command =
      std::string(PONTRA_ARGON2_PROGRAM) + " '" + salt + "' -id -t 2 -k 19456 -p 1 -l 32 -e < '" + input.string() + "'";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(PasswordHash, MatchesTheArgon2Program) {
  ASSERT_STRNE(PONTRA_ARGON2_PROGRAM, "") << "the argon2 program (Debian package argon2) is needed";
  const std::string salt = "pontra-salt-0001";
  // The program refuses an empty password, so that case is left to the round trip below.
  for (std::string password :
       {"secret", "za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 g\xc4\x99\xc5\x9bl\xc4\x85", " spaced\n"}) {
    auto ours = hash_password_with_salt(password, as_bytes(salt));
    ASSERT_TRUE(ours);
    EXPECT_EQ(*ours, argon2_program(password, salt)) << password;
  }
}

TEST(PasswordHash, FreshSaltEachTimeInTheFixedForm) {
  auto a = hash_password("secret");
  auto b = hash_password("secret");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(hash_password(""));
  static const std::regex form(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})");
  EXPECT_TRUE(std::regex_match(*a, form)) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_NE(password_hash_id(*a), password_hash_id(*b));

  // The stored salt and parameters reproduce the stored hash.
  auto phc = parse_phc(*a);
  ASSERT_TRUE(phc);
  auto again = argon2_hash(kPasswordHashParams, as_bytes("secret"), *phc->salt);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *phc->hash);
}

TEST(PasswordHash, HashIdIsTheDigestOfTheString) {
  EXPECT_EQ(password_hash_id("$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaA"),
            password_hash_id("$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaA"));
  EXPECT_EQ(password_hash_id(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(password_hash_id("x").size(), 64u);
}

TEST(PasswordHash, AcceptedStoredForms) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  for (const Case& c : {
           Case{"$argon2id$v=19$m=19456,t=2,p=1$cG9udHJhLXNhbHQtMDAwMQ$Zp4oNMy4WQi8zi5d8Y+XlwYOUdDrstMKa9odKGGcr1E",
                true},
           Case{"$argon2i$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaA", true},
           Case{"$argon2d$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaA", true},
           Case{"$argon2x$m=1", true},  // the parameters are not checked here
           Case{"$scrypt$ln=4$c2FsdHNhbHQ$aGFzaA", false},
           Case{"$2b$10$abcdefghijklmnopqrstuv", false},
           Case{"hunter2", false},
           Case{"", false},
       }) {
    EXPECT_EQ(is_argon2_phc(c.text), c.ok) << c.text;
  }
}

TEST(Argon2, ParameterChecksInOrder) {
  const Bytes salt(8, 's');
  const Bytes short_salt(7, 's');
  struct Case {
    Argon2Params params;
    const Bytes* salt;
    std::string_view error;
  };
  using V = Argon2Variant;
  for (const Case& c : {
           Case{{V::argon2id, 18, 7, 0, 0, 2}, &short_salt, "invalid version"},
           Case{{V::argon2id, 19, 7, 0, 0, 2}, &short_salt, "memory cost is too small"},
           Case{{V::argon2id, 19, 15, 1, 2, 32}, &salt, "memory cost is too small"},
           Case{{V::argon2id, 19, 8, 0, 0, 2}, &short_salt, "not enough threads"},
           Case{{V::argon2id, 19, 8, 0, 1, 2}, &short_salt, "time cost is too small"},
           Case{{V::argon2id, 19, 8, 1, 1, 2}, &short_salt, "output is too short"},
           Case{{V::argon2id, 19, 8, 1, 1, 16}, &short_salt, "salt is too short"},
       }) {
    auto r = argon2_hash(c.params, as_bytes("pw"), *c.salt);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Argon2, EveryVariantAndVersionRunsAndDiffers) {
  const Bytes salt(16, 0x5a);
  std::vector<Bytes> outputs;
  for (Argon2Variant v : {Argon2Variant::argon2d, Argon2Variant::argon2i, Argon2Variant::argon2id}) {
    for (std::uint32_t version : {16u, 19u}) {
      auto r = argon2_hash({v, version, 64, 1, 8, 24}, as_bytes("pw"), salt);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->size(), 24u);
      for (const Bytes& o : outputs) EXPECT_NE(o, *r);
      outputs.push_back(*r);
    }
  }
}

}  // namespace
}  // namespace pontra::crypto
