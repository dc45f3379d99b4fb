// The service API calls against the local signalling server's HTTP API: the bytes each call sends, and how the
// answers of binding and enrolment are read.

#include "engine/account/api_client.hpp"

#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <string>

#include "engine/account/tokens.hpp"
#include "support/signal_server.hpp"
#include "support/signal_server_api.hpp"

namespace pontra::account {
namespace {

using test::ApiReply;
using test::SignalServer;
using namespace std::chrono_literals;

const std::string kId = "123456789";
const std::string kKey(64, 'c');

class ApiCalls : public ::testing::Test {
 protected:
  ApiCalls() {
    options.anchors.pem = server.ca_pem();
    options.connect_timeout = 5s;
    options.read_timeout = 5s;
    options.deadline = 10s;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(server.ws_port()); }
  std::string base() const { return "http://" + host() + "/api"; }
  // The request head common to every call, after the request line and Host.
  std::string tail(std::size_t length, bool json = true) const {
    return std::string(json ? "Content-Type: application/json\r\n" : "") + "Content-Length: " + std::to_string(length) +
           "\r\nUser-Agent: Pontra\r\nConnection: close\r\n\r\n";
  }
  std::string last_raw() { return server.api().requests().back().raw; }

  SignalServer server;
  ApiOptions options;
};

TEST_F(ApiCalls, RequestsAreWrittenWithSortedBodies) {
  server.add_device(kId, kKey);
  auto r = api_put_device(base() + "//", kId, kKey, "name", "Biuro \"2\"", options);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  std::string body = R"({"device_key":")" + kKey + R"(","name":"Biuro \"2\""})";
  EXPECT_EQ(last_raw(),
            "PUT /api/devices/123456789/name HTTP/1.1\r\nHost: " + host() + "\r\n" + tail(body.size()) + body);

  // Several "/" at the end of the base leave one before "reports"; details are cut at 2000 characters.
  std::string details;
  for (int i = 0; i < 2100; ++i) details += "ż";
  r = api_post_report(base() + "///", kId, kKey, Report{"987654321", "s1", "scam", details}, options);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  std::string cut;
  for (int i = 0; i < 2000; ++i) cut += "ż";
  body = R"({"details":")" + cut + R"(","device_id":"123456789","device_key":")" + kKey +
         R"(","reason":"scam","reported_id":"987654321","session_id":"s1"})";
  EXPECT_EQ(last_raw(), "POST /api/reports HTTP/1.1\r\nHost: " + host() + "\r\n" + tail(body.size()) + body);

  server.api().script(ApiReply::json(200, "[]"));
  r = api_device_headers(base(), "GET", "/invites", kId, kKey, std::nullopt, options);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, "[]");
  EXPECT_EQ(last_raw(), "GET /api/invites HTTP/1.1\r\nHost: " + host() +
                            "\r\nX-Device-Id: 123456789\r\nX-Device-Key: " + kKey + "\r\n" + tail(0, false));

  server.api().script(ApiReply::json(201, "{}"));
  r = api_post(base(), "/reports", R"({"b":1,"a":2})", options);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(server.api().requests().back().body, R"({"b":1,"a":2})");
}

TEST_F(ApiCalls, DeviceIdsMustBeNineDigitsBeforeTheyReachAPathOrHeader) {
  for (const char* id : {"12345678", "123456789/../x", "123456789\r\nX: 1", ""}) {
    auto put = api_put_device(base(), id, kKey, "name", "n", options);
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().message, "bad_device_id");
    auto headers = api_device_headers(base(), "GET", "/invites", id, kKey, std::nullopt, options);
    ASSERT_FALSE(headers.has_value());
    EXPECT_EQ(headers.error().message, "bad_device_id");
  }
  auto key = api_device_headers(base(), "GET", "/invites", kId, "k\r\nX-Injected: 1", std::nullopt, options);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message, "bad_request");
  EXPECT_TRUE(server.api().requests().empty());
}

TEST_F(ApiCalls, PinAccountAnswers) {
  const auto pin = [&] { return api_pin_account(base(), "acct-token", kId, kKey, true, options); };
  server.api().script(ApiReply::json(401, R"({"error":"token_expired"})"));
  auto r = pin();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "token_expired");
  const std::string body = R"({"confirm_only":true,"device_id":"123456789","device_key":")" + kKey + R"("})";
  EXPECT_EQ(last_raw(), "POST /api/devices HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer acct-token\r\n" +
                            tail(body.size()) + body);

  const std::pair<ApiReply, std::string> failures[] = {
      {ApiReply::json(500, "<html>oops</html>"), "http_500"},
      {ApiReply::json(403, R"({"error":7})"), "http_403"},
      {ApiReply::json(302, R"(["error"])"), "http_302"},
  };
  for (const auto& [reply, error] : failures) {
    server.api().script(reply);
    r = pin();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, error);
  }

  for (const char* body : {"{}", "not json", R"({"account_cert":{"payload":"p"}})", R"({"account_cert":"x"})"}) {
    server.api().script(ApiReply::json(200, body));
    r = pin();
    ASSERT_TRUE(r.has_value()) << body << ": " << r.error().message;
    EXPECT_EQ(*r, std::nullopt) << body;
  }
  server.api().script(ApiReply::json(299, R"({"account_cert":["p","s"]})"));
  r = pin();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, (signal::OwnerSig{"p", "s"}));
}

// The service's own answer: the token it signs verifies with the key this test build carries.
TEST_F(ApiCalls, PinAccountWithTheServiceOverTls) {
  const std::string pub = crypto::IdentityKey::from_seed(std::array<std::uint8_t, 32>{7}).public_key_text();
  server.add_device(kId, kKey, pub);
  server.api().add_account_token("acct-token", test::AccountBinding{"acct-hash", "Owner"});
  const std::string tls_base = "https://127.0.0.1:" + std::to_string(server.wss_port()) + "/remote/api";
  auto r = api_pin_account(tls_base, "acct-token", kId, kKey, false, options);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_TRUE(r->has_value());
  auto grant = verify_host_account_token(**r, kId, pub, static_cast<std::uint64_t>(std::time(nullptr)));
  ASSERT_TRUE(grant.has_value()) << grant.error().message;
  EXPECT_EQ(grant->account_hash, "acct-hash");

  r = api_pin_account(tls_base, "other-token", kId, kKey, false, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "unauthorized");
}

TEST_F(ApiCalls, EnrolmentTokenFormIsCheckedBeforeAnyRequest) {
  auto r = api_enroll_device(base(), "bad-token", "", kKey, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "enroll_token_invalid");
  EXPECT_TRUE(server.api().requests().empty());

  server.api().script(ApiReply::json(200, "{}"));
  const std::string token = std::string(kEnrollTokenPrefix) + "Ab-_9";
  r = api_enroll_device(base(), token, "", kKey, options);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const std::string body = R"({"device_id":"","device_key":")" + kKey + R"(","token":")" + token + R"("})";
  EXPECT_EQ(last_raw(), "POST /api/devices/enroll HTTP/1.1\r\nHost: " + host() + "\r\n" + tail(body.size()) + body);
}

}  // namespace
}  // namespace pontra::account
