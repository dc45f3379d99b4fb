#include "shell/config/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "crypto/password.hpp"
#include "engine/identity/identity_record.hpp"
#include "engine/util/json.hpp"
#include "engine/util/text.hpp"
#include "shell/config/persist.hpp"
#include "shell/config/signal_url.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::config {
namespace {

using namespace std::chrono_literals;

const std::string kStoreKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kIdKey = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
const std::string kHash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaA";

using ::pontra::test::slurp;

using ::pontra::test::put;

ino_t inode(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

Config stored_config() {
  Config c;
  c.device_id = "111222333";
  c.device_key = kStoreKey;
  c.name = "Biuro";
  c.signal_url = primary_signal_url();
  return c;
}

std::vector<test::LogRecord> lines_at(log::Level level, std::vector<test::LogRecord> records) {
  std::erase_if(records, [&](const test::LogRecord& r) { return r.level != level || r.target != "app"; });
  return records;
}

class SettingsFiles : public ::testing::Test {
 protected:
  void SetUp() override { test::LogCapture::get().take(); }

  std::filesystem::path config_path() const { return dir_ / "config.json"; }
  std::filesystem::path identity_path() const { return dir_ / "identity.json"; }
  void put_config(const Config& c) { put(config_path(), config_to_pretty_json(c)); }
  Config load(const util::Clock& clock = util::system_clock()) { return load_config(dir_.path(), clock); }

  test::TempDir dir_;
};

TEST_F(SettingsFiles, NoFilesGivesFreshRecordAndWritesBoth) {
  const Config c = load();
  EXPECT_TRUE(identity::is_device_key(c.device_key));
  EXPECT_EQ(c.device_key, util::ascii_lower(c.device_key));
  EXPECT_FALSE(c.device_id);
  EXPECT_EQ(c.name, "Pontra");
  EXPECT_EQ(c.signal_url, primary_signal_url());

  EXPECT_EQ(slurp(config_path()), config_to_pretty_json(c));
  auto id = identity::read_identity_json(identity_path());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->device_key, c.device_key);
  EXPECT_TRUE(lines_at(log::Level::warn, test::LogCapture::get().take()).empty());

  // A second load finds its own files and changes nothing.
  const ino_t before = inode(identity_path());
  EXPECT_EQ(load(), c);
  EXPECT_EQ(inode(identity_path()), before);
}

TEST_F(SettingsFiles, IdentityFileWinsAndSurvivesCorruptConfig) {
  struct Case {
    const char* name;
    std::string config_text;
    bool config_kept;  // the other settings of config.json survive
  };
  Config other = stored_config();
  other.hide_id = true;
  std::string short_key = config_to_pretty_json(other);
  short_key.replace(short_key.find(kStoreKey), kStoreKey.size(), kStoreKey.substr(1));
  const Case cases[] = {
      {"valid config", config_to_pretty_json(other), true},
      {"broken json", "{\"device_key\":", false},
      {"malformed device key", short_key, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(config_path(), c.config_text);
    put(identity_path(), identity::serialize_identity({std::nullopt, kIdKey, kHash, std::nullopt}));

    const Config loaded = load();
    EXPECT_FALSE(loaded.device_id);  // the identity's null wins over config.json's ID
    EXPECT_EQ(loaded.device_key, kIdKey);
    EXPECT_EQ(loaded.unattended_password_hash, kHash);
    EXPECT_EQ(loaded.hide_id, c.config_kept);
    EXPECT_EQ(loaded.name, c.config_kept ? "Biuro" : "Pontra");

    // config.json now holds the record, with the hash left to identity.json.
    Config on_disk = loaded;
    on_disk.unattended_password_hash.reset();
    EXPECT_EQ(slurp(config_path()), config_to_pretty_json(on_disk));
  }
}

// Names in the data folder that hold ".bad-", sorted.
std::vector<std::string> bad_copies(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".bad-") != std::string::npos) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The saved settings with one value of the wrong type: unreadable as a whole.
std::string wrong_type_config() {
  std::string text = config_to_pretty_json(stored_config());
  const std::string upnp = "\"upnp\": false";
  text.replace(text.find(upnp), upnp.size(), "\"upnp\": \"no\"");
  return text;
}

TEST_F(SettingsFiles, UnreadableSettingsAreMovedAsideBeforeTheyAreReplaced) {
  const std::string bad = wrong_type_config();
  const std::string identity_text = identity::serialize_identity({"555666777", kIdKey, std::nullopt, std::nullopt});
  util::ManualClock clock(util::Clock::wall_time_point(std::chrono::seconds(1'750'000'000)));
  // Five bad starts, two of them in the same second: the newest three copies stay.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    if (round != 2) clock.advance(10s);
    put(config_path(), bad);
    ::chmod(config_path().c_str(), 0644);
    put(identity_path(), identity_text);
    const Config loaded = load(clock);
    EXPECT_FALSE(loaded.temporary_key);
    EXPECT_EQ(loaded.device_key, kIdKey);
    EXPECT_EQ(loaded.device_id, "555666777");
    EXPECT_EQ(loaded.name, "Pontra");
    EXPECT_EQ(slurp(config_path()), config_to_pretty_json(loaded));

    const long long at = util::unix_seconds(clock.wall()) + (round == 2 ? 1 : 0);
    const std::filesystem::path copy = dir_ / fmt::format("config.json.bad-{}", at);
    EXPECT_EQ(slurp(copy), bad);
    EXPECT_EQ(mode_of(copy), 0600u);
    auto warn = lines_at(log::Level::warn, test::LogCapture::get().take());
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].message, "config.json nieczytelny - przeniesiony do " + copy.string());
  }
  EXPECT_EQ(bad_copies(dir_.path()),
            (std::vector<std::string>{"config.json.bad-1750000021", "config.json.bad-1750000030",
                                      "config.json.bad-1750000040"}));

  // An unreadable identity.json beside readable settings: the settings' key stands, the old file is kept aside.
  for (const auto& name : bad_copies(dir_.path())) std::filesystem::remove(dir_ / name);
  put_config(stored_config());
  put(identity_path(), "{\"device_key\": 7}");
  const Config loaded = load(clock);
  EXPECT_FALSE(loaded.temporary_key);
  EXPECT_EQ(loaded.device_key, kStoreKey);
  EXPECT_EQ(loaded.name, "Biuro");
  EXPECT_EQ(identity::read_identity_json(identity_path())->device_key, kStoreKey);
  const auto copies = bad_copies(dir_.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0], fmt::format("identity.json.bad-{}", util::unix_seconds(clock.wall())));
  EXPECT_EQ(slurp(dir_ / copies[0]), "{\"device_key\": 7}");
}

