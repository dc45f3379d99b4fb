// The viewer's trust record over real files: pin-file bytes, alias and host-key verdicts, a pin file that cannot
// be read, concurrent pins, trusted proofs, the identity key and the password exchange against the host's side.

#include "shell/trust/trust_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/argon2.hpp"
#include "crypto/identity.hpp"
#include "crypto/pake.hpp"
#include "crypto/password.hpp"
#include "crypto/phc.hpp"
#include "engine/identity/statements_json.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/json.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {
namespace {

using trust::HostVerdict;
using trust::PinFile;
using trust::TrustStore;

constexpr std::string_view kAnswer = "v=0\r\na=fingerprint:sha-256 AB:CD:EF\r\n";
constexpr std::string_view kOffer = "sha-256 AA";
constexpr std::string_view kAnswerList = "sha-256 BB";

std::string bytes_of(const std::filesystem::path& p) { return util::read_file_bounded(p, 1 << 22).value_or("<none>"); }

using ::pontra::test::put;

json::Value binding(const crypto::IdentityKey& key, std::string_view session) {
  return identity::dtls_binding_value(crypto::sign_dtls_binding(key, session, "host", kAnswer));
}

crypto::IdentityKey new_key() { return *crypto::generate_identity_key(); }

HostVerdict ok(bool first) { return HostVerdict::ok(first); }
HostVerdict legacy() { return HostVerdict::legacy(); }
HostVerdict bad() { return HostVerdict::bad_signature(); }
HostVerdict changed(std::string key) { return HostVerdict::key_changed(std::move(key)); }

class TrustStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path keys() const { return store_.path(PinFile::keys); }
  std::filesystem::path aliases() const { return store_.path(PinFile::aliases); }

  TempDir dir_;
  TrustStore store_{dir_.path()};
};

TEST(PinFileText, GoldenBytes) {
  EXPECT_EQ(trust::pin_file_text({}), "{}");
  EXPECT_EQ(trust::pin_file_text({{"123456789", "k1"}}), "{\n  \"123456789\": \"k1\"\n}");
  // Byte order, so "B" (0x42) comes before "a" (0x61) and "a" before "a@pontra".
  EXPECT_EQ(trust::pin_file_text({{"a@pontra", "3"}, {"a", "2"}, {"B", "1"}}),
            "{\n  \"B\": \"1\",\n  \"a\": \"2\",\n  \"a@pontra\": \"3\"\n}");
}

TEST(PinMapGet, OlderAliasSuffixIsTriedOnceForTheCurrentSuffixOnly) {
  const trust::PinMap map{{"x@qz", "old"}, {"y@pontra", "new"}, {"z@qz", "zz"}, {"z@pontra", "zp"}};
  EXPECT_EQ(trust::pin_map_get(map, "x@pontra"), "old");
  EXPECT_EQ(trust::pin_map_get(map, "y@pontra"), "new");
  EXPECT_EQ(trust::pin_map_get(map, "z@pontra"), "zp");
  EXPECT_EQ(trust::pin_map_get(map, "x"), std::nullopt);
  EXPECT_EQ(trust::pin_map_get(map, "y@qz"), std::nullopt);
  EXPECT_EQ(trust::pin_map_get(map, "x@PONTRA"), std::nullopt);
}

