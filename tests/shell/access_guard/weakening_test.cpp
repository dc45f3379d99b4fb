// The weakening test and its revert on records built by hand: which changes weaken protection, in which order their
// labels come, and what the revert keeps.

#include "shell/access_guard/weakening.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "engine/util/json.hpp"

namespace pontra::access_guard {
namespace {

using config::Access;
using Labels = std::vector<std::string>;

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

struct Case {
  const char* what;
  std::function<void(Access& approved, Access& current)> change;
  Labels labels;
};

TEST(Weakening, CaseTable) {
  const std::vector<Case> cases = {
      {"port cleared", [](Access& a, Access& c) { a.direct_port = 5000, c.direct_port = 0; }, {}},
      {"port set", [](Access& a, Access& c) { a.direct_port = 0, c.direct_port = 5000; }, {"net.port"}},
      {"port moved", [](Access& a, Access& c) { a.direct_port = 5000, c.direct_port = 5001; }, {"net.port"}},
      {"allow grown", [](Access& a, Access& c) { a.allow = {"1"}, c.allow = {"1", "2"}; }, {"allow.title"}},
      {"allow emptied", [](Access& a, Access& c) { a.allow = {"1"}, c.allow = {}; }, {"allow.title"}},
      {"allow shortened", [](Access& a, Access& c) { a.allow = {"1", "2"}, c.allow = {"1"}; }, {}},
      {"allow reordered", [](Access& a, Access& c) { a.allow = {"1", "2"}, c.allow = {"2", "1"}; }, {}},
      {"allow from none", [](Access& a, Access& c) { a.allow = {}, c.allow = {"1"}; }, {}},
      {"password set", [](Access&, Access& c) { c.password = "$argon2id$b"; }, {"unatt.title"}},
      {"password replaced", [](Access& a, Access& c) { a.password = "$argon2id$a", c.password = "$argon2id$b"; },
       {"unatt.title"}},
      {"password removed", [](Access& a, Access& c) { a.password = "$argon2id$a", c.password.reset(); }, {}},
      {"account bound", [](Access&, Access& c) { c.account = parsed(R"({"account_hash":"h"})"); },
       {"access.account"}},
      {"account key added",
       [](Access& a, Access& c) {
         a.account = parsed(R"({"account_hash":"h"})");
         c.account = parsed(R"({"account_hash":"h","account_pub":"p"})");
       },
       {"access.account"}},
      {"account other hash",
       [](Access& a, Access& c) {
         a.account = parsed(R"({"account_hash":"h","account_pub":"p"})");
         c.account = parsed(R"({"account_hash":"x","account_pub":"p"})");
       },
       {"access.account"}},
      {"account logged out",
       [](Access& a, Access& c) {
         a.account = parsed(R"({"account_hash":"h"})");
         c.account = parsed(R"({"account_hash":"x","logged_out":true})");
       },
       {}},
      {"account unbound", [](Access& a, Access& c) { a.account = parsed(R"({"account_hash":"h"})"), c.account = {}; },
       {}},
      {"account other fields",
       [](Access& a, Access& c) {
         a.account = parsed(R"({"account_hash":"h","name":"A"})");
         c.account = parsed(R"({"account_hash":"h","name":"B"})");
       },
       {}},
      {"account not an object", [](Access&, Access& c) { c.account = parsed(R"(["h"])"); }, {}},
      {"clip direction changed",
       [](Access& a, Access& c) {
         a.clip_sync = c.clip_sync = true;
         a.clip_dir = "to_remote", c.clip_dir = "both";
       },
       {"clip.sync"}},
      {"clip switched on", [](Access& a, Access& c) { a.clip_sync = false, c.clip_sync = true; }, {"clip.sync"}},
      {"clip switched off",
       [](Access& a, Access& c) { a.clip_sync = true, c.clip_sync = false, c.clip_dir = "to_me"; }, {}},
      {"masking off", [](Access& a, Access& c) { a.mask_passwords = true, c.mask_passwords = false; },
       {"privacy.always"}},
      {"masking on", [](Access& a, Access& c) { a.mask_passwords = false, c.mask_passwords = true; }, {}},
      {"upnp on", [](Access&, Access& c) { c.upnp = true; }, {"net.upnp"}},
      {"camera unattended on", [](Access&, Access& c) { c.camera_unattended = true; }, {"sec.cam_unattended"}},
      {"server changed", [](Access& a, Access& c) { a.signal_url = "wss://a", c.signal_url = "wss://b"; },
       {"conn.server"}},
      {"relay chosen", [](Access&, Access& c) { c.relay = "r1"; }, {"net.relay_server"}},
      {"relay cleared", [](Access& a, Access& c) { a.relay = "r1", c.relay.clear(); }, {}},
      {"record folder set", [](Access&, Access& c) { c.record_dir = "/tmp/r"; }, {"rec.dir"}},
      {"record folder cleared", [](Access& a, Access& c) { a.record_dir = "/tmp/r", c.record_dir.reset(); }, {}},
      {"unattended hosts", [](Access&, Access& c) { c.unattended_hosts = {"987654321"}; }, {}},
      {"table order",
       [](Access& a, Access& c) {
         a.hide_id = a.ask_own_devices = a.finance_own = true;
         c.password = "$argon2id$b";
       },
       {"unatt.title", "sec.own_devices", "fin.set_own", "idp.hide_id"}},
  };
  for (const Case& tc : cases) {
    Access approved;
    Access current;
    tc.change(approved, current);
    EXPECT_EQ(access_change_labels(approved, current), tc.labels) << tc.what;
  }
}

TEST(Weakening, AccountFields) {
  EXPECT_FALSE(account_fields(json::Value()));
  EXPECT_FALSE(account_fields(parsed(R"({"account_hash":1,"account_pub":null})")));
  EXPECT_FALSE(account_fields(parsed(R"({"account_hash":"h","logged_out":true})")));
  const auto fields = account_fields(parsed(R"({"account_pub":"p","logged_out":"yes"})"));
  ASSERT_TRUE(fields);
  EXPECT_EQ(*fields, (AccountFields{std::nullopt, "p"}));
}

TEST(Weakening, RevertSetsBackOnlyTheWeakenedSettings) {
  Access approved;
  approved.clip_sync = true;
  approved.clip_dir = "to_remote";
  approved.mask_passwords = true;
  approved.allow = {"1", "2"};
  approved.account = parsed(R"({"account_hash":"h"})");
  Access current = approved;
  current.clip_dir = "both";                            // weakens
  current.password = "$argon2id$new";                   // weakens
  current.account = parsed(R"({"account_hash":"x"})");  // weakens
  current.allow = {"2"};                                // narrower: kept
  current.mask_own = true;                              // stronger: kept
  current.direct_port = 0;
  current.unattended_hosts = {"555"};  // no row: kept

  const Access reverted = revert_weakening(approved, current);
  Access expected = current;
  expected.clip_dir = "to_remote";
  expected.password.reset();
  expected.account = approved.account;
  EXPECT_EQ(reverted, expected);
  EXPECT_TRUE(access_change_labels(approved, reverted).empty());

  // Switched on against an approved "off": both keys come back.
  approved.clip_sync = false;
  approved.clip_dir = "to_me";
  current = approved;
  current.clip_sync = true;
  current.clip_dir = "both";
  const Access clip = revert_weakening(approved, current);
  EXPECT_FALSE(clip.clip_sync);
  EXPECT_EQ(clip.clip_dir, "to_me");
}

}  // namespace
}  // namespace pontra::access_guard
