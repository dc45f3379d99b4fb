// Remembered computers, blocked devices, abuse reports, the alias and the service update from the pages, in front
// of a real host service whose service calls are stand-ins.

#include "shell/commands/devices.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "engine/account/api_client.hpp"
#include "engine/blocked/blocked_devices.hpp"
#include "engine/host/state.hpp"
#include "host_command_fixture.hpp"
#include "shell/commands/host_start.hpp"
#include "shell/commands/settings.hpp"
#include "shell/core/records.hpp"
#include "support/eventually.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBlockedId = "666666666";
constexpr std::string_view kReportedId = "987654321";

host::Trusted remembered(std::string from_id, std::uint64_t since) {
  host::Trusted t;
  t.from_id = std::move(from_id);
  t.name = "Laptop " + t.from_id;
  t.since = since;
  t.pub_key = "klucz-" + t.from_id;
  t.full_control = true;
  return t;
}

class DeviceCommands : public HostCommandTest {
 protected:
  DeviceCommands() {
    harness.deps.after_start = [this](host::HostState& s) {
      s.blocked = blocked::read_blocked_devices(harness.dir / blocked::kFileName);
      blocked::add_blocked_device(s.blocked, std::string(kBlockedId), "Zły", std::nullopt, std::nullopt, 1);
      s.trusted.entries.insert_or_assign("111111111", remembered("111111111", 100));
      s.trusted.entries.insert_or_assign("222222222", remembered("222222222", 200));
      s.recent_ended.insert_or_assign(
          "s1", host::EndedSession{std::string(kReportedId), "Technik", {}, {}, {}, false, {}});
      if (caller_online) {
        s.sessions.insert_or_assign("s7", harness.add_session_entry("111111111", host::phase::Active{}));
      }
      if (remote_control) {
        s.sessions.insert_or_assign("s9", harness.add_session_entry("555555555", host::phase::Active{}));
        s.sessions.at("s9").granted = session::Perm{.input = true};
      }
    };
    harness.deps.api.post_report = [this](std::string_view, std::string_view, std::string_view,
                                          const account::Report&) -> Result<host::HttpReply> {
      ++reports_posted;
      return host::HttpReply{200, "{}"};
    };
    harness.deps.api.put_device = [this](std::string_view, std::string_view, std::string_view,
                                         std::string_view field, std::string_view value) -> Result<host::HttpReply> {
      std::lock_guard lock(mu);
      puts.push_back(std::string(field) + "=" + std::string(value));
      return put_answer;
    };
  }

  void online_as(std::optional<std::string> alias) {
    state().registration.set(app::status::Online{"123456789", std::move(alias), false});
  }
  std::optional<std::string> cached_alias() {
    const app::StatusView status = state().registration.copy();
    const auto* online = std::get_if<app::status::Online>(&status);
    return online ? online->alias : std::nullopt;
  }
  std::string unblock(std::string_view id) { return call("unblock_device", fmt::format(R"({{"fromId":"{}"}})", id)); }
  std::string report(std::string_view session) {
    return call("report_abuse", fmt::format(R"({{"session":"{}","reason":"scam","details":"opis"}})", session));
  }
  std::string set_alias(std::string_view alias) {
    return call("host_set_alias", fmt::format(R"({{"alias":"{}"}})", alias));
  }
  bool still_blocked(std::string_view id) {
    return call("blocked_list").find(fmt::format(R"("from_id":"{}")", id)) != std::string::npos;
  }

  // `name` as the text of a JSON string.
  std::string block(std::string_view id, std::string_view name) {
    return call("block_device", fmt::format(R"({{"fromId":"{}","name":"{}"}})", id, name));
  }
  // The blocked list as the file in the host's folder holds it.
  std::vector<blocked::BlockedDevice> blocked_file() {
    return blocked::blocked_devices_snapshot(blocked::read_blocked_devices(harness.dir / blocked::kFileName));
  }

  bool remote_control = false;
  bool caller_online = false;
  std::atomic<int> reports_posted{0};
  std::mutex mu;
  std::vector<std::string> puts;
  Result<host::HttpReply> put_answer = host::HttpReply{200, "{}"};
};

TEST_F(DeviceCommands, WithoutAHostListsAreEmptyAndChangesGoNowhere) {
  EXPECT_EQ(call("trusted_list"), ok("[]"));
  EXPECT_EQ(call("blocked_list"), ok("[]"));
  EXPECT_EQ(call("trusted_revoke", R"({"fromId":"111111111"})"), ok("null"));
  EXPECT_EQ(app_lines(true), std::vector<std::string>{"odebrano stały dostęp 111111111"});
  EXPECT_EQ(report("s1"), err("host_closed"));
  EXPECT_EQ(unblock(kBlockedId), err("err.unknown"));
  EXPECT_EQ(set_alias("Ala"), err("err.host_off"));
  EXPECT_EQ(call("security_sync"), call("get_config"));
  EXPECT_EQ(call("service_update"), err("err.unknown"));
}