TEST_F(TrustStoreTest, StorePinWritesAPrivatePrettyFile) {
  ASSERT_TRUE(store_.store_pin(PinFile::keys, "111222333", "key-a"));
  EXPECT_EQ(bytes_of(keys()), "{\n  \"111222333\": \"key-a\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(keys().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_TRUE(store_.store_pin(PinFile::keys, "111222333", "key-b"));
  ASSERT_TRUE(store_.store_pin(PinFile::keys, "000", "key-c"));
  EXPECT_EQ(bytes_of(keys()), "{\n  \"000\": \"key-c\",\n  \"111222333\": \"key-b\"\n}");
  EXPECT_FALSE(std::filesystem::exists(aliases()));
}

TEST_F(TrustStoreTest, AliasVerdicts) {
  EXPECT_EQ(store_.alias_verdict("anna@pontra", "111"), "first");
  const std::string after_first = bytes_of(aliases());
  EXPECT_EQ(after_first, "{\n  \"anna@pontra\": \"111\"\n}");
  EXPECT_EQ(store_.alias_verdict("anna@pontra", "111"), "same");
  EXPECT_EQ(store_.alias_verdict("anna@pontra", "222"), "changed");
  EXPECT_EQ(bytes_of(aliases()), after_first);

  // A pin written under the older suffix answers for the current one; setting the current form keeps it.
  put(aliases(), R"({"x@qz": "555"})");
  EXPECT_EQ(store_.alias_verdict("x@pontra", "555"), "same");
  EXPECT_EQ(store_.alias_verdict("x@pontra", "556"), "changed");
  ASSERT_TRUE(store_.store_pin(PinFile::aliases, "x@pontra", "556"));
  EXPECT_EQ(bytes_of(aliases()), "{\n  \"x@pontra\": \"556\",\n  \"x@qz\": \"555\"\n}");
  EXPECT_EQ(store_.alias_verdict("x@pontra", "556"), "same");
}

TEST_F(TrustStoreTest, LinkedTargets) {
  put(aliases(), R"({"a@pontra": "111", "b@qz": "111", "c@pontra": "222"})");
  EXPECT_EQ(store_.linked_targets("a@pontra"), std::vector<std::string>{"111"});
  EXPECT_EQ(store_.linked_targets("b@pontra"), std::vector<std::string>{"111"});
  EXPECT_EQ(store_.linked_targets("111"), (std::vector<std::string>{"a@pontra", "b@qz"}));
  EXPECT_TRUE(store_.linked_targets("333").empty());
}

TEST_F(TrustStoreTest, HostVerdicts) {
  const crypto::IdentityKey host = new_key();
  const crypto::IdentityKey other = new_key();
  const std::string host_pub = host.public_key_text();
  const std::string other_pub = other.public_key_text();
  const json::Value good = binding(host, "s1");
  const json::Value forged = binding(other, "s1");

  // A failing binding with no pin: nothing is pinned.
  EXPECT_EQ(store_.verify_host_binding("111", "s1", kAnswer, &forged, host_pub), bad());
  EXPECT_EQ(store_.verify_host_binding("111", "s2", kAnswer, &good, host_pub), bad());  // signed for s1
  EXPECT_FALSE(std::filesystem::exists(keys()));
  EXPECT_EQ(store_.verify_host_binding("111", "s1", kAnswer, &good, std::nullopt), legacy());

  // First success pins the server's key; the next check finds it.
  EXPECT_EQ(store_.verify_host_binding("111", "s1", kAnswer, &good, host_pub), ok(true));
  const std::string pinned = bytes_of(keys());
  EXPECT_EQ(pinned, "{\n  \"111\": \"" + host_pub + "\"\n}");
  EXPECT_EQ(store_.verify_host_binding("111", "s1", kAnswer, &good, host_pub), ok(false));
  EXPECT_EQ(store_.verify_host_binding("111", "s1", kAnswer, &good, std::nullopt), ok(false));

  struct Case {
    const char* name;
    const json::Value* sig;
    std::optional<std::string> server;
    HostVerdict verdict;
  };
  const Case cases[] = {
      {"pinned, no binding", nullptr, host_pub, bad()},
      {"pinned, forged binding", &forged, std::nullopt, bad()},
      {"other server key", &good, other_pub, changed(other_pub)},
      {"other server key, no binding", nullptr, other_pub, changed(other_pub)},
      {"other server key, its own binding", &forged, other_pub, changed(other_pub)},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> server;
    if (c.server) server = *c.server;
    EXPECT_EQ(store_.verify_host_binding("111", "s1", kAnswer, c.sig, server), c.verdict) << c.name;
  }
  EXPECT_EQ(bytes_of(keys()), pinned);
  EXPECT_EQ(store_.verify_host_binding("999", "s1", kAnswer, nullptr, std::nullopt), legacy());

  // A pin under the older alias suffix serves the current one.
  ASSERT_TRUE(store_.store_pin(PinFile::keys, "ola@qz", host_pub));
  EXPECT_EQ(store_.verify_host_binding("ola@pontra", "s1", kAnswer, &good, host_pub), ok(false));
}

TEST_F(TrustStoreTest, MalformedPinFileIsReplacedByTheNewPin) {
  const crypto::IdentityKey host = new_key();
  const json::Value good = binding(host, "s1");
  for (std::string_view content : {"not json", "[1,2]", R"({"111": 5, "222": "k"})", ""}) {
    put(keys(), content);
    EXPECT_EQ(store_.verify_host_binding("111", "s1", kAnswer, &good, host.public_key_text()), ok(true)) << content;
    EXPECT_EQ(bytes_of(keys()), "{\n  \"111\": \"" + host.public_key_text() + "\"\n}") << content;
  }
}

TEST_F(TrustStoreTest, UnreadablePinFileIsNeverReplaced) {
  LogCapture::get().take();
  // Larger than any pin file may be: it exists, cannot be read whole, and must survive.
  std::string big = "{\"111\": \"" + std::string(trust::kMaxPinFileBytes, 'k') + "\"}";
  put(keys(), big);
  put(aliases(), big);

  auto stored = store_.store_pin(PinFile::keys, "222", "k2");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message, "File too large");
  EXPECT_EQ(bytes_of(keys()), big);

  // Lookups see it as empty; the first-use pin fails, is logged, and the file stays.
  const crypto::IdentityKey host = new_key();
  const json::Value good = binding(host, "s1");
  EXPECT_EQ(store_.verify_host_binding("111", "s1", kAnswer, &good, host.public_key_text()), ok(true));
  EXPECT_EQ(bytes_of(keys()), big);
  EXPECT_EQ(store_.alias_verdict("a@pontra", "1"), "first");
  EXPECT_EQ(bytes_of(aliases()), big);
  bool logged = false;
  for (const LogRecord& r : LogCapture::get().take()) {
    logged |= r.level == log::Level::warn && r.target == "dunmar_remote_lib::trust" &&
              r.message == "zapis klucza hosta 111: File too large";
  }
  EXPECT_TRUE(logged);

  // A folder where the file should be: the read error is the answer.
  std::filesystem::remove(keys());
  std::filesystem::create_directory(keys());
  EXPECT_FALSE(store_.store_pin(PinFile::keys, "222", "k2"));
  EXPECT_TRUE(std::filesystem::is_directory(keys()));
}

