#include "support/signal_server.hpp"

#include <gtest/gtest.h>

#include <string>

#include "crypto/encoding.hpp"
#include "engine/signal/messages.hpp"
#include "engine/util/json.hpp"

namespace pontra::test {
namespace {

using signal::SignalIn;
namespace in = signal::signal_in;
namespace out = signal::signal_out;

constexpr Timeout kLimit = 5s;

std::string text_of(const json::Value& v) { return json::write(v, json::Style::compact, json::KeyOrder::as_built); }

const std::string* str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->if_string() : nullptr;
}

// Reads the next frame and decodes it as the host's client would.
template <class T>
T next_in(WsTestClient& c) {
  auto text = c.receive(kLimit);
  EXPECT_TRUE(text) << text.error().message;
  if (!text) return T{};
  auto m = signal::decode_signal_in(*text);
  EXPECT_TRUE(m) << *text << ": " << m.error().message;
  if (!m) return T{};
  EXPECT_TRUE(std::holds_alternative<T>(*m)) << *text;
  return std::holds_alternative<T>(*m) ? std::get<T>(std::move(*m)) : T{};
}

// The signed statement as the service signs it: the label followed by the payload text.
bool service_signed(const crypto::IdentityKey& key, std::string_view label, const signal::OwnerSig& s) {
  auto sig = crypto::base64url_decode(s.sig);
  if (!sig) return false;
  const std::string message = std::string(label) + s.payload;
  return crypto::verify_signature(key.public_key(), crypto::as_bytes(message), *sig);
}

crypto::IdentityKey new_key() { return *crypto::generate_identity_key(); }

class SignalServerFlow : public ::testing::Test {
 protected:
  std::unique_ptr<WsTestClient> connect(const std::string& url) {
    WsTestClient::Options o;
    o.ca_pem = server.ca_pem();
    auto c = WsTestClient::connect(url, o);
    EXPECT_TRUE(c) << c.error().message;
    return c ? std::move(*c) : nullptr;
  }

  // Registers a host with the product's encoder; returns the answer.
  in::Registered register_host(WsTestClient& c, out::Register r) {
    r.app = "0.1.0";
    if (r.key.empty()) r.key = std::string(64, 'a');
    EXPECT_TRUE(c.send(signal::encode_signal_out(r)));
    return next_in<in::Registered>(c);
  }

  // Registers a viewer by the viewer's half of the protocol; returns its device ID.
  std::string register_viewer(WsTestClient& c, const crypto::IdentityKey& key, std::string_view name = "Jan") {
    json::Writer w;
    w.begin_object().member("t", "register").member("v", 1).member("role", "viewer").member("id", nullptr);
    w.member("key", std::string(64, 'b')).member("name", name).member("pub", key.public_key_text()).end_object();
    EXPECT_TRUE(c.send(w.text()));
    auto answer = c.receive_kind("registered", kLimit);
    EXPECT_TRUE(answer) << answer.error().message;
    const std::string* id = answer ? str(*answer, "id") : nullptr;
    return id ? *id : std::string();
  }

