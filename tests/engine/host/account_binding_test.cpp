// The account binding commands and the host's service calls over a hand-driven host state, with fake service
// calls and certificate checks: what is refused before any request, what is pinned and saved, and what the
// workers answer.

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <mutex>

#include "crypto/encoding.hpp"
#include "crypto/identity.hpp"
#include "engine/account/account_state.hpp"
#include "host_bench.hpp"
#include "support/temp_dir.hpp"

namespace pontra::host::test {
namespace {

using namespace std::chrono_literals;

struct Call {
  std::string what;
  std::string api;
};

struct BindingBench : HostBench {
  BindingBench() {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 7;
    s.identity = std::make_shared<crypto::IdentityKey>(crypto::IdentityKey::from_seed(seed));
    s.identity_pub = s.identity->public_key_text();
    s.device_id = "123456789";
    s.signal_config.key = "device-key";
    s.signal_config.url = "wss://127.0.0.1:9/ws";
    s.account_path = dir.path() / "account.json";
    auto [tx, rx] = rt::Channel<session::SessionToHost>();
    s.to_host_tx = std::move(tx);
    to_host = std::move(rx);
    s.deps.verifiers.device_cert = [](const signal::OwnerSig& cert, std::string_view pub, std::string_view id,
                                      std::string_view) -> Result<void> {
      if (cert.payload != "good" || pub != "acct-pub" || id != "123456789") return fail("zly podpis");
      return {};
    };
    s.deps.api.pin_account = [this](std::string_view api, std::string_view, std::string_view, std::string_view,
                                    bool) -> Result<std::optional<signal::OwnerSig>> {
      record("pin", api);
      return std::optional<signal::OwnerSig>(signal::OwnerSig{"att", "sig"});
    };
    s.deps.api.enroll_device = [this](std::string_view api, std::string_view, std::string_view,
                                      std::string_view) -> Result<std::optional<signal::OwnerSig>> {
      record("enroll", api);
      return std::optional<signal::OwnerSig>();
    };
    s.deps.api.device_headers = [this](std::string_view api, std::string_view, std::string_view,
                                       std::optional<std::string_view>, std::string_view,
                                       std::string_view) -> Result<HttpReply> {
      record("invite", api);
      return reply;
    };
    s.deps.api.put_device = [this](std::string_view api, std::string_view, std::string_view, std::string_view field,
                                   std::string_view value) -> Result<HttpReply> {
      record(std::string(field) + "=" + std::string(value), api);
      return reply;
    };
  }

  void record(std::string what, std::string_view api) {
    std::lock_guard lock(mu);
    calls.push_back({std::move(what), std::string(api)});
  }
  std::vector<Call> seen() {
    std::lock_guard lock(mu);
    return calls;
  }

  rt::OneshotReceiver<Result<void>> pin(AccountPinRequest r) {
    auto [tx, rx] = rt::Oneshot<Result<void>>();
    host_handle_cmd(s, cmd::PinAccount{std::move(r), std::move(tx)}, now());
    return std::move(rx);
  }
  template <class C>
  Result<ApiReply> api_call(C c) {
    auto [tx, rx] = rt::Oneshot<Result<ApiReply>>();
    c.reply = std::move(tx);
    host_handle_cmd(s, std::move(c), now());
    return rx.wait_for(10s).value_or(Result<ApiReply>(fail("no_reply")));
  }
  std::optional<json::Value> proof(std::string token) {
    auto [tx, rx] = rt::Oneshot<std::optional<json::Value>>();
    host_handle_cmd(s, cmd::TrustedProof{std::move(token), std::move(tx)}, now());
    return rx.try_recv().value_or(std::nullopt);
  }
  SecurityState security() {
    auto [tx, rx] = rt::Oneshot<SecurityState>();
    host_handle_cmd(s, cmd::SecuritySync{std::move(tx)}, now());
    return rx.try_recv().value_or(SecurityState{});
  }