// While a stored key exists but cannot be read, no new key is made: the run gets a key of its own that is never
// written, and both files stay exactly as they were for repair.
TEST_F(SettingsFiles, NoNewDeviceKeyWhileTheStoredOneIsUnreadable) {
  struct Case {
    const char* what;
    std::optional<std::string> config_text;
    std::optional<std::string> identity_text;
  };
  const Case cases[] = {
      {"wrong type in config.json, identity.json missing", wrong_type_config(), std::nullopt},
      {"config.json cut short, identity.json missing", std::string("{\"device_key\": \"") + kStoreKey, std::nullopt},
      {"identity.json unreadable, config.json missing", std::nullopt, std::string("{\"device_key\": \"abc\"}")},
      {"both unreadable", wrong_type_config(), std::string("{")},
  };
  std::optional<std::string> first_key;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(config_path());
    std::filesystem::remove(identity_path());
    if (c.config_text) put(config_path(), *c.config_text);
    if (c.identity_text) put(identity_path(), *c.identity_text);
    test::LogCapture::get().take();

    const Config loaded = load();
    EXPECT_TRUE(loaded.temporary_key);
    EXPECT_TRUE(identity::is_device_key(loaded.device_key));
    EXPECT_NE(loaded.device_key, kStoreKey);
    EXPECT_FALSE(loaded.device_id);
    EXPECT_EQ(loaded.name, "Pontra");
    if (!first_key) first_key = loaded.device_key;
    EXPECT_EQ(loaded.device_key, *first_key) << "one temporary key for the whole run";
    auto warn = lines_at(log::Level::warn, test::LogCapture::get().take());
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_TRUE(warn[0].message.starts_with("tożsamość urządzenia nieczytelna (")) << warn[0].message;

    // Neither the load nor a later save writes, moves or creates anything.
    save_config(loaded, dir_.path());
    auto cli = save_config_for_cli(loaded, dir_.path());
    ASSERT_FALSE(cli);
    EXPECT_EQ(cli.error().message, kTemporaryKeyError);
    EXPECT_EQ(std::filesystem::exists(config_path()), c.config_text.has_value());
    if (c.config_text) {
      EXPECT_EQ(slurp(config_path()), *c.config_text);
    }
    EXPECT_EQ(std::filesystem::exists(identity_path()), c.identity_text.has_value());
    if (c.identity_text) {
      EXPECT_EQ(slurp(identity_path()), *c.identity_text);
    }
    EXPECT_TRUE(bad_copies(dir_.path()).empty());
    EXPECT_EQ(load(), loaded) << "the next start finds the same files";
  }
}

