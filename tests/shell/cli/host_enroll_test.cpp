// The command line's registration loop against a stand-in host service: a thread that reads the host commands and
// sends the events a test scripts.

#include "shell/cli/host_enroll.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "engine/host/cmd.hpp"
#include "engine/rt/watch.hpp"

namespace pontra::cli {
namespace {

using namespace std::chrono_literals;

struct FakeHost {
  // What the host does once started: the events to send, and the answer to a binding request.
  std::vector<host::HostEvent> events;
  bool close_events = false;  // drop the event sender after sending
  enum class Pin { ok, refuse, drop } pin = Pin::ok;
  std::string refusal = "enroll_token_invalid";

  std::vector<std::string> seen;  // the commands in order
  std::optional<host::AccountPinRequest> pin_request;
  host::HostStartArgs started_with;
  std::thread thread;

  StartCliHost starter() {
    return [this](rt::Runtime&, host::HostStartArgs args, rt::Sender<host::HostEvent> tx) {
      started_with = std::move(args);
      rt::Channel<host::HostCmd> commands;
      auto [stop_tx, stop_rx] = rt::Watch<bool>(false);
      host::HostHandle handle(std::move(commands.tx), stop_rx, std::make_shared<session::ServiceCell>());
      thread = std::thread([this, rx = std::move(commands.rx), tx = std::move(tx)]() mutable {
        for (auto& e : events) tx.send(std::move(e));
        if (close_events) tx = rt::Sender<host::HostEvent>();
        while (auto c = rx.recv_for(10s)) {
          if (auto* load = std::get_if<host::cmd::LoadAccount>(&*c)) seen.push_back("load " + load->path);
          if (auto* allow = std::get_if<host::cmd::SetAllowList>(&*c))
            seen.push_back("allow " + std::to_string(allow->entries.size()));
          if (auto* p = std::get_if<host::cmd::PinAccount>(&*c)) {
            seen.push_back("pin");
            pin_request = p->request;
            if (pin == Pin::ok) p->reply.send(Result<void>());
            if (pin == Pin::refuse) p->reply.send(Result<void>(fail(refusal)));
          }
          if (std::holds_alternative<host::cmd::Shutdown>(*c)) {
            seen.push_back("shutdown");
            return;
          }
        }
      });
      return handle;
    };
  }
  // Waits until the stand-in has taken its last command, so what it saw can be read without a race.
  FakeHost& done() {
    if (thread.joinable()) thread.join();
    return *this;
  }
  ~FakeHost() { done(); }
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
  FakeHost host_;
};

TEST_F(HostEnroll, FirstRegistrationGivesTheId) {
  host_.events.emplace_back(host::event::SignalDisconnected{5});
  host_.events.emplace_back(host::event::Registered{"444555666", std::nullopt, false});
  host_.events.emplace_back(host::event::Registered{"999999999", std::nullopt, false});
  EXPECT_EQ(run(std::nullopt), EnrollOutcome(std::string("444555666")));
  EXPECT_EQ(host_.done().seen, (std::vector<std::string>{"load /data/account.json", "allow 2", "shutdown"}));
  EXPECT_EQ(host_.started_with.signal_url, "wss://chosen/ws");
  EXPECT_EQ(host_.started_with.device_id, std::nullopt);
  EXPECT_EQ(host_.started_with.device_key, config_.device_key);
  EXPECT_EQ(host_.started_with.name, "Recepcja");
  EXPECT_EQ(host_.started_with.password_hash, config_.unattended_password_hash);
}

TEST_F(HostEnroll, TokenIsPresentedAlone) {
  host_.events.emplace_back(host::event::Registered{"444555666", std::nullopt, false});
  EXPECT_EQ(run("krv_e_token01"), EnrollOutcome(std::string("444555666")));
  ASSERT_TRUE(host_.done().pin_request);
  EXPECT_EQ(host_.done().pin_request->enroll_token, "krv_e_token01");
  EXPECT_FALSE(host_.done().pin_request->token || host_.done().pin_request->account_pub ||
               host_.done().pin_request->cert);
  EXPECT_EQ(host_.done().seen.back(), "shutdown");
}

TEST_F(HostEnroll, EveryRefusedBindingGivesExitCode4) {
  for (std::string code : {"enroll_token_invalid", "not_registered", "brak klucza tozsamosci"}) {
    FakeHost host;
    host.events.emplace_back(host::event::Registered{"444555666", std::nullopt, false});
    host.pin = FakeHost::Pin::refuse;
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
  host_.pin = FakeHost::Pin::drop;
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
  EXPECT_EQ(host_.done().seen.back(), "shutdown");

  // The deadline has passed.
  FakeHost silent;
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
