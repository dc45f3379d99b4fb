// The security commands end to end: the application's host service with the default host deps, registered with
// the local signalling server, whose HTTP API takes the binding, the alias and the device name.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/account/tokens.hpp"
#include "engine/util/json.hpp"
#include "command_fixture.hpp"
#include "default_host_wiring.hpp"
#include "shell/access_guard/files.hpp"
#include "shell/commands/host_start.hpp"
#include "shell/commands/settings.hpp"
#include "support/eventually.hpp"
#include "support/signal_server.hpp"
#include "support/signal_server_api.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

class SecurityRoad : public CommandTest {
 protected:
  SecurityRoad() {
    saved_deps_ = commands::settings_deps();
    commands::settings_deps().emit_all = [](app::App&, std::string_view, std::string) {};
    state().config.with([&](config::Config& c) {
      c.device_key = std::string(64, 'c');
      c.name = "Biuro";
      c.signal_url = server_.wss_url() + "ws";
    });
    // The local server signs the computer's account token with its own key, not with a built-in one.
    auto own_key = [kid = server_.service_kid(), pub = server_.service_key().public_key_text()](
                       const signal::OwnerSig& att, std::string_view id, std::string_view host_pub,
                       std::optional<std::uint64_t> now) -> Result<host::HostAccountFacts> {
      const account::ServerKey keys[] = {{kid, pub}};
      auto grant = account::verify_host_account_token(att, id, host_pub, now.value_or(0), keys);
      if (!grant) return fail(std::move(grant).error());
      return host::HostAccountFacts{grant->account_hash, grant->exp};
    };
    wire_default_host(*app_, cells_, {server_.wss_url() + "ws", server_.wss_url() + "ws"}, server_.ca_pem(),
                      [own_key](host::HostDeps& deps) { deps.verifiers.host_account = own_key; });
  }
  ~SecurityRoad() override {
    stop_wired_host(*app_);
    commands::settings_deps() = saved_deps_;
  }

  // Starts the host and waits for its registration; the device ID.
  std::string start_and_register() {
    commands::start_host(*app_);
    std::string id;
    EXPECT_TRUE(eventually(
        [&] {
          const app::StatusView status = state().registration.copy();
          const auto* online = std::get_if<app::status::Online>(&status);
          if (online) id = online->id;
          return online != nullptr;
        },
        20s))
        << "no registration";
    return id;
  }
  std::string api_base() const { return "https://127.0.0.1:" + std::to_string(server_.wss_port()) + "/api"; }
  std::optional<ApiRequest> api_request(std::string_view method, std::string_view path) {
    std::optional<ApiRequest> found;
    eventually(
        [&] {
          for (ApiRequest& r : server_.api().requests()) {
            if (r.method == method && r.path == path) found = std::move(r);
          }
          return found.has_value();
        },
        10s);
    return found;
  }
  host::SecurityState host_security() {
    std::optional<host::HostHandle> host = state().host.copy();
    EXPECT_TRUE(host);
    if (!host) return {};
    auto got = host->security_sync().wait_for(10s);
    EXPECT_TRUE(got) << "no answer to the security state";
    return got.value_or(host::SecurityState{});
  }

  SignalServer server_;
  commands::SettingsDeps saved_deps_;
};

TEST_F(SecurityRoad, AConfirmedAccountBindsTheComputerAndIsApproved) {
  const std::string id = start_and_register();
  ASSERT_FALSE(id.empty());
  server_.api().add_account_token("acct-token", AccountBinding{"hash-1", "Jan"});
  EXPECT_FALSE(host_security().bound);

  const std::string answer = call(
      "host_confirm_account", fmt::format(R"({{"api":"{}","token":"acct-token"}})", api_base()));
  ASSERT_EQ(answer, ok("null"));
  EXPECT_TRUE(host_security().bound);
  EXPECT_TRUE(api_request("POST", "/devices"));
  const json::Value account = access_guard::read_account_json(state().data_dir);
  const std::optional<config::Access> access = access_guard::read_access_json(state().data_dir);
  ASSERT_TRUE(access);
  EXPECT_EQ(access->account, account);
  EXPECT_NE(json::write(account).find("hash-1"), std::string::npos) << json::write(account);

  // A token the service does not know: its refusal reaches the page, and the approval stays.
  EXPECT_EQ(call("host_confirm_account", fmt::format(R"({{"api":"{}","token":"nieznany"}})", api_base())),
            err("unauthorized"));
  EXPECT_EQ(access_guard::read_access_json(state().data_dir), access);
}

