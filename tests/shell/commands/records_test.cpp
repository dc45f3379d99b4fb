#include "shell/core/records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace pontra::commands {
namespace {

struct Golden {
  const char* name;
  std::string text;
  const char* want;
};

TEST(Records, GoldenForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  host::Trusted trusted;
  trusted.from_id = "111";
  trusted.name = "Ala";
  trusted.perm.input = true;
  trusted.perm.files_browse = true;
  trusted.since = 7;
  trusted.pub_key = "never written";
  trusted.expires_at = 99;

  const Golden rows[] = {
      {"block result", block_result_json({true, std::nullopt}), R"({"blocked":true,"error":null})"},
      {"about", about_info_json({"1.2.0", "2026-01-02", "x86_64-linux", "Debian 13", std::nullopt}),
       R"({"version":"1.2.0","built":"2026-01-02","target":"x86_64-linux","os":"Debian 13","signed_by":null})"},
      {"release notes", release_notes_json({"1.2.0", "a\nb"}), R"({"version":"1.2.0","notes":"a\nb"})"},
      {"host ok", host_key_check_json(trust::HostVerdict::ok(true)), R"({"result":"ok","first":true})"},
      {"host legacy", host_key_check_json(trust::HostVerdict::legacy()), R"({"result":"legacy"})"},
      {"host changed", host_key_check_json(trust::HostVerdict::key_changed(std::nullopt)),
       R"({"result":"key_changed","key":null})"},
      {"host bad", host_key_check_json(trust::HostVerdict::bad_signature()), R"({"result":"bad_signature"})"},
      {"problem", problem_manifest_json({"1.2.0", "Linux", "x86_64", true, {{"log", "app.log", "x"}}}),
       R"({"version":"1.2.0","os":"Linux","target":"x86_64","service":true,)"
       R"("parts":[{"kind":"log","name":"app.log","text":"x"}]})"},
      {"problem empty", problem_manifest_json({"1", "o", "t", false, {}}),
       R"({"version":"1","os":"o","target":"t","service":false,"parts":[]})"},
      {"blocked", blocked_list_json({{"1", "a", std::nullopt, std::nullopt, 5}, {"2", "b", "x", "y", 6}}),
       R"([{"from_id":"1","name":"a","alias":null,"since":5},)"
       R"({"from_id":"2","name":"b","alias":"x","acct":"y","since":6}])"},
      {"trusted", trusted_list_json({{"invite:i1", trusted}}),
       R"([{"id":"invite:i1","from_id":"111","name":"Ala","alias":null,"perm":{"input":true,"clipboard":false,)"
       R"("files":false,"files_from_host":false,"audio":false,"restart":false,"diag":false,"recording":false,)"
       R"("modules":false,"draw":false,"files_browse":true},"since":7,"invite_id":null,"expires_at":99,)"
       R"("full_control":false}])"},
      {"local files", local_file_list_json({{0, "/tmp/a b", 3, false}, {1, "/tmp/d", 0, true}}),
       R"([{"i":0,"path":"/tmp/a b","size":3,"dir":false},{"i":1,"path":"/tmp/d","size":0,"dir":true}])"},
      {"listing root", dir_listing_json({"/", std::nullopt, {}, false}),
       R"({"path":"/","parent":null,"entries":[],"more":false})"},
      {"listing", dir_listing_json({"/home/a", "/home", {{".x", "/home/a/.x", false, 10, 1700000000, true, false}}, true}),
       R"({"path":"/home/a","parent":"/home","entries":[{"name":".x","path":"/home/a/.x","dir":false,"size":10,)"
       R"("mtime":1700000000,"hidden":true,"prot":false}],"more":true})"},
      {"pick", pick_result_json({4294967295u, {{2, "/p", 1, false}}}),
       R"({"token":4294967295,"files":[{"i":2,"path":"/p","size":1,"dir":false}]})"},
      {"rec file", rec_file_info_json({"r.webm", 18446744073709551615ull}),
       R"({"name":"r.webm","size":18446744073709551615})"},
      {"clipx", clipx_settings_json({true, false}), R"({"offer":true,"autoget":false})"},
      {"drag enter", drag_event_json({DragPhase::enter, std::nullopt}), R"({"phase":"enter","token":null})"},
      {"drag drop", drag_event_json({DragPhase::drop, 9}), R"({"phase":"drop","token":9})"},
      {"countdown", update_progress_json(progress::Countdown{"2.0", 30}),
       R"({"phase":"countdown","version":"2.0","s":30})"},
      {"waiting", update_progress_json(progress::Waiting{"2.0", "s1", true}),
       R"({"phase":"waiting","version":"2.0","with":"s1","can_now":true})"},
      {"downloading whole", update_progress_json(progress::Downloading{"2.0", 1.0}),
       R"({"phase":"downloading","version":"2.0","progress":1.0})"},
      {"downloading part", update_progress_json(progress::Downloading{"2.0", 0.1}),
       R"({"phase":"downloading","version":"2.0","progress":0.1})"},
      {"downloading nan", update_progress_json(progress::Downloading{"2.0", nan}),
       R"({"phase":"downloading","version":"2.0","progress":null})"},
      {"installing", update_progress_json(progress::Installing{"2.0"}), R"({"phase":"installing","version":"2.0"})"},
      {"failed", update_progress_json(progress::Failed{"2.0"}), R"({"phase":"failed","version":"2.0"})"},
      {"unknown", update_state_json(update_state::Unknown{}), R"({"state":"unknown"})"},
      {"checking", update_state_json(update_state::Checking{}), R"({"state":"checking"})"},
      {"up to date", update_state_json(update_state::UpToDate{1700000000}),
       R"({"state":"up_to_date","at":1700000000})"},
      {"updating", update_state_json(update_state::Updating{"2.0"}), R"({"state":"updating","version":"2.0"})"},
      {"available", update_state_json(update_state::Available{"2.0"}), R"({"state":"available","version":"2.0"})"},
      {"check failed", update_state_json(update_state::CheckFailed{}), R"({"state":"check_failed"})"},
      {"offline", update_state_json(update_state::Offline{}), R"({"state":"offline"})"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.text, row.want) << row.name;
}

}  // namespace
}  // namespace pontra::commands
