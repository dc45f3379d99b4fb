// The encrypted secrets file over real files: sizes, damage and tag failures, a golden file computed with
// openssl's HMAC, the binding to machine and user, the vault key's replacement rules, and the migration of the
// legacy plain file.

#include "shell/secrets/secret_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "crypto/encoding.hpp"
#include "engine/util/json.hpp"
#include "support/temp_dir.hpp"

namespace pontra::secrets {
namespace {

using ::pontra::test::slurp;
using ::pontra::test::put;

class SecretFileTest : public ::testing::Test {
 protected:
  SecretFileTest() {
    put(tmp / "machine-id", "0123456789abcdef0123456789abcdef\n");
    files.dir = tmp / "data";
    files.scope = "pontra-test";
    files.binding = Binding{tmp / "machine-id", 1000};
  }
  std::filesystem::path bin() const { return files.dir / "secrets-pontra-test.bin"; }
  std::filesystem::path key() const { return files.dir / ".vault-pontra-test.key"; }
  std::filesystem::path legacy() const { return files.dir / "secrets-pontra-test.json"; }

  test::TempDir tmp;
  SecretFiles files;
};

TEST_F(SecretFileTest, SizesAndRoundTrip) {
  ASSERT_TRUE(write_secrets_file(files, Store{{"a", "b"}}));
  EXPECT_EQ(slurp(bin()).size(), 70u);
  EXPECT_EQ(slurp(key()).size(), 32u);
  EXPECT_EQ((std::filesystem::status(files.dir).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_all);
  auto read = read_secrets_file(files);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, (Store{{"a", "b"}}));

  ASSERT_TRUE(write_secrets_file(files, Store{}));
  EXPECT_EQ(slurp(bin()).size(), 63u);
  Store many{{"z", "1"}, {"acc_pw_x", std::string(5000, 'q')}, {"A", "\xc5\x82\n\"\\"}};
  ASSERT_TRUE(write_secrets_file(files, many));
  EXPECT_EQ(*read_secrets_file(files), many);
  EXPECT_EQ(store_json(Store{{"b", "1"}, {"a", "2"}}), R"({"a":"2","b":"1"})");
}

TEST_F(SecretFileTest, GoldenFile) {
  std::filesystem::create_directories(files.dir);
  std::string vault;
  for (int i = 0; i < 32; ++i) vault.push_back(static_cast<char>(i));
  put(key(), vault);
  Nonce nonce{};
  for (int i = 0; i < 24; ++i) nonce[i] = static_cast<std::uint8_t>(0x40 + i);
  // Computed with `openssl dgst -sha256 -mac HMAC` step by step.
  const std::string golden_hex =
      "4b52565631404142434445464748494a4b4c4d4e4f50515253545556570291ca2f5759308b80b9c9972d573360e336f5d16fe64cce19"
      "bc0c5a32317f398213b137816362cd7e";
  auto bound = load_or_create_vault_key(files);
  ASSERT_TRUE(bound);
  std::string sealed = seal_store(*bound, files.scope, nonce, R"({"a":"b"})");
  EXPECT_EQ(crypto::hex_encode(crypto::as_bytes(sealed)), golden_hex);
  put(bin(), sealed);
  auto read = read_secrets_file(files);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, (Store{{"a", "b"}}));
  EXPECT_EQ(slurp(key()), vault);
}

TEST_F(SecretFileTest, DamageAndTag) {
  ASSERT_TRUE(write_secrets_file(files, Store{{"a", "b"}}));
  const std::string good = slurp(bin());
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] ^= 0x01;
    put(bin(), bad);
    auto read = read_secrets_file(files);
    ASSERT_FALSE(read) << i;
    EXPECT_EQ(read.error().message, i < 5 ? "uszkodzony plik sekretów" : "niezgodny podpis pliku sekretów") << i;
  }
  put(bin(), good.substr(0, 60));
  EXPECT_EQ(read_secrets_file(files).error().message, "uszkodzony plik sekretów");
  // 61 bytes with a valid tag: nothing to parse.
  auto bound = load_or_create_vault_key(files);
  ASSERT_TRUE(bound);
  std::string empty = seal_store(*bound, files.scope, Nonce{}, "");
  ASSERT_EQ(empty.size(), 61u);
  put(bin(), empty);
  auto read = read_secrets_file(files);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, json::parse("").error().message);
  // Another machine or user fails the tag.
  put(bin(), good);
  SecretFiles other_user = files;
  other_user.binding.uid = 1001;
  EXPECT_EQ(read_secrets_file(other_user).error().message, "niezgodny podpis pliku sekretów");
  put(tmp / "other-id", "fedcba9876543210fedcba9876543210\n");
  SecretFiles other_machine = files;
  other_machine.binding.machine_id = tmp / "other-id";
  EXPECT_EQ(read_secrets_file(other_machine).error().message, "niezgodny podpis pliku sekretów");
  EXPECT_TRUE(read_secrets_file(files));
}

