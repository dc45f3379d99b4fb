// The command line's registration loop against a stand-in host service that sends the events a test scripts.

#include "shell/cli/host_enroll.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "engine/host/cmd.hpp"
#include "shell/support/fake_host.hpp"

namespace pontra::cli {
namespace {

using namespace std::chrono_literals;

// The script of one stand-in host: the events it sends once started, and its answer to a binding request.
struct ScriptedHost {
  std::vector<host::HostEvent> events;
  bool close_events = false;  // drop the event sender after sending
  enum class Pin { ok, refuse, drop } pin = Pin::ok;
  std::string refusal = "enroll_token_invalid";

  host::HostStartArgs started_with;
  std::unique_ptr<test::FakeHost> host;

  StartCliHost starter() {
    return [this](rt::Runtime&, host::HostStartArgs args, rt::Sender<host::HostEvent> tx) {
      started_with = std::move(args);
      test::FakeHost::Options options;
      options.respond = [this](host::HostCmd& c) {
        auto* p = std::get_if<host::cmd::PinAccount>(&c);
        if (!p) return false;
        auto reply = std::move(p->reply);
        if (pin == Pin::ok) reply.send(Result<void>());
        if (pin == Pin::refuse) reply.send(Result<void>(fail(refusal)));
        return true;
      };
      host = std::make_unique<test::FakeHost>(std::move(tx), options);
      for (auto& e : events) host->emit(std::move(e));
      if (close_events) host->close_events();
      return host->handle();
    };
  }

  // The commands in order, once the host has been told to shut down.
  std::vector<std::string> seen() {
    std::vector<std::string> out;
    if (!host) return out;
    EXPECT_TRUE(host->wait_until([](const std::vector<host::HostCmd>& sent) {
      return !sent.empty() && std::holds_alternative<host::cmd::Shutdown>(sent.back());
    }));
    host->with_commands([&](std::vector<host::HostCmd>& sent) {
      for (host::HostCmd& c : sent) {
        if (auto* load = std::get_if<host::cmd::LoadAccount>(&c)) out.push_back("load " + load->path);
        if (auto* allow = std::get_if<host::cmd::SetAllowList>(&c)) {
          out.push_back("allow " + std::to_string(allow->entries.size()));
        }
        if (std::holds_alternative<host::cmd::PinAccount>(c)) out.push_back("pin");
        if (std::holds_alternative<host::cmd::Shutdown>(c)) out.push_back("shutdown");
      }
    });
    return out;
  }
  std::optional<host::AccountPinRequest> pin_request() {
    (void)seen();
    if (!host) return std::nullopt;
    return host->with_commands([](std::vector<host::HostCmd>& sent) -> std::optional<host::AccountPinRequest> {
      for (host::HostCmd& c : sent) {
        if (auto* p = std::get_if<host::cmd::PinAccount>(&c)) return p->request;
      }
      return std::nullopt;
    });
  }
};

class HostEnroll : public ::testing::Test {
 protected:
  HostEnroll() {
    config_.device_key = std::string(64, 'a');
    config_.name = "Recepcja";
    config_.unattended_allow = {"123456789", "a@b.pl"};
    config_.unattended_password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
  }
  EnrollOutcome run(const std::optional<std::string>& token, CliEnrollLimits limits = {}) {
    limits.settle = 0ms;
    return cli_enroll_through_host(config_, "/data", token, "wss://chosen/ws", host_.starter(), limits);
  }
  config::Config config_;
  ScriptedHost host_;
};

TEST_F(HostEnroll, FirstRegistrationGivesTheId) {
  host_.events.emplace_back(host::event::SignalDisconnected{5});
  host_.events.emplace_back(host::event::Registered{"444555666", std::nullopt, false});
  host_.events.emplace_back(host::event::Registered{"999999999", std::nullopt, false});
  EXPECT_EQ(run(std::nullopt), EnrollOutcome(std::string("444555666")));
  EXPECT_EQ(host_.seen(), (std::vector<std::string>{"load /data/account.json", "allow 2", "shutdown"}));
  EXPECT_EQ(host_.started_with.signal_url, "wss://chosen/ws");
  EXPECT_EQ(host_.started_with.device_id, std::nullopt);
  EXPECT_EQ(host_.started_with.device_key, config_.device_key);
  EXPECT_EQ(host_.started_with.name, "Recepcja");
  EXPECT_EQ(host_.started_with.password_hash, config_.unattended_password_hash);
}

TEST_F(HostEnroll, TokenIsPresentedAlone) {
  host_.events.emplace_back(host::event::Registered{"444555666", std::nullopt, false});
  EXPECT_EQ(run("krv_e_token01"), EnrollOutcome(std::string("444555666")));
  const std::optional<host::AccountPinRequest> request = host_.pin_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->enroll_token, "krv_e_token01");
  EXPECT_FALSE(request->token || request->account_pub || request->cert);
  EXPECT_EQ(host_.seen().back(), "shutdown");
}

TEST_F(HostEnroll, EveryRefusedBindingGivesExitCode4) {
  for (std::string code : {"enroll_token_invalid", "not_registered", "brak klucza tozsamosci"}) {
    ScriptedHost host;
    host.events.emplace_back(host::event::Registered{"444555666", std::nullopt, false});
    host.pin = ScriptedHost::Pin::refuse;
    host.refusal = code;
    CliEnrollLimits limits;
    limits.settle = 0ms;
    const EnrollOutcome outcome =
        cli_enroll_through_host(config_, "/data", "krv_e_token01", "wss://x/ws", host.starter(), limits);
    ASSERT_TRUE(std::holds_alternative<CliFailure>(outcome)) << code;
    EXPECT_EQ(std::get<CliFailure>(outcome).exit_code, 4);
    EXPECT_EQ(std::get<CliFailure>(outcome).message, enroll_error_text(code));
  }
}

TEST_F(HostEnroll, HostEndingBeforeItsReply) {
  host_.events.emplace_back(host::event::Registered{"444555666", std::nullopt, false});
  host_.pin = ScriptedHost::Pin::drop;
  const EnrollOutcome outcome = run("krv_e_token01");
  ASSERT_TRUE(std::holds_alternative<CliFailure>(outcome));
  EXPECT_EQ(std::get<CliFailure>(outcome).exit_code, 1);
  EXPECT_EQ(std::get<CliFailure>(outcome).message, "host zakonczyl prace");
}

TEST_F(HostEnroll, NoRegistration) {
  const std::string message = "brak rejestracji na serwerze w 60 s (siec, zapora, serwer proxy?) - sprobuj ponownie";
  // The event channel ends: no waiting for the deadline.
  host_.close_events = true;
  EnrollOutcome outcome = run(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<CliFailure>(outcome));
  EXPECT_EQ(std::get<CliFailure>(outcome).message, message);
  EXPECT_EQ(host_.seen().back(), "shutdown");

  // The deadline has passed.
  ScriptedHost silent;
  CliEnrollLimits limits;
  limits.registration = 0ms;
  limits.settle = 0ms;
  outcome = cli_enroll_through_host(config_, "/data", std::nullopt, "wss://x/ws", silent.starter(), limits);
  ASSERT_TRUE(std::holds_alternative<CliFailure>(outcome));
  EXPECT_EQ(std::get<CliFailure>(outcome).exit_code, 1);
  EXPECT_EQ(std::get<CliFailure>(outcome).message, message);
}

}  // namespace
}  // namespace pontra::cli