TEST_F(TrustStoreTest, APinThatWouldOutgrowTheFileIsRefusedAndTheFileKept) {
  ASSERT_TRUE(store_.store_pin(PinFile::aliases, "a@pontra", "111"));
  const std::string before = bytes_of(aliases());
  const std::string huge(trust::kMaxPinFileBytes, 'x');
  for (const auto& [name, value] : {std::pair{huge, std::string("222")}, std::pair{std::string("b@pontra"), huge}}) {
    auto stored = store_.store_pin(PinFile::aliases, name, value);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message, "File too large");
    EXPECT_EQ(bytes_of(aliases()), before);
  }
  // A first-use check of such an alias pins nothing, and the pins before it still count.
  EXPECT_EQ(store_.alias_verdict(huge, "333"), "first");
  EXPECT_EQ(store_.alias_verdict("a@pontra", "999"), "changed");
  EXPECT_TRUE(store_.store_pin(PinFile::aliases, "c@pontra", "444"));
}

TEST_F(TrustStoreTest, ConcurrentPinsAreAllKept) {
  constexpr int kPerThread = 25;
  auto writer = [&](PinFile file, char prefix) {
    for (int i = 0; i < kPerThread; ++i) {
      ASSERT_TRUE(store_.store_pin(file, std::string(1, prefix) + std::to_string(i), "v"));
    }
  };
  std::thread a(writer, PinFile::keys, 'a');
  std::thread b(writer, PinFile::keys, 'b');
  std::thread c(writer, PinFile::aliases, 'c');
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(trust::read_pin_map(keys()).size(), 2u * kPerThread);
  EXPECT_EQ(trust::read_pin_map(aliases()).size(), std::size_t{kPerThread});
}