  pontra::test::TempDir dir;
  rt::Receiver<session::SessionToHost> to_host;
  std::mutex mu;
  std::vector<Call> calls;
  Result<HttpReply> reply = HttpReply{200, R"({"ok":true})"};
};

AccountPinRequest request(std::optional<std::string> api, std::optional<std::string> token,
                          std::optional<std::string> account_pub = std::nullopt,
                          std::optional<signal::OwnerSig> cert = std::nullopt) {
  AccountPinRequest r;
  r.api = std::move(api);
  r.token = std::move(token);
  r.account_pub = std::move(account_pub);
  r.cert = std::move(cert);
  return r;
}

std::string error_of(const std::optional<Result<void>>& r) {
  if (!r) return "closed";
  return *r ? "ok" : r->error().message;
}

TEST(HostPinAccount, RefusalsPinNothingAndSendNothing) {
  BindingBench b;
  const AccountPinRequest good = request(std::nullopt, std::nullopt, "acct-pub", signal::OwnerSig{"good", "s"});

  b.s.device_id.reset();
  EXPECT_EQ(error_of(b.pin(good).try_recv()), "not_registered");
  b.s.device_id = "123456789";

  b.add("s1", "111111111", phase::Active{});
  EXPECT_EQ(error_of(b.pin(good).try_recv()), "session_active");
  EXPECT_EQ(b.logged(), (std::vector<std::string>{"przypiecie do konta odrzucone - trwa polaczenie z tym komputerem"}));
  b.s.sessions.clear();

  EXPECT_EQ(
      error_of(b.pin(request(std::nullopt, std::nullopt, std::nullopt, signal::OwnerSig{"good", "s"})).try_recv()),
      "bad_cert");
  EXPECT_EQ(error_of(b.pin(request(std::nullopt, std::nullopt, "acct-pub")).try_recv()), "bad_cert");
  EXPECT_EQ(error_of(b.pin(request(std::nullopt, std::nullopt, "acct-pub", signal::OwnerSig{"bad", "s"})).try_recv()),
            "bad_cert");
  EXPECT_EQ(b.logged(), (std::vector<std::string>{"przypiecie klucza konta: certyfikat odrzucony (zly podpis)"}));

  EXPECT_EQ(error_of(b.pin(request("https://evil.example/api", "tok")).try_recv()), "api_not_allowed");
  AccountPinRequest enrol;
  enrol.api = "https://evil.example/api";
  enrol.enroll_token = "krv_e_abc";
  EXPECT_EQ(error_of(b.pin(enrol).try_recv()), "api_not_allowed");
  EXPECT_EQ(b.logged(), (std::vector<std::string>{"przypiecie do konta: adres API spoza serwera hosta - odmowa",
                                                  "wdrozenie: adres API spoza serwera hosta - odmowa"}));

  EXPECT_FALSE(b.s.account_pub);
  EXPECT_FALSE(std::filesystem::exists(b.dir.path() / "account.json"));
  EXPECT_TRUE(b.seen().empty());
}

TEST(HostPinAccount, KeyIsPinnedAndSavedAndTokenGoesToTheWorker) {
  BindingBench b;
  b.s.logged_out = true;
  EXPECT_EQ(error_of(b.pin(request(std::nullopt, std::nullopt, "acct-pub", signal::OwnerSig{"good", "s"})).try_recv()),
            "ok");
  EXPECT_EQ(b.s.account_pub, "acct-pub");
  EXPECT_FALSE(b.s.logged_out);
  EXPECT_EQ(account::load_account_state(b.dir.path() / "account.json").account_pub, "acct-pub");
  EXPECT_TRUE(b.security().bound) << "a pinned key counts as bound";

  AccountPinRequest confirm_request = request("https://127.0.0.1:9/api", "account-token");
  confirm_request.confirm_only = true;
  auto rx = b.pin(std::move(confirm_request));
  std::optional<session::SessionToHost> msg;
  for (int i = 0; i < 1000 && !msg; ++i) {
    msg = b.to_host.try_recv();
    if (!msg) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(msg);
  auto* confirm = std::get_if<session::to_host::AccountConfirm>(&*msg);
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->attestation, (signal::OwnerSig{"att", "sig"}));
  EXPECT_TRUE(confirm->needs_pin);
  EXPECT_EQ(b.seen()[0].api, "https://127.0.0.1:9/api");
  const auto log = b.logged();
  for (const auto& line : log) EXPECT_EQ(line.find("account-token"), std::string::npos) << line;
}

TEST(HostAccountFile, UnpinAndOutsideChangeWriteTheBindingHeldInMemory) {
  BindingBench b;
  const auto path = b.dir.path() / "account.json";
  b.s.account_pub = "acct-pub";
  b.s.account_hash = "h";
  b.s.attestation = 1'700'000'100;
  EXPECT_TRUE(b.security().bound);
  b.clock.advance(161s);
  b.s.account_pub.reset();
  EXPECT_FALSE(b.security().bound) << "the attestation expired more than 60 s ago";
  b.clock.set_wall(util::Clock::wall_time_point(std::chrono::seconds(1'700'000'160)));
  EXPECT_TRUE(b.security().bound);

  host_handle_cmd(b.s, cmd::AccountFileChanged{}, b.now());
  const auto restored = account::load_account_state(path, b.clock);
  EXPECT_EQ(restored.account_hash, "h");
  EXPECT_EQ(restored.account_exp, 1'700'000'100u);

  host_handle_cmd(b.s, cmd::UnpinAccount{}, b.now());
  EXPECT_EQ(pontra::test::slurp(path), R"({"logged_out":true})");
  EXPECT_FALSE(b.s.account_hash || b.s.attestation || b.s.account_pub);
}

TEST(HostTrustedProof, StampsIncreaseAndBadTokensAreNeverLogged) {
  BindingBench b;
  const std::string token = "krv_t_" + std::string(16, 'A');
  auto first = b.proof(token);
  auto second = b.proof(token);
  ASSERT_TRUE(first && second);
  const std::uint64_t t1 = first->find("ts")->as_u64().value_or(0);
  const std::uint64_t t2 = second->find("ts")->as_u64().value_or(0);
  EXPECT_EQ(t1, 1'700'000'000u);
  EXPECT_EQ(t2, t1 + 1);
  const std::string message = "krv-trusted-v1|" + token + "|" + std::to_string(t2);
  auto sig = crypto::base64url_decode(second->find("sig")->as_string().value_or(""));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(crypto::verify_signature(b.s.identity->public_key(),
                                       std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
                                       *sig));
  b.logged();

  for (const std::string& bad :
       {"krv_t_" + std::string(15, 'B'), "krv_t_" + std::string(16, 'C') + ".", "krv_e_" + std::string(16, 'D')}) {
    EXPECT_FALSE(b.proof(bad)) << bad;
    const auto log = b.logged();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "dowod zaufanego urzadzenia: odrzucony token spoza formatu krv_t_");
  }
  EXPECT_EQ(b.s.trusted_proof_ts, t2);

  auto [tx, rx] = rt::Oneshot<std::string>();
  host_handle_cmd(b.s, cmd::IdentityPub{std::move(tx)}, b.now());
  EXPECT_EQ(rx.try_recv().value_or("").size(), 43u);
}

TEST(HostServiceCalls, RefusedRequestsNeverReachTheService) {
  BindingBench b;
  auto invite = b.api_call(cmd::InviteApi{"DELETE", "/devices/123456789", std::nullopt, {}});
  ASSERT_FALSE(invite);
  EXPECT_EQ(invite.error().message, "path_not_allowed");
  for (auto [field, value] : {std::pair{"name", std::string(65, 'n')}, std::pair{"hostname", std::string("pc")}}) {
    auto r = b.api_call(cmd::SetAlias{field, value, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "bad_request") << field;
  }
  b.s.device_id.reset();
  auto unreg = b.api_call(cmd::SetAlias{"alias", "Ala", {}});
  ASSERT_FALSE(unreg);
  EXPECT_EQ(unreg.error().message, "not_registered");
  b.s.device_id = "123456789";
  b.s.signal_config.url = "https://x/ws";
  auto bad_url = b.api_call(cmd::SetAlias{"alias", "Ala", {}});
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().message, "network:bad_signal_url");
  EXPECT_TRUE(b.seen().empty());
}

TEST(HostServiceCalls, NameWithoutServerCallRegistersAgainAliasOnlyWarns) {
  BindingBench b;
  auto watch = b.s.signal_config.reconnect.receiver();
  b.reply = HttpReply{404, R"({"error":"not_found"})"};

  auto alias = b.api_call(cmd::SetAlias{"alias", " Ala ", {}});
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->status, 404);
  EXPECT_FALSE(watch.has_changed());
  EXPECT_EQ(b.logged(), (std::vector<std::string>{"alias: zapis na serwerze -> 404 not_found"}));

  auto name = b.api_call(cmd::SetAlias{"name", "Biuro", {}});
  ASSERT_TRUE(name);
  EXPECT_TRUE(watch.has_changed());
  EXPECT_EQ(b.logged(), (std::vector<std::string>{"nazwa: serwer bez PUT /devices/{id}/name - ponowna rejestracja"}));
  EXPECT_EQ(b.seen()[0].what, "alias=Ala") << "the value is trimmed";

  b.reply = fail("refused");
  auto down = b.api_call(cmd::InviteApi{"GET", "/invites", std::nullopt, {}});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message, "network:refused");
}

// While alive, no new thread can start: every thread's default stack is larger than the address space.
class ThreadStartsRefused {
 public:
  ThreadStartsRefused() {
    ::pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    ::pthread_attr_init(&huge);
    ::pthread_attr_setstacksize(&huge, std::size_t{1} << 50);
    ::pthread_setattr_default_np(&huge);
    ::pthread_attr_destroy(&huge);
  }
  ~ThreadStartsRefused() {
    ::pthread_setattr_default_np(&saved_);
    ::pthread_attr_destroy(&saved_);
  }
  ThreadStartsRefused(const ThreadStartsRefused&) = delete;
  ThreadStartsRefused& operator=(const ThreadStartsRefused&) = delete;

 private:
  pthread_attr_t saved_;
};

TEST(HostServiceCalls, AWorkerThatCannotStartIsLoggedUnderItsField) {
  BindingBench b;
  (void)b.logged();
  for (const std::string field : {"alias", "name"}) {
    Result<ApiReply> r = fail("unset");
    {
      ThreadStartsRefused refused;
      r = b.api_call(cmd::SetAlias{field, "Biuro", {}});
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no_reply") << "the job is dropped with its reply";
    const auto lines = b.logged();
    ASSERT_EQ(lines.size(), 1u) << field;
    EXPECT_TRUE(lines[0].starts_with(field + ": watek nie wystartowal (")) << lines[0];
  }
  EXPECT_TRUE(b.seen().empty());
}

}  // namespace
}  // namespace pontra::host::test