TEST_F(SecretFileTest, VaultKeyRules) {
  ASSERT_TRUE(write_secrets_file(files, Store{{"a", "b"}}));
  // A short key is replaced; the file sealed under the old one then fails.
  put(key(), std::string(31, 'k'));
  EXPECT_EQ(read_secrets_file(files).error().message, "niezgodny podpis pliku sekretów");
  EXPECT_EQ(slurp(key()).size(), 32u);

  // A key path that cannot be read is an error and nothing is rewritten.
  ASSERT_TRUE(write_secrets_file(files, Store{{"a", "b"}}));
  const std::string sealed = slurp(bin());
  std::filesystem::remove(key());
  std::filesystem::create_directory(key());
  auto read = read_secrets_file(files);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message.find("Is a directory"), std::string::npos) << read.error().message;
  EXPECT_FALSE(write_secrets_file(files, Store{{"c", "d"}}));
  EXPECT_TRUE(std::filesystem::is_directory(key()));
  EXPECT_EQ(slurp(bin()), sealed);
}

TEST_F(SecretFileTest, ReadFailuresAreAnswered) {
  ASSERT_TRUE(write_secrets_file(files, Store{{"a", "b"}}));
  const std::string sealed = slurp(bin());
  put(legacy(), R"({"x":"y"})");
  // A secrets file that is there but cannot be read is not absent: no migration, no empty store.
  std::filesystem::rename(bin(), tmp / "aside");
  std::filesystem::create_directory(bin());
  EXPECT_FALSE(read_secrets_file(files));
  EXPECT_TRUE(std::filesystem::exists(legacy()));
  std::filesystem::remove(bin());
  // Too large to be ours.
  put(bin(), std::string(kMaxFileSize + 1, 'K'));
  EXPECT_FALSE(read_secrets_file(files));
  std::filesystem::remove(bin());
  std::filesystem::rename(tmp / "aside", bin());
  EXPECT_EQ(*read_secrets_file(files), (Store{{"a", "b"}}));
  EXPECT_EQ(slurp(bin()), sealed);

  SecretFiles nowhere = files;
  nowhere.dir.clear();
  EXPECT_EQ(read_secrets_file(nowhere).error().message, "brak HOME");
  EXPECT_EQ(write_secrets_file(nowhere, Store{}).error().message, "brak HOME");
}

TEST_F(SecretFileTest, AStoreTooLargeToReadBackIsRefusedAndTheFileKept) {
  ASSERT_TRUE(write_secrets_file(files, Store{{"a", "b"}}));
  const std::string sealed = slurp(bin());
  Store big{{"a", "b"}, {"c", std::string(kMaxFileSize / 2, 'x')}, {"d", std::string(kMaxFileSize / 2, 'y')}};
  auto written = write_secrets_file(files, big);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, bin().string() + ": plik za duży");
  EXPECT_EQ(slurp(bin()), sealed);
  EXPECT_EQ(*read_secrets_file(files), (Store{{"a", "b"}}));
}

TEST_F(SecretFileTest, MigrationWipesTheLegacyFile) {
  std::filesystem::create_directories(files.dir);
  std::string text = R"({"acc_pw_a":"one","k":")" + std::string(kWipeBytes + 1000, 'v') + R"("})";
  put(legacy(), text);
  std::filesystem::create_hard_link(legacy(), tmp / "kept");
  auto read = read_secrets_file(files);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->at("acc_pw_a"), "one");
  EXPECT_FALSE(std::filesystem::exists(legacy()));
  const std::string kept = slurp(tmp / "kept");
  ASSERT_EQ(kept.size(), text.size());
  EXPECT_EQ(kept.substr(0, kWipeBytes), std::string(kWipeBytes, '\0'));
  EXPECT_EQ(kept.substr(kWipeBytes), text.substr(kWipeBytes));
  EXPECT_EQ(*read_secrets_file(files), *read);
}

TEST_F(SecretFileTest, LegacyFileThatIsNotStringsStays) {
  std::filesystem::create_directories(files.dir);
  put(legacy(), R"({"a":7})");
  auto read = read_secrets_file(files);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, parse_store(R"({"a":7})").error().message);
  EXPECT_NE(read.error().message.find("integer"), std::string::npos) << read.error().message;
  EXPECT_TRUE(std::filesystem::exists(legacy()));
  EXPECT_FALSE(std::filesystem::exists(bin()));
}

TEST_F(SecretFileTest, NothingThereCreatesNothing) {
  auto read = read_secrets_file(files);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
  EXPECT_FALSE(std::filesystem::exists(key()));
  EXPECT_FALSE(std::filesystem::exists(bin()));
}

}  // namespace
}  // namespace pontra::secrets
