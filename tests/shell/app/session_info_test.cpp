// The pages' form of the shell's session record.

#include "shell/core/session_info.hpp"

#include <gtest/gtest.h>

namespace pontra::app {
namespace {

TEST(SessionInfoJson, WaitingRequestWritesEveryKeyInOrderWithNulls) {
  SessionInfo info;
  info.session = "s1";
  info.from_id = "123456789";
  info.from_name = "Serwis";
  EXPECT_EQ(session_info_json(info),
            R"({"session":"s1","from_id":"123456789","from_name":"Serwis","from_alias":null,)"
            R"("alias_changed_recently":false,"alias_prev_until":null,"own_device":false,"message":null,)"
            R"("via_invite":null,"tech":null,"net":null,"active":false,"perm":null,"access":null,"account":null,)"
            R"("masking_partial":false})");
}

TEST(SessionInfoJson, RunningSessionWritesItsRecords) {
  SessionInfo info;
  info.session = "s2";
  info.from_id = "987654321";
  info.from_name = "Ania";
  info.from_alias = "ania";
  info.alias_changed_recently = true;
  info.alias_prev_until = 1'700'000'000;
  info.own_device = true;
  info.message = "pomoc";
  signal::Invite invite;
  invite.invite_id = "inv1";
  invite.created_at = 5;
  invite.perm.input = true;
  invite.note = "n";
  info.via_invite = invite;
  signal::TechInfo tech;
  tech.account = true;
  tech.name = "T";
  tech.other_country = true;
  info.tech = tech;
  signal::NetInfo net;
  net.country = "PL";
  net.proxy = true;
  info.net = net;
  info.active = true;
  session::Perm perm;
  perm.input = true;
  perm.files_browse = true;
  info.perm = perm;
  info.access = "unattended";
  info.account = "acc";
  info.masking_partial = true;
  EXPECT_EQ(session_info_json(info),
            R"({"session":"s2","from_id":"987654321","from_name":"Ania","from_alias":"ania",)"
            R"("alias_changed_recently":true,"alias_prev_until":1700000000,"own_device":true,"message":"pomoc",)"
            R"("via_invite":{"invite_id":"inv1","created_at":5,"session_limit_secs":null,"input":true,)"
            R"("clipboard":false,"note":"n","help":false,)"
            R"("allows":{"input":true,"clipboard":false,"files":false,"files_from_host":false,"audio":false,)"
            R"("restart":false,"diag":false,"recording":true,"modules":false,"draw":true,"files_browse":false}},)"
            R"("tech":{"account":true,"name":"T","company":null,"country":null,"verified":false,"paid":false,)"
            R"("account_days":null,"other_country":true},)"
            R"("net":{"country":"PL","host_country":null,"unusual_country":false,"proxy":true,"hosting":false,)"
            R"("org":null},"active":true,)"
            R"("perm":{"input":true,"clipboard":false,"files":false,"files_from_host":false,"audio":false,)"
            R"("restart":false,"diag":false,"recording":false,"modules":false,"draw":false,"files_browse":true},)"
            R"("access":"unattended","account":"acc","masking_partial":true})");
}

}  // namespace
}  // namespace pontra::app
