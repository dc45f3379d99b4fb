#include "engine/identity/identity_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::identity {
namespace {

constexpr std::string_view kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

using ::pontra::test::slurp;

using ::pontra::test::put;

TEST(IdentityKeyFile, CreatedPrivateOnceAndLoadedAgain) {
  auto& logs = test::LogCapture::get();
  logs.take();
  test::TempDir dir;
  auto first = load_or_create_identity_key(dir.path());
  ASSERT_TRUE(first) << first.error().message;

  const auto path = dir / "identity.key";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string content = slurp(path);
  EXPECT_EQ(content.size(), 64u);
  EXPECT_EQ(content.find_first_not_of("0123456789abcdef"), std::string::npos) << content;
  EXPECT_EQ(content, crypto::identity_key_file_text(*first));
  // Only the key file is left: the temporary file it was written through is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  auto records = logs.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::info);
  EXPECT_EQ(records[0].target, "krv_crypto::identity");
  EXPECT_EQ(records[0].message, "nowy klucz tozsamosci: " + crypto::short_key_id(first->public_key_text()));

  auto second = load_or_create_identity_key(dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_EQ(slurp(path), content);
  EXPECT_TRUE(logs.take().empty());
}

TEST(IdentityKeyFile, ContentTable) {
  std::string upper(kSeed);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string content;
    bool ok;
  };
  for (const Case& c : {
           Case{std::string(kSeed) + "\n", true},
           Case{upper, true},
           Case{std::string(kSeed.substr(1)), false},
           Case{std::string(kSeed) + "a", false},
           Case{std::string(kSeed.substr(1)) + "x", false},
           Case{"", false},
       }) {
    test::TempDir dir;
    put(dir / "identity.key", c.content);
    auto key = load_or_create_identity_key(dir.path());
    ASSERT_EQ(key.has_value(), c.ok) << c.content;
    if (c.ok) {
      EXPECT_EQ(crypto::identity_key_file_text(*key), kSeed);
    } else {
      EXPECT_EQ(key.error().message, "uszkodzony identity.key");
    }
    EXPECT_EQ(slurp(dir / "identity.key"), c.content) << "the file must be left as it was";
  }
}

TEST(IdentityKeyFile, UnreadableOrUncreatableIsAnOsError) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "identity.key");
  auto unreadable = load_or_create_identity_key(dir.path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().sys_errno, EISDIR);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "identity.key"));

  auto no_dir = load_or_create_identity_key(dir / "missing");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().sys_errno, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(IdentityKeyFile, RacingCreatorsEndWithTheStoredKey) {
  for (int round = 0; round < 20; ++round) {
    test::TempDir dir;
    std::optional<Result<crypto::IdentityKey>> a, b;
    std::thread ta([&] { a = load_or_create_identity_key(dir.path()); });
    std::thread tb([&] { b = load_or_create_identity_key(dir.path()); });
    ta.join();
    tb.join();
    ASSERT_TRUE(*a && *b);
    std::string stored = slurp(dir / "identity.key");
    EXPECT_EQ(crypto::identity_key_file_text(**a), stored);
    EXPECT_EQ(crypto::identity_key_file_text(**b), stored);
  }
  test::LogCapture::get().take();
}

}  // namespace
}  // namespace pontra::identity
