// Invitations and quick help from the pages: the shell's own checks and what reaches a stand-in host, then the
// same commands through the application's real host service registered with the local signalling server, whose
// HTTP API answers the invitation calls.

#include "shell/commands/invites.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "default_host_wiring.hpp"
#include "engine/rt/watch.hpp"
#include "engine/util/json.hpp"
#include "shell/commands/host_start.hpp"
#include "shell/support/fake_host.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/signal_server.hpp"
#include "support/signal_server_api.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;
namespace cmd = host::cmd;

constexpr std::string_view kPerm =
    R"({"input":true,"clipboard":true,"files":false,"files_from_host":false,"audio":false,"restart":false,)"
    R"("diag":true,"recording":false})";

std::string invite(std::string_view id, bool unattended, bool require_accept = false) {
  return fmt::format(R"({{"invite":{{"invite_id":"{}","perm":{},"require_accept":{},"unattended":{}}}}})", id, kPerm,
                     require_accept, unattended);
}

std::vector<std::string> warnings() {
  std::vector<std::string> out;
  for (LogRecord& r : LogCapture::get().take()) {
    if (r.target == "app" && r.level == log::Level::warn) out.push_back(std::move(r.message));
  }
  return out;
}

class Invites : public CommandTest {
 protected:
  Invites() { LogCapture::get().take(); }
  ~Invites() override {
    state().host.set(std::nullopt);
    app_->stop_runtime(5s);
  }
  FakeHost& install_host(FakeHost::Options options = {}) {
    host_.emplace(options);
    state().host.set(host_->handle());
    return *host_;
  }
  void remote_input_ms_ago(std::uint64_t ms) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall().time_since_epoch());
    cells_.last_remote_input_ms->store(static_cast<std::uint64_t>(now.count()) - ms);
  }
  std::uint64_t now_secs() { return static_cast<std::uint64_t>(util::unix_seconds(clock_.wall())); }
  std::string ticket(std::string_view id, std::uint64_t ttl) {
    return call("help_ticket", fmt::format(R"({{"requestId":"{}","ttlSecs":{}}})", id, ttl));
  }
  std::optional<FakeHost> host_;
};

