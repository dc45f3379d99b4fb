// Reports, the account confirmation and device field changes of a running host against the local signalling
// server's HTTP API, through the real signalling client and the real service API client.

#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "engine/account/tokens.hpp"
#include "engine/host/default_deps.hpp"
#include "host_harness.hpp"
#include "support/signal_server.hpp"
#include "support/signal_server_api.hpp"

namespace pontra::host::test {
namespace {

const std::string kKey(64, 'a');

struct ApiHost {
  explicit ApiHost(std::function<void(HostState&)> after_start = {}) {
    h.use_real_signal_client(server.ca_pem());
    net::TrustAnchors anchors;
    anchors.pem = server.ca_pem();
    h.deps.api = default_api_calls(anchors);
    h.deps.after_start = std::move(after_start);
    // The attestation checked against the local server's key instead of the built-in ones.
    const std::string kid = server.service_kid();
    const std::string pub = server.service_key().public_key_text();
    h.deps.verifiers.host_account = [kid, pub](const signal::OwnerSig& att, std::string_view id,
                                               std::string_view host_pub,
                                               std::optional<std::uint64_t> now) -> Result<HostAccountFacts> {
      const account::ServerKey keys[] = {{kid, pub}};
      auto grant = account::verify_host_account_token(att, id, host_pub, now.value_or(0), keys);
      if (!grant) return fail(std::move(grant).error());
      return HostAccountFacts{grant->account_hash, grant->exp};
    };
    auto args = HostHarness::default_args();
    args.signal_url = server.wss_url() + "ws";
    args.device_id.reset();
    args.device_key = kKey;
    h.start(args);
    auto registered = wait_event<event::Registered>(h);
    if (registered) id = registered->id;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(server.wss_port()); }

  pontra::test::SignalServer server;
  HostHarness h;
  std::string id;
};

EndedSession ended(std::string from_id) { return EndedSession{std::move(from_id), "Technik", {}, {}, {}, false, {}}; }

TEST(HostReportsApi, AbuseReportIsPostedAndItsAnswerRead) {
  ApiHost a([](HostState& s) {
    for (const char* sid : {"s1", "s2", "s3"}) s.recent_ended.insert_or_assign(sid, ended("987654321"));
  });
  ASSERT_FALSE(a.id.empty());

  auto first = a.h.handle().report_abuse("s1", "scam", "opis", false).wait_for(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (BlockResult{true, std::nullopt})) << first->error.value_or("");
  auto requests = a.server.api().wait_requests(1, 10s);
  ASSERT_EQ(requests.size(), 1u);
  const std::string body = R"({"details":"opis","device_id":")" + a.id + R"(","device_key":")" + kKey +
                           R"(","reason":"scam","reported_id":"987654321","session_id":"s1"})";
  EXPECT_EQ(requests[0].raw,
            "POST /api/reports HTTP/1.1\r\nHost: " + a.host() +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nUser-Agent: Pontra\r\nConnection: close\r\n\r\n" + body);

  a.server.api().script(pontra::test::ApiReply::json(403, R"({"error":"x"})"));
  EXPECT_EQ(a.h.handle().report_abuse("s2", "spam", "", false).wait_for(10s), (BlockResult{true, "x"}));
  a.server.api().script(pontra::test::ApiReply::json(403, "nie json"));
  EXPECT_EQ(a.h.handle().report_abuse("s3", "spam", "", false).wait_for(10s), (BlockResult{true, "http_403"}));
  EXPECT_TRUE(a.h.shutdown(15s));
}

TEST(HostReportsApi, ScamReportIsSentOnlyOnSuccess) {
  ApiHost a([](HostState& s) {
    s.recent_ended.insert_or_assign("s1", ended("987654321"));
    s.recent_ended.insert_or_assign("s2", ended("987654322"));
  });
  ASSERT_FALSE(a.id.empty());
  a.h.handle().send(cmd::ReportScam{"s1", false});
  auto ok = wait_event<event::ScamReported>(a.h);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->sent);
  auto requests = a.server.api().wait_requests(1, 10s);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(
      requests[0].body.starts_with(R"({"details":"Zglos oszusta (po zakonczeniu polaczenia). Nazwa: Technik",)"))
      << requests[0].body;

  a.server.api().script(pontra::test::ApiReply::json(500, "{}"));
  a.h.handle().send(cmd::ReportScam{"s2", false});
  auto refused = wait_event<event::ScamReported>(a.h);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->sent);
  EXPECT_TRUE(refused->blocked);
  EXPECT_TRUE(a.h.shutdown(15s));
}

TEST(HostReportsApi, AccountTokenConfirmationBindsTheComputer) {
  ApiHost a;
  ASSERT_FALSE(a.id.empty());
  a.server.api().add_account_token("acct-token", pontra::test::AccountBinding{"hash-1", "Jan"});
  a.h.handle().send(cmd::LoadAccount{(a.h.dir / "account.json").string()});
  AccountPinRequest r;
  r.api = "https://" + a.host() + "/api";
  r.token = "acct-token";
  auto answer = a.h.handle().pin_account(std::move(r)).wait_for(10s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(*answer) << answer->error().message;
  auto sync = a.h.handle().security_sync().wait_for(10s);
  ASSERT_TRUE(sync);
  EXPECT_TRUE(sync->bound);
  EXPECT_EQ(account::load_account_state(a.h.dir / "account.json").account_hash, "hash-1");
  EXPECT_TRUE(a.h.shutdown(15s));
}

TEST(HostReportsApi, NameAnswered404RegistersAgain) {
  ApiHost a;
  ASSERT_FALSE(a.id.empty());
  a.server.api().script(pontra::test::ApiReply::json(404, R"({"error":"not_found"})"));
  auto alias = a.h.handle().set_alias("alias", "Ala").wait_for(10s);
  ASSERT_TRUE(alias && *alias) << (alias && !*alias ? alias->error().message : "");
  EXPECT_EQ((*alias)->status, 404);
  EXPECT_FALSE(wait_event<event::Registered>(a.h, 300ms)) << "an alias change only warns";

  a.server.api().script(pontra::test::ApiReply::json(404, R"({"error":"not_found"})"));
  auto name = a.h.handle().set_alias("name", "Biuro").wait_for(10s);
  ASSERT_TRUE(name && *name);
  EXPECT_TRUE(wait_event<event::Registered>(a.h, 10s)) << "the name travels with a new registration";
  EXPECT_TRUE(a.h.shutdown(15s));
}

}  // namespace
}  // namespace pontra::host::test
