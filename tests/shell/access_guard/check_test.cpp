// The start-up check on real files in a temporary data folder: the first protected start, outside changes that
// weaken or do not, a held change left by an earlier run, unreadable records, and the approvals of the
// application's and the command line's own changes.

#include "shell/access_guard/check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "engine/util/json.hpp"
#include "engine/util/json_writer.hpp"
#include "shell/access_guard/files.hpp"
#include "shell/config/store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::access_guard {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo";
constexpr std::string_view kOtherHash = "$argon2id$v=19$m=19456,t=2,p=1$b3RoZXJzYWx0$b3RoZXJoYXNo";
constexpr std::string_view kAccount = R"({"account_hash":"h1","account_pub":"p1","name":"Firma"})";

std::string text_at(const json::Value& v, std::string_view key) {
  const json::Value* found = v.find(key);
  return found && found->is_string() ? std::string(*found->as_string()) : "<none>";
}

class GuardCheck : public ::testing::Test {
 protected:
  GuardCheck() { test::LogCapture::get().take(); }

  fs::path file(std::string_view name) const { return dir_ / name; }
  void write(std::string_view name, std::string_view text) const {
    std::ofstream(file(name), std::ios::binary) << text;
  }
  std::string read(std::string_view name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // One start: the settings as the loader gives them, then the check.
  std::optional<PendingAccessChange> start() {
    config_ = config::load_config(dir_.path());
    return access_guard_check(dir_.path(), config_);
  }
  // Settings written behind the application's back.
  void change_outside(const std::function<void(config::Config&)>& f) {
    config::Config c = config::load_config(dir_.path());
    f(c);
    config::save_config(c, dir_.path());
  }
  config::Access approved() const {
    auto a = read_access_json(dir_.path());
    EXPECT_TRUE(a);
    return a ? *a : config::Access();
  }
  // A protected installation with a password and a bound account, approved by a first start.
  void installed() {
    config::Config c = config::default_config();
    c.unattended_password_hash = std::string(kHash);
    config::save_config(c, dir_.path());
    write("account.json", kAccount);
    ASSERT_FALSE(start());
  }
  static std::vector<std::string> messages(log::Level level) {
    std::vector<std::string> out;
    for (const auto& r : test::LogCapture::get().take()) {
      if (r.level == level && r.target == "app") out.push_back(r.message);
    }
    return out;
  }

  test::TempDir dir_;
  config::Config config_;
};

TEST_F(GuardCheck, FirstStartApprovesTheDiskState) {
  installed();
  EXPECT_TRUE(config_.access_guard);
  EXPECT_TRUE(config::load_config(dir_.path()).access_guard);
  const config::Access a = approved();
  EXPECT_EQ(a.password, std::string(kHash));
  EXPECT_EQ(a, config::access_from_config(config_, read_account_json(dir_.path())));
  EXPECT_EQ(read("account.json"), kAccount);
  EXPECT_FALSE(fs::exists(file("access-pending.json")));
  struct stat st {};
  ASSERT_EQ(::stat(file("access.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(messages(log::Level::info),
            std::vector<std::string>{"ustawienia dostępu: pierwsze uruchomienie z ochroną - stan z dysku zatwierdzony"});

  // The next start finds nothing to hold and writes nothing.
  const auto written = fs::last_write_time(file("access.json"));
  EXPECT_FALSE(start());
  EXPECT_EQ(fs::last_write_time(file("access.json")), written);
}

TEST_F(GuardCheck, DeletedApprovedStateHoldsWhatWeakensTheDefaults) {
  installed();
  change_outside([](config::Config& c) {
    c.mask_passwords = false;  // weaker than the default
    c.hide_id = true;          // stronger: passes
  });
  fs::remove(file("access.json"));
  test::LogCapture::get().take();

  const auto held = start();
  ASSERT_TRUE(held);
  const std::vector<std::string> labels = {"unatt.title", "access.account", "privacy.always"};
  EXPECT_EQ(held->labels, labels);
  EXPECT_EQ(held->requested.password, std::string(kHash));
  EXPECT_FALSE(held->requested.mask_passwords);
  EXPECT_EQ(text_at(held->requested.account, "account_pub"), "p1");
  EXPECT_EQ(messages(log::Level::warn),
            (std::vector<std::string>{"brak access.json obok ustawień - porównanie z ustawieniami domyślnymi",
                                      "ustawienia dostępu zmienione poza aplikacją (unatt.title, access.account, "
                                      "privacy.always) - do potwierdzenia, do tego czasu poprzednie"}));

  // Set back in memory and on disk until approval; the stronger change stays.
  EXPECT_FALSE(config_.unattended_password_hash);
  EXPECT_TRUE(config_.mask_passwords);
  EXPECT_TRUE(config_.hide_id);
  const config::Config reloaded = config::load_config(dir_.path());
  EXPECT_FALSE(reloaded.unattended_password_hash);
  EXPECT_TRUE(reloaded.mask_passwords);
  EXPECT_FALSE(fs::exists(file("account.json")));
  EXPECT_EQ(approved(), config::access_from_config(reloaded, json::Value()));
  auto pending = read_pending_access(dir_.path());
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, held->requested);
  EXPECT_EQ(text_at(pending->account, "account_hash"), "h1");

  // The next start offers the same change again from the pending file.
  const auto again = start();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *held);
}

TEST_F(GuardCheck, StrongerOutsideChangeIsApprovedSilently) {
  config::Config c = config::default_config();
  c.mask_passwords = false;
  config::save_config(c, dir_.path());
  ASSERT_FALSE(start());
  EXPECT_FALSE(approved().mask_passwords);

  change_outside([](config::Config& c) { c.mask_passwords = true; });
  test::LogCapture::get().take();
  EXPECT_FALSE(start());
  EXPECT_TRUE(approved().mask_passwords);
  EXPECT_TRUE(messages(log::Level::warn).empty());
}

TEST_F(GuardCheck, LeftoverPendingFile) {
  installed();
  config::Access held = approved();
  held.password = std::string(kOtherHash);
  write_pending_access(dir_.path(), held);

  // Still weakening against the present state: offered, and the file stays.
  auto offered = start();
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->labels, std::vector<std::string>{"unatt.title"});
  EXPECT_EQ(offered->requested, held);
  EXPECT_TRUE(fs::exists(file("access-pending.json")));

