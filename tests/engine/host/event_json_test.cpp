#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "engine/host/event.hpp"
#include "engine/util/json.hpp"

namespace pontra::host {
namespace {

session::Perm some_perm() {
  session::Perm p;
  p.input = true;
  p.files = true;
  p.files_browse = true;
  return p;
}

constexpr const char* kPermJson =
    R"({"input":true,"clipboard":false,"files":true,"files_from_host":false,"audio":false,"restart":false,)"
    R"("diag":false,"recording":false,"modules":false,"draw":false,"files_browse":true})";

json::Value object_value(std::string_view text) { return *json::parse(text); }

struct Row {
  HostEvent event;
  std::string json;
};

std::vector<Row> golden() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  signal::Invite invite;
  invite.invite_id = "inv1";
  invite.created_at = 1700000000;
  invite.perm = {true, false, true, true};
  invite.note = "pomoc";
  invite.help = true;
  invite.request_id = "req";  // not part of the event's form
  signal::TechInfo tech;
  tech.account = true;
  tech.name = "Jan";
  tech.verified = true;
  tech.account_days = 12;
  tech.other_country = true;  // the consent window's other-country warning
  tech.terms_v = 3;
  signal::NetInfo net;
  net.country = "PL";
  net.proxy = true;
  const std::string p = kPermJson;

