// Enrolment with a one-time token from the command line, against a loopback stand-in for the service's API: the
// answer carries a host-account token signed by the test service key.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "engine/account/api_client.hpp"
#include "engine/identity/identity_key.hpp"
#include "engine/util/json.hpp"
#include "http_responder.hpp"
#include "process_fixture.hpp"
#include "shell/cli/command.hpp"
#include "support/signal_server.hpp"

namespace pontra::test {
namespace {

constexpr std::string_view kDeviceId = "123123123";
constexpr std::string_view kGoodToken = "krv_e_Good-Token_1";

class CliEnrollProcess : public CliProcess {
 protected:
  void SetUp() override {
    CliProcess::SetUp();
    if (IsSkipped()) return;
    // The command line and the service client must agree on the token's form, or no token gets through both.
    ASSERT_TRUE(account::valid_enroll_token(kGoodToken));
    std::filesystem::create_directories(data_dir());
    auto key = identity::load_or_create_identity_key(data_dir());
    ASSERT_TRUE(key) << key.error().message;
    host_pub_ = key.value().public_key_text();
    config::Config config = config::default_config();
    config.device_id = std::string(kDeviceId);
    config.signal_url = "ws://127.0.0.1:" + std::to_string(api_.port()) + "/ws";
    store(config);
  }

  HttpResponder::Reply answer(const HttpResponder::Request& request) {
    if (request.method != "POST" || request.target != "/api/devices/enroll") return {404, R"({"error":"not_found"})"};
    auto body = json::parse(request.body);
    const json::Value* token = body ? body.value().find("token") : nullptr;
    if (token == nullptr || token->as_string() != kGoodToken) return {400, R"({"error":"enroll_token_invalid"})"};
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const signal::OwnerSig cert = host_account_token(test_service_key(), kTestServiceKid, kDeviceId, host_pub_,
                                                     "acct-firma-1", static_cast<std::uint64_t>(now) + 3600);
    json::Writer w;
    w.begin_object().key("account_cert").begin_object().member("payload", cert.payload).member("sig", cert.sig);
    w.end_object().end_object();
    return {200, std::move(w).take()};
  }

  HttpResponder api_{[this](const HttpResponder::Request& r) { return answer(r); }};
  std::string host_pub_;
};

TEST_F(CliEnrollProcess, SignedTokenBindsTheComputer) {
  const ProcessResult result = run(as_account({"--enroll", std::string(kGoodToken), "--get-id"}));
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, std::string(kDeviceId) + "\n");
  const std::string note = is_root() ? ""
                                     : "oslabienie dostepu (np. nowe haslo, przypisanie do konta) zadziala po "
                                       "zatwierdzeniu w aplikacji Pontra przy "
                                       "komputerze\n";
  EXPECT_EQ(result.err, "komputer " + std::string(kDeviceId) + " przypisany do konta\n" + note);

  ASSERT_EQ(api_.requests().size(), 1u);
  const std::string account = read_file(data_dir() / "account.json");
  EXPECT_NE(account.find("\"account_hash\":\"acct-firma-1\""), std::string::npos) << account;
  EXPECT_EQ(read_file(reload_trace()), "--background --reload-config\n");
  if (is_root()) {
    // The administrator's command approves the binding together with the settings.
    auto access = config::access_from_json(read_file(data_dir() / "access.json"));
    ASSERT_TRUE(access);
    const json::Value* hash = access.value().account.find("account_hash");
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(hash->as_string(), "acct-firma-1");
  }
}

TEST_F(CliEnrollProcess, RefusedTokenGivesExitCode4) {
  const ProcessResult result = run(as_account({"--get-id", "--enroll", "krv_e_spent-token"}));
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(
      result.err.starts_with("token nieznany, uzyty, odwolany albo wygasl - utworz nowy: Konto > Wdrozenie w firmie\n"))
      << result.err;
  EXPECT_EQ(api_.requests().size(), 1u);  // the service refused it, not a local check
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "account.json"));
  // The attempt still counts as a change.
  EXPECT_EQ(read_file(reload_trace()), "--background --reload-config\n");
}

}  // namespace
}  // namespace pontra::test
