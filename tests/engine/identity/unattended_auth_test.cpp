#include "engine/identity/unattended_auth.hpp"

#include <gtest/gtest.h>

#include "crypto/password.hpp"
#include "support/log_capture.hpp"

namespace pontra::identity {
namespace {

using std::chrono::seconds;
using Answer = LockCheck::Answer;

constexpr std::string_view kPhc = "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaA";
const Instant t0 = Instant(std::chrono::hours(10));

UnattendedAuth with_password() {
  UnattendedAuth auth;
  set_password_hash(auth, kPhc);
  return auth;
}

Answer check(const UnattendedAuth& auth, std::string_view device, Instant now) {
  return check_unattended_lock(auth, device, now).answer;
}

bool failed_with_bad_password(const Result<void>& r) { return !r && r.error().message == "bad_password"; }

TEST(Lockout, ThreeFailuresLockOnlyThatDeviceUntilExactly300s) {
  UnattendedAuth auth = with_password();
  EXPECT_EQ(check(auth, "dev", t0), Answer::GoAhead);
  EXPECT_EQ(check_unattended_lock(auth, "dev", t0).hash, kPhc);
  for (int s : {0, 1, 2})
    EXPECT_TRUE(failed_with_bad_password(record_password_attempt(auth, "dev", false, t0 + seconds(s))));
  const Instant third = t0 + seconds(2);

  struct Case {
    std::string_view device;
    Instant now;
    Answer answer;
  };
  for (const Case& c : {
           Case{"dev", third, Answer::Locked},
           Case{"dev", third + seconds(300) - std::chrono::nanoseconds(1), Answer::Locked},
           Case{"dev", third + seconds(300), Answer::GoAhead}, Case{"other", third, Answer::GoAhead},
           Case{"DEV", third, Answer::GoAhead},  // keys compare byte for byte
       }) {
    EXPECT_EQ(check(auth, c.device, c.now), c.answer);
  }

  // Once the lock has run out, the next failure starts the count again at 1, not 4.
  EXPECT_TRUE(failed_with_bad_password(record_password_attempt(auth, "dev", false, third + seconds(300))));
  EXPECT_EQ(auth.devices.at("dev").failures, 1u);
  EXPECT_FALSE(auth.devices.at("dev").locked_until);
  EXPECT_EQ(check(auth, "dev", third + seconds(300)), Answer::GoAhead);
}

TEST(Lockout, FailingWhileLockedMovesTheLock) {
  UnattendedAuth auth = with_password();
  for (int s : {0, 1, 2}) (void)record_password_attempt(auth, "dev", false, t0 + seconds(s));
  (void)record_password_attempt(auth, "dev", false, t0 + seconds(100));
  EXPECT_EQ(auth.devices.at("dev").failures, 4u);
  EXPECT_EQ(check(auth, "dev", t0 + seconds(399)), Answer::Locked);
  EXPECT_EQ(check(auth, "dev", t0 + seconds(400)), Answer::GoAhead);
}

TEST(Lockout, SuccessClearsTheDeviceCountOnly) {
  UnattendedAuth auth = with_password();
  (void)record_password_attempt(auth, "dev", false, t0);
  (void)record_password_attempt(auth, "dev", false, t0 + seconds(1));
  EXPECT_TRUE(record_password_attempt(auth, "dev", true, t0 + seconds(2)));
  EXPECT_FALSE(auth.devices.contains("dev"));
  EXPECT_EQ(auth.failures.size(), 2u);  // successes never shorten the global count
  (void)record_password_attempt(auth, "dev", false, t0 + seconds(3));
  (void)record_password_attempt(auth, "dev", false, t0 + seconds(4));
  EXPECT_EQ(check(auth, "dev", t0 + seconds(5)), Answer::GoAhead);
}

TEST(Lockout, TenFailuresWithinTheWindowLockEverybody) {
  auto& logs = test::LogCapture::get();
  logs.take();
  UnattendedAuth auth = with_password();
  // Ten devices, one failure each, the last at 299 s.
  for (int n = 0; n < 10; ++n) {
    Instant at = t0 + seconds(n == 9 ? 299 : n);
    EXPECT_TRUE(failed_with_bad_password(record_password_attempt(auth, "d" + std::to_string(n), false, at)));
  }
  const Instant tenth = t0 + seconds(299);
  EXPECT_TRUE(auth.failures.empty());
  EXPECT_EQ(check(auth, "fresh", tenth), Answer::Locked);
  EXPECT_EQ(check(auth, "fresh", tenth + seconds(300) - std::chrono::nanoseconds(1)), Answer::Locked);
  EXPECT_EQ(check(auth, "fresh", tenth + seconds(300)), Answer::GoAhead);

  auto records = logs.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::warn);
  EXPECT_EQ(records[0].target, "krv_core::auth");
  EXPECT_EQ(records[0].message, "dostep nienadzorowany zablokowany na 300 s (zbyt wiele blednych hasel)");