  std::vector<Row> rows;
  rows.push_back({event::Registered{"123456789", std::nullopt, false},
                  R"({"type":"registered","id":"123456789","alias":null,"invite_only_unconfirmed":false})"});
  rows.push_back({event::SignalDisconnected{5}, R"({"type":"signal_disconnected","retry_in_secs":5})"});
  rows.push_back({event::SignalError{"bad_key", "secret detail"}, R"({"type":"signal_error","code":"bad_key"})"});
  rows.push_back(
      {event::IncomingRequest{"s1", "111", "Ala", std::nullopt, true, 1700000100, false, "czesc", invite, tech, net},
       R"({"type":"incoming_request","session":"s1","from_id":"111","from_name":"Ala","from_alias":null,)"
       R"("alias_changed_recently":true,"alias_prev_until":1700000100,"own_device":false,)"
       R"("message":"czesc","via_invite":{"invite_id":"inv1","created_at":1700000000,)"
       R"("session_limit_secs":null,"input":true,"clipboard":false,"note":"pomoc","help":true,)"
       // What accepting can grant at most: a help invitation neither draws nor records.
       R"("allows":{"input":true,"clipboard":false,"files":true,"files_from_host":false,"audio":true,)"
       R"("restart":false,"diag":false,"recording":false,"modules":false,"draw":false,"files_browse":true}},)"
       R"("tech":{"account":true,"name":"Jan","company":null,"country":null,"verified":true,)"
       R"("paid":false,"account_days":12,"other_country":true,"terms_v":3},)"
       R"("net":{"country":"PL","host_country":null,"unusual_country":false,"proxy":true,)"
       R"("hosting":false,"org":null}})"});
  rows.push_back({event::IncomingRequest{"s2", "222", "Ola", "alias", false, std::nullopt, true, std::nullopt,
                                         std::nullopt, std::nullopt, std::nullopt},
                  R"({"type":"incoming_request","session":"s2","from_id":"222","from_name":"Ola","from_alias":"alias",)"
                  R"("alias_changed_recently":false,"alias_prev_until":null,"own_device":true,"message":null,)"
                  R"("via_invite":null,"tech":null,"net":null})"});
  rows.push_back({event::SessionStarted{"s1", "Ala", true, some_perm(), "consent", std::nullopt},
                  R"({"type":"session_started","session":"s1","from_name":"Ala","trusted":true,"perm":)" + p +
                      R"(,"access":"consent","account":null,"masking_partial":false})"});
  rows.push_back({event::PermChanged{"s1", some_perm()}, R"({"type":"perm_changed","session":"s1","perm":)" + p + "}"});
  // A false "files_browse" is still written: the pages read all eleven flags, unlike the peer form of the set.
  rows.push_back({event::PermChanged{"s2", session::Perm{}},
                  R"({"type":"perm_changed","session":"s2","perm":{"input":false,"clipboard":false,"files":false,)"
                  R"("files_from_host":false,"audio":false,"restart":false,"diag":false,"recording":false,)"
                  R"("modules":false,"draw":false,"files_browse":false}})"});
  rows.push_back({event::SessionEnded{"s1", "closed"}, R"({"type":"session_ended","session":"s1","reason":"closed"})"});
  rows.push_back({event::Chat{"s1", "line\n\"two\""}, R"({"type":"chat","session":"s1","text":"line\n\"two\""})"});
  rows.push_back({event::Draw{"s1", "Ala", 1, std::array<double, 4>{0.5, nan, 1.0, inf}, 7, {{0.25, 0.75}}, true},
                  R"({"type":"draw","session":"s1","from_name":"Ala","screen":1,"rect":[0.5,null,1.0,null],"id":7,)"
                  R"("pts":[[0.25,0.75]]})"});
  rows.push_back({event::Draw{"s1", "Ala", std::nullopt, std::nullopt, 8, {}, false},
                  R"({"type":"draw","session":"s1","from_name":"Ala","screen":null,"rect":null,"id":8,"pts":[]})"});
  rows.push_back(
      {event::PermissionMissing{"screen_recording"}, R"({"type":"permission_missing","kind":"screen_recording"})"});
  rows.push_back({event::Transfer{"s1", 3, "to_host", "files", {{"a/b.txt", 10}}, 4, 10, "progress"},
                  R"({"type":"transfer","session":"s1","id":3,"direction":"to_host","kind":"files",)"
                  R"("files":[["a/b.txt",10]],"done":4,"total":10,"state":"progress"})"});
  rows.push_back(
      {event::Recording{"s1", "111", true}, R"({"type":"recording","session":"s1","from_id":"111","on":true})"});
  rows.push_back(
      {event::Camera{"s1", false, "Ala"}, R"({"type":"camera","session":"s1","on":false,"from_name":"Ala"})"});
  rows.push_back(
      {event::Resumed{"s1", "111", "Ala"}, R"({"type":"resumed","session":"s1","from_id":"111","from_name":"Ala"})"});
  rows.push_back({event::LocalRecording{"s1", true, {"/r/a.mp4"}, {}},
                  R"({"type":"local_recording","session":"s1","on":true,"files":["/r/a.mp4"]})"});
  rows.push_back({event::LocalRecording{"s1", true, {}, "no_space"},
                  R"({"type":"local_recording","session":"s1","on":true,"files":[],"gaps":"no_space"})"});
  rows.push_back({event::Network{"mapped", std::nullopt, 40001},
                  R"({"type":"network","upnp":"mapped","external":null,"port":40001})"});
  rows.push_back(
      {event::Relays{{signal::RelayInfo{"r1", "Warszawa", {"turn:r1:3478"}}}, "r1"},
       R"({"type":"relays","relays":[{"id":"r1","name":"Warszawa","urls":["turn:r1:3478"]}],"active":"r1"})"});
  rows.push_back({event::Wallpaper{"s1", true}, R"({"type":"wallpaper","session":"s1","hidden":true})"});
  rows.push_back({event::SessionLimit{"s1", 60}, R"({"type":"session_limit","session":"s1","left_secs":60})"});
  rows.push_back({event::SessionSummary{"s1", object_value(R"({"z":1,"a":[true,null]})")},
                  R"({"type":"session_summary","session":"s1","summary":{"z":1,"a":[true,null]}})"});
  rows.push_back({event::InputGuardSuspicious{"s1"}, R"({"type":"input_guard_suspicious","session":"s1"})"});
  rows.push_back({event::PrivacyAlert{"s1", "bank", true},
                  R"({"type":"privacy_alert","session":"s1","app":"bank","remote":true})"});
  rows.push_back({event::ModuleRequest{"s1", 9, "events", object_value(R"({"days":7})")},
                  R"({"type":"module_request","session":"s1","id":9,"module":"events","args":{"days":7}})"});
  rows.push_back({event::TrustRequest{"s1", "111", "Ala"},
                  R"({"type":"trust_request","session":"s1","from_id":"111","from_name":"Ala"})"});
  rows.push_back({event::DiagUpload{"s1", "fps"}, R"({"type":"diag_upload","session":"s1","reason":"fps"})"});
  rows.push_back(
      {event::InviteDenied{"inv1", "111", "Ala", "invite_pin"},
       R"({"type":"invite_denied","invite_id":"inv1","from_id":"111","from_name":"Ala","reason":"invite_pin"})"});
  rows.push_back({event::ModuleState{"s1", 9, "events", "done", std::nullopt, "ok"},
                  R"({"type":"module_state","session":"s1","id":9,"module":"events","state":"done","detail":null,)"
                  R"("result":"ok"})"});
  rows.push_back({event::Voice{"s1", true, false}, R"({"type":"voice","session":"s1","speaker":true,"mic":false})"});
  rows.push_back({event::BitlockerKeyRequest{"s1", 2, "C:"},
                  R"({"type":"bitlocker_key_request","session":"s1","id":2,"drive":"C:"})"});
  rows.push_back({event::BitlockerKeyShow{"s1", 2, "C:", true, "123456-654321"},
                  R"({"type":"bitlocker_key_show","session":"s1","id":2,"drive":"C:","can_send":true})"});
  rows.push_back({event::BitlockerKeyState{"s1", 2, "sent"},
                  R"({"type":"bitlocker_key_state","session":"s1","id":2,"state":"sent"})"});
  rows.push_back({event::HostSettingsChanged{"s1", "Ala", {"keep_awake"}, object_value(R"({"keep_awake":false})")},
                  R"({"type":"host_settings_changed","session":"s1","from_name":"Ala","changed":["keep_awake"]})"});
  rows.push_back(
      {event::PrivacyAlertEnded{"s1", "bank"}, R"({"type":"privacy_alert_ended","session":"s1","app":"bank"})"});
  rows.push_back({event::FinanceAlert{"s1", "bank.pl"}, R"({"type":"finance_alert","session":"s1","site":"bank.pl"})"});
  rows.push_back(
      {event::FinanceAlertEnded{"s1", "bank.pl"}, R"({"type":"finance_alert_ended","session":"s1","site":"bank.pl"})"});
  rows.push_back({event::UpdateAvailable{"2.1.0"}, R"({"type":"update_available","version":"2.1.0"})"});
  rows.push_back({event::HelpRequest{"h1", "printer", "nie drukuje"},
                  R"({"type":"help_request","id":"h1","category":"printer","excerpt":"nie drukuje"})"});
  rows.push_back({event::SupportRequest{"q1", "987654321", "Mama"},
                  R"({"type":"support_request","id":"q1","device":"987654321","name":"Mama"})"});
  rows.push_back({event::IdleWarning{"s1", 120}, R"({"type":"idle_warning","session":"s1","left_secs":120})"});
  rows.push_back(
      {event::IdleWarning{"s1", std::nullopt}, R"({"type":"idle_warning","session":"s1","left_secs":null})"});
  rows.push_back({event::LockAfter{"s1", true}, R"({"type":"lock_after","session":"s1","on":true})"});
  rows.push_back({event::ConsoleAllowed{false}, R"({"type":"console_allowed","on":false})"});
  rows.push_back({event::ScamReported{"s1", "111", true, false},
                  R"({"type":"scam_reported","session":"s1","from_id":"111","sent":true,"blocked":false})"});
  rows.push_back(
      {event::BlockedAttempt{"111", "Ala"}, R"({"type":"blocked_attempt","from_id":"111","from_name":"Ala"})"});
  rows.push_back({event::ListUnreadable{"blocked", "/d/blocked-devices.json", "/d/blocked-devices.json.bad-1"},
                  R"({"type":"list_unreadable","list":"blocked"})"});
  rows.push_back({event::CaptureState{"s1", "pipewire_missing"},
                  R"({"type":"capture_state","session":"s1","state":"pipewire_missing"})"});
  return rows;
}

TEST(HostEventJson, GoldenTable) {
  std::set<std::size_t> kinds;
  for (const auto& row : golden()) {
    kinds.insert(row.event.index());
    EXPECT_EQ(host_event_json(row.event), row.json) << host_event_type(row.event);
  }
  EXPECT_EQ(kinds.size(), std::variant_size_v<HostEvent>) << "every kind has a row";
}

// The technician facts are written once, for the incoming request and the session record alike: an unknown
// "other_country" is null, the account id and the terms are left out when absent.
TEST(HostEventJson, TechnicianFacts) {
  signal::TechInfo bare;
  signal::TechInfo full;
  full.account = true;
  full.name = "Jan";
  full.verified = true;
  full.account_days = 12;
  full.other_country = false;
  full.acct = "a1";
  full.terms = "t";
  full.terms_v = 3;
  const auto written = [](const signal::TechInfo& t) {
    json::Writer w;
    write_tech_info(w, t);
    return std::move(w).take();
  };
  EXPECT_EQ(written(bare),
            R"({"account":false,"name":null,"company":null,"country":null,"verified":false,"paid":false,)"
            R"("account_days":null,"other_country":null})");
  EXPECT_EQ(written(full), R"({"account":true,"name":"Jan","company":null,"country":null,"verified":true,"paid":false,)"
                           R"("account_days":12,"other_country":false,"acct":"a1","terms":"t","terms_v":3})");
}

TEST(HostEventJson, TypesAreDistinctAndFollowTheCatalogue) {
  std::set<std::string_view> types;
  for (const auto& row : golden()) types.insert(host_event_type(row.event));
  EXPECT_EQ(types.size(), 45u);
  EXPECT_EQ(host_event_type(HostEvent(event::Registered{})), "registered");
  EXPECT_EQ(host_event_type(HostEvent(event::BlockedAttempt{})), "blocked_attempt");
}

}  // namespace
}  // namespace pontra::host
