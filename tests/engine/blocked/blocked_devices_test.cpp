#include "engine/blocked/blocked_devices.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::blocked {
namespace {

using test::LogCapture;
using test::TempDir;

using ::pontra::test::slurp;

using ::pontra::test::put;

BlockedDevice dev(std::string id, std::uint64_t since, std::optional<std::string> alias = std::nullopt,
                  std::optional<std::string> acct = std::nullopt) {
  return BlockedDevice{id, "name " + id, std::move(alias), std::move(acct), since};
}

BlockedStore store_of(std::optional<std::filesystem::path> path, std::vector<BlockedDevice> list) {
  BlockedStore s;
  s.path = std::move(path);
  for (auto& d : list) {
    std::string key = d.from_id;
    s.devices.emplace(std::move(key), std::move(d));
  }
  return s;
}

bool logged(const std::vector<test::LogRecord>& records, std::string_view text) {
  for (const auto& r : records)
    if (r.target == "krv_core::blocked" && r.message == text) return true;
  return false;
}

TEST(BlockedDevices, SavedFileIsNewestFirstStableByIdWithNullAliasAndNoAbsentAcct) {
  TempDir dir;
  const auto path = dir / "state" / std::string(kFileName);
  auto store = store_of(path, {dev("300", 10), dev("100", 20, "Ala"), dev("200", 10, std::nullopt, "acct-1")});
  ASSERT_TRUE(save_blocked_devices(store));
  EXPECT_EQ(slurp(path),
            "[\n"
            "  {\n"
            "    \"from_id\": \"100\",\n"
            "    \"name\": \"name 100\",\n"
            "    \"alias\": \"Ala\",\n"
            "    \"since\": 20\n"
            "  },\n"
            "  {\n"
            "    \"from_id\": \"200\",\n"
            "    \"name\": \"name 200\",\n"
            "    \"alias\": null,\n"
            "    \"acct\": \"acct-1\",\n"
            "    \"since\": 10\n"
            "  },\n"
            "  {\n"
            "    \"from_id\": \"300\",\n"
            "    \"name\": \"name 300\",\n"
            "    \"alias\": null,\n"
            "    \"since\": 10\n"
            "  }\n"
            "]");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto snap = blocked_devices_snapshot(store);
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].from_id, "100");
  EXPECT_EQ(snap[1].from_id, "200");
  EXPECT_EQ(snap[2].from_id, "300");

  // What was written reads back the same.
  EXPECT_EQ(read_blocked_devices(path).devices, store.devices);
}

TEST(BlockedDevices, EmptyListIsAnEmptyArrayAndNoPathWritesNothing) {
  TempDir dir;
  const auto path = dir / std::string(kFileName);
  ASSERT_TRUE(save_blocked_devices(store_of(path, {})));
  EXPECT_EQ(slurp(path), "[]");
  EXPECT_TRUE(save_blocked_devices(store_of(std::nullopt, {dev("1", 1)})));
}

TEST(BlockedDevices, ReadingAcceptsOptionalsAndLaterDuplicateWins) {
  const auto r = parse_blocked_devices(R"([{"from_id":"1","name":"a","since":5,"extra":[1]},)"
                                       R"({"from_id":"2","name":"b","alias":null,"acct":null,"since":6},)"
                                       R"({"from_id":"1","name":"c","alias":"x","acct":"y","since":7}])");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at("1"), (BlockedDevice{"1", "c", "x", "y", 7}));
  EXPECT_EQ(r->at("2"), (BlockedDevice{"2", "b", std::nullopt, std::nullopt, 6}));
}

