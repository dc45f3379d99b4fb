// Binding the computer to an account with a deployment token, through a running host over a fake service API and
// a fake attestation check; the binding lands in the account.json the host was told to load.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "engine/account/account_state.hpp"
#include "host_harness.hpp"

namespace pontra::host::test {
namespace {

constexpr std::uint64_t kExp = 1'900'000'000;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct EnrollCall {
  std::string api, token, device_id, device_key;
};

// A host whose service answers the enrolment with `answer` and whose attestation check accepts only the payload
// "good" (account "acct-1").
struct EnrolmentHost {
  EnrolmentHost() {
    h.deps.api.enroll_device = [this](std::string_view api, std::string_view token, std::string_view id,
                                      std::string_view key) -> Result<std::optional<signal::OwnerSig>> {
      {
        std::lock_guard lock(mu);
        calls.push_back({std::string(api), std::string(token), std::string(id), std::string(key)});
      }
      if (gate) gate->wait();
      return answer;
    };
    h.deps.verifiers.host_account = [](const signal::OwnerSig& cert, std::string_view id, std::string_view pub,
                                       std::optional<std::uint64_t>) -> Result<HostAccountFacts> {
      if (cert.payload != "good" || id != "123456789" || pub.empty()) return fail("zla tresc");
      return HostAccountFacts{"acct-1", kExp};
    };
  }

  std::filesystem::path account_path() const { return h.dir / "account.json"; }

  void start(HostStartArgs args = HostHarness::default_args()) {
    h.start(std::move(args));
    h.handle().send(cmd::LoadAccount{account_path().string()});
  }

  std::optional<Result<void>> enrol(AccountPinRequest request = {}) {
    if (!request.enroll_token) request.enroll_token = "krv_e_token";
    return h.handle().pin_account(std::move(request)).wait_for(10s);
  }

  std::vector<EnrollCall> seen() {
    std::lock_guard lock(mu);
    return calls;
  }

  Result<std::optional<signal::OwnerSig>> answer = std::optional<signal::OwnerSig>(signal::OwnerSig{"good", "sig"});
  std::shared_future<void> const* gate = nullptr;
  std::mutex mu;
  std::vector<EnrollCall> calls;
  HostHarness h;
};

class HostEnrolment : public ::testing::Test, public EnrolmentHost {};

TEST_F(HostEnrolment, AttestedAccountIsBoundAndSavedOverTheLoadedFile) {
  account::save_account_state(account_path(), account::AccountState{"account-key", std::nullopt, std::nullopt, true});
  start();
  auto reply = enrol();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(*reply) << reply->error().message;

  const auto calls = seen();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].api, "https://127.0.0.1:1/api");
  EXPECT_EQ(calls[0].token, "krv_e_token");
  EXPECT_EQ(calls[0].device_id, "123456789");
  EXPECT_EQ(calls[0].device_key, "device-key-for-tests");
  EXPECT_EQ(account::parse_account_state(read_file(account_path())),
            (account::AccountState{"account-key", "acct-1", kExp, false}));
}

TEST_F(HostEnrolment, AnswerWithoutAttestationOnlyClearsTheSignOut) {
  account::save_account_state(account_path(), account::AccountState{"account-key", "acct-0", std::nullopt, true});
  answer = std::optional<signal::OwnerSig>();
  start();
  auto reply = enrol();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(*reply);
  EXPECT_EQ(account::parse_account_state(read_file(account_path())),
            (account::AccountState{"account-key", "acct-0", std::nullopt, false}));
}

// Each refusal replies its code and leaves account.json as it was; only the service's own refusals cost a call.
TEST(HostEnrolmentRefusals, ReplyTheirCodeAndLeaveTheFile) {
  struct Case {
    std::string name;
    std::function<void(EnrolmentHost&, HostStartArgs&, AccountPinRequest&)> setup;
    std::string code;
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"no device ID yet", [](auto&, auto& args, auto&) { args.device_id.reset(); }, "not_registered", 0},
      {"session running",
       [](EnrolmentHost& t, auto&, auto&) {
         t.h.deps.after_start = [&t](HostState& s) {
           s.sessions.emplace("s1", t.h.add_session_entry("111222333", phase::Active{}));
         };
       },
       "session_active", 0},
      {"API of another server", [](auto&, auto&, auto& r) { r.api = "https://elsewhere.example/api"; },
       "api_not_allowed", 0},
      {"signalling address without an API", [](auto&, auto& args, auto&) { args.signal_url = "wss://127.0.0.1:1/x"; },
       "api_not_allowed", 0},
      {"service refuses the token", [](EnrolmentHost& t, auto&, auto&) { t.answer = fail("enroll_token_invalid"); },
       "enroll_token_invalid", 1},
      {"attestation does not verify",
       [](EnrolmentHost& t, auto&, auto&) {
         t.answer = std::optional<signal::OwnerSig>(signal::OwnerSig{"forged", "s"});
       },
       "bad_cert", 1},
      {"certificate without an account key",
       [](auto&, auto&, auto& r) {
         r.cert = signal::OwnerSig{"good", "sig"};
       },
       "bad_cert", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnrolmentHost t;
    const account::AccountState before{std::nullopt, "acct-0", std::nullopt, true};
    account::save_account_state(t.account_path(), before);
    HostStartArgs args = HostHarness::default_args();
    AccountPinRequest request;
    c.setup(t, args, request);
    t.start(args);
    auto reply = t.enrol(request);
    ASSERT_TRUE(reply);
    ASSERT_FALSE(*reply);
    EXPECT_EQ(reply->error().message, c.code);
    EXPECT_EQ(t.seen().size(), c.calls);
    EXPECT_EQ(account::parse_account_state(read_file(t.account_path())), before);
  }
}

TEST_F(HostEnrolment, ServiceCallDoesNotHoldUpTheHost) {
  std::promise<void> release;
  const std::shared_future<void> opened = release.get_future().share();
  gate = &opened;
  start();
  AccountPinRequest request;
  request.enroll_token = "krv_e_token";
  auto pending = h.handle().pin_account(std::move(request));
  // The host answers other commands while the service call is outstanding.
  EXPECT_TRUE(h.handle().run_sync(cmd::SetKeepAwake{true}).wait_for(5s));
  release.set_value();
  auto reply = pending.wait_for(10s);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(*reply);
}

}  // namespace
}  // namespace pontra::host::test