TEST_F(SecurityRoad, TheAliasAndTheDeviceNameReachTheirRoutes) {
  const std::string id = start_and_register();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(call("host_set_alias", R"({"alias":"Ala"})"), ok(R"({"status":200,"body":{}})"));
  auto alias = api_request("PUT", "/devices/" + id + "/alias");
  ASSERT_TRUE(alias);
  EXPECT_NE(alias->body.find("Ala"), std::string::npos) << alias->body;

  // A new name is pushed through the host's alias call and stops being pending once the service took it.
  const std::string changed = call("set_config", R"({"patch":{"name":"Nowa nazwa"}})");
  ASSERT_TRUE(changed.starts_with(R"({"ok":true)")) << changed;
  auto name = api_request("PUT", "/devices/" + id + "/name");
  ASSERT_TRUE(name);
  EXPECT_NE(name->body.find("Nowa nazwa"), std::string::npos) << name->body;
  EXPECT_TRUE(eventually([&] { return !state().config.copy().name_pending; }, 10s));
}

TEST_F(SecurityRoad, SecuritySwitchesAndTheAllowListReachTheHost) {
  const std::string id = start_and_register();
  ASSERT_FALSE(id.empty());
  const host::SecurityState first = host_security();
  for (bool on : {true, false}) {
    EXPECT_EQ(call("service_setting", fmt::format(R"({{"kind":"own-devices","on":{},"elevate":false}})", on)),
              ok("null"));
    EXPECT_EQ(host_security().own_devices_no_password, on);
  }
  EXPECT_EQ(call("security_sync"), call("get_config"));

  // A changed list registers again, so that the server answers with it.
  ASSERT_TRUE(first.unattended_allow.empty());
  const std::string view = call("set_unattended_allow", R"({"list":["111-111-111"],"elevate":false})");
  ASSERT_TRUE(view.starts_with(R"({"ok":true)")) << view;
  EXPECT_EQ(host_security().unattended_allow, std::vector<std::string>{"111111111"});
  EXPECT_TRUE(eventually(
      [&] {
        auto second = server_.connection(2);
        return second && second->role == "host" && second->open && server_.host_connection(id) == 2u;
      },
      20s))
      << "no second registration";
}

// Lists whose files were cut short start empty; the pages can ask which ones and where the old files went, for the
// whole run, a restart of the host included.
TEST_F(SecurityRoad, UnreadableListsAreToldWithWhereTheirFilesWent) {
  const std::filesystem::path data = state().data_dir;
  const std::pair<std::string, std::string> files[] = {
      {"blocked", "blocked-devices.json"}, {"trusted", "trusted-operators.json"}, {"invites", "invites.json"}};
  for (const auto& [list, name] : files) put(data / name, R"([{"from_id":"111","na)");
  const auto told = [&] {
    const std::string answer = call("unreadable_lists");
    Result<json::Value> parsed = json::parse(answer);
    const json::Value* value = parsed ? parsed->find("value") : nullptr;
    return value && value->is_array() ? *value : json::Value::array();
  };
  commands::start_host(*app_);
  ASSERT_TRUE(eventually([&] { return told().if_array()->size() == 3; }, 20s)) << call("unreadable_lists");

  const json::Value first = told();
  const json::Array& rows = *first.if_array();
  for (const auto& [list, name] : files) {
    SCOPED_TRACE(name);
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const json::Value& e) {
      return e.find("list")->as_string() == std::string_view(list);
    });
    ASSERT_NE(it, rows.end());
    EXPECT_EQ(std::string(it->find("path")->as_string().value_or("")), (data / name).string());
    const std::string moved(it->find("moved_to")->as_string().value_or(""));
    EXPECT_TRUE(moved.starts_with((data / name).string() + ".bad-")) << moved;
    EXPECT_EQ(slurp(moved), R"([{"from_id":"111","na)");
  }

  // The new host finds no unreadable file; what the first one told stays.
  commands::start_host(*app_);
  (void)host_security();
  EXPECT_EQ(told(), first);
}

}  // namespace
}  // namespace pontra::test