  // The same change since made in the application: no longer weakening, so the file goes.
  change_outside([](config::Config& c) { c.unattended_password_hash = std::string(kOtherHash); });
  save_access_settings(dir_.path(), config::load_config(dir_.path()));
  EXPECT_FALSE(start());
  EXPECT_FALSE(fs::exists(file("access-pending.json")));

  // An unreadable one holds nothing and is left in place.
  write("access-pending.json", "{not json");
  EXPECT_FALSE(start());
  EXPECT_EQ(read("access-pending.json"), "{not json");
}

TEST_F(GuardCheck, ApprovedRecordWithExtraOrRepeatedKey) {
  installed();
  const std::string text = read("access.json");
  ASSERT_TRUE(text.starts_with("{\n"));

  write("access.json", "{\n  \"later_key\": [1, 2],\n" + text.substr(2));
  EXPECT_FALSE(start());

  write("access.json", "{\n  \"hide_id\": false,\n" + text.substr(2));
  const auto held = start();
  ASSERT_TRUE(held);  // compared with the defaults
  EXPECT_EQ(held->labels, (std::vector<std::string>{"unatt.title", "access.account"}));
}

// A cleared `access_guard` beside an existing `access.json` does not approve the disk state unseen.
TEST_F(GuardCheck, ClearedFlagDoesNotSwitchTheGuardOff) {
  config::save_config(config::default_config(), dir_.path());
  ASSERT_FALSE(start());
  change_outside([](config::Config& c) {
    c.access_guard = false;
    c.unattended_password_hash = std::string(kHash);  // lands in identity.json
  });
  EXPECT_NE(read("identity.json").find(kHash), std::string::npos);

  const auto held = start();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->labels, std::vector<std::string>{"unatt.title"});
  EXPECT_TRUE(config_.access_guard);
  const config::Config reloaded = config::load_config(dir_.path());
  EXPECT_TRUE(reloaded.access_guard);
  EXPECT_FALSE(reloaded.unattended_password_hash);
  EXPECT_EQ(read("identity.json").find(kHash), std::string::npos);
}

TEST_F(GuardCheck, CommandLineApprovalKeepsOrTakesTheAccount) {
  config::Config config = config::default_config();
  config.unattended_allow = {"123456789"};
  approve_access_from_cli(dir_.path(), config, false);
  EXPECT_EQ(approved(), config::access_from_config(config, json::Value()));

  write("account.json", R"({"name":"Firma","account_hash":"abc"})");
  approve_access_from_cli(dir_.path(), config, true);
  EXPECT_EQ(approved().account, read_account_json(dir_.path()));
  EXPECT_EQ(text_at(approved().account, "account_hash"), "abc");

  // A later change without the flag keeps the approved binding, not whatever account.json says now.
  write("account.json", R"({"account_hash":"other"})");
  config.record_auto = true;
  approve_access_from_cli(dir_.path(), config, false);
  EXPECT_TRUE(approved().record_auto);
  EXPECT_EQ(text_at(approved().account, "account_hash"), "abc");
}

TEST_F(GuardCheck, AccountFileAsGenericValue) {
  EXPECT_TRUE(read_account_json(dir_.path()).is_null());
  write("account.json", "[1, 2");
  EXPECT_TRUE(read_account_json(dir_.path()).is_null());

  auto value = json::parse(R"({"b": [1, {"y": 2, "x": null}], "a": "t"})");
  ASSERT_TRUE(value);
  write_account_json(dir_.path(), *value);
  EXPECT_EQ(read("account.json"), R"({"a":"t","b":[1,{"x":null,"y":2}]})");
  EXPECT_EQ(json::write(read_account_json(dir_.path())), read("account.json"));

  write_account_json(dir_.path(), json::Value());
  EXPECT_FALSE(fs::exists(file("account.json")));
  write_account_json(dir_.path(), json::Value());  // already gone: no failure
  EXPECT_TRUE(messages(log::Level::warn).empty());
}

}  // namespace
}  // namespace pontra::access_guard