TEST_F(TrustStoreTest, TrustedProofsIncreaseStrictly) {
  util::ManualClock clock(util::Clock::wall_time_point(std::chrono::seconds(1'700'000'000)));
  auto ts_of = [](const json::Value& proof) { return *proof.find("ts")->as_u64(); };

  auto first = store_.make_trusted_proof("tok", clock);
  ASSERT_TRUE(first);
  auto second = store_.make_trusted_proof("tok", clock);
  ASSERT_TRUE(second);
  EXPECT_EQ(ts_of(*first), 1'700'000'000u);
  EXPECT_EQ(ts_of(*second), ts_of(*first) + 1);

  clock.set_wall(util::Clock::wall_time_point(std::chrono::seconds(1'600'000'000)));
  auto back = store_.make_trusted_proof("tok", clock);
  ASSERT_TRUE(back);
  EXPECT_EQ(ts_of(*back), ts_of(*second) + 1);

  clock.set_wall(util::Clock::wall_time_point(std::chrono::seconds(1'800'000'000)));
  auto later = store_.make_trusted_proof("tok-2", clock);
  ASSERT_TRUE(later);
  EXPECT_EQ(ts_of(*later), 1'800'000'000u);

  const std::string message = "krv-trusted-v1|tok-2|1800000000";
  auto sig = crypto::base64url_decode(*later->find("sig")->as_string());
  ASSERT_TRUE(sig);
  EXPECT_TRUE(crypto::verify_signature(store_.identity_key().public_key(), crypto::as_bytes(message), *sig));

  clock.set_wall(util::Clock::wall_time_point(std::chrono::seconds(-5)));
  EXPECT_FALSE(store_.make_trusted_proof("tok", clock));
}

TEST_F(TrustStoreTest, IdentityKeyIsTheStoredOne) {
  const std::string pub = store_.identity_key().public_key_text();
  EXPECT_EQ(pub.size(), 43u);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "identity.key"));
  TrustStore again(dir_.path());
  EXPECT_EQ(again.identity_key().public_key_text(), pub);
  TrustStore moved(std::move(again));
  EXPECT_EQ(moved.identity_key().public_key_text(), pub);
}

TEST(TrustStoreIdentity, DamagedKeyFileGivesATemporaryKeyThatIsNeverWritten) {
  TempDir dir;
  put(dir / "identity.key", "damaged");
  LogCapture::get().take();
  TrustStore store(dir.path());
  const std::string pub = store.identity_key().public_key_text();
  EXPECT_EQ(store.identity_key().public_key_text(), pub);
  EXPECT_EQ(bytes_of(dir / "identity.key"), "damaged");
  int warnings = 0;
  for (const LogRecord& r : LogCapture::get().take()) {
    warnings += r.level == log::Level::warn && r.target == "dunmar_remote_lib::trust" &&
                r.message == "klucz instalacji: uszkodzony identity.key - tymczasowy";
  }
  EXPECT_EQ(warnings, 1);
  TrustStore other(dir.path());
  EXPECT_NE(other.identity_key().public_key_text(), pub);
}

// The host's opening for `session` from a stored PHC string, as the viewer receives it.
struct HostSide {
  crypto::PakeHostPending pending;
  json::Value opening;
};
HostSide host_opening(const std::string& phc, std::string_view session) {
  auto pending = crypto::pake_host_start(phc, session, kOffer, kAnswerList);
  EXPECT_TRUE(pending);
  json::Value opening = identity::pake_params_value(pending->params);
  return {std::move(*pending), std::move(opening)};
}

std::string_view text(const json::Value& v, std::string_view key) { return *v.find(key)->as_string(); }

TEST_F(TrustStoreTest, PasswordExchangeAgainstTheHost) {
  auto phc = crypto::hash_password("geheim-123");
  ASSERT_TRUE(phc) << phc.error();

  HostSide host = host_opening(*phc, "s1");
  auto reply = store_.pake_respond("geheim-123", host.opening, "s1", kOffer, kAnswerList);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(text(*reply, "t"), "pake");
  auto confirm = crypto::pake_host_finish(std::move(host.pending), text(*reply, "msg"), text(*reply, "confirm"));
  ASSERT_TRUE(confirm);
  EXPECT_FALSE(store_.check_pake_confirm("s2", *confirm));
  EXPECT_TRUE(store_.check_pake_confirm("s1", *confirm));
  EXPECT_FALSE(store_.check_pake_confirm("s1", *confirm));

  // A wrong password: the host gives no confirmation; a failed check also uses the exchange up.
  HostSide wrong = host_opening(*phc, "s3");
  auto bad_reply = store_.pake_respond("geheim-124", wrong.opening, "s3", kOffer, kAnswerList);
  ASSERT_TRUE(bad_reply);
  EXPECT_FALSE(
      crypto::pake_host_finish(std::move(wrong.pending), text(*bad_reply, "msg"), text(*bad_reply, "confirm")));
  EXPECT_EQ(store_.pending_count(), 1u);
  EXPECT_FALSE(store_.check_pake_confirm("s3", "AAAA"));
  EXPECT_EQ(store_.pending_count(), 0u);

  // One attempt per exchange: after a failed check the right confirmation no longer counts.
  HostSide again = host_opening(*phc, "s4");
  auto again_reply = store_.pake_respond("geheim-123", again.opening, "s4", kOffer, kAnswerList);
  ASSERT_TRUE(again_reply);
  auto again_confirm =
      crypto::pake_host_finish(std::move(again.pending), text(*again_reply, "msg"), text(*again_reply, "confirm"));
  ASSERT_TRUE(again_confirm);
  EXPECT_FALSE(store_.check_pake_confirm("s4", "AAAA"));
  EXPECT_FALSE(store_.check_pake_confirm("s4", *again_confirm));
}

TEST_F(TrustStoreTest, PasswordExchangeRefusesParametersBeyondTheLimitsBeforeArgon2) {
  auto phc = crypto::hash_password("pw");
  ASSERT_TRUE(phc);
  HostSide host = host_opening(*phc, "s1");
  *host.opening.find("m") = json::Value(300000);
  auto reply = store_.pake_respond("pw", host.opening, "s1", kOffer, kAnswerList);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "pake: parametry poza limitem");
  EXPECT_EQ(store_.pending_count(), 0u);
}

TEST_F(TrustStoreTest, PendingExchangesKeepTheNewest) {
  // Cheap Argon2 parameters, so that many exchanges cost nothing.
  crypto::PhcString phc;
  phc.id = "argon2id";
  phc.version = 19;
  phc.params = {{"m", "32"}, {"t", "1"}, {"p", "1"}};
  const crypto::Bytes salt(16, 7);
  phc.salt = salt;
  phc.hash = *crypto::argon2_hash({crypto::Argon2Variant::argon2id, 19, 32, 1, 1, 32}, crypto::as_bytes("pw"), salt);
  const std::string stored = crypto::format_phc(phc);

  std::vector<std::string> confirms;
  for (std::size_t i = 0; i <= trust::kMaxPendingPakes; ++i) {
    const std::string session = "s" + std::to_string(i);
    HostSide host = host_opening(stored, session);
    auto reply = store_.pake_respond("pw", host.opening, session, kOffer, kAnswerList);
    ASSERT_TRUE(reply);
    auto confirm = crypto::pake_host_finish(std::move(host.pending), text(*reply, "msg"), text(*reply, "confirm"));
    ASSERT_TRUE(confirm);
    confirms.push_back(*confirm);
  }
  EXPECT_EQ(store_.pending_count(), trust::kMaxPendingPakes);
  EXPECT_FALSE(store_.check_pake_confirm("s0", confirms[0]));
  EXPECT_TRUE(store_.check_pake_confirm("s1", confirms[1]));
  EXPECT_TRUE(store_.check_pake_confirm("s64", confirms[64]));

  // A new exchange for a session replaces its earlier one.
  HostSide first = host_opening(stored, "again");
  ASSERT_TRUE(store_.pake_respond("pw", first.opening, "again", kOffer, kAnswerList));
  HostSide second = host_opening(stored, "again");
  auto reply = store_.pake_respond("pw", second.opening, "again", kOffer, kAnswerList);
  ASSERT_TRUE(reply);
  auto confirm = crypto::pake_host_finish(std::move(second.pending), text(*reply, "msg"), text(*reply, "confirm"));
  ASSERT_TRUE(confirm);
  const std::size_t before = store_.pending_count();
  EXPECT_TRUE(store_.check_pake_confirm("again", *confirm));
  EXPECT_EQ(store_.pending_count(), before - 1);
}

}  // namespace
}  // namespace pontra::test
