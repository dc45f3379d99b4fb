#include "engine/identity/identity_record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::identity {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kUpperKey = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

using ::pontra::test::slurp;

using ::pontra::test::put;

ino_t inode(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(IdentityRecord, ReadTable) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Identity> expected;
  };
  const Case cases[] = {
      {"full", R"({"device_id":"123456789","device_key":")" + kKey + R"(","unattended_password_hash":"$argon2id$x"})",
       Identity{"123456789", kKey, "$argon2id$x", std::nullopt}},
      {"key only", R"({"device_key":")" + kKey + R"("})", Identity{std::nullopt, kKey, std::nullopt, std::nullopt}},
      {"null device id", R"({"device_id":null,"device_key":")" + kKey + R"("})",
       Identity{std::nullopt, kKey, std::nullopt, std::nullopt}},
      {"upper-case key kept", R"({"device_key":")" + kUpperKey + R"("})",
       Identity{std::nullopt, kUpperKey, std::nullopt, std::nullopt}},
      {"unknown key ignored", R"({"note":"x","device_key":")" + kKey + R"("})",
       Identity{std::nullopt, kKey, std::nullopt, std::nullopt}},
      {"legacy password read", R"({"device_key":")" + kKey + R"(","unattended_password":"pw"})",
       Identity{std::nullopt, kKey, std::nullopt, "pw"}},
      {"surrounding white space", " \n{\"device_key\":\"" + kKey + "\"}\n ",
       Identity{std::nullopt, kKey, std::nullopt, std::nullopt}},
      {"key of 63", R"({"device_key":")" + kKey.substr(1) + R"("})", std::nullopt},
      {"key of 65", R"({"device_key":")" + kKey + R"(0"})", std::nullopt},
      {"key with g", R"({"device_key":"g)" + kKey.substr(1) + R"("})", std::nullopt},
      {"no key", R"({"device_id":"1"})", std::nullopt},
      {"null key", R"({"device_key":null})", std::nullopt},
      {"key twice", R"({"device_key":")" + kKey + R"(","device_key":")" + kKey + R"("})", std::nullopt},
      {"unknown key twice", R"({"note":1,"note":2,"device_key":")" + kKey + R"("})", std::nullopt},
      {"text after the object", R"({"device_key":")" + kKey + R"("} x)", std::nullopt},
      {"device id a number", R"({"device_id":123,"device_key":")" + kKey + R"("})", std::nullopt},
      {"array", R"([null,")" + kKey + R"("])", std::nullopt},
      {"not UTF-8", "{\"device_id\":\"\xff\",\"device_key\":\"" + kKey + "\"}", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    put(dir / "identity.json", c.text);
    EXPECT_EQ(read_identity_json(dir / "identity.json"), c.expected) << c.name;
  }
  test::TempDir dir;
  EXPECT_EQ(read_identity_json(dir / "identity.json"), std::nullopt) << "missing file";
}

TEST(IdentityRecord, CanonicalLayout) {
  EXPECT_EQ(serialize_identity(Identity{std::nullopt, kKey, std::nullopt, "legacy"}),
            "{\n  \"device_id\": null,\n  \"device_key\": \"" + kKey + "\"\n}");
  EXPECT_EQ(serialize_identity(Identity{"123456789", kUpperKey, "$argon2id$v=19$m=1", std::nullopt}),
            "{\n  \"device_id\": \"123456789\",\n  \"device_key\": \"" + kUpperKey +
                "\",\n  \"unattended_password_hash\": \"$argon2id$v=19$m=1\"\n}");
}

TEST(IdentityRecord, SaveWritesOnlyChanges) {
  test::TempDir dir;
  const auto path = dir / "identity.json";
  Identity record{"123456789", kKey, "$argon2id$h", std::nullopt};

  auto first = write_identity_if_changed(path, record);
  ASSERT_TRUE(first && *first);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const ino_t written = inode(path);

  // An unchanged record leaves the very same file in place.
  auto again = write_identity_if_changed(path, record);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  save_identity_json(path, record);
  EXPECT_EQ(inode(path), written);

  // A file holding the legacy password differs from any saved record, so it is rewritten without it.
  put(path, R"({"device_id":"123456789","device_key":")" + kKey +
                R"(","unattended_password_hash":"$argon2id$h","unattended_password":"pw","note":1})");
  save_identity_json(path, record);
  EXPECT_EQ(slurp(path), serialize_identity(record));
  EXPECT_EQ(slurp(path).find("unattended_password\""), std::string::npos);
  EXPECT_EQ(read_identity_json(path), record);

  record.device_id.reset();
  save_identity_json(path, record);
  EXPECT_EQ(read_identity_json(path), record);
  EXPECT_NE(slurp(path).find("\"device_id\": null"), std::string::npos);
}

TEST(IdentityRecord, FailedWriteIsLoggedAndKeepsNothingPartial) {
  auto& logs = test::LogCapture::get();
  logs.take();
  test::TempDir dir;
  put(dir / "file", "x");
  const auto path = dir / "file" / "identity.json";  // the parent is a file: the write must fail
  Identity record{std::nullopt, kKey, std::nullopt, std::nullopt};
  EXPECT_FALSE(write_identity_if_changed(path, record));
  save_identity_json(path, record);
  auto records = logs.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::warn);
  EXPECT_TRUE(records[0].message.starts_with("zapis tożsamości: ")) << records[0].message;
  EXPECT_EQ(slurp(dir / "file"), "x");
}

}  // namespace
}  // namespace pontra::identity
