#include "shell/ui/page_http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "engine/util/json.hpp"
#include "support/https_server.hpp"

namespace pontra::ui {
namespace {

using namespace std::chrono_literals;
using test::HttpsServer;

// Catches the one envelope of a call.
class Catch final : public ReplySink {
 public:
  void deliver(std::string envelope) override { promise_.set_value(std::move(envelope)); }
  std::future<std::string> future() { return promise_.get_future(); }

 private:
  std::promise<std::string> promise_;
};

class PageHttpTest : public ::testing::Test {
 protected:
  PageHttpTest() : pki_(test::TestPki::create({"127.0.0.1"}, {})) {}

  void make(std::size_t max_open = 32) {
    PageHttpOptions o;
    o.client.anchors.pem = pki_.ca_pem;
    o.client.connect_timeout = 2s;
    o.client.read_timeout = 300ms;
    o.client.deadline = 2s;
    o.max_request_body = 16;
    o.max_answer_body = 1000;
    o.max_open = max_open;
    http_ = std::make_unique<PageHttp>(std::move(o));
  }

  void serve(std::string bytes, bool hold = false) {
    server_ = std::make_unique<HttpsServer>(pki_, [=](const HttpsServer::Request&) {
      return HttpsServer::Reply{hold ? std::string() : bytes, hold};
    });
  }
  std::string url(std::string_view path = "/api/x") const {
    return "https://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }

  // Starts one call; the future holds its envelope.
  std::future<std::string> start(std::string_view op, std::string_view args) {
    auto sink = std::make_shared<Catch>();
    auto answer = sink->future();
    http_->run(op, *json::parse(args), Responder(sink));
    return answer;
  }
  std::string call(std::string_view op, std::string_view args) {
    auto answer = start(op, args);
    if (answer.wait_for(10s) != std::future_status::ready) return "no answer";
    return answer.get();
  }
  std::string fetch_args(std::string extra = {}) {
    return R"({"url":)" + json::write(json::Value(url())) + extra + "}";
  }
  // The id in {"ok":true,"value":n}.
  static std::string value_of(const std::string& envelope) {
    auto v = json::parse(envelope);
    const json::Value* value = v ? v->find("value") : nullptr;
    return value ? json::write(*value) : "";
  }

  test::TestPki pki_;
  std::unique_ptr<HttpsServer> server_;
  std::unique_ptr<PageHttp> http_;
};

TEST_F(PageHttpTest, ARequestRunsAndItsBodyIsReadOnce) {
  make();
  serve(HttpsServer::response("HTTP/1.1 201 Created", "{\"a\":1}\n\xff"));
  const std::string rid = value_of(call(
      "fetch", fetch_args(R"(,"method":"POST","headers":{"X-Probe":"1","content-type":"text/plain"},"body":"hello")")));
  ASSERT_FALSE(rid.empty());
  const std::string sent = call("fetch_send", R"({"rid":)" + rid + "}");
  auto answer = json::parse(sent);
  ASSERT_TRUE(answer) << sent;
  const json::Value* value = answer->find("value");
  ASSERT_NE(value, nullptr) << sent;
  EXPECT_EQ(json::write(*value->find("status")), "201");
  const std::string body_rid = json::write(*value->find("rid"));
  // The client hands text on as UTF-8, a broken sequence replaced.
  EXPECT_EQ(call("fetch_read_body", R"({"rid":)" + body_rid + "}"), bytes_envelope("{\"a\":1}\n\xef\xbf\xbd"));
  EXPECT_EQ(call("fetch_read_body", R"({"rid":)" + body_rid + "}"), error_envelope("unknown body"));
  EXPECT_EQ(call("fetch_send", R"({"rid":)" + rid + "}"), error_envelope("unknown request"));

  ASSERT_EQ(server_->requests().size(), 1u);
  const std::string head = server_->requests()[0].head;
  EXPECT_TRUE(head.starts_with("POST /api/x HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nX-Probe: 1\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"), std::string::npos) << head;
}

TEST_F(PageHttpTest, BadRequestsAreRefusedBeforeAnyConnection) {
  make();
  serve(HttpsServer::response("HTTP/1.1 200 OK", "{}"));
  struct Case {
    std::string args;
    std::string error;
  } cases[] = {
      {fetch_args(R"(,"headers":{"Host":"elsewhere"})"), "header not allowed: Host"},
      {fetch_args(R"(,"headers":{"content-LENGTH":"1"})"), "header not allowed: content-LENGTH"},
      {fetch_args(R"(,"headers":{"X-N":1})"), "header X-N is not a text"},
      {fetch_args(R"(,"headers":{"X-N":"a\r\nHost: b"})"), "bad_request"},
      {fetch_args(R"(,"headers":["X-N"])"), "headers must be an object"},
      {fetch_args(R"(,"method":"GE T")"), "bad_request"},
      {fetch_args(R"(,"body":"seventeen bytes!!")"), "request body too large"},
      {R"({"url":"ftp://127.0.0.1/"})", "bad_url"},
      {R"({"method":"GET"})", "missing field `url`"},
  };
  for (const Case& c : cases) EXPECT_EQ(call("fetch", c.args), error_envelope(c.error)) << c.args;
  EXPECT_EQ(call("fetch_send", R"({"rid":999})"), error_envelope("unknown request"));
  EXPECT_EQ(call("fetch_send", "{}"), error_envelope("missing field `rid`"));
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(PageHttpTest, AnAnswerOverTheCapFailsInsteadOfArrivingCut) {
  make();
  for (std::size_t size : {std::size_t{1000}, std::size_t{1001}, std::size_t{200'000}}) {
    serve(HttpsServer::response("HTTP/1.1 200 OK", std::string(size, 'a')));
    const std::string rid = value_of(call("fetch", fetch_args()));
    const std::string sent = call("fetch_send", R"({"rid":)" + rid + "}");
    if (size <= 1000) {
      EXPECT_TRUE(sent.starts_with(R"({"ok":true,"value":{"status":200,)")) << sent;
    } else {
      EXPECT_EQ(sent, error_envelope("answer too large")) << size;
    }
  }
}

TEST_F(PageHttpTest, AStalledServerEndsTheRequestWithinItsLimit) {
  make();
  serve("", /*hold=*/true);
  const std::string rid = value_of(call("fetch", fetch_args()));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(call("fetch_send", R"({"rid":)" + rid + "}"), error_envelope("no_response"));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2500ms);
}

TEST_F(PageHttpTest, CancelAnswersARunningSendAtOnceAndOpenRequestsAreCapped) {
  make(/*max_open=*/2);
  serve("", /*hold=*/true);
  const std::string first = value_of(call("fetch", fetch_args()));
  const std::string second = value_of(call("fetch", fetch_args()));
  EXPECT_EQ(call("fetch", fetch_args()), error_envelope("too many open requests"));

  auto sent = start("fetch_send", R"({"rid":)" + first + "}");
  EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(call("fetch_cancel", R"({"rid":)" + first + "}"), ok_envelope("null"));
  ASSERT_EQ(sent.wait_for(100ms), std::future_status::ready);
  EXPECT_EQ(sent.get(), error_envelope("Request cancelled"));
  EXPECT_EQ(call("fetch_send", R"({"rid":)" + first + "}"), error_envelope("unknown request"));

  // Room again for one more.
  EXPECT_FALSE(value_of(call("fetch", fetch_args())).empty());
  EXPECT_EQ(call("fetch_cancel", R"({"rid":)" + second + "}"), ok_envelope("null"));
}

}  // namespace
}  // namespace pontra::ui
