// Registration and enrolment from the command line on a computer without a device ID: the program starts a
// host service of its own, which registers with the local signalling server over TLS and binds the computer
// through the server's service API.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "engine/util/json.hpp"
#include "process_fixture.hpp"
#include "support/signal_server.hpp"
#include "support/signal_server_api.hpp"

namespace pontra::test {
namespace {

constexpr std::string_view kToken = "krv_e_Deploy-Token_7";

bool nine_digits(std::string_view id) {
  return id.size() == 9 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class CliHostEnrollProcess : public CliProcess {
 protected:
  void SetUp() override {
    CliProcess::SetUp();
    if (IsSkipped()) return;
    {
      std::ofstream ca(ca_file_, std::ios::binary);
      ca << server_.ca_pem();
    }
    ::chmod(ca_file_.c_str(), 0644);
    store_without_id();
  }

  void store_without_id() {
    config::Config config = config::default_config();
    config.device_id.reset();
    config.signal_url = server_.wss_url() + "ws";
    store(config);
  }

  ProcessResult run_with_ca(std::vector<std::string> args) {
    args.insert(args.begin(), {"--test-ca", ca_file_.string()});
    return run(std::move(args));
  }

  std::optional<std::string> stored_id() const {
    auto config = config::load_config(data_dir());
    return config.device_id;
  }

  SignalServer server_;
  fs::path ca_file_ = tmp_ / "ca.pem";
};

TEST_F(CliHostEnrollProcess, GetIdRegistersPrintsAndSavesTheNewId) {
  const ProcessResult result = run_with_ca(as_account({"--get-id"}));
  ASSERT_EQ(result.exit_code, 0) << result.err;
  ASSERT_TRUE(result.out.ends_with("\n"));
  const std::string id = result.out.substr(0, result.out.size() - 1);
  EXPECT_TRUE(nine_digits(id)) << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(stored_id(), id);
  const auto conn = server_.wait_connection(1, 1s);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->role, "host");
  EXPECT_EQ(conn->device_id, id);
  EXPECT_TRUE(server_.api().requests().empty());
}

TEST_F(CliHostEnrollProcess, TokenSignedByTheServiceBindsTheNewId) {
  server_.api().add_enroll_token(std::string(kToken), AccountBinding{"acct-firma-2", "Firma"});
  const ProcessResult result = run_with_ca(as_account({"--get-id", "--enroll", std::string(kToken)}));
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string id = result.out.substr(0, result.out.size() - 1);
  ASSERT_TRUE(nine_digits(id)) << result.out;
  EXPECT_TRUE(result.err.starts_with("komputer " + id + " przypisany do konta\n")) << result.err;
  EXPECT_EQ(stored_id(), id);

  const auto requests = server_.api().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/devices/enroll");
  auto account = json::parse(read_file(data_dir() / "account.json"));
  ASSERT_TRUE(account) << read_file(data_dir() / "account.json");
  const json::Value* hash = account.value().find("account_hash");
  ASSERT_NE(hash, nullptr);
  EXPECT_EQ(hash->as_string(), "acct-firma-2");
  EXPECT_NE(account.value().find("account_exp"), nullptr);
  EXPECT_EQ(read_file(reload_trace()), "--background --reload-config\n");
}

// Every refusal of the binding gives exit code 4 on this path, and the ID is neither printed nor stored.
TEST_F(CliHostEnrollProcess, RefusedBindingGivesExitCode4AndStoresNoId) {
  struct Case {
    std::optional<std::string> scripted;  // the service's answer; none: the server's own for an unknown token
    std::string message;
  };
  const Case cases[] = {
      {R"({"error":"enroll_token_invalid"})",
       "token nieznany, uzyty, odwolany albo wygasl - utworz nowy: Konto > Wdrozenie w firmie"},
      {std::nullopt, "serwer odrzucil przypisanie: enroll_token_unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    store_without_id();
    if (c.scripted) server_.api().script(ApiReply::json(400, *c.scripted));
    const ProcessResult result = run_with_ca(as_account({"--get-id", "--enroll", std::string(kToken)}));
    EXPECT_EQ(result.exit_code, 4) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(c.message + "\n")) << result.err;
    EXPECT_FALSE(stored_id());
    EXPECT_FALSE(fs::exists(data_dir() / "account.json"));
  }
  EXPECT_EQ(server_.api().requests().size(), 2u);
}

}  // namespace
}  // namespace pontra::test