TEST(BlockedDevices, UnreadableFileIsAnEmptyListAndIsOverwrittenAtTheNextSave) {
  const std::string_view bad[] = {
      R"([{"from_id":"1","name":"a"}])",                      // no since
      R"([{"from_id":"1","name":"a","since":1,"since":2}])",  // key twice
      R"([{"from_id":"1","name":"a","since":-1}])",           // negative
      R"([{"from_id":1,"name":"a","since":1}])",              // wrong type
      R"([{"from_id":"1","name":null,"since":1}])",           // null for a required text
      R"({"from_id":"1","name":"a","since":1})",              // not an array
      R"([["1","a",null,null,1]])",                           // records are objects only
      "[",                                                    // not JSON
  };
  TempDir dir;
  const auto path = dir / std::string(kFileName);
  const std::string unreadable = "zablokowane urzadzenia: plik nieczytelny - pusta lista, plik przeniesiony do ";
  auto moved_line = [&](const std::vector<test::LogRecord>& records) {
    for (const auto& r : records) {
      if (r.target == "krv_core::blocked" && r.message.starts_with(unreadable)) return r.message.substr(unreadable.size());
    }
    return std::string();
  };
  auto bad_copies = [&] {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename().native().starts_with(std::string(kFileName) + ".bad-")) out.push_back(e.path());
    }
    return out;
  };
  LogCapture::get().take();
  for (std::string_view text : bad) {
    put(path, text);
    auto store = read_blocked_devices(path);
    EXPECT_TRUE(store.devices.empty()) << text;
    EXPECT_EQ(store.path, path);
    // Moved aside whole, so the next save cannot destroy what it held.
    const auto copy = moved_line(LogCapture::get().take());
    ASSERT_FALSE(copy.empty()) << text;
    EXPECT_EQ(pontra::test::slurp(copy), text);
    EXPECT_FALSE(std::filesystem::exists(path)) << text;
  }
  EXPECT_EQ(bad_copies().size(), 3u) << "the newest three are kept";
  // A valid list padded past 4 MiB is not ours and is not read; the save after it keeps the copy.
  const std::string padded = R"([{"from_id":"1","name":"a","since":1}])" + std::string(4 * 1024 * 1024, ' ');
  put(path, padded);
  auto store = read_blocked_devices(path);
  EXPECT_TRUE(store.devices.empty());
  const auto copy = moved_line(LogCapture::get().take());
  ASSERT_FALSE(copy.empty());
  add_blocked_device(store, "9", "n", std::nullopt, std::nullopt, 1);
  EXPECT_EQ(read_blocked_devices(path).devices.size(), 1u);
  EXPECT_EQ(pontra::test::slurp(copy), padded);

  LogCapture::get().take();
  auto missing = read_blocked_devices(dir / "nothing.json");
  EXPECT_TRUE(missing.devices.empty());
  EXPECT_EQ(missing.path, dir / "nothing.json");
  EXPECT_TRUE(moved_line(LogCapture::get().take()).empty());  // a first start has no file yet
}

TEST(BlockedDevices, AddReplacesTruncatesAndEvictsTheOldestFirstInIdOrder) {
  BlockedStore store;
  const std::string long_name = std::string(70, 'a') + "\xC5\xBC";  // 71 characters
  add_blocked_device(store, "5", long_name, "al", "ac", 100);
  EXPECT_EQ(store.devices.at("5").name, std::string(64, 'a'));
  std::string polish;
  for (int i = 0; i < 70; ++i) polish += "\xC5\xBC";  // ż, two bytes each
  add_blocked_device(store, "5", polish, std::nullopt, std::nullopt, 200);
  EXPECT_EQ(store.devices.size(), 1u);
  EXPECT_EQ(store.devices.at("5").name.size(), 128u);
  EXPECT_EQ(store.devices.at("5").since, 200u);
  EXPECT_FALSE(store.devices.at("5").alias);
  // A stray byte counts as one character and is kept as it came.
  add_blocked_device(store, "5", std::string(63, 'a') + "\xFF" + "bc", std::nullopt, std::nullopt, 300);
  EXPECT_EQ(store.devices.at("5").name, std::string(63, 'a') + "\xFF");

  store.devices.clear();
  // 500 entries, two of them sharing the smallest `since`.
  for (int i = 0; i < 500; ++i) {
    const std::string id = "d" + std::to_string(1000 + i);
    store.devices[id] = BlockedDevice{id, "n", std::nullopt, std::nullopt, static_cast<std::uint64_t>(i < 2 ? 1 : 50)};
  }
  add_blocked_device(store, "new", "n", std::nullopt, std::nullopt, 60);
  EXPECT_EQ(store.devices.size(), kMaxDevices);
  EXPECT_FALSE(is_blocked(store, "d1000"));
  EXPECT_TRUE(is_blocked(store, "d1001"));
  EXPECT_TRUE(is_blocked(store, "new"));
}

TEST(BlockedDevices, AnEmptyDeviceIdIsRefused) {
  TempDir dir;
  const auto path = dir / std::string(kFileName);
  BlockedStore store;
  store.path = path;
  EXPECT_FALSE(add_blocked_device(store, "", "Zly", std::nullopt, "acc", 5));
  EXPECT_TRUE(store.devices.empty());
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing to save";
  EXPECT_TRUE(add_blocked_device(store, "7", "Zly", std::nullopt, std::nullopt, 5));
  EXPECT_EQ(read_blocked_devices(path).devices.size(), 1u);
}

