#include "engine/privacy/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "crypto/encoding.hpp"
#include "crypto/identity.hpp"
#include "support/log_capture.hpp"
#include "support/signal_server.hpp"

namespace pontra::privacy {
namespace settings_test {

// Signs banking-site lists with the test deployment's service key, built in under the kid "t1".
class SignedLists : public ::testing::Test {
 protected:
  void SetUp() override { test::LogCapture::get().take(); }

  std::vector<std::uint8_t> raw_signature(std::string_view payload) const {
    const std::string message = "finance-list.v1." + std::string(payload);
    const auto sig = test::test_service_key().sign(crypto::as_bytes(message));
    return {sig.begin(), sig.end()};
  }
  std::string sign(std::string_view payload) const { return crypto::base64url_encode(raw_signature(payload)); }

  static Result<std::uint64_t> update(std::string_view payload, std::string_view sig, std::string_view kid = "t1") {
    return finance_list_update(payload, sig, kid);
  }

  // A payload of `count` distinct new names at a version above the one in force.
  static std::string payload(std::uint64_t v, std::size_t count, std::string_view extra = "") {
    std::string p = "{\"v\":" + std::to_string(v) + ",\"domains\":[";
    for (std::size_t i = 0; i < count; ++i) p += "\"bank" + std::to_string(i) + ".example\",";
    p += extra;
    if (p.back() == ',') p.pop_back();
    return p + "]}";
  }
  static std::uint64_t next() { return finance_list_version() + 1; }
};

TEST_F(SignedLists, EverySpellingOfTheSignatureIsTheSame) {
  for (int form = 0; form < 4; ++form) {
    const std::uint64_t v = next();
    const std::string p = payload(v, 55);
    const auto raw = raw_signature(p);
    std::string sig;
    switch (form) {
      case 0: sig = crypto::base64url_encode(raw); break;
      case 1: sig = crypto::base64url_encode(raw) + "=="; break;
      case 2: sig = crypto::base64_encode(raw) + "=="; break;
      default: sig = "  " + crypto::base64_encode(raw) + "\n"; break;
    }
    const auto got = update(p, sig);
    ASSERT_TRUE(got) << form << ": " << got.error().message;
    EXPECT_EQ(*got, v);
  }
}

TEST_F(SignedLists, RefusalsNameWhatFailed) {
  const std::uint64_t v = next();
  const std::string good = payload(v, 55);
  EXPECT_EQ(update(good, sign(good), "nope").error().message, "key");
  EXPECT_EQ(update(good, sign(good + "\n")).error().message, "signature");
  EXPECT_EQ(update(good, "abc").error().message, "signature");
  const std::string truncated = sign(good).substr(0, 40);
  EXPECT_EQ(update(good, truncated).error().message, "signature");

  const std::string names = payload(0, 55).substr(std::string("{\"v\":0,").size());
  for (const std::string version : {"5.0", "1e3", "-1", "\"5\"", "null", "18446744073709551616"}) {
    const std::string p = "{\"v\":" + version + "," + names;
    EXPECT_EQ(update(p, sign(p)).error().message, "payload") << version;
  }
  for (const std::string& p : {std::string("[1,2]"), std::string("{\"domains\":[]}"), std::string("{\"v\":"),
                              "{\"v\":" + std::to_string(v) + ",\"domains\":{}}"}) {
    EXPECT_EQ(update(p, sign(p)).error().message, "payload") << p;
  }
  EXPECT_EQ(finance_list_version(), v - 1);  // nothing was taken
}

TEST_F(SignedLists, FiftyFiveNamesAreNeededAndInvalidOnesDoNotCount) {
  const std::uint64_t v = next();
  const std::string junk = "\"nodot\",\"a.b/c\",7,{\"d\":\"x.y\"},null,";
  const std::string short_list = payload(v, 54, junk);
  EXPECT_EQ(update(short_list, sign(short_list)).error().message, "payload");
  const std::string enough = payload(v, 55, junk);
  ASSERT_TRUE(update(enough, sign(enough)));
  EXPECT_EQ(update(enough, sign(enough)).error().message, "old");
  const std::string older = payload(v - 1, 60);
  EXPECT_EQ(update(older, sign(older)).error().message, "old");
}

TEST_F(SignedLists, BuiltInNamesComeFirstAndServerNamesAreNormalised) {
  const std::uint64_t v = next();
  // A built-in name adds nothing; two spellings of one new name give two equal entries.
  const std::string p = payload(v, 54, "\"mbank.pl\",\"  New-Bank.EXAMPLE \",\"new-bank.example\"");
  ASSERT_TRUE(update(p, sign(p)));
  const auto sites = finance_sites();
  const auto builtin = builtin_finance_sites();
  ASSERT_EQ(sites.size(), builtin.size() + 56);
  EXPECT_TRUE(std::equal(builtin.begin(), builtin.end(), sites.begin()));
  EXPECT_EQ(sites[builtin.size()], "bank0.example");
  EXPECT_EQ(sites[sites.size() - 2], "new-bank.example");
  EXPECT_EQ(sites.back(), "new-bank.example");

  bool logged = false;
  for (const auto& r : test::LogCapture::get().take()) {
    logged = logged || (r.target == "krv_core::finance" &&
                        r.message == "ochrona bankowa: lista domen v" + std::to_string(v) + " (167)");
  }
  EXPECT_TRUE(logged);
}

TEST_F(SignedLists, OfTwoConcurrentUpdatesTheNewerListStays) {
  for (int round = 0; round < 10; ++round) {
    const std::uint64_t v = next();
    const std::string older = payload(v, 55, "\"older.example\"");
    const std::string newer = payload(v + 1, 55, "\"newer.example\"");
    const std::string older_sig = sign(older), newer_sig = sign(newer);
    std::thread a([&] { (void)update(older, older_sig); });
    std::thread b([&] { (void)update(newer, newer_sig); });
    a.join();
    b.join();
    EXPECT_EQ(finance_list_version(), v + 1);
    EXPECT_EQ(finance_sites().back(), "newer.example") << round;
  }
}

TEST(PrivacySettingsStore, OnlyChangesWakeAndTheOrderOfManualIdsCounts) {
  PrivacySettings a;
  a.manual_ids = {7, 9};
  a.revealed_sites = {"mbank.pl"};
  privacy_settings_set(a);
  const std::uint64_t g = wake_generation().value();
  test::LogCapture::get().take();
  privacy_settings_set(a);
  EXPECT_EQ(wake_generation().value(), g);
  const auto records = test::LogCapture::get().take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "prywatnosc: zaslanianie wlaczone, recznie 2 okien");
  EXPECT_EQ(privacy_settings_snapshot(), a);

  PrivacySettings reordered = a;
  reordered.manual_ids = {9, 7};
  privacy_settings_set(reordered);
  EXPECT_EQ(wake_generation().value(), g + 1);
  PrivacySettings off = reordered;
  off.mask_active = false;
  privacy_settings_set(off);
  EXPECT_EQ(wake_generation().value(), g + 2);
}

TEST_F(SignedLists, AnEqualVersionInTheSettingsIsLoggedByNoOne) {
  const std::uint64_t v = next();
  const std::string p = payload(v, 55);
  PrivacySettings s;
  s.finance_update = PrivacySettings::SignedList{p, sign(p), "t1"};
  privacy_settings_set(s);
  auto records = test::LogCapture::get().take();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[records.size() - 2].message, "ochrona bankowa: lista domen z serwera v" + std::to_string(v));
  privacy_settings_set(s);  // the same list again is old: not a word about it
  records = test::LogCapture::get().take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "prywatnosc: zaslanianie wlaczone, recznie 0 okien");
}

}  // namespace settings_test
}  // namespace pontra::privacy