TEST_F(Invites, AnInvitationWithoutAQuestionIsRefusedDuringRemoteInputWithoutAHostToo) {
  remote_input_ms_ago(2'000);
  EXPECT_EQ(call("register_invite", invite("inv-1", true)), err("perm.local_only"));
  EXPECT_EQ(warnings(), std::vector<std::string>{"zaproszenie inv-1 bez nadzoru odrzucone - zdalne wejście"});
  EXPECT_EQ(call("register_invite", invite("inv-3", false)), err("perm.local_only"));
  EXPECT_EQ(warnings(), std::vector<std::string>{"zaproszenie inv-3 bez pytania odrzucone - zdalne wejście"});
  EXPECT_EQ(call("register_invite", invite("inv-2", false, true)), err("no_host"))
      << "an invitation that asks first is not refused";

  FakeHost& host = install_host();
  EXPECT_EQ(call("register_invite", invite("inv-1", true)), err("perm.local_only"));
  cells_.full_settings_control = true;
  EXPECT_EQ(call("register_invite", invite("inv-1", true)), ok("null"));
  cells_.full_settings_control = false;
  EXPECT_EQ(call("register_invite", invite("inv-2", false, true)), ok("null"));
  ASSERT_TRUE(host.wait_count(2));
  host.with_commands([](std::vector<host::HostCmd>& sent) {
    ASSERT_EQ(sent.size(), 2u);
    const host::LocalInvite& first = std::get<cmd::RegisterInvite>(sent[0]).invite;
    EXPECT_EQ(first.invite_id, "inv-1");
    EXPECT_TRUE(first.unattended);
    EXPECT_TRUE(first.perm.input);
    EXPECT_TRUE(first.require_pin) << "a missing key takes the record's default";
    EXPECT_EQ(std::get<cmd::RegisterInvite>(sent[1]).invite.invite_id, "inv-2");
  });
}

// Under remote input only an invitation that asks its computer's user first reaches the host; without remote input
// every kind does.
TEST_F(Invites, RemoteInputRefusesEveryInvitationThatAdmitsWithoutAsking) {
  struct Case {
    std::string_view id;
    bool unattended;
    bool require_accept;
    bool steered;
    bool refused;
  };
  const Case cases[] = {
      {"unattended-steered", true, false, true, true}, {"unattended-asking-steered", true, true, true, true},
      {"no-ask-steered", false, false, true, true},    {"asking-steered", false, true, true, false},
      {"unattended-local", true, false, false, false}, {"no-ask-local", false, false, false, false},
      {"asking-local", false, true, false, false},
  };
  FakeHost& host = install_host();
  std::vector<std::string> reached;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.steered) {
      remote_input_ms_ago(1'000);
    } else {
      cells_.last_remote_input_ms->store(0);
    }
    EXPECT_EQ(call("register_invite", invite(c.id, c.unattended, c.require_accept)),
              c.refused ? err("perm.local_only") : ok("null"));
    const std::vector<std::string> warned = warnings();
    if (c.refused) {
      EXPECT_EQ(warned, std::vector<std::string>{fmt::format("zaproszenie {} {} odrzucone - zdalne wejście", c.id,
                                                             c.unattended ? "bez nadzoru" : "bez pytania")});
    } else {
      EXPECT_EQ(warned, std::vector<std::string>{});
      reached.emplace_back(c.id);
    }
  }
  ASSERT_TRUE(host.wait_count(reached.size()));
  host.with_commands([&](std::vector<host::HostCmd>& sent) {
    std::vector<std::string> ids;
    for (const host::HostCmd& c : sent) ids.push_back(std::get<cmd::RegisterInvite>(c).invite.invite_id);
    EXPECT_EQ(ids, reached);
  });
}

TEST_F(Invites, ABadRecordIsRefusedWithTheReadersMessageAndNothingSent) {
  FakeHost& host = install_host();
  for (std::string_view args : {R"({"invite":{"invite_id":"x","perm":{}}})", R"({"invite":[1]})"}) {
    const std::string answer = call("register_invite", args);
    EXPECT_NE(answer.find("bad_request: "), std::string::npos) << answer;
    EXPECT_GT(answer.size(), err("bad_request: ").size()) << "the reader's message is missing";
  }
  EXPECT_EQ(call("forget_invite", R"({"id":"inv-9"})"), ok("null"));
  ASSERT_TRUE(host.wait_count(1));
  EXPECT_EQ(host.kinds(), std::vector<std::size_t>{kind_of<cmd::ForgetInvite>()});
  state().host.set(std::nullopt);
  EXPECT_EQ(call("forget_invite", R"({"id":"inv-9"})"), ok("null"));
}