  SignalServer server;
};

TEST(SignalServerTls, ClientsVerifyTheTestAuthority) {
  const TestPki other = TestPki::create({}, {"elsewhere.test"});
  struct Case {
    const char* what;
    bool own_pki;      // the server's own certificate for 127.0.0.1 and localhost, else one for another name
    const char* host;  // as the URL names the server
    bool with_ca;
    bool ok;
  };
  const Case cases[] = {
      {"address with the authority", true, "127.0.0.1", true, true},
      {"name with the authority", true, "localhost", true, true},
      {"system trust store only", true, "127.0.0.1", false, false},
      {"certificate for another name", false, "127.0.0.1", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SignalServerOptions o;
    o.plain = false;
    if (!c.own_pki) o.pki = other;
    SignalServer server(o);
    WsTestClient::Options co;
    if (c.with_ca) co.ca_pem = server.ca_pem();
    auto client = WsTestClient::connect(server.wss_url(c.host), co);
    EXPECT_EQ(static_cast<bool>(client), c.ok) << (client ? "" : client.error().message);
    if (client) {
      EXPECT_TRUE((*client)->send(R"({"t":"ping"})"));
      auto pong = (*client)->receive(kLimit);
      ASSERT_TRUE(pong) << pong.error().message;
      EXPECT_EQ(*pong, R"({"t":"pong"})");
    }
  }
}

TEST_F(SignalServerFlow, HostAndViewerMeetRelayAndPart) {
  auto host = connect(server.wss_url());
  auto viewer = connect(server.ws_url());
  ASSERT_TRUE(host && viewer);
  const crypto::IdentityKey host_key = new_key();
  const crypto::IdentityKey viewer_key = new_key();

  out::Register r;
  r.name = "Biuro";
  r.pub = host_key.public_key_text();
  const in::Registered reg = register_host(*host, r);
  ASSERT_EQ(reg.id.size(), 9u);
  EXPECT_NE(reg.id[0], '0');
  EXPECT_EQ(reg.invite_only, false);
  ASSERT_TRUE(reg.turn);
  EXPECT_FALSE(reg.turn->urls.empty());
  EXPECT_FALSE(reg.account_cert);

  const std::string viewer_id = register_viewer(*viewer, viewer_key);
  ASSERT_EQ(viewer_id.size(), 9u);
  ASSERT_TRUE(viewer->send(R"({"t":"connect","target":")" + reg.id + R"(","message":"dzien dobry"})"));
  auto connecting = viewer->receive_kind("connecting", kLimit);
  ASSERT_TRUE(connecting) << connecting.error().message;
  ASSERT_TRUE(str(*connecting, "session"));
  const std::string session = *str(*connecting, "session");
  EXPECT_EQ(*str(*connecting, "host_pub"), host_key.public_key_text());
  EXPECT_TRUE(connecting->find("turn"));

  const in::Incoming inc = next_in<in::Incoming>(*host);
  EXPECT_EQ(inc.session, session);
  EXPECT_EQ(inc.from_id, viewer_id);
  EXPECT_EQ(inc.from_name, "Jan");
  EXPECT_EQ(inc.from_pub, viewer_key.public_key_text());
  EXPECT_EQ(inc.message, "dzien dobry");
  EXPECT_FALSE(inc.same_account || inc.owner_sig || inc.via_invite || inc.unattended_allow);
  EXPECT_EQ(server.sessions(), std::vector<std::string>{session});

  // Payloads pass unchanged both ways, member order included.
  const std::string offer = R"({"sdp":{"type":"offer","sdp":"v=0\r\n"},"dtls_sig":{"v":1,"fp":"x","sig":"y"}})";
  ASSERT_TRUE(viewer->send(R"({"t":"signal","session":")" + session + R"(","data":)" + offer + "}"));
  const in::Signal to_host = next_in<in::Signal>(*host);
  EXPECT_EQ(to_host.session, session);
  EXPECT_EQ(text_of(to_host.data), offer);

  const json::Value answer = *json::parse(R"({"sdp":{"type":"answer","sdp":"v=0\r\n"},"candidate":null})");
  ASSERT_TRUE(host->send(signal::encode_signal_out(out::Signal{session, answer})));
  auto to_viewer = viewer->receive_kind("signal", kLimit);
  ASSERT_TRUE(to_viewer) << to_viewer.error().message;
  EXPECT_EQ(*str(*to_viewer, "session"), session);
  EXPECT_EQ(text_of(*to_viewer->find("data")), text_of(answer));

  ASSERT_TRUE(host->send(signal::encode_signal_out(out::Accepted{session})));
  EXPECT_EQ(next_in<in::AcceptedOk>(*host).session, session);
  auto accepted = viewer->receive_kind("accepted", kLimit);
  ASSERT_TRUE(accepted) << accepted.error().message;

  ASSERT_TRUE(viewer->send(R"({"t":"bye","session":")" + session + R"(","reason":"koniec"})"));
  const in::Bye bye = next_in<in::Bye>(*host);
  EXPECT_EQ(bye.session, session);
  EXPECT_EQ(bye.reason, "koniec");

  // The session is gone: a late payload is refused.
  ASSERT_TRUE(host->send(signal::encode_signal_out(out::Signal{session, nullptr})));
  EXPECT_EQ(next_in<in::Error>(*host).code, "no_session");
  auto closed = viewer->close();
  EXPECT_TRUE(closed) << closed.error().message;
}

TEST_F(SignalServerFlow, RegistrationKeepsIdsAndRefusesAnotherKey) {
  auto host = connect(server.ws_url());
  ASSERT_TRUE(host);
  const in::Registered first = register_host(*host, {});

  out::Register again;
  again.id = first.id;
  EXPECT_EQ(register_host(*host, again).id, first.id);

  // An ID the server never saw is taken as it is; a known ID with another key is refused before any answer.
  server.add_device("555444333", std::string(64, 'c'));
  out::Register wrong;
  wrong.id = "555444333";
  wrong.key = std::string(64, 'd');
  ASSERT_TRUE(host->send(signal::encode_signal_out(wrong)));
  EXPECT_EQ(next_in<in::Error>(*host).code, "bad_key");
  out::Register unknown;
  unknown.id = "123123123";
  EXPECT_EQ(register_host(*host, unknown).id, "123123123");

  ASSERT_TRUE(host->send(R"({"t":"register","v":2,"key":")" + std::string(64, 'a') + "\"}"));
  EXPECT_EQ(next_in<in::Error>(*host).code, "bad_version");
  ASSERT_TRUE(host->send("not json"));
  EXPECT_EQ(next_in<in::Error>(*host).code, "bad_request");
  ASSERT_TRUE(host->send(signal::encode_signal_out(out::Ping{})));
  next_in<in::Pong>(*host);
}

TEST_F(SignalServerFlow, AccountTokensAreSignedWithTheServiceKey) {
  auto host = connect(server.wss_url());
  auto viewer = connect(server.ws_url());
  ASSERT_TRUE(host && viewer);
  const crypto::IdentityKey host_key = new_key();
  const crypto::IdentityKey viewer_key = new_key();
  const std::string viewer_id = register_viewer(*viewer, viewer_key);
  server.bind_account(viewer_id, AccountBinding{"acc-1", "ala@example.test"});
  server.add_device("700000001", std::string(64, 'a'), host_key.public_key_text());
  server.bind_account("700000001", AccountBinding{"acc-1", "ala@example.test"});

  out::Register r;
  r.id = "700000001";
  r.pub = host_key.public_key_text();
  r.unattended_allow = {viewer_id};
  const in::Registered reg = register_host(*host, r);
  ASSERT_TRUE(reg.account_cert);
  EXPECT_TRUE(service_signed(test_service_key(), kHostAccountLabel, *reg.account_cert));
  const json::Value host_token = *json::parse(reg.account_cert->payload);
  EXPECT_EQ(*str(host_token, "kid"), kTestServiceKid);
  EXPECT_EQ(*str(host_token, "host_id"), "700000001");
  EXPECT_EQ(*str(host_token, "host_pub"), host_key.public_key_text());
  EXPECT_EQ(*str(host_token, "account_hash"), "acc-1");

  const signal::OwnerSig cert = device_cert(new_key(), viewer_id, viewer_key.public_key_text());
  json::Writer w;
  w.begin_object().member("t", "connect").member("target", "700000001").key("cert").begin_object();
  w.member("payload", cert.payload).member("sig", cert.sig).end_object().end_object();
  ASSERT_TRUE(viewer->send(w.text()));
  const in::Incoming inc = next_in<in::Incoming>(*host);
  EXPECT_TRUE(inc.same_account);
  EXPECT_EQ(inc.account, "ala@example.test");
  EXPECT_EQ(inc.unattended_allow, true);
  EXPECT_EQ(inc.from_cert, cert);
  ASSERT_TRUE(inc.owner_sig);
  EXPECT_TRUE(service_signed(test_service_key(), kOwnerLabel, *inc.owner_sig));
  const json::Value owner = *json::parse(inc.owner_sig->payload);
  EXPECT_EQ(*str(owner, "session"), inc.session);
  EXPECT_EQ(*str(owner, "host_id"), "700000001");
  EXPECT_EQ(*str(owner, "viewer_id"), viewer_id);
  EXPECT_EQ(*str(owner, "viewer_pub"), viewer_key.public_key_text());
  EXPECT_FALSE(service_signed(test_service_key(), kHostAccountLabel, *inc.owner_sig));
}

TEST_F(SignalServerFlow, ConnectRefusalsAndInvitations) {
  auto host = connect(server.ws_url());
  auto viewer = connect(server.ws_url());
  ASSERT_TRUE(host && viewer);
  out::Register r;
  r.invite_only = true;
  const in::Registered reg = register_host(*host, r);
  EXPECT_EQ(reg.invite_only, true);

  ASSERT_TRUE(viewer->send(R"({"t":"connect","target":")" + reg.id + "\"}"));
  auto early = viewer->receive_json(kLimit);
  ASSERT_TRUE(early);
  EXPECT_EQ(*str(*early, "code"), "not_registered");
  register_viewer(*viewer, new_key());
  server.add_device("999000111", std::string(64, 'e'));

