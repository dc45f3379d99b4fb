#include "shell/config/page_records.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "engine/util/json.hpp"
#include "shell/config/store.hpp"

namespace pontra::config {
namespace {

template <class F>
std::function<bool(const json::Value&)> readable_by(F reader) {
  return [reader](const json::Value& v) { return static_cast<bool>(reader(v)); };
}

const std::string kPerm8 =
    R"({"input":true,"clipboard":true,"files":true,"files_from_host":false,"audio":true,"restart":false,)"
    R"("diag":true,"recording":false})";

TEST(PageRecords, ReadableAndUnreadableArguments) {
  const auto patch = readable_by(read_config_patch);
  const auto perm = readable_by(read_consent_perm);
  const auto invite = readable_by(read_local_invite);
  const auto sig = readable_by(read_owner_sig);
  const auto relays = readable_by(read_relay_list);
  const auto files = readable_by(read_transfer_items);
  struct Case {
    const char* name;
    const std::function<bool(const json::Value&)>& reader;
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {"patch: empty", patch, "{}", true},
      {"patch: null minutes", patch, R"({"idle_minutes":null})", true},
      {"patch: unknown keys", patch, R"({"device_key":"x","x":[1]})", true},
      {"patch: minutes a string", patch, R"({"hide_id":true,"idle_minutes":"30"})", false},
      {"patch: minutes 2.0", patch, R"({"idle_minutes":2.0})", false},
      {"patch: minutes 1e3", patch, R"({"idle_minutes":1e3})", false},
      {"patch: port 65536", patch, R"({"direct_port":65536})", false},
      {"patch: port -1", patch, R"({"direct_port":-1})", false},
      {"patch: an array", patch, R"([])", false},
      {"perm: two flags", perm, R"({"input":false,"clipboard":true})", true},
      {"perm: no clipboard", perm, R"({"input":true})", false},
      {"perm: null flag", perm, R"({"input":true,"clipboard":true,"audio":null})", false},
      {"perm: an array of the first two flags", perm, R"([true,true])", true},
      {"perm: an array without clipboard", perm, R"([true])", false},
      {"perm: an array of twelve", perm, R"([true,true,true,true,true,true,true,true,true,true,true,true])", false},
      {"perm: an array with a null", perm, R"([true,true,null])", false},
      {"invite: minimal", invite, R"({"invite_id":"i","perm":)" + kPerm8 + R"(,"require_accept":true})", true},
      {"invite: no require_accept", invite, R"({"invite_id":"i","perm":)" + kPerm8 + "}", false},
      {"invite: perm lacks recording", invite,
       R"({"invite_id":"i","require_accept":true,"perm":{"input":true,"clipboard":true,"files":true,)"
       R"("files_from_host":true,"audio":true,"restart":true,"diag":true}})",
       false},
      {"invite: null created_at", invite,
       R"({"invite_id":"i","perm":)" + kPerm8 + R"(,"require_accept":true,"created_at":null})", false},
      {"invite: null require_pin", invite,
       R"({"invite_id":"i","perm":)" + kPerm8 + R"(,"require_accept":true,"require_pin":null})", false},
      {"invite: expiry 1e3", invite,
       R"({"invite_id":"i","perm":)" + kPerm8 + R"(,"require_accept":true,"expires_at":1e3})", false},
      {"sig: both", sig, R"({"payload":"p","sig":"s","v":1})", true},
      {"sig: no sig", sig, R"({"payload":"p"})", false},
      {"relays: id only", relays, R"([{"id":"r1"}])", true},
      {"relays: no id", relays, R"([{"name":"n"}])", false},
      {"relays: url a number", relays, R"([{"id":"r1","urls":[1]}])", false},
      {"files: empty", files, "[]", true},
      {"files: i and path", files, R"([{"i":0,"path":"a","extra":{"x":1}}])", true},
      {"files: not a list", files, R"({"i":0,"path":"a"})", false},
      {"files: third lacks path", files, R"([{"i":0,"path":"a"},{"i":1,"path":"b"},{"i":2}])", false},
      {"files: dir null", files, R"([{"i":0,"path":"a","dir":null}])", false},
      {"files: size 2.0", files, R"([{"i":0,"path":"a","size":2.0}])", false},
      {"files: size 1e3", files, R"([{"i":0,"path":"a","size":1e3}])", false},
      {"files: i -1", files, R"([{"i":-1,"path":"a"}])", false},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(c.reader(*v), c.readable) << c.name;
  }
}

TEST(PageRecords, PatchChangesOnlyWhatItNames) {
  Config config = default_config();
  const Config before = config;
  apply_config_patch(*read_config_patch(*json::parse(R"({"idle_minutes":null,"relay":null})")), config);
  EXPECT_EQ(config, before);

  apply_config_patch(*read_config_patch(*json::parse(R"({"hide_id":true})")), config);
  Config expected = before;
  expected.hide_id = true;
  EXPECT_EQ(config, expected);

  apply_config_patch(
      *read_config_patch(*json::parse(R"({"idle_minutes":0,"direct_port":65535,"clip_dir":"to_me","upnp":true})")),
      config);
  expected.idle_minutes = 0;
  expected.direct_port = 65535;
  expected.clip_dir = "to_me";
  expected.upnp = true;
  EXPECT_EQ(config, expected);
}

TEST(PageRecords, DefaultsOfMissingKeys) {
  auto perm = read_consent_perm(*json::parse(R"({"input":true,"clipboard":false})"));
  ASSERT_TRUE(perm);
  session::Perm expected_perm;
  expected_perm.input = true;
  expected_perm.diag = true;
  EXPECT_EQ(*perm, expected_perm);

  auto invite = read_local_invite(*json::parse(R"({"invite_id":"i","perm":)" + kPerm8 + R"(,"require_accept":false})"));
  ASSERT_TRUE(invite) << invite.error().message;
  EXPECT_EQ(invite->expires_at, std::optional<std::uint64_t>(0));
  EXPECT_TRUE(invite->require_pin);
  EXPECT_FALSE(invite->unattended || invite->session_limit_secs || invite->viewer_key);
  EXPECT_TRUE(invite->perm.files && invite->perm.diag);
  EXPECT_FALSE(invite->perm.modules || invite->perm.draw || invite->perm.files_browse);

  auto no_expiry = read_local_invite(*json::parse(R"({"invite_id":"i","perm":)" + kPerm8 +
                                                  R"(,"require_accept":true,"expires_at":null,)"
                                                  R"("session_limit_secs":600,"require_pin":false})"));
  ASSERT_TRUE(no_expiry);
  EXPECT_FALSE(no_expiry->expires_at);
  EXPECT_EQ(no_expiry->session_limit_secs, std::optional<std::uint64_t>(600));
  EXPECT_FALSE(no_expiry->require_pin);

  auto relays = read_relay_list(*json::parse(R"([{"id":"r1"},{"id":"r2","name":"Frankfurt","urls":["turn:a"]}])"));
  ASSERT_TRUE(relays);
  EXPECT_EQ(*relays, (std::vector<RelayInfo>{{"r1", "", {}}, {"r2", "Frankfurt", {"turn:a"}}}));

  auto items = read_transfer_items(
      *json::parse(R"([{"i":18446744073709551615,"path":"a/b"},{"path":"c","i":1,"size":7,"dir":true}])"));
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, (std::vector<TransferItem>{{18446744073709551615u, "a/b", 0, false}, {1, "c", 7, true}}));
}

}  // namespace
}  // namespace pontra::config