TEST_F(Invites, AHelpTicketIsCheckedInOrderAndLastsAtMostTwoHours) {
  EXPECT_EQ(ticket("req-1", 0), err("bad_request"));
  EXPECT_EQ(call("help_ticket", R"({"requestId":"","ttlSecs":60})"), err("bad_request"));
  remote_input_ms_ago(1'000);
  EXPECT_EQ(ticket("req-1", 60), err("perm.local_only"));
  EXPECT_EQ(warnings(), std::vector<std::string>{"bilet szybkiej pomocy req-1 odrzucony - zdalne wejście"});
  cells_.last_remote_input_ms->store(0);
  EXPECT_EQ(ticket("req-1", 60), err("no_host"));

  FakeHost& host = install_host();
  EXPECT_EQ(ticket("req-1", 100'000), ok("null"));
  EXPECT_EQ(ticket("req-2", 60), ok("null"));
  host.with_commands([&](std::vector<host::HostCmd>& sent) {
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(std::get<cmd::HelpTicket>(sent[0]).ticket, "req-1");
    EXPECT_EQ(std::get<cmd::HelpTicket>(sent[0]).expires_at, now_secs() + 7'200);
    EXPECT_EQ(std::get<cmd::HelpTicket>(sent[1]).expires_at, now_secs() + 60);
  });
}

TEST_F(Invites, TheHostsAnswerOrItsEndDecidesTheTicket) {
  install_host({.respond = [](host::HostCmd& c) {
    auto* t = std::get_if<cmd::HelpTicket>(&c);
    if (!t) return false;
    if (t->ticket == "busy") t->reply.send(fail("busy"));
    if (t->ticket == "gone") auto dropped = std::move(t->reply);  // the host ends before it answers
    return t->ticket != "ok";
  }});
  EXPECT_EQ(ticket("busy", 60), err("busy"));
  EXPECT_EQ(ticket("gone", 60), err("no_host"));
  EXPECT_EQ(ticket("ok", 60), ok("null"));
}

TEST_F(Invites, AServerWithoutTheFeatureGetsNoTicket) {
  auto [tx, rx] = rt::Channel<host::HostCmd>();
  auto stopped = rt::Watch<bool>(false);
  auto features = rt::Watch<host::FeatureList>(std::nullopt);
  state().host.set(host::HostHandle(tx, stopped.rx, std::make_shared<session::ServiceCell>(), features.rx));
  // Before the server has said what it offers the ticket goes out.
  auto sent = std::thread([&] {
    std::optional<host::HostCmd> c;
    eventually([&] { return (c = rx.try_recv()).has_value(); }, 10s);
    if (c) std::get<cmd::HelpTicket>(*c).reply.send(Result<void>());
  });
  EXPECT_EQ(ticket("req-1", 60), ok("null"));
  sent.join();
  features.tx.send(std::vector<std::string>{"help", "invite_only"});
  EXPECT_EQ(ticket("req-1", 60), err("unsupported"));
}

TEST_F(Invites, ThePopUpCommandsAnswerNullWithoutWindows) {
  EXPECT_EQ(call("help_popup_close"), ok("null"));
  EXPECT_EQ(call("help_popup_close"), ok("null"));
  EXPECT_EQ(call("help_popup_open"), ok("null"));
  EXPECT_EQ(call("invite_api", R"({"method":"GET","path":"/invites"})"), err("no_host"));
}

// The application's host service with the default deps, registered with the local signalling server.
class InviteRoad : public CommandTest {
 protected:
  InviteRoad() {
    state().config.with([&](config::Config& c) {
      c.device_key = std::string(64, 'c');
      c.name = "Biuro";
      c.signal_url = server_.wss_url() + "ws";
    });
    wire_default_host(*app_, cells_, {server_.wss_url() + "ws", server_.wss_url() + "ws"}, server_.ca_pem());
    commands::start_host(*app_);
    EXPECT_TRUE(
        eventually([&] { return std::holds_alternative<app::status::Online>(state().registration.copy()); }, 20s))
        << "no registration";
  }
  ~InviteRoad() override { stop_wired_host(*app_); }
  std::string api(std::string_view method, std::string_view path) {
    return call("invite_api", fmt::format(R"({{"method":"{}","path":"{}","body":{{"b":1,"a":2}}}})", method, path));
  }
  SignalServer server_;
};

TEST_F(InviteRoad, EveryStatusOfTheServiceIsAnAnswerAndThePathIsTheHostsToRefuse) {
  // A service without that part (the local one has every part the program calls).
  server_.api().script(ApiReply::json(404, R"({"error":"not_found"})"));
  EXPECT_EQ(api("GET", "/support/requests"), ok(R"({"status":404,"body":{"error":"not_found"}})"));
  server_.api().script(ApiReply::json(200, "not json"));
  EXPECT_EQ(api("POST", "/invites"), ok(R"({"status":200,"body":null})"));
  EXPECT_EQ(api("GET", "/devices"), err("path_not_allowed"));
  const std::vector<ApiRequest> seen = server_.api().requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, R"({"b":1,"a":2})") << "the body goes out as the page built it";
}

// An invitation made, listed, resolved from its link's code and taken back, through this computer's host service.
TEST_F(InviteRoad, TheServicesInvitationIsListedResolvedAndTakenBack) {
  const std::string id = std::get<app::status::Online>(state().registration.copy()).id;
  const auto body_of = [](const std::string& answer) {
    auto v = json::parse(answer);
    const json::Value* value = v ? v->find("value") : nullptr;
    EXPECT_TRUE(value) << answer;
    return value ? *value : json::Value();
  };
  const json::Value made = body_of(call("invite_api", R"({"method":"POST","path":"/invites","body":{
      "perm":{"input":true,"clipboard":false,"files":true,"audio":false},"require_accept":false,"unattended":false,
      "session_limit_secs":1800,"expires_at":null,"note":"Drukarka"}})"));
  ASSERT_EQ(made.find("status")->as_u64(), 201u) << json::write(made);
  const json::Value& inv = *made.find("body");
  const std::string inv_id(inv.find("id")->as_string().value_or(""));
  const std::string code(inv.find("code")->as_string().value_or(""));
  EXPECT_TRUE(inv_id.starts_with("krv_i_")) << inv_id;
  EXPECT_GE(code.size(), 8u);
  EXPECT_EQ(json::write(*inv.find("perm")), R"({"audio":false,"clipboard":false,"files":true,"input":true})");
  EXPECT_EQ(inv.find("session_limit_secs")->as_u64(), 1800u);
  EXPECT_EQ(inv.find("pin"), nullptr) << "only an unattended invitation has a PIN";

  const json::Value listed = body_of(call("invite_api", R"({"method":"GET","path":"/invites"})"));
  const json::Value* rows = listed.find("body")->find("invites");
  ASSERT_TRUE(rows && rows->if_array() && rows->if_array()->size() == 1) << json::write(listed);
  EXPECT_EQ(rows->if_array()->front().find("note")->as_string(), "Drukarka");

  // A link's code names the computer and the invitation the viewer connects with; an unknown code is refused.
  EXPECT_EQ(call("invite_api", fmt::format(R"({{"method":"POST","path":"/invites/{}/target"}})", code)),
            ok(fmt::format(R"({{"status":200,"body":{{"host_id":"{}","host_name":"Biuro","id":"{}"}}}})", id, inv_id)));
  EXPECT_EQ(call("invite_api", R"({"method":"POST","path":"/invites/Nieznany1/target"})"),
            ok(R"({"status":404,"body":{"error":"invite_unknown"}})"));

  const std::string del = fmt::format(R"({{"method":"DELETE","path":"/invites/{}"}})", inv_id);
  EXPECT_EQ(call("invite_api", del), ok(R"({"status":200,"body":{}})"));
  EXPECT_EQ(call("invite_api", del), ok(R"({"status":404,"body":{"error":"not_found"}})"));
  EXPECT_EQ(call("invite_api", R"({"method":"GET","path":"/invites"})"), ok(R"({"status":200,"body":{"invites":[]}})"));
  // Every request carried the device's own credentials.
  for (const ApiRequest& r : server_.api().requests()) {
    EXPECT_EQ(r.header("X-Device-Id"), id) << r.method << " " << r.path;
    EXPECT_EQ(r.header("X-Device-Key"), std::string(64, 'c'));
  }
}

TEST_F(InviteRoad, AHelpTicketReachesTheHostAndItsRefusalComesBack) {
  clock_.set_wall(std::chrono::system_clock::now());  // the host judges the expiry on its own clock
  EXPECT_EQ(call("help_ticket", R"({"requestId":"req-1","ttlSecs":100000})"), ok("null"));
  EXPECT_EQ(call("help_ticket", R"({"requestId":"bad id!","ttlSecs":60})"), err("bad_request"));
}

}  // namespace
}  // namespace pontra::test
