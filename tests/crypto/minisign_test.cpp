#include "crypto/minisign.hpp"

#include <gtest/gtest.h>

#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"

namespace pontra::crypto::minisign {
namespace {

class Minisign : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::TempDir other_dir;
  test::MinisignSigner signer{dir.path()};

  PublicKey key() const { return *parse_public_key(signer.public_key_file()); }
};

TEST_F(Minisign, RealSignaturesOfBothAlgorithmsVerify) {
  const std::string data = "package bytes\n\x01\x02";
  for (bool legacy : {false, true}) {
    std::string text = signer.sign(data, "timestamp:1\tversion:0.1.2", legacy);
    auto sig = parse_signature(text);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->algorithm, legacy ? Algorithm::Legacy : Algorithm::Hashed);
    EXPECT_EQ(sig->trusted_comment, "timestamp:1\tversion:0.1.2");
    EXPECT_TRUE(verify(key(), *sig, as_bytes(data))) << legacy;
    auto refused = verify(key(), *sig, as_bytes(data), LegacyRule::Refuse);
    EXPECT_EQ(bool(refused), !legacy);

    // The base64 forms read the same files.
    auto key64 = parse_public_key_base64("  " + signer.public_key_base64() + "\n");
    auto sig64 = parse_signature_base64(test::base64_text(text));
    ASSERT_TRUE(key64 && sig64);
    EXPECT_TRUE(verify(*key64, *sig64, as_bytes(data)));
  }
  EXPECT_EQ(key_id_text(key().key_id), signer.key_id());
  // The file in base64: "untrusted comment: minisign public key <id>\n" (39 characters and the id's, whose leading
  // zero digits the signer leaves out) and the key line of 56 characters.
  const std::size_t file_size = 39 + signer.key_id().size() + 1 + 56 + 1;
  EXPECT_EQ(signer.public_key_base64().size(), (file_size + 2) / 3 * 4);
  // Ids with leading zero digits, as the signer writes them.
  EXPECT_EQ(key_id_text(KeyId{0x73, 0x18, 0x90, 0xB4, 0x59, 0xA8, 0xE1, 0x08}), "8E1A859B4901873");
  EXPECT_EQ(key_id_text(KeyId{0x01, 0, 0, 0, 0, 0, 0, 0}), "1");
  EXPECT_EQ(key_id_text(KeyId{}), "0");
}

TEST_F(Minisign, TamperingFails) {
  const std::string data = "the package";
  const std::string text = signer.sign(data, "version:1.0.0");
  auto good = *parse_signature(text);

  std::string changed = data;
  changed[0] ^= 1;
  EXPECT_EQ(verify(key(), good, as_bytes(changed)).error(), "signature does not match");

  SignatureFile bad_global = good;
  bad_global.global_signature[5] ^= 0x40;
  EXPECT_EQ(verify(key(), bad_global, as_bytes(data)).error(), "trusted comment signature does not match");

  SignatureFile other_comment = good;
  other_comment.trusted_comment = "version:9.9.9";
  EXPECT_FALSE(verify(key(), other_comment, as_bytes(data)));

  // Another key pair: another id, and with the id forged the signature still fails.
  test::MinisignSigner other(other_dir.path());
  PublicKey other_key = *parse_public_key(other.public_key_file());
  EXPECT_EQ(verify(other_key, good, as_bytes(data)).error(), "signature made with another key");
  other_key.key_id = good.key_id;
  EXPECT_EQ(verify(other_key, good, as_bytes(data)).error(), "signature does not match");
}

TEST_F(Minisign, MalformedFilesAreRefused) {
  const std::string text = signer.sign("x");
  auto lines = [&] {
    std::vector<std::string> out;
    std::string_view rest(text);
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      out.emplace_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return out;
  }();
  ASSERT_GE(lines.size(), 4u);
  auto join = [](std::vector<std::string> l) {
    std::string s;
    for (auto& x : l) s += x + "\n";
    return s;
  };
  std::string crlf;
  for (int i = 0; i < 4; ++i) crlf += lines[i] + "\r\n";
  EXPECT_TRUE(parse_signature(crlf));
  EXPECT_TRUE(parse_signature(join({lines[0], lines[1], lines[2], lines[3], "", ""})));

  std::string other_alg = lines[1];
  other_alg[1] = 'X';  // "RX..." decodes to another algorithm name
  for (const std::string& bad : {
           std::string(),
           join({lines[0], lines[1], lines[2]}),
           join({"comment: x", lines[1], lines[2], lines[3]}),
           join({lines[0], lines[1], "comment: x", lines[3]}),
           join({lines[0], lines[1].substr(4), lines[2], lines[3]}),
           join({lines[0], other_alg, lines[2], lines[3]}),
           join({lines[0], lines[1], lines[2], lines[3] + "AAAA"}),
           join({lines[0], lines[1], lines[2], lines[3], "extra"}),
       }) {
    EXPECT_FALSE(parse_signature(bad)) << bad;
  }

  EXPECT_TRUE(parse_public_key(signer.public_key_file()));
  std::string key_line = signer.public_key_file().substr(signer.public_key_file().find('\n') + 1);
  EXPECT_TRUE(parse_public_key(key_line));
  EXPECT_FALSE(parse_public_key("untrusted comment: x\n"));
  EXPECT_FALSE(parse_public_key("comment: x\n" + key_line));
  EXPECT_FALSE(parse_public_key(text));  // a signature file is no key
  EXPECT_FALSE(parse_public_key_base64("not base64!"));
  EXPECT_FALSE(parse_public_key_base64(test::base64_text("\xff\xfe")));
}

TEST(MinisignComment, ItemsAreCutAtTabs) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(trusted_comment_items(""), V{""});
  EXPECT_EQ(trusted_comment_items("timestamp:1\tfile:a.json\t"), (V{"timestamp:1", "file:a.json", ""}));
}

}  // namespace
}  // namespace pontra::crypto::minisign