  // After the lock, the first failure counts one towards the limit.
  (void)record_password_attempt(auth, "fresh", false, tenth + seconds(300));
  EXPECT_EQ(auth.failures.size(), 1u);
}

TEST(Lockout, AFailure300sOldNoLongerCounts) {
  UnattendedAuth auth = with_password();
  for (int n = 0; n < 9; ++n) (void)record_password_attempt(auth, "d" + std::to_string(n), false, t0 + seconds(n));
  (void)record_password_attempt(auth, "d9", false, t0 + seconds(300));
  EXPECT_FALSE(auth.locked_until);
  EXPECT_EQ(auth.failures.size(), 9u);
  EXPECT_EQ(check(auth, "x", t0 + seconds(300)), Answer::GoAhead);
}

TEST(Lockout, PruneDropsEverythingAtLeast300sOld) {
  std::deque<Instant> q{t0, t0 + seconds(1), t0 + seconds(2)};
  prune_attempts(q, t0 + seconds(301));
  EXPECT_EQ(q, (std::deque<Instant>{t0 + seconds(2)}));
  prune_attempts(q, t0 + seconds(302));
  EXPECT_TRUE(q.empty());
}

TEST(UnattendedPassword, ChangesLeaveLocksAndNoPasswordHidesThem) {
  UnattendedAuth auth = with_password();
  for (int s : {0, 1, 2}) (void)record_password_attempt(auth, "dev", false, t0 + seconds(s));

  ASSERT_TRUE(set_unattended_password(auth, std::nullopt));
  EXPECT_FALSE(auth.hash);
  EXPECT_EQ(check(auth, "dev", t0 + seconds(3)), Answer::NoPassword);  // locks are not consulted
  EXPECT_EQ(auth.devices.at("dev").failures, 3u);

  ASSERT_TRUE(set_unattended_password(auth, "secret"));
  ASSERT_TRUE(auth.hash);
  EXPECT_TRUE(crypto::is_argon2_phc(*auth.hash));
  EXPECT_EQ(check(auth, "dev", t0 + seconds(3)), Answer::Locked);

  ASSERT_TRUE(set_unattended_password(auth, ""));
  EXPECT_FALSE(auth.hash);
  EXPECT_EQ(auth.devices.at("dev").failures, 3u);
}

TEST(UnattendedPassword, AFailedHashIsReportedAndLeavesNoPassword) {
  UnattendedAuth auth = with_password();
  PasswordHasher broken = [](std::string_view) -> crypto::Expected<std::string> {
    return crypto::failure("random source unavailable");
  };
  auto r = set_unattended_password(auth, "secret", broken);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("random source unavailable"), std::string::npos);
  EXPECT_FALSE(auth.hash);
  EXPECT_EQ(check(auth, "dev", t0), Answer::NoPassword);
}

TEST(UnattendedPassword, StoredHashAcceptance) {
  auto& logs = test::LogCapture::get();
  struct Case {
    std::optional<std::string_view> phc;
    bool kept;
    bool warned;
  };
  for (const Case& c : {
           Case{kPhc, true, false},
           Case{"$argon2i$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaA", true, false},
           Case{"$argon2d$v=16$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaA", true, false},
           Case{"$scrypt$ln=4$c2FsdHNhbHQ$aGFzaA", false, true},
           Case{"hunter2", false, true},
           Case{"", false, false},
           Case{std::nullopt, false, false},
       }) {
    logs.take();
    UnattendedAuth auth = with_password();
    set_password_hash(auth, c.phc);
    EXPECT_EQ(auth.hash.has_value(), c.kept) << c.phc.value_or("(none)");
    if (c.kept) {
      EXPECT_EQ(*auth.hash, *c.phc);
    }
    auto records = logs.take();
    ASSERT_EQ(records.size(), c.warned ? 1u : 0u) << c.phc.value_or("(none)");
    if (c.warned) {
      EXPECT_EQ(records[0].message, "nieprawidlowy hash hasla nienadzorowanego - dostep nienadzorowany wylaczony");
      EXPECT_EQ(records[0].message.find(*c.phc), std::string::npos);
    }
  }
}

TEST(UnattendedPassword, HashIdNamesTheStoredString) {
  UnattendedAuth auth;
  EXPECT_FALSE(password_hash_id(auth));
  set_password_hash(auth, kPhc);
  EXPECT_EQ(password_hash_id(auth), crypto::password_hash_id(kPhc));
  ASSERT_TRUE(set_unattended_password(auth, "same"));
  auto first = password_hash_id(auth);
  ASSERT_TRUE(set_unattended_password(auth, "same"));
  EXPECT_NE(password_hash_id(auth), first);
}

}  // namespace
}  // namespace pontra::identity