// The settings say no password, the running host holds one (set outside the settings, by a start with them): the
// view follows the host once asked, and keeps to it afterwards.
TEST_F(DeviceCommands, TheSecurityViewTakesTheHostsPasswordState) {
  state().config.with([](config::Config& c) { c.unattended_password_hash.reset(); });
  host::HostStartArgs args = host::test::HostHarness::default_args();
  args.password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA";
  run_host(std::move(args));
  EXPECT_NE(call("get_config").find(R"("has_password":false)"), std::string::npos);
  const std::string synced = call("security_sync");
  EXPECT_NE(synced.find(R"("has_password":true)"), std::string::npos) << synced;
  EXPECT_EQ(synced, call("get_config"));
  EXPECT_EQ(state().security_state.copy(), app::SecurityState::yes);
}

TEST_F(DeviceCommands, AHostThatEndedAnswersNothing) {
  run_host();
  ASSERT_TRUE(harness.shutdown());
  EXPECT_EQ(call("trusted_list"), err("channel closed"));
  EXPECT_EQ(call("blocked_list"), err("channel closed"));
  EXPECT_EQ(report("s1"), err("host_closed"));
  EXPECT_EQ(unblock(kBlockedId), err("err.unknown"));
  EXPECT_EQ(set_alias("Ala"), err("err.host_off"));
  EXPECT_EQ(call("trusted_revoke", R"({"fromId":"111111111"})"), ok("null"));
}

TEST_F(DeviceCommands, RememberedComputersAreListedWithoutTheirKeysAndRevoked) {
  run_host();
  const std::vector<host::TrustedEntry> expected = {{"222222222", remembered("222222222", 200)},
                                                    {"111111111", remembered("111111111", 100)}};
  const std::string listed = call("trusted_list");
  EXPECT_EQ(listed, ok(commands::trusted_list_json(expected)));
  EXPECT_NE(listed.find(R"({"id":"222222222","from_id":"222222222")"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("klucz-"), std::string::npos) << "no public key reaches the page";

  EXPECT_EQ(call("trusted_revoke", R"({"fromId":"222222222"})"), ok("null"));
  EXPECT_EQ(call("trusted_list"), ok(commands::trusted_list_json({expected[1]})));
}

TEST_F(DeviceCommands, UnblockingReachesTheHostOutsideRemoteInput) {
  run_host();
  EXPECT_TRUE(still_blocked(kBlockedId));
  remote_input_ms_ago(2500);
  app_lines(true);
  EXPECT_EQ(unblock(kBlockedId), err("blocked.local_only"));
  EXPECT_TRUE(app_lines(true).empty());
  EXPECT_TRUE(still_blocked(kBlockedId));

  remote_input_ms_ago(2501);
  EXPECT_EQ(unblock(kBlockedId), ok("null"));
  EXPECT_EQ(app_lines(true), std::vector<std::string>{"odblokowano urządzenie 666666666"});
  EXPECT_FALSE(still_blocked(kBlockedId));
  EXPECT_EQ(call("blocked_list"), ok("[]"));
}

TEST_F(DeviceCommands, UnblockingWaitsForRemoteControlToEnd) {
  remote_control = true;
  run_host();
  struct Row {
    std::uint64_t ms_ago;
    bool full_control;
    std::string_view answer;
  };
  for (const Row& r : {Row{2500, false, "blocked.local_only"}, Row{100, true, "err.unblock_remote_control"},
                       Row{2501, false, "err.unblock_remote_control"}}) {
    cells_.full_settings_control.store(r.full_control);
    remote_input_ms_ago(r.ms_ago);
    EXPECT_EQ(unblock(kBlockedId), err(r.answer)) << r.ms_ago;
  }
  EXPECT_TRUE(still_blocked(kBlockedId));
  EXPECT_TRUE(app_lines().empty());
}

TEST_F(DeviceCommands, WithoutAHostNothingIsBlocked) {
  EXPECT_EQ(block("111111111", "Laptop"), err("err.host_off"));
  run_host();
  ASSERT_TRUE(harness.shutdown());
  EXPECT_EQ(block("111111111", "Laptop"), err("err.host_off"));
}

// Blocking a remembered computer from the lists: refused while this computer is steered remotely, and for what is
// no device ID; otherwise the computer is forgotten, its running session ends, the block is in the file, and
// unblocking undoes it.
TEST_F(DeviceCommands, ABlockedDeviceIsForgottenLosesItsSessionAndUnblockingUndoesIt) {
  caller_online = true;
  run_host();
  for (std::string_view id : {"11111111", "1111111111", "invite:ab12", "", "11111111a"}) {
    EXPECT_EQ(block(id, "Laptop"), err("err.block_id")) << id;
  }
  remote_input_ms_ago(2500);
  app_lines(true);
  EXPECT_EQ(block("111111111", "Laptop"), err("perm.remote_input"));
  EXPECT_EQ(app_lines(true), std::vector<std::string>{"blokada urządzenia 111111111 odrzucona - zdalne wejście"});
  EXPECT_FALSE(still_blocked("111111111"));
  EXPECT_NE(call("trusted_list").find(R"("id":"111111111")"), std::string::npos) << "still remembered";

  remote_input_ms_ago(2501);
  // The name as the page showed it, without the control characters a peer may have put in it.
  EXPECT_EQ(block("111111111", R"( Laptop\u0007 Jana\u0085\n)"), ok("null"));
  EXPECT_EQ(app_lines(true), std::vector<std::string>{"zablokowano urządzenie 111111111"});
  const std::vector<blocked::BlockedDevice> on_file = blocked_file();
  ASSERT_EQ(on_file.size(), 2u);
  EXPECT_EQ(on_file[0].from_id, "111111111");
  EXPECT_EQ(on_file[0].name, "Laptop Jana");
  EXPECT_FALSE(on_file[0].acct);
  EXPECT_EQ(call("trusted_list").find(R"("id":"111111111")"), std::string::npos) << "forgotten";
  const auto ended = host::test::wait_event<host::event::SessionEnded>(harness);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->session, "s7");
  EXPECT_EQ(ended->reason, "blocked");

  // A device blocked before keeps its record (and the account a report may have blocked with it).
  EXPECT_EQ(block(kBlockedId, "Ktoś inny"), ok("null"));
  EXPECT_EQ(blocked_file(), on_file);

  EXPECT_EQ(unblock("111111111"), ok("null"));
  EXPECT_FALSE(still_blocked("111111111"));
  EXPECT_EQ(blocked_file().size(), 1u);
}

