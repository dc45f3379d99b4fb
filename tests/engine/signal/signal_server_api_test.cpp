// The local signalling server as the program meets it: the address its program prints leads the program to the
// service's HTTP API, every call the program makes there has an answer (invitations, quick help with its queue
// and ticket, support requests, history, reports, the device's name, the banking list), and an invitation's PIN
// is taken again after a wrong one only within the service's limit.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "crypto/encoding.hpp"
#include "crypto/identity.hpp"
#include "engine/account/api_base.hpp"
#include "engine/account/api_client.hpp"
#include "engine/signal/messages.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/json.hpp"
#include "support/signal_server.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;
namespace out = signal::signal_out;

constexpr Timeout kAnswerWait = 5s;

std::string member_text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->if_string() ? *m->if_string() : std::string();
}

// Reads the child's output until a line begins with `last`, at most `limit`; the lines read.
std::vector<std::string> read_lines_until(util::UniqueFd& pipe, std::string_view last,
                                          std::chrono::milliseconds limit) {
  std::vector<std::string> lines;
  std::string buffer;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{pipe.get(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) break;
    char chunk[512];
    const ssize_t n = ::read(pipe.get(), chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
      lines.push_back(buffer.substr(0, end));
      if (lines.back().starts_with(last)) return lines;
    }
  }
  return lines;
}

TEST(SignalServerProgram, PrintsAddressesBesideWhichTheProgramFindsTheService) {
  util::ChildSpec spec;
  spec.argv = {PONTRA_TEST_SIGNAL_PROGRAM};
  spec.out = util::ChildStdio::pipe;
  auto child = util::ChildProcess::start(spec);
  ASSERT_TRUE(child) << child.error().message;
  const std::vector<std::string> lines = read_lines_until(child->stdout_pipe(), "service-key ", 30s);
  child->signal_group(SIGTERM);
  EXPECT_TRUE(child->wait_for(10s));

  std::map<std::string, std::string> printed;
  for (const std::string& line : lines) {
    const std::size_t space = line.find(' ');
    if (space != std::string::npos) printed[line.substr(0, space)] = line.substr(space + 1);
  }
  ASSERT_TRUE(printed.count("ws") && printed.count("wss")) << testing::PrintToString(lines);
  for (const char* scheme : {"ws", "wss"}) {
    SCOPED_TRACE(printed[scheme]);
    const auto base = account::api_base_from_signal_url(printed[scheme]);
    ASSERT_TRUE(base);
    EXPECT_TRUE(base->ends_with("/api"));
    EXPECT_TRUE(base->starts_with(std::string_view(scheme) == "ws" ? "http://127.0.0.1:" : "https://127.0.0.1:"));
  }
}

class ServiceCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = connect_ws();
    other_ = connect_ws();
    viewer_ = connect_ws();
    ASSERT_TRUE(host_ && other_ && viewer_);
    host_id_ = register_host(*host_, 'a', "Recepcja");
    other_id_ = register_host(*other_, 'c', "Serwis");
    ASSERT_TRUE(viewer_->send(R"({"t":"register","v":1,"role":"viewer","id":null,"key":")" + std::string(64, 'b') +
                              R"(","name":"Technik"})"));
    auto reg = viewer_->receive_kind("registered", kAnswerWait);
    ASSERT_TRUE(reg) << reg.error().message;
    viewer_id_ = member_text(*reg, "id");
    base_ = *account::api_base_from_signal_url(server_.ws_url() + "ws");
  }

  std::unique_ptr<WsTestClient> connect_ws() {
    auto c = WsTestClient::connect(server_.ws_url() + "ws");
    EXPECT_TRUE(c) << c.error().message;
    return c ? std::move(*c) : nullptr;
  }
  std::string register_host(WsTestClient& c, char key, std::string name) {
    out::Register r;
    r.app = "0.1.0";
    r.key = std::string(64, key);
    r.name = std::move(name);
    EXPECT_TRUE(c.send(signal::encode_signal_out(r)));
    auto reg = c.receive_kind("registered", kAnswerWait);
    EXPECT_TRUE(reg) << reg.error().message;
    return reg ? member_text(*reg, "id") : std::string();
  }

  struct Answer {
    unsigned status = 0;
    json::Value body;
  };
  // A page's call as the host service forwards it: with the device's own headers, on a path the program lets
  // pages use.
  Answer call(const std::string& device, char key, const std::string& method, const std::string& path,
              const std::optional<std::string>& body = std::nullopt) {
    EXPECT_TRUE(account::api_path_allowed(method, path)) << method << " " << path;
    std::optional<std::string_view> sent;
    if (body) sent = *body;
    auto r = account::api_device_headers(base_, method, path, device, std::string(64, key), sent);
    EXPECT_TRUE(r) << method << " " << path << ": " << r.error().message;
    if (!r) return {};
    return {r->status, json::parse(r->body).value_or(json::Value())};
  }

  SignalServer server_;
  std::unique_ptr<WsTestClient> host_, other_, viewer_;
  std::string host_id_, other_id_, viewer_id_, base_;
};