TEST(BlockedDevices, RemoveSavesOnlyWhenListed) {
  TempDir dir;
  const auto path = dir / std::string(kFileName);
  auto store = store_of(path, {dev("1", 1), dev("2", 2)});
  EXPECT_FALSE(remove_blocked_device(store, "3"));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(remove_blocked_device(store, "1"));
  const auto back = read_blocked_devices(path);
  ASSERT_EQ(back.devices.size(), 1u);
  EXPECT_TRUE(is_blocked(back, "2"));
}

TEST(BlockedDevices, FailedSaveIsLoggedAndReported) {
  TempDir dir;
  put(dir / "not-a-folder", "x");
  auto store = store_of(dir / "not-a-folder" / std::string(kFileName), {dev("1", 1)});
  LogCapture::get().take();
  EXPECT_FALSE(save_blocked_devices(store));
  bool seen = false;
  for (const auto& r : LogCapture::get().take())
    seen |= r.level == log::Level::warn && r.message.starts_with("zapis zablokowanych urzadzen: ");
  EXPECT_TRUE(seen);
}

class BlockedMigration : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path new_path = dir / "new" / std::string(kFileName);
  std::filesystem::path old_path = dir / "old" / std::string(kFileName);
  void SetUp() override {
    std::filesystem::create_directories(new_path.parent_path());
    std::filesystem::create_directories(old_path.parent_path());
    LogCapture::get().take();
  }
};

TEST_F(BlockedMigration, OldEntriesAreAddedSavedLoggedAndTheOldFileRemoved) {
  auto old_list = store_of(old_path, {dev("1", 1), dev("2", 2)});
  ASSERT_TRUE(save_blocked_devices(old_list));
  auto new_list = store_of(new_path, {BlockedDevice{"2", "kept", "a", std::nullopt, 9}});
  auto merged = migrate_blocked_devices(new_list, old_list);
  EXPECT_EQ(merged.path, new_path);
  ASSERT_EQ(merged.devices.size(), 2u);
  EXPECT_EQ(merged.devices.at("2").name, "kept");
  EXPECT_EQ(read_blocked_devices(new_path).devices, merged.devices);
  EXPECT_FALSE(std::filesystem::exists(old_path));
  EXPECT_TRUE(logged(LogCapture::get().take(), "zablokowane urzadzenia przeniesione z " + old_path.string()));
}

TEST_F(BlockedMigration, SamePathOrNoOldPathChangesNothingOnDisk) {
  put(new_path, "[]");
  auto r = migrate_blocked_devices(store_of(new_path, {}), store_of(new_path, {dev("1", 1)}));
  EXPECT_TRUE(r.devices.empty());
  EXPECT_EQ(slurp(new_path), "[]");
  auto r2 = migrate_blocked_devices(store_of(new_path, {}), store_of(std::nullopt, {dev("1", 1)}));
  EXPECT_TRUE(r2.devices.empty());
  EXPECT_EQ(slurp(new_path), "[]");
}

TEST_F(BlockedMigration, EmptyOldListRemovesTheOldFileWithoutSavingOrLogging) {
  put(old_path, "[]");
  auto r = migrate_blocked_devices(store_of(new_path, {}), store_of(old_path, {}));
  EXPECT_TRUE(r.devices.empty());
  EXPECT_FALSE(std::filesystem::exists(old_path));
  EXPECT_FALSE(std::filesystem::exists(new_path));
  EXPECT_TRUE(LogCapture::get().take().empty());
}

TEST_F(BlockedMigration, OldFileStaysWhenTheMergedListCannotBeSaved) {
  put(dir / "blocker", "x");
  auto old_list = store_of(old_path, {dev("1", 1)});
  ASSERT_TRUE(save_blocked_devices(old_list));
  auto r = migrate_blocked_devices(store_of(dir / "blocker" / std::string(kFileName), {}), old_list);
  EXPECT_TRUE(is_blocked(r, "1"));  // kept in memory, saved again at the next change
  EXPECT_TRUE(std::filesystem::exists(old_path));
  EXPECT_FALSE(logged(LogCapture::get().take(), "zablokowane urzadzenia przeniesione z " + old_path.string()));
}

}  // namespace
}  // namespace pontra::blocked