  json::Value record = json::Value::object();
  record.add("require_accept", false);
  record.add("perm", *json::parse(R"({"input":true,"audio":true})"));
  server.add_invite("inv-1", ServiceInvite{reg.id, record, "4321"});
  server.add_invite("inv-other", ServiceInvite{"999000111", json::Value::object(), std::nullopt});

  const std::pair<std::string, std::string_view> refusals[] = {
      {R"("target":"000000000")", "not_found"},
      {R"("target":"999000111")", "offline"},
      {R"("target":")" + reg.id + "\"", "invite_only"},
      {R"("target":")" + reg.id + R"(","invite":"nope")", "bad_invite"},
      {R"("target":")" + reg.id + R"(","invite":"inv-other")", "bad_invite"},
      {R"("target":")" + reg.id + R"(","invite":"inv-1","pin":"1111")", "bad_pin"},
      {R"("invite":"inv-1")", "bad_request"},
  };
  for (const auto& [fields, code] : refusals) {
    SCOPED_TRACE(fields);
    ASSERT_TRUE(viewer->send(R"({"t":"connect",)" + fields + "}"));
    auto e = viewer->receive_kind("error", kLimit);
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(*str(*e, "code"), code);
  }

  ASSERT_TRUE(viewer->send(R"(["connect",")" + reg.id + R"(",null,"inv-1","4321"])"));
  const in::Incoming inc = next_in<in::Incoming>(*host);
  ASSERT_TRUE(inc.via_invite);
  EXPECT_EQ(inc.via_invite->invite_id, "inv-1");
  EXPECT_TRUE(inc.via_invite->pin_used);
  EXPECT_FALSE(inc.via_invite->require_accept);
  EXPECT_EQ(inc.via_invite->perm, (signal::InvitePerm{true, false, false, true}));

  // The host going away ends the session for the viewer.
  server.drop(*server.host_connection(reg.id));
  auto bye = viewer->receive_kind("bye", kLimit);
  ASSERT_TRUE(bye) << bye.error().message;
  EXPECT_EQ(*str(*bye, "session"), inc.session);
  EXPECT_EQ(*str(*bye, "reason"), "host_gone");
}