TEST_F(DeviceCommands, AnAbuseReportIsRefusedDuringRemoteInputAndOtherwiseLoggedAndSent) {
  run_host();
  remote_input_ms_ago(1000);
  EXPECT_EQ(report("s1"), err("perm.remote_input"));
  EXPECT_EQ(app_lines(), std::vector<std::string>{"sesja s1: zgłoszenie nadużycia odrzucone - zdalne wejście"});
  EXPECT_FALSE(still_blocked(kReportedId)) << "the host got nothing";

  cells_.full_settings_control.store(true);
  EXPECT_EQ(report("s1"), ok(R"({"blocked":true,"error":null})"));
  EXPECT_EQ(app_lines(), std::vector<std::string>{"sesja s1: zgłoszenie nadużycia (scam)"});
  EXPECT_TRUE(still_blocked(kReportedId));
  EXPECT_TRUE(eventually([&] { return reports_posted.load() == 1; }, 10s));
  EXPECT_EQ(report("s-unknown"), ok(R"({"blocked":false,"error":"no_session"})"));
}

TEST_F(DeviceCommands, TheServicesAliasAnswerPassesThroughAndOnlyASuccessIsCached) {
  run_host();
  online_as("Stary");
  put_answer = host::HttpReply{429, R"({"error":"too_many","alias":"Ala"})"};
  EXPECT_EQ(set_alias("Ala"), ok(R"({"status":429,"body":{"error":"too_many","alias":"Ala"}})"));
  EXPECT_EQ(cached_alias(), "Stary");

  put_answer = host::HttpReply{200, R"({"ok":true,"alias":"Ala"})"};
  EXPECT_EQ(set_alias(" Ala "), ok(R"({"status":200,"body":{"ok":true,"alias":"Ala"}})"));
  EXPECT_EQ(cached_alias(), "Ala");
  put_answer = host::HttpReply{200, R"({"alias":7})"};
  EXPECT_EQ(set_alias("Ola"), ok(R"({"status":200,"body":{"alias":7}})"));
  EXPECT_EQ(cached_alias(), "Ala");

  put_answer = fail("connection refused");
  app_lines(true);
  EXPECT_EQ(set_alias("Ola"), err("err.network"));
  EXPECT_EQ(app_lines(true), std::vector<std::string>{"alias: network:connection refused"});
  std::lock_guard lock(mu);
  EXPECT_EQ(puts, (std::vector<std::string>{"alias=Ala", "alias=Ala", "alias=Ola", "alias=Ola"}));
}

TEST_F(DeviceCommands, AnAliasBeforeTheFirstRegistrationFindsTheHostOff) {
  host::HostStartArgs args = host::test::HostHarness::default_args();
  args.device_id.reset();
  run_host(std::move(args));
  EXPECT_EQ(set_alias("Ala"), err("err.host_off"));
  EXPECT_EQ(app_lines(true), std::vector<std::string>{"alias: not_registered"});
  std::lock_guard lock(mu);
  EXPECT_TRUE(puts.empty());
}

TEST_F(DeviceCommands, TheServiceUpdateIsRefusedDuringRemoteInputAndUnsupportedOtherwise) {
  remote_input_ms_ago(2000);
  EXPECT_EQ(call("service_update"), err("help.svc_local_only"));
  EXPECT_EQ(app_lines(), std::vector<std::string>{"aktualizacja usługi odrzucona - zdalne wejście"});
  cells_.full_settings_control.store(true);
  EXPECT_EQ(call("service_update"), err("err.unknown"));
  EXPECT_TRUE(app_lines().empty());
}

}  // namespace
}  // namespace pontra::test
