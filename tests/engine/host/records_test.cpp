#include "engine/host/records.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "engine/host/handlers.hpp"
#include "host_bench.hpp"
#include "support/temp_dir.hpp"

namespace pontra::host {
namespace {

using namespace std::chrono_literals;

// input, clipboard and audio on; every other flag off.
constexpr std::string_view kPermissions =
    R"({"input":true,"clipboard":true,"files":false,"files_from_host":false,"audio":true,"restart":false,)"
    R"("diag":false,"recording":false,"modules":false,"draw":false,"files_browse":false})";
constexpr std::string_view kPerm =
    R"({"input":true,"clipboard":true,"files":false,"files_from_host":false,"audio":true,"restart":false,)"
    R"("diag":false,"recording":false,"modules":false,"draw":false})";

session::Permissions some_permissions() {
  session::Permissions p;
  p.input = p.clipboard = p.audio = true;
  return p;
}
session::Perm records_perm() { return session::to_perm(some_permissions()); }

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string sub(std::string_view text, std::string_view placeholder, std::string_view with) {
  std::string out(text);
  for (auto pos = out.find(placeholder); pos != std::string::npos; pos = out.find(placeholder, pos + with.size())) {
    out.replace(pos, placeholder.size(), with);
  }
  return out;
}

TEST(HostRecords, EveryRecordTypeWritesItsExactFormAndReadsItBack) {
  LocalInvite full{"inv1", some_permissions(), 3600, true, 1'700'000'500, true, false, "vk", 17};
  LocalInvite bare{"inv2", some_permissions(), std::nullopt, false, std::nullopt, false, true, std::nullopt, 0};
  const std::vector<LocalInvite> invites{full, bare};
  const std::string invites_text = invites_json(invites);
  EXPECT_EQ(invites_text,
            sub(R"([{"invite_id":"inv1","perm":P,"session_limit_secs":3600,"require_accept":true,)"
                R"("expires_at":1700000500,"unattended":true,"require_pin":false,"viewer_key":"vk","created_at":17},)"
                R"({"invite_id":"inv2","perm":P,"session_limit_secs":null,"require_accept":false,"expires_at":null,)"
                R"("unattended":false,"require_pin":true,"created_at":0}])",
                "P", kPermissions));
  EXPECT_EQ(*parse_invites(invites_text), invites);

  Trusted b{"22", "Drugi", std::nullopt, records_perm(), 5, std::nullopt, std::nullopt, std::nullopt, false};
  Trusted a{"2", "Pierwszy", "alias", records_perm(), 4, "pub", "inv1", 99, true};
  const std::string trusted_text = trusted_json({b, a});
  // Sorted by from_id, a prefix first; full_control only when true; a missing alias as null.
  EXPECT_EQ(trusted_text, R"([
  {
    "from_id": "2",
    "name": "Pierwszy",
    "alias": "alias",
    "perm": {
      "input": true,
      "clipboard": true,
      "files": false,
      "files_from_host": false,
      "audio": true,
      "restart": false,
      "diag": false,
      "recording": false,
      "modules": false,
      "draw": false
    },
    "since": 4,
    "pub_key": "pub",
    "invite_id": "inv1",
    "expires_at": 99,
    "full_control": true
  },
  {
    "from_id": "22",
    "name": "Drugi",
    "alias": null,
    "perm": {
      "input": true,
      "clipboard": true,
      "files": false,
      "files_from_host": false,
      "audio": true,
      "restart": false,
      "diag": false,
      "recording": false,
      "modules": false,
      "draw": false
    },
    "since": 5
  }
])");
  EXPECT_EQ(*parse_trusted_list(trusted_text), (std::vector<Trusted>{a, b}));
  EXPECT_EQ(trusted_json({}), "[]");

  PassMap passes{{"111", Pass{"k1", some_permissions(), 10, "basis"}}, {"222", Pass{"k2", {}, 11, std::nullopt}}};
  const std::string passes_text = pass_map_json(passes);
  EXPECT_EQ(passes_text, sub(sub(R"({"111":{"key":"k1","perm":P,"last":10,"owner_basis":"basis"},)"
                                 R"("222":{"key":"k2","perm":Q,"last":11}})",
                                 "P", kPermissions),
                             "Q", session::permissions_json({})));
  EXPECT_EQ(*parse_pass_map(passes_text), passes);

  const std::vector<GraceEntry> grace{GraceEntry{"111", records_perm(), 900, "k", std::nullopt, 800},
                                      GraceEntry{"222", records_perm(), 120, std::nullopt, "basis", std::nullopt}};
  const std::string grace_text = grace_json(grace);
  EXPECT_EQ(grace_text, sub(R"([{"from_id":"111","perm":P,"until":900,"key":"k","owner_basis":null,"boot_after":800},)"
                            R"({"from_id":"222","perm":P,"until":120,"key":null,"owner_basis":"basis"}])",
                            "P", kPerm));
  EXPECT_EQ(*parse_grace_list(grace_text), grace);

  EXPECT_EQ(protected_accounts_json({"a", "b"}), R"(["a","b"])");
  EXPECT_EQ(*parse_protected_accounts(R"(["a","b"])"), (std::vector<std::string>{"a", "b"}));

  PrivacyStore store{false, true, true, std::array<std::string, 3>{"list", "sig", "kid"}};
  const std::string store_text = privacy_store_json(store);
  EXPECT_EQ(store_text,
            R"({"finance_on":false,"finance_own":true,"mask_own":true,"finance_list":["list","sig","kid"]})");
  EXPECT_EQ(*parse_privacy_store(store_text), store);
  EXPECT_EQ(privacy_store_json({}), R"({"finance_on":true,"finance_own":false,"mask_own":false,"finance_list":null})");
}

TEST(HostRecords, MissingNullAndUnknownMembersFollowEachRecordsRules) {
  const std::string perm(kPermissions);
  const std::string inv = R"({"invite_id":"i","perm":)" + perm + R"(,"require_accept":false)";
  auto one = [](std::string_view text) { return parse_invites("[" + std::string(text) + "]"); };

  auto defaults = one(inv + "}");
  ASSERT_TRUE(defaults) << defaults.error().message;
  EXPECT_EQ((*defaults)[0].expires_at, 0u) << "without expires_at the invitation is already expired";
  EXPECT_TRUE((*defaults)[0].require_pin);
  EXPECT_FALSE((*defaults)[0].unattended);
  EXPECT_EQ((*defaults)[0].created_at, 0u);
  EXPECT_FALSE((*defaults)[0].session_limit_secs);
  EXPECT_FALSE((*one(inv + R"(,"expires_at":null,"viewer_key":null,"other":[1,{"x":2}]})"))[0].expires_at)
      << "null never expires; unknown members are skipped";

  struct Bad {
    const char* why;
    std::string text;
  };
  const Bad bad[] = {
      {"require_accept is required", R"({"invite_id":"i","perm":)" + perm + "}"},
      {"negative integer", inv + R"(,"created_at":-1})"},
      {"fraction", inv + R"(,"session_limit_secs":1.5})"},
      {"duplicate member", inv + R"(,"unattended":true,"unattended":true})"},
      {"duplicate inside perm", sub(inv, "\"input\":true", "\"input\":true,\"input\":true") + "}"},
      {"Permissions needs restart", sub(inv, "\"restart\":false,", "") + "}"},
      {"null where a plain default stands", inv + R"(,"require_pin":null})"},
  };
  for (const auto& c : bad) EXPECT_FALSE(one(c.text)) << c.why;

  // Perm needs only four flags; Permissions needs eight.
  auto trusted = parse_trusted_list(
      R"([{"from_id":"1","name":"n","perm":{"input":true,"clipboard":false,"files":false,"audio":true},"since":1}])");
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_FALSE((*trusted)[0].alias);
  EXPECT_FALSE((*trusted)[0].full_control);
  EXPECT_TRUE((*trusted)[0].perm.audio);
  EXPECT_FALSE(parse_trusted_list(R"([{"from_id":"1","name":"n","perm":{"input":true},"since":1}])"));
  EXPECT_FALSE(parse_grace_list(R"([{"from_id":"1","perm":)" + std::string(kPerm) + "}]")) << "until is required";

  auto store = parse_privacy_store("{}");
  ASSERT_TRUE(store);
  EXPECT_EQ(*store, PrivacyStore{});
  EXPECT_TRUE(store->finance_on);
  EXPECT_FALSE(parse_privacy_store(R"({"finance_list":["a","b"]})"));
  EXPECT_FALSE(parse_privacy_store(R"({"finance_list":["a","b",3]})"));
  EXPECT_FALSE(parse_privacy_store(R"({"mask_own":true,"mask_own":false})"));

  const std::string pass = R"({"key":"k","perm":)" + perm + R"(,"last":1})";
  EXPECT_TRUE(parse_pass_map("{\"1\":" + pass + "}"));
  EXPECT_FALSE(parse_pass_map("{\"1\":" + pass + ",\"1\":" + pass + "}")) << "a device listed twice";
  EXPECT_FALSE(parse_pass_map(R"({"1":{"key":"k","perm":)" + perm + "}}")) << "the member is spelled last";

  // One bad element or any text after the array rejects the whole file; white space around it does not.
  EXPECT_FALSE(parse_protected_accounts(R"(["a",1])"));
  EXPECT_FALSE(parse_protected_accounts(R"(["a"] x)"));
  EXPECT_FALSE(parse_protected_accounts(R"(["a"]])"));
  EXPECT_TRUE(parse_protected_accounts(" \n[\"a\"]\n "));
}

TEST(HostRecords, FilesArePrivateAndAFailedReadIsAnError) {
  pontra::test::TempDir dir;
  const auto folder = dir / "data";
  const auto invites = folder / kInvitesFile;
  ASSERT_TRUE(write_plain(invites, "[]"));
  ASSERT_TRUE(replace_private(folder / kTrustedFile, "[]"));
  for (const auto& p : {invites, folder / kTrustedFile}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2) << "no temporary file is left";

  // A private write replaces an older file of any mode; a write that cannot finish leaves the older file whole.
  const auto grace = folder / kRestartGraceFile;
  { std::ofstream(grace) << "older and longer content"; }
  ::chmod(grace.c_str(), 0644);
  ASSERT_TRUE(replace_private(grace, "[]"));
  EXPECT_EQ(read_file(grace), "[]");
  ASSERT_EQ(::stat(grace.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto long_name = folder / (std::string(250, 'g') + ".json");
  { std::ofstream(long_name) << "[1]"; }
  EXPECT_FALSE(replace_private(long_name, "[]")) << "the temporary name is too long for the folder";
  EXPECT_EQ(read_file(long_name), "[1]");
  std::filesystem::remove(long_name);

  ASSERT_TRUE(write_plain(invites, invites_json({LocalInvite{"i", {}, {}, true, {}, false, true, {}, 3}})));
  auto back = read_record_list<LocalInvite>(invites);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(0).invite_id, "i");
  EXPECT_FALSE(read_record_list<LocalInvite>(folder / "nothing.json"));
  EXPECT_FALSE(read_pass_map(folder / "nothing.json"));
  EXPECT_FALSE(read_privacy_store(folder / "nothing.json"));
}

// A list followed by a NUL byte and more text is no list: what hides behind the NUL is never taken.
TEST(HostRecords, ANulByteMakesAStoredListUnreadable) {
  pontra::test::TempDir dir;
  const auto path = dir / kInvitesFile;
  const std::string valid = invites_json({LocalInvite{"i", {}, {}, true, {}, false, true, {}, 3}});
  for (const std::string& tail : {std::string("\0", 1), std::string("\0[]", 3), std::string("\0\xFF\xFE", 3)}) {
    { std::ofstream(path, std::ios::binary) << valid << tail; }
    auto got = read_record_list<LocalInvite>(path);
    ASSERT_FALSE(got) << "tail of " << tail.size() << " bytes";
    EXPECT_TRUE(got.error().message.starts_with("invalid text: NUL byte")) << got.error().message;
  }
  { std::ofstream(path, std::ios::binary) << valid; }
  EXPECT_TRUE(read_record_list<LocalInvite>(path));
}

TEST(HostGrace, ALoadedFileOpensWindowsOnlyWithinItsRules) {
  using test::HostBench;
  pontra::test::TempDir dir;
  const auto path = dir / kRestartGraceFile;
  const std::uint64_t now = 1'700'000'000;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    GraceEntry entry;
    std::uint64_t boot;
    std::optional<std::chrono::seconds> open_for;
  };
  const Case cases[] = {
      {"restart saved 890 s ago", {"1", records_perm(), now - 890 + 900, "k", {}, now - 890}, now - 100, 10s},
      {"restart saved 10 s ago", {"1", records_perm(), now - 10 + 900, "k", {}, now - 10}, now - 5, 890s},
      {"no boot since the save", {"1", records_perm(), now + 800, "k", {}, now - 100}, now - 100, std::nullopt},
      {"restart window longer than 900 s", {"1", records_perm(), now + 802, "k", {}, now - 100}, now, std::nullopt},
      {"saved in the future", {"1", records_perm(), now + 900, "k", {}, now + 1}, now + 2, std::nullopt},
      {"update window of 120 s", {"1", records_perm(), now + 120, "k", {}, {}}, 0, 120s},
      {"update window of 121 s", {"1", records_perm(), now + 121, "k", {}, {}}, 0, std::nullopt},
      {"expired", {"1", records_perm(), now, "k", {}, {}}, 0, std::nullopt},
      {"huge values do not wrap", {"1", records_perm(), kMax, "k", {}, kMax - 1}, kMax, std::nullopt},
  };
  for (const auto& c : cases) {
    HostBench b;
    b.clock.set_wall(util::Clock::wall_time_point(std::chrono::seconds(now)));
    b.s.deps.boot_time = [&] { return c.boot; };
    ASSERT_TRUE(replace_private(path, grace_json({c.entry})));
    host_grace_load(b.s, path, b.now());
    EXPECT_FALSE(std::filesystem::exists(path)) << c.what << ": the file is read once";
    if (!c.open_for) {
      EXPECT_TRUE(b.s.reconnect_windows.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(b.s.reconnect_windows.count("1"), 1u) << c.what;
    const auto& w = b.s.reconnect_windows.at("1");
    EXPECT_EQ(w.since + 120s, b.now().mono + *c.open_for) << c.what;
    EXPECT_EQ(w.key, "k");
    EXPECT_EQ(w.perm, records_perm());
  }

  HostBench b;
  { std::ofstream(path) << "[{"; }
  host_grace_load(b.s, path, b.now());
  EXPECT_FALSE(std::filesystem::exists(path)) << "a damaged file does not survive";
}

TEST(HostGrace, CancellingAtTheComputerRemovesTheViewersRestartFile) {
  test::HostBench b;
  pontra::test::TempDir dir;
  b.s.deps.data_dir = dir.path();
  const auto path = dir / kRestartGraceFile;
  auto inbox = b.add("s1", "111", phase::Active{});
  auto other = b.add("s2", "222", phase::Active{});
  ASSERT_TRUE(replace_private(path, grace_json({GraceEntry{"111", records_perm(), 1, {}, {}, 1}})));
  b.s.restart_grace_saved_at = b.now().mono;

  host_grace_cancel(b.s, "s2");
  EXPECT_TRUE(std::filesystem::exists(path)) << "another viewer's window stays";
  host_grace_cancel(b.s, "s1");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(b.s.restart_grace_saved_at);
  EXPECT_EQ(test::HostBench::logged(),
            std::vector<std::string>{"restart: okno powrotu 111 skasowane (zakonczone przy komputerze)"});
}

}  // namespace
}  // namespace pontra::host
