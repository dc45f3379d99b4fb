#include "shell/commands/finance_list.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>

#include "appconfig/hosts.hpp"
#include "engine/rt/runtime.hpp"
#include "shell/support/fake_host.hpp"
#include "support/https_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::commands {
namespace {

using namespace std::chrono_literals;
using test::HttpsServer;

TEST(FinanceListUrl, FollowsTheSignallingAddress) {
  const std::string fallback = "https://" + std::string(appconfig::product_host()) + "/api/finance-list";
  struct Case {
    const char* signal;
    std::string want;
  } cases[] = {
      {"wss://192.0.2.10/ws///", "https://192.0.2.10/api/finance-list"},
      {"ws://192.0.2.10:8080/ws", "http://192.0.2.10:8080/api/finance-list"},
      {"wss://192.0.2.10/x/ws", "https://192.0.2.10/x/api/finance-list"},
      {"wss://192.0.2.10/socket", fallback},
      {"https://192.0.2.10/ws", fallback},
      {"", fallback},
  };
  for (const auto& c : cases) EXPECT_EQ(finance_list_url(c.signal), c.want) << c.signal;
}

class FinanceList : public ::testing::Test {
 protected:
  FinanceList() : pki_(test::TestPki::create({"127.0.0.1"}, {})), app_(std::vector<std::string>{"pontra"}, context_) {
    test::LogCapture::get().take();
    app_.manage(std::make_unique<app::AppState>(dir_.path(), trust::TrustStore(dir_.path()), config::Config{},
                                                std::nullopt));
    app_.host_wiring.check_finance_list = [this](const host::cmd::SetFinanceList& list) {
      checked_.push_back(list.list + "|" + list.sig + "|" + list.key);
      return answer_;
    };
    http_.anchors.pem = pki_.ca_pem;
    http_.connect_timeout = 2s;
    http_.read_timeout = 300ms;
    http_.deadline = 2s;
  }

  void serve(std::string status, std::string body, bool hold = false) {
    server_ = std::make_unique<HttpsServer>(pki_, [=](const HttpsServer::Request&) {
      return HttpsServer::Reply{hold ? std::string() : HttpsServer::response(status, body), hold};
    });
  }
  void with_host() { app_.state()->host.with([&](auto& h) { h = host_.handle(); }); }
  void attempt() {
    finance_list_attempt(app_, "https://127.0.0.1:" + std::to_string(server_->port()) + "/api/finance-list", http_);
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& r : test::LogCapture::get().take()) {
      if (r.message.starts_with("ochrona bankowa")) out.push_back(r.message);
    }
    return out;
  }
  std::filesystem::path file() const { return dir_.path() / "finance-list.json"; }
  std::string file_text() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  test::TestPki pki_;
  test::TempDir dir_;
  appconfig::AppContext context_;
  app::App app_;
  test::FakeHost host_;
  net::HttpClientOptions http_;
  std::unique_ptr<HttpsServer> server_;
  Result<std::uint64_t> answer_ = std::uint64_t{7};
  std::vector<std::string> checked_;
};

TEST_F(FinanceList, AnAcceptedListIsStoredCompactWithSortedKeys) {
  with_host();
  serve("HTTP/1.1 200 OK", R"({ "sig": "S", "payload": "P", "kid": "K", "extra": {"b": 1, "a": [1, 2.5]} })");
  attempt();
  EXPECT_EQ(checked_, std::vector<std::string>{"P|S|K"});
  EXPECT_EQ(file_text(), R"({"extra":{"a":[1,2.5],"b":1},"kid":"K","payload":"P","sig":"S"})");
  EXPECT_EQ(messages(), std::vector<std::string>{"ochrona bankowa: lista domen z serwera, wersja 7"});
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_TRUE(server_->requests()[0].head.starts_with("GET /api/finance-list HTTP/1.1\r\n"));
}

TEST_F(FinanceList, FailuresAndRefusalsLeaveTheStoredFile) {
  std::ofstream(file()) << "stored";
  struct Case {
    const char* name;
    bool host;
    std::string status;
    std::string body;
    Result<std::uint64_t> answer;
    std::string log;  // empty: no line at info level or above
  } cases[] = {
      {"404", true, "HTTP/1.1 404 Not Found", "{}", std::uint64_t{1}, "ochrona bankowa: lista z serwera: HTTP 404"},
      {"no host", false, "HTTP/1.1 200 OK", R"({"payload":"P","sig":"S","kid":"K"})", std::uint64_t{1},
       "ochrona bankowa: lista z serwera pominięta (no_host)"},
      {"format", true, "HTTP/1.1 200 OK", R"({"payload":"P","sig":1,"kid":"K"})", std::uint64_t{1},
       "ochrona bankowa: lista z serwera pominięta (format)"},
      {"refused", true, "HTTP/1.1 200 OK", R"({"payload":"P","sig":"S","kid":"K"})", fail("bad_sig"),
       "ochrona bankowa: lista z serwera pominięta (bad_sig)"},
      {"old", true, "HTTP/1.1 200 OK", R"({"payload":"P","sig":"S","kid":"K"})", fail("old"),
       "ochrona bankowa: lista z serwera aktualna"},
      {"not json", true, "HTTP/1.1 200 OK", "{", std::uint64_t{1}, "ochrona bankowa: lista z serwera nieczytelna: "},
  };
  for (const auto& c : cases) {
    if (c.host) with_host();
    else app_.state()->host.with([](auto& h) { h.reset(); });
    answer_ = c.answer;
    serve(c.status, c.body);
    attempt();
    const auto lines = messages();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines[0].starts_with(c.log)) << c.name << ": " << lines[0];
    EXPECT_EQ(file_text(), "stored") << c.name;
  }
}

TEST_F(FinanceList, AServerThatStopsAnsweringEndsTheAttemptWithinItsLimit) {
  with_host();
  serve("", "", true);
  const auto start = std::chrono::steady_clock::now();
  attempt();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  const auto lines = messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("ochrona bankowa: lista z serwera: ")) << lines[0];
  EXPECT_TRUE(checked_.empty());
}

}  // namespace
}  // namespace pontra::commands