TEST_F(SettingsFiles, HashInConfigUsedOnlyWithoutOneInIdentity) {
  Config c = stored_config();
  c.unattended_password_hash = kHash;
  put_config(c);
  const Config loaded = load();
  EXPECT_EQ(loaded.unattended_password_hash, kHash);
  EXPECT_EQ(identity::read_identity_json(identity_path())->unattended_password_hash, kHash);
  EXPECT_EQ(slurp(config_path()).find(kHash), std::string::npos);
  EXPECT_NE(slurp(config_path()).find("\"unattended_password_hash\": null"), std::string::npos);
}

TEST_F(SettingsFiles, ForceRelayExpiresAfterADay) {
  const auto now = util::Clock::wall_time_point(std::chrono::seconds(1'750'000'000));
  struct Case {
    const char* name;
    std::optional<std::uint64_t> since;
    util::Clock::wall_time_point clock;
    bool stays_on;
  };
  const Case cases[] = {
      {"no date", std::nullopt, now, false},
      {"exactly a day", 1'750'000'000 - 86'400, now, true},
      {"a day and a second", 1'750'000'000 - 86'401, now, false},
      {"in the future", 1'750'000'000 + 100, now, true},
      {"clock before the epoch", std::nullopt, util::Clock::wall_time_point(-10s), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config stored = stored_config();
    stored.force_relay = true;
    stored.force_relay_since = c.since;
    put_config(stored);
    const Config loaded = load(util::ManualClock(c.clock));
    EXPECT_EQ(loaded.force_relay, c.stays_on);
    EXPECT_EQ(loaded.force_relay_since, c.stays_on ? c.since : std::nullopt);
    EXPECT_EQ(load_config(dir_.path(), util::ManualClock(c.clock)).force_relay, c.stays_on) << "persisted";

    auto info = lines_at(log::Level::info, test::LogCapture::get().take());
    if (c.stays_on) {
      EXPECT_TRUE(info.empty());
    } else {
      ASSERT_EQ(info.size(), 1u);
      EXPECT_EQ(info[0].message, "tylko przez serwer: wyłączone (minęło 24 h albo brak daty włączenia)");
    }
  }
}

TEST_F(SettingsFiles, SignalAddressRepair) {
  struct Case {
    std::string stored;
    std::string expected;
    bool warns;
  };
  const Case cases[] = {
      {"ws://signal.example.org/ws?x=1", "wss://signal.example.org/ws?x=1", true},
      {"WS://Signal.example.org/ws", "wss://Signal.example.org/ws", true},
      {"  ws://signal.example.org  ", "wss://signal.example.org", true},
      {"https://signal.example.org/ws", primary_signal_url(), true},
      {"", primary_signal_url(), true},
      {"ws://", primary_signal_url(), true},
      {"ws:///ws", primary_signal_url(), true},
      {"ws://localhost:8080/ws", "ws://localhost:8080/ws", false},
      {"wss://custom.example:8443/ws", "wss://custom.example:8443/ws", false},
      {fallback_signal_url(), primary_signal_url(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Config stored = stored_config();
    stored.signal_url = c.stored;
    put_config(stored);
    EXPECT_EQ(load().signal_url, c.expected);
    auto warn = lines_at(log::Level::warn, test::LogCapture::get().take());
    ASSERT_EQ(warn.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(warn[0].message, "adres serwera bez TLS zamieniony na wss://");
    }
  }
}

TEST_F(SettingsFiles, LegacyPlainPasswordIsHashedAndLeavesBothFiles) {
  struct Case {
    const char* name;
    bool in_identity;  // the plain password sits in identity.json instead of config.json
    std::string plain;
    std::optional<std::string> hash;
  };
  const Case cases[] = {
      {"in config.json", false, "Tajne-hasło-1", std::nullopt},
      {"in identity.json", true, "Tajne-hasło-1", std::nullopt},
      {"empty", false, "", std::nullopt},
      {"hash already there", false, "Tajne-hasło-1", kHash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config stored = stored_config();
    stored.unattended_password_hash = c.hash;
    std::string config_text = config_to_pretty_json(stored);
    std::string identity_text = identity::serialize_identity({stored.device_id, kStoreKey, c.hash, std::nullopt});
    std::string& target = c.in_identity ? identity_text : config_text;
    target.insert(target.size() - 2, ",\n  \"unattended_password\": \"" + c.plain + "\"");
    put(config_path(), config_text);
    put(identity_path(), identity_text);

    const Config loaded = load();
    EXPECT_FALSE(loaded.unattended_password);
    if (c.hash) {
      EXPECT_EQ(loaded.unattended_password_hash, c.hash);
    } else if (c.plain.empty()) {
      EXPECT_FALSE(loaded.unattended_password_hash);
    } else {
      ASSERT_TRUE(loaded.unattended_password_hash);
      EXPECT_TRUE(loaded.unattended_password_hash->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
      EXPECT_EQ(identity::read_identity_json(identity_path())->unattended_password_hash,
                loaded.unattended_password_hash);
    }
    for (const auto& file : {config_path(), identity_path()}) {
      const std::string text = slurp(file);
      EXPECT_EQ(text.find("\"unattended_password\""), std::string::npos) << file;
      if (!c.plain.empty()) {
        EXPECT_EQ(text.find(c.plain), std::string::npos) << file;
      }
    }
    std::filesystem::remove(identity_path());
  }
}

TEST_F(SettingsFiles, WriteFailures) {
  // A folder where a file should be makes the rename fail, also for root.
  std::filesystem::create_directory(config_path());
  const Config c = load();
  auto warn = lines_at(log::Level::warn, test::LogCapture::get().take());
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_TRUE(warn[0].message.starts_with("zapis config.json: ")) << warn[0].message;
  EXPECT_TRUE(identity::read_identity_json(identity_path()));

  std::filesystem::remove(config_path());
  std::filesystem::remove(identity_path());
  put_config(stored_config());
  std::filesystem::create_directory(identity_path());
  Config changed = stored_config();
  changed.name = "Inna";
  EXPECT_FALSE(save_config_for_cli(changed, dir_.path()));
  EXPECT_EQ(slurp(config_path()), config_to_pretty_json(stored_config()));

  std::filesystem::remove(identity_path());
  EXPECT_TRUE(save_config_for_cli(changed, dir_.path()));
  EXPECT_EQ(*config_from_json(slurp(config_path())), changed);
}

TEST_F(SettingsFiles, PersistAndSnapshot) {
  Config c = stored_config();
  c.unattended_password_hash = kHash;
  c.ask_own_device_files = true;
  c.record_auto = true;
  SettingsCell cell(c);

  std::vector<std::pair<std::filesystem::path, Config>> approved;
  persist_settings(cell, dir_.path(),
                   [&](const std::filesystem::path& d, const Config& cfg) { approved.emplace_back(d, cfg); });
  ASSERT_EQ(approved.size(), 1u);
  EXPECT_EQ(approved[0].first, dir_.path());
  EXPECT_EQ(approved[0].second, c);
  EXPECT_EQ(identity::read_identity_json(identity_path())->unattended_password_hash, kHash);
  EXPECT_EQ(config_from_json(slurp(config_path()))->unattended_password_hash, std::nullopt);

  std::vector<std::string> sent;
  config_snapshot(
      cell, [&](json::Value v) { sent.push_back(json::write(v, json::Style::compact, json::KeyOrder::as_built)); });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0],
      R"({"name":"Biuro","record_auto":true,"mask_passwords":true,"allow_own_device_files":false,"keep_awake":true})");
  config_snapshot(cell, nullptr);  // no host service: nothing happens
}

}  // namespace
}  // namespace pontra::config
