// Binding this computer to the owner's account from the pages, in front of a real host service whose certificate
// checks and service calls are stand-ins: the token and certificate checks, the guard, the host's verdicts and
// the access guard's approval of the new binding.

#include "shell/commands/account.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "host_command_fixture.hpp"
#include "shell/access_guard/files.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAccountPub = "konto-klucz-publiczny";

class AccountCommands : public HostCommandTest {
 protected:
  AccountCommands() {
    harness.deps.verifiers.device_cert = [](const signal::OwnerSig& cert, std::string_view, std::string_view,
                                            std::string_view) -> Result<void> {
      if (cert.sig == "good-sig") return {};
      return fail("signature");
    };
    harness.deps.verifiers.host_account = [](const signal::OwnerSig& att, std::string_view, std::string_view,
                                             std::optional<std::uint64_t>) -> Result<host::HostAccountFacts> {
      if (att.sig == "att-ok") return host::HostAccountFacts{"hash-1", 4'000'000'000};
      return fail("attestation");
    };
    harness.deps.api.pin_account = [this](std::string_view, std::string_view, std::string_view, std::string_view,
                                          bool confirm_only) -> Result<std::optional<signal::OwnerSig>> {
      ++service_binds;
      last_confirm_only = confirm_only;
      if (service_refuses) return fail("unauthorized");
      return std::optional<signal::OwnerSig>(signal::OwnerSig{"attestation", "att-ok"});
    };
  }

  void run_bound_host() {
    run_host();
    harness.handle().send(host::cmd::LoadAccount{(dir_ / "account.json").string()});
  }
  std::string pin(std::string_view cert_json) {
    return call("host_pin_account_key", fmt::format(R"({{"accountPub":"{}","cert":{}}})", kAccountPub, cert_json));
  }
  std::string confirm(std::string_view token, std::string api = "https://127.0.0.1:1/api") {
    json::Writer w;
    w.begin_object().member("api", api).member("token", token).end_object();
    return call("host_confirm_account", std::move(w).take());
  }
  // Whether access.json approves exactly the binding in account.json.
  bool access_approves_account() {
    const std::optional<config::Access> access = access_guard::read_access_json(dir_.path());
    const json::Value account = access_guard::read_account_json(dir_.path());
    return access && !account.is_null() && access->account == account;
  }

  std::atomic<int> service_binds{0};
  std::atomic<bool> last_confirm_only{false};
  std::atomic<bool> service_refuses{false};
};

TEST_F(AccountCommands, TheTokenIsCheckedBeforeTheGuardAndTheGuardBeforeTheHost) {
  run_bound_host();
  remote_input_ms_ago(500);
  for (std::string_view token : {"", "ab cd", "ab+cd", "ab/cd", "abcd=", "zażółć", "tab\t"}) {
    EXPECT_EQ(confirm(token), err("err.unknown")) << token;
  }
  EXPECT_TRUE(app_lines().empty());
  EXPECT_EQ(confirm("Abc-123_xyz"), err("perm.local_only"));
  EXPECT_EQ(app_lines(), std::vector<std::string>{"konto: potwierdzenie przypisania odrzucone (perm.local_only)"});
  // Full control does not lift the guard of a binding.
  cells_.full_settings_control.store(true);
  EXPECT_EQ(confirm("Abc-123_xyz"), err("perm.local_only"));
  EXPECT_EQ(service_binds.load(), 0);
  EXPECT_FALSE(host_security().bound);
}

TEST_F(AccountCommands, AConfirmedBindingIsApprovedAndTheHostsRefusalPassesThrough) {
  run_bound_host();
  test::put(dir_ / "access.json", "{}");
  service_refuses = true;
  EXPECT_EQ(confirm("token-1"), err("unauthorized"));
  EXPECT_EQ(app_lines(true), std::vector<std::string>{"konto: potwierdzenie przypisania w hoście: unauthorized"});
  EXPECT_EQ(confirm("token-1", "https://inny.example/api"), err("api_not_allowed"));
  EXPECT_EQ(service_binds.load(), 1);
  EXPECT_EQ(slurp(dir_ / "access.json"), "{}");

  service_refuses = false;
  EXPECT_EQ(confirm("token-1"), ok("null"));
  EXPECT_TRUE(last_confirm_only.load());
  EXPECT_TRUE(host_security().bound);
  EXPECT_TRUE(access_approves_account()) << slurp(dir_ / "access.json");
  EXPECT_NE(slurp(dir_ / "account.json").find("hash-1"), std::string::npos);
}

TEST_F(AccountCommands, AKeyNeedsACertificateThatTheHostAccepts) {
  run_bound_host();
  remote_input_ms_ago(500);
  EXPECT_EQ(pin(R"({"payload":"p"})"), err("perm.local_only"));
  EXPECT_EQ(app_lines(), std::vector<std::string>{"konto: przypięcie klucza konta odrzucone (perm.local_only)"});
  cells_.last_remote_input_ms->store(0);

  for (std::string_view cert : {R"({"payload":"p"})", R"({"payload":"p","sig":7})", R"("p.sig")", "null"}) {
    EXPECT_EQ(pin(cert), err("err.unknown")) << cert;
  }
  test::put(dir_ / "access.json", "{}");
  EXPECT_EQ(pin(R"({"payload":"p","sig":"bad-sig"})"), err("err.pin_failed"));
  EXPECT_EQ(app_lines(), std::vector<std::string>{"konto: przypięcie klucza konta w hoście odrzucone: bad_cert"});
  EXPECT_EQ(slurp(dir_ / "access.json"), "{}");
  EXPECT_FALSE(host_security().bound);

  EXPECT_EQ(pin(R"({"payload":"p","sig":"good-sig"})"), ok("null"));
  EXPECT_TRUE(host_security().bound);
  EXPECT_NE(slurp(dir_ / "account.json").find(kAccountPub), std::string::npos);
  EXPECT_TRUE(access_approves_account()) << slurp(dir_ / "access.json");

  // Unbinding needs no answer; `elevate` changes nothing.
  EXPECT_EQ(call("host_unpin_account", R"({"elevate":true})"), ok("null"));
  EXPECT_FALSE(host_security().bound);
}

TEST_F(AccountCommands, WithoutAHostOrWithoutAnAnswerTheHostIsOff) {
  auto calls = [&](std::string_view where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(pin(R"({"payload":"p","sig":"good-sig"})"), err("err.host_off"));
    EXPECT_EQ(confirm("token-1"), err("err.host_off"));
    EXPECT_EQ(call("host_identity_pub"), err("err.host_off"));
    EXPECT_EQ(call("host_unpin_account", R"({"elevate":false})"), ok("null"));
  };
  calls("no host");

  run_bound_host();
  const std::string pub = call("host_identity_pub");
  ASSERT_EQ(pub.size(), ok(R"("")").size() + 43) << pub;
  EXPECT_TRUE(pub.starts_with(R"({"ok":true,"value":")")) << pub;

  // The host has ended; its handle is still in the state, and every request is dropped unanswered.
  ASSERT_TRUE(harness.shutdown());
  calls("an ended host");
  EXPECT_EQ(service_binds.load(), 0);
}

// The account section reads the binding as account.json holds it after each change the host makes.
TEST_F(AccountCommands, TheStatusFollowsTheBindingOnDisk) {
  const auto status = [](bool bound, bool pinned, bool logged_out) {
    return fmt::format(R"({{"ok":true,"value":{{"bound":{},"pinned":{},"logged_out":{},"service_keys":true}}}})", bound,
                       pinned, logged_out);
  };
  EXPECT_EQ(call("account_status"), status(false, false, false));
  run_bound_host();
  EXPECT_EQ(confirm("token-1"), ok("null"));
  EXPECT_EQ(call("account_status"), status(true, false, false));
  EXPECT_EQ(call("host_unpin_account", R"({"elevate":false})"), ok("null"));
  EXPECT_FALSE(host_security().bound);  // answered after the unpin, which saved the file first
  EXPECT_EQ(call("account_status"), status(false, false, true));
  test::put(dir_ / "account.json", R"({"account_pub":"konto-klucz-publiczny"})");
  EXPECT_EQ(call("account_status"), status(false, true, false));
  // An unreadable file is no binding.
  test::put(dir_ / "account.json", "{not json");
  EXPECT_EQ(call("account_status"), status(false, false, false));
  // A build without service keys says so.
  EXPECT_EQ(commands::account_status_json(dir_.path(), false),
            R"({"bound":false,"pinned":false,"logged_out":false,"service_keys":false})");
}

TEST_F(AccountCommands, TheServiceBindingHasNoWayHere) {
  run_bound_host();
  EXPECT_EQ(call("service_pin_account", R"({"api":"https://127.0.0.1:1/api","token":"t","account":{"a":1}})"),
            err("err.unknown"));
  EXPECT_EQ(call("service_pin_account", R"({"api":"x","token":null,"account":null})"), err("err.unknown"));
  EXPECT_EQ(service_binds.load(), 0);
  EXPECT_TRUE(app_lines(true).empty());
}

}  // namespace
}  // namespace pontra::test