TEST_F(SignalServerFlow, ScriptedFramesAndRecording) {
  auto client = connect(server.ws_url() + "path?x=1");
  ASSERT_TRUE(client);
  auto info = server.wait_connection(1, kLimit);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->target, "/path?x=1");
  EXPECT_FALSE(info->tls);
  const ConnId id = info->id;

  // Whatever the test sends arrives as sent, malformed or not, in order.
  const std::string frames[] = {R"(["ping"])", R"({"t":"Ping"})", "{\"t\":", R"({"session":"s","t":"accepted_ok"})"};
  for (const std::string& f : frames) server.send(id, f);
  for (const std::string& f : frames) {
    auto got = client->receive(kLimit);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, f);
  }

  // Silence: the ping goes unanswered, so the marker sent after it is the next frame.
  server.set_silent(id, true);
  ASSERT_TRUE(client->send(R"({"t":"ping"})"));
  ASSERT_EQ(server.wait_received(id, 1, kLimit).size(), 1u);
  server.send(id, "marker");
  EXPECT_EQ(client->receive(kLimit).value_or(""), "marker");
  server.set_silent(id, false);
  ASSERT_TRUE(client->send("[\"ping\",1]"));
  EXPECT_EQ(client->receive(kLimit).value_or(""), R"({"t":"pong"})");

  const auto got = server.received(id);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, R"({"t":"ping"})");
  EXPECT_EQ(got[1].data, "[\"ping\",1]");
  EXPECT_TRUE(server.wait_kind(id, "ping", kLimit));

  server.close(id, 4000);
  EXPECT_FALSE(client->receive(kLimit));
  EXPECT_TRUE(server.wait_closed(id, kLimit));
}

TEST_F(SignalServerFlow, DropsAndRefusals) {
  auto client = connect(server.wss_url());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(R"({"t":"ping"})"));
  ASSERT_TRUE(client->receive(kLimit));
  server.drop(1);
  EXPECT_FALSE(client->receive(kLimit));
  EXPECT_TRUE(server.wait_closed(1, kLimit));

  for (Refuse mode : {Refuse::reset, Refuse::reject_upgrade}) {
    server.set_refusing(mode);
    WsTestClient::Options o;
    o.ca_pem = server.ca_pem();
    EXPECT_FALSE(WsTestClient::connect(server.ws_url(), o));
    EXPECT_FALSE(WsTestClient::connect(server.wss_url(), o));
  }
  server.set_refusing(Refuse::none);
  EXPECT_TRUE(connect(server.ws_url()));
  EXPECT_TRUE(server.wait_connection(6, kLimit));
}

TEST(SignalServerScript, WithoutServiceNothingIsAnswered) {
  SignalServerOptions o;
  o.service = false;
  SignalServer server(o);
  auto client = WsTestClient::connect(server.ws_url());
  ASSERT_TRUE(client) << client.error().message;
  ASSERT_TRUE((*client)->send(R"({"t":"ping"})"));
  ASSERT_EQ(server.wait_received(1, 1, kLimit).size(), 1u);
  server.send(1, R"({"t":"registered","id":"1"})");
  EXPECT_EQ((*client)->receive(kLimit).value_or(""), R"({"t":"registered","id":"1"})");
}

}  // namespace
}  // namespace pontra::test