TEST_F(ServiceCalls, EveryCallOfTheProgramHasItsAnswer) {
  // Invitations: made with a PIN for one device, listed, sent, resolved by another device, taken back.
  const Answer made = call(host_id_, 'a', "POST", "/invites", R"({"unattended":true,"perm":{"input":true}})");
  ASSERT_EQ(made.status, 201u);
  const std::string invite = member_text(made.body, "id"), code = member_text(made.body, "code");
  EXPECT_EQ(member_text(made.body, "pin").size(), 6u);
  // Quick help: asked on the host, heard of by the other hosts, in every queue but the asker's.
  const Answer asked = call(host_id_, 'a', "POST", "/help/requests", R"({"category":"Drukarka"})");
  ASSERT_EQ(asked.status, 201u);
  const std::string help = member_text(asked.body, "id");
  auto heard = other_->receive_kind("help_request", kAnswerWait);
  ASSERT_TRUE(heard) << heard.error().message;
  EXPECT_EQ(member_text(*heard, "id"), help);
  EXPECT_EQ(member_text(*heard, "category"), "Drukarka");
  const Answer queue = call(viewer_id_, 'b', "GET", "/help/requests");
  ASSERT_EQ(queue.status, 200u);
  const json::Value* rows = queue.body.find("requests");
  ASSERT_TRUE(rows && rows->if_array() && rows->if_array()->size() == 1) << json::write(queue.body);
  EXPECT_EQ(member_text((*rows->if_array())[0], "from_id"), host_id_);
  EXPECT_EQ(member_text((*rows->if_array())[0], "from_name"), "Recepcja");
  const Answer support = call(host_id_, 'a', "POST", "/support/requests", R"({"topic":"Poczta"})");
  ASSERT_EQ(support.status, 201u);
  const std::string ticket = member_text(support.body, "id");

  struct Step {
    std::string device;
    char key;
    std::string method, path;
    std::optional<std::string> body;
    unsigned status;
    std::size_t listed = 0;  // the length of the answer's "requests" list, for the queues
  };
  const Step steps[] = {
      {host_id_, 'a', "GET", "/invites", std::nullopt, 200},
      {host_id_, 'a', "POST", "/invites/" + invite + "/send", std::nullopt, 200},
      {viewer_id_, 'b', "POST", "/invites/" + code + "/target", std::nullopt, 200},
      {host_id_, 'a', "GET", "/help/requests", std::nullopt, 200, 0},
      {viewer_id_, 'b', "POST", "/help/requests/" + help + "/confirm", std::nullopt, 200},
      {other_id_, 'c', "GET", "/help/requests", std::nullopt, 200, 0},
      {viewer_id_, 'b', "GET", "/help/requests", std::nullopt, 200, 1},
      {other_id_, 'c', "POST", "/help/requests/" + help + "/confirm", std::nullopt, 404},
      {viewer_id_, 'b', "POST", "/help/requests/" + help + "/decline", std::nullopt, 200},
      {other_id_, 'c', "GET", "/help/requests", std::nullopt, 200, 1},
      {viewer_id_, 'b', "POST", "/help/requests/" + help + "/next", std::nullopt, 404},
      {host_id_, 'a', "GET", "/support/requests", std::nullopt, 200, 1},
      {host_id_, 'a', "POST", "/support/requests/" + ticket + "/rating", R"({"rating":5})", 200},
      {host_id_, 'a', "DELETE", "/support/requests/" + ticket, std::nullopt, 200},
      {host_id_, 'a', "GET", "/history/s0123", std::nullopt, 200},
      {host_id_, 'a', "POST", "/history/s0123/summary", R"({"text":"ok"})", 200},
      {host_id_, 'a', "DELETE", "/invites/" + invite, std::nullopt, 200},
      {host_id_, 'b', "GET", "/help/requests", std::nullopt, 403},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.method + " " + s.path);
    const Answer a = call(s.device, s.key, s.method, s.path, s.body);
    EXPECT_EQ(a.status, s.status) << json::write(a.body);
    if (s.status == 200 && a.body.find("requests")) {
      const json::Array* list = a.body.find("requests")->if_array();
      ASSERT_TRUE(list);
      EXPECT_EQ(list->size(), s.listed);
    }
  }

  // The technician who took the request comes in with it: the host holds its ticket for that request, and the
  // service vouches for the technician's account.
  EXPECT_EQ(call(viewer_id_, 'b', "POST", "/help/requests/" + help + "/confirm").status, 200u);
  ASSERT_TRUE(viewer_->send(R"({"t":"connect","target":")" + host_id_ + "\"}"));
  auto incoming = host_->receive_kind("incoming", kAnswerWait);
  ASSERT_TRUE(incoming) << incoming.error().message;
  const json::Value* via = incoming->find("via_invite");
  ASSERT_TRUE(via) << json::write(*incoming);
  EXPECT_EQ(member_text(*via, "request_id"), help);
  EXPECT_EQ(json::write(*via->find("help")), "true");
  EXPECT_EQ(json::write(*via->find("perm")), R"({"input":true})");
  EXPECT_EQ(json::write(*incoming->find("tech")), R"({"account":true})");
  // Taken back by the asker, the request admits nobody any more.
  EXPECT_EQ(call(other_id_, 'c', "DELETE", "/help/requests/" + help).status, 404u);
  EXPECT_EQ(call(host_id_, 'a', "DELETE", "/help/requests/" + help).status, 200u);
  ASSERT_TRUE(viewer_->send(R"({"t":"connect","target":")" + host_id_ + "\"}"));
  auto plain = host_->receive_kind("incoming", kAnswerWait);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->find("via_invite"), nullptr) << json::write(*plain);

  // The engine's own calls: the device's name, a report and the banking-site list, signed with the service key.
  auto named = account::api_put_device(base_, host_id_, std::string(64, 'a'), "name", "Recepcja 2");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->status, 200u);
  auto reported = account::api_post_report(base_, host_id_, std::string(64, 'a'),
                                           account::Report{viewer_id_, "s1", "scam", "Dzwonił jako bank"});
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->status, 200u);
  auto list = account::http_json_request("GET", base_ + "/finance-list", {}, std::nullopt);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->status, 200u) << list->body;
  const json::Value doc = json::parse(list->body).value_or(json::Value());
  EXPECT_EQ(member_text(doc, "kid"), server_.service_kid());
  const std::string payload = member_text(doc, "payload");
  auto sig = crypto::base64url_decode(member_text(doc, "sig"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(crypto::verify_signature(server_.service_key().public_key(),
                                       crypto::as_bytes("finance-list.v1." + payload), *sig));
  const json::Value listed = json::parse(payload).value_or(json::Value());
  ASSERT_TRUE(listed.find("domains") && listed.find("domains")->if_array());
  EXPECT_GE(listed.find("domains")->if_array()->size(), 55u) << "fewer than the program takes from the service";
}

// Wrong PINs are refused and may be typed again, up to the service's limit; then even the right one waits until
// the window of the first wrong one has passed.
TEST(SignalServerPins, WrongPinsAreRefusedUpToTheLimitThenTheInvitationWaits) {
  util::ManualClock clock;
  SignalServerOptions o;
  o.tls = false;
  o.clock = &clock;
  SignalServer server(o);
  auto host = WsTestClient::connect(server.ws_url() + "ws");
  auto viewer = WsTestClient::connect(server.ws_url() + "ws");
  ASSERT_TRUE(host && viewer);
  out::Register r;
  r.app = "0.1.0";
  r.key = std::string(64, 'a');
  ASSERT_TRUE((*host)->send(signal::encode_signal_out(r)));
  auto reg = (*host)->receive_kind("registered", kAnswerWait);
  ASSERT_TRUE(reg);
  const std::string host_id = member_text(*reg, "id");
  ASSERT_TRUE((*viewer)->send(R"({"t":"register","v":1,"role":"viewer","id":null,"key":")" + std::string(64, 'b') +
                              R"(","name":"Technik"})"));
  ASSERT_TRUE((*viewer)->receive_kind("registered", kAnswerWait));
  server.add_invite("inv-pin", ServiceInvite{host_id, json::Value::object(), "482913"});

  const auto try_pin = [&](const std::string& pin) -> std::string {
    EXPECT_TRUE(
        (*viewer)->send(R"({"t":"connect","target":")" + host_id + R"(","invite":"inv-pin","pin":")" + pin + "\"}"));
    auto answer = (*viewer)->receive_json(kAnswerWait);
    EXPECT_TRUE(answer) << answer.error().message;
    if (!answer) return "(none)";
    return member_text(*answer, "t") == "error" ? member_text(*answer, "code") : member_text(*answer, "t");
  };
  for (unsigned n = 0; n < kPinTries; ++n) EXPECT_EQ(try_pin("000000"), "bad_pin") << n;
  EXPECT_EQ(try_pin("482913"), "pin_locked");
  clock.advance(std::chrono::seconds(kPinWindowSecs - 1));
  EXPECT_EQ(try_pin("482913"), "pin_locked");
  clock.advance(1s);
  EXPECT_EQ(try_pin("482913"), "connecting");
  auto incoming = (*host)->receive_kind("incoming", kAnswerWait);
  ASSERT_TRUE(incoming) << incoming.error().message;
  EXPECT_EQ(json::write(*incoming->find("via_invite")->find("pin_used")), "true");
}

}  // namespace
}  // namespace pontra::test
