// The command-line enrolment end to end: the local signalling server's API takes the enrolment token and answers
// with a host-account token signed by the test service key, which this test build trusts.

#include "engine/account/enroll.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>

#include "engine/identity/identity_key.hpp"
#include "support/log_capture.hpp"
#include "support/signal_server.hpp"
#include "support/signal_server_api.hpp"
#include "support/temp_dir.hpp"

namespace pontra::account {
namespace {

using test::AccountBinding;
using test::ApiReply;
using test::LogCapture;
using test::SignalServer;
using namespace std::chrono_literals;

constexpr long long kNow = 1'750'000'000;
const std::string kEnrollId = "123456789";
const std::string kEnrollKey(64, 'e');
const std::string kToken = std::string(kEnrollTokenPrefix) + "one-time_1";

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> warnings() {
  std::vector<std::string> out;
  for (const auto& r : LogCapture::get().take())
    if (r.level == log::Level::warn) out.push_back(r.message);
  return out;
}

class Enrolment : public ::testing::Test {
 protected:
  Enrolment() : clock(util::Clock::wall_time_point(std::chrono::seconds(kNow))), server(server_options(clock)) {
    auto key = identity::load_or_create_identity_key(dir.path());
    if (!key) throw std::runtime_error(key.error().message);
    host_pub = key->public_key_text();
    options.builtin = {"wss://primary.example/ws", "wss://fallback.example/remote/ws"};
    options.data_dir = dir.path();
    options.clock = &clock;
    options.api.anchors.pem = server.ca_pem();
    options.api.connect_timeout = 5s;
    options.api.read_timeout = 5s;
    options.api.deadline = 10s;
    server.api().add_enroll_token(kToken, AccountBinding{"acct-hash", "Owner"});
    LogCapture::get().take();
  }
  static test::SignalServerOptions server_options(const util::Clock& c) {
    test::SignalServerOptions o;
    o.clock = &c;
    return o;
  }
  std::string wss_address() const { return "wss://127.0.0.1:" + std::to_string(server.wss_port()) + "/ws"; }
  std::string ws_address() const { return "ws://127.0.0.1:" + std::to_string(server.ws_port()) + "/ws"; }
  std::filesystem::path account_path() const { return dir / "account.json"; }

  test::TempDir dir;
  util::ManualClock clock;
  SignalServer server;
  std::string host_pub;
  EnrollOptions options;
};

TEST_F(Enrolment, RecordsTheVerifiedBindingOverTls) {
  server.add_device(kEnrollId, kEnrollKey, host_pub);
  { std::ofstream(account_path()) << R"({"account_pub":"pub","logged_out":true})"; }
  auto r = enroll_with_token(wss_address(), kEnrollId, kEnrollKey, kToken, account_path(), options);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(read_text(account_path()),
            R"({"account_pub":"pub","account_hash":"acct-hash","account_exp":)" + std::to_string(kNow + 86400) + "}");
  EXPECT_TRUE(warnings().empty());

  const auto requests = server.api().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].tls);
  EXPECT_EQ(requests[0].target, "/api/devices/enroll");
  EXPECT_EQ(requests[0].body,
            R"({"device_id":"123456789","device_key":")" + kEnrollKey + R"(","token":")" + kToken + R"("})");

  // The token was for one use: the service's refusal comes back as its error text, and nothing is written.
  std::filesystem::remove(account_path());
  r = enroll_with_token(wss_address(), kEnrollId, kEnrollKey, kToken, account_path(), options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "enroll_token_unknown");
  EXPECT_FALSE(std::filesystem::exists(account_path()));
}

TEST_F(Enrolment, TokenForAnotherHostKeyIsRefusedLocallyButTheEnrolmentSucceeds) {
  server.add_device(kEnrollId, kEnrollKey, crypto::IdentityKey::from_seed(std::array<std::uint8_t, 32>{9}).public_key_text());
  { std::ofstream(account_path()) << R"({"account_hash":"old","account_exp":5,"logged_out":true})"; }
  auto r = enroll_with_token(ws_address(), kEnrollId, kEnrollKey, kToken, account_path(), options);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(read_text(account_path()), R"({"account_hash":"old","account_exp":5})");
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"wdrozenie: poswiadczenie konta odrzucone (inny host albo klucz hosta)"});
}

TEST_F(Enrolment, AnswerWithoutTokenStillClearsLoggedOut) {
  server.add_device(kEnrollId, kEnrollKey);  // no identity key known to the service: no token in the answer
  { std::ofstream(account_path()) << R"({"account_pub":"pub","logged_out":true})"; }
  ASSERT_TRUE(enroll_with_token(ws_address(), kEnrollId, kEnrollKey, kToken, account_path(), options).has_value());
  EXPECT_EQ(read_text(account_path()), R"({"account_pub":"pub"})");

  // Without a data directory the host key is unknown, so a token cannot be accepted.
  server.add_device(kEnrollId, kEnrollKey, host_pub);
  server.api().add_enroll_token(kToken, AccountBinding{"acct-hash", "Owner"});
  options.data_dir.reset();
  ASSERT_TRUE(enroll_with_token(ws_address(), kEnrollId, kEnrollKey, kToken, account_path(), options).has_value());
  EXPECT_EQ(read_text(account_path()), R"({"account_pub":"pub"})");
  EXPECT_EQ(warnings(), std::vector<std::string>{"wdrozenie: poswiadczenie konta odrzucone (brak klucza tozsamosci)"});
}

TEST_F(Enrolment, FailuresWriteNothing) {
  server.add_device(kEnrollId, kEnrollKey, host_pub);
  struct Case {
    std::string address;
    std::string token;
    std::string error;
  };
  const Case cases[] = {
      {"wss://127.0.0.1/wss", kToken, "api_not_allowed"},
      {"https://127.0.0.1/ws", kToken, "api_not_allowed"},
      {ws_address(), "bad", "enroll_token_invalid"},
      {ws_address(), std::string(kEnrollTokenPrefix) + "unknown", "enroll_token_unknown"},
  };
  for (const Case& c : cases) {
    auto r = enroll_with_token(c.address, kEnrollId, kEnrollKey, c.token, account_path(), options);
    ASSERT_FALSE(r.has_value()) << c.address;
    EXPECT_EQ(r.error().message, c.error) << c.address;
  }
  server.api().script(ApiReply::json(503, "busy"));
  auto r = enroll_with_token(ws_address(), kEnrollId, kEnrollKey, kToken, account_path(), options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "http_503");
  EXPECT_FALSE(std::filesystem::exists(account_path()));
}

}  // namespace
}  // namespace pontra::account
