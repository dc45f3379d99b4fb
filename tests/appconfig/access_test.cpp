#include "appconfig/access.hpp"

#include <gtest/gtest.h>

#include <string>

#include "appconfig/hosts.hpp"

namespace pontra::appconfig {
namespace {

const AccessPolicy& policy() {
  static const AccessPolicy p = AccessPolicy::build();
  return p;
}

struct CallCase {
  std::string op;
  std::string window;
  bool allowed;
};

TEST(AccessPolicy, DecidesBuiltInOperationsByWindowLabel) {
  const CallCase cases[] = {
      {"plugin:window|set_title", "viewer-", true},  // "*" matches the empty run
      {"plugin:window|set_title", "viewer-123-ab", true},
      {"plugin:window|set_title", "Main", false},  // case-sensitive
      {"plugin:window|set_title", "mainx", false},
      {"plugin:window|set_title", "frame-0", false},  // no pattern names frames
      {"plugin:window|set_position", "accept-s1", true},
      {"plugin:notification|notify", "finance-1", true},
      {"plugin:window|set_size", "help-popup", true},
      {"plugin:event|listen", "help-popup", true},
      {"plugin:window|set_position", "help-popup", false},
      {"plugin:window|close", "help-popup", false},
      {"plugin:http|fetch", "help-popup", false},
      {"plugin:event|emit", "ink-3", true},
      {"plugin:event|unlisten", "ink-", true},
      {"plugin:window|set_size", "ink-3", false},
      {"plugin:window|inner_size", "ink-3", false},
      {"plugin:window|close", "ink-3", false},
      {"plugin:dialog|open", "main", false},
      {"plugin:updater|check", "main", false},
      {"plugin:process|restart", "main", false},
      {"plugin:autostart|enable", "main", false},
      {"plugin:deep-link|register", "main", false},
      {"plugin:global-shortcut|register", "main", false},
      {"plugin:window|minimize", "main", false},
      {"plugin:window|show", "main", false},
      {"plugin:window|create", "main", false},
      {"plugin:webview|create_webview_window", "main", false},
      {"plugin:window|set_ignore_cursor_events", "main", false},
      {"plugin:window|nonexistent", "main", false},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.op + " from " + c.window);
    auto r = policy().check_operation(c.op, c.window, c.window, PageOrigin{});
    ASSERT_EQ(r.has_value(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(r.error().message, "Command " + c.op + " not allowed by ACL");
    }
  }
}

TEST(AccessPolicy, RemotePagesGetNothing) {
  const PageOrigin remote{false, "https://elsewhere.example/"};
  EXPECT_FALSE(policy().check_operation("plugin:window|set_title", "main", "main", remote));
  EXPECT_FALSE(policy().check_operation("plugin:event|listen", "help-popup", "help-popup", remote));
  EXPECT_TRUE(policy().check_command("open_viewer", "main", "main", PageOrigin{}));
  auto refused = policy().check_command("open_viewer", "main", "main", remote);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Command open_viewer not allowed by ACL");
}

TEST(AccessPolicy, DecidesApplicationCommandsByWindowLabel) {
  const CallCase cases[] = {
      {"open_viewer", "main", true},
      {"open_viewer", "Main", false},  // case-sensitive
      {"open_viewer", "mainx", false},
      {"open_viewer", "viewer-1", false},
      {"secret_get", "viewer-", true},  // "*" matches the empty run
      {"secret_get", "viewer-123456789-1", true},
      {"secret_get", "main", true},   // the account's data, for its recovery key
      {"secret_set", "main", false},  // read only there
      {"secret_del", "accept-s1", false},
      {"trusted_proof", "viewer-1", true},
      {"trusted_proof", "main", false},
      {"open_installed_app", "main", true},
      {"service_setting", "main", false},  // no page's: the settings go through set_config
      {"secret_get", "accept-s1", false},
      {"sign_offer", "help-popup", false},
      {"viewer_identity", "finance-s1", false},
      {"viewer_identity", "ink-0", false},
      {"accept", "accept-s1", true},
      {"accept", "viewer-1", false},
      {"accept", "accept", false},
      {"set_config", "permwiz", false},
      {"app_restart", "permwiz", true},
      {"app_restart", "main", false},
      {"help_popup_open", "help-popup", true},
      {"ink_ready", "ink-2", true},
      {"debug_log", "frame-0", false},  // the session frames' page calls nothing
      {"debug_log", "finance-s1", true},
      {"capture_keys", "viewer-1", true},  // the viewer in fullscreen
      {"capture_keys", "main", false},
      {"no_such_command", "main", false},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.op + " from " + c.window);
    auto r = policy().check_command(c.op, c.window, c.window, PageOrigin{});
    ASSERT_EQ(r.has_value(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(r.error().message, "Command " + c.op + " not allowed by ACL");
    }
  }
  // The web view's label does not stand in for the window's.
  EXPECT_FALSE(policy().check_command("secret_set", "main", "viewer-1", PageOrigin{}));
}

TEST(AccessPolicy, ExtraCommandSetsAddToTheProgramsOwn) {
  const CommandSet extra[] = {{"main", {"test_b", "test_a", "test_b"}}, {"*", {"test_any"}}};
  const AccessPolicy p = AccessPolicy::build(extra);
  EXPECT_TRUE(p.check_command("test_a", "main", "main", PageOrigin{}));
  EXPECT_TRUE(p.check_command("test_b", "main", "main", PageOrigin{}));
  EXPECT_FALSE(p.check_command("test_a", "viewer-1", "viewer-1", PageOrigin{}));
  EXPECT_TRUE(p.check_command("test_any", "frame-0", "frame-0", PageOrigin{}));
  EXPECT_TRUE(p.check_command("open_viewer", "main", "main", PageOrigin{}));
  EXPECT_EQ(p.command_sets().back().commands, std::vector<std::string>{"test_any"});
  EXPECT_EQ(p.command_sets()[p.command_sets().size() - 2].commands, (std::vector<std::string>{"test_a", "test_b"}));
  EXPECT_FALSE(policy().check_command("test_any", "main", "main", PageOrigin{}));
}

TEST(AccessPolicy, GrantTableHasTheResolvedSets) {
  const auto& grants = policy().grants();
  std::size_t default_ops = 0;
  for (const auto& [name, entries] : grants) {
    if (entries.front().windows == std::vector<std::string>{"accept-*", "finance-*", "main", "viewer-*"}) {
      ++default_ops;
    }
  }
  EXPECT_EQ(default_ops, 126u);
  EXPECT_EQ(grants.at("plugin:event|emit").size(), 3u);
  EXPECT_EQ(grants.at("plugin:event|emit").back().windows, std::vector<std::string>{"ink-*"});
  EXPECT_EQ(grants.at("plugin:window|set_size").size(), 2u);
  EXPECT_EQ(grants.at("plugin:http|fetch").front().scope, 1u);
  EXPECT_EQ(grants.at("plugin:http|fetch_cancel_body").front().scope, 5u);
  EXPECT_TRUE(policy().refusals().empty());
  EXPECT_TRUE(policy().governs_app_commands());
}

TEST(AccessPolicy, FetchStaysInsideTheScope) {
  const std::string p(product_host());
  const std::string m(maker_host());
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://" + p + "/api/v1/devices", true},
      {"https://" + p + "/api/", true},
      {"https://" + m + "/remote/api/x?y=1", true},
      {"https://" + p + "/i/abc", true},
      {"https://" + m + "/r/x", true},
      {"https://" + p + ":443/api/x", true},
      {"HTTPS://" + p + "/api/x", true},
      {"http://" + p + "/api/x", false},
      {"https://" + p + "/", false},
      {"https://" + p, false},
      {"https://" + m + "/status/", false},
      {"https://" + p + "/apix", false},
      {"https://" + p + ":8443/api/x", false},
      {"https://" + p + "@evil.example/api/x", false},
      {"https://evil.example/" + p + "/api/x", false},
      {"https://" + p + ".evil.example/api/x", false},
      {"https://" + p + "/api/../admin", false},
      {"https://" + p + "/api/%2E%2e/admin", false},
      {"https://" + p + "/api\\..\\admin", false},
      {"https://" + m + "/api/x", false},
  };
  const std::uint64_t fetch_scope[] = {1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = policy().check_fetch(c.url, fetch_scope);
    ASSERT_EQ(r.has_value(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(r.error().message, "url not allowed on the configured scope: " + c.url);
    }
  }
  EXPECT_FALSE(policy().check_fetch("https://" + p + "/api/x", {}));
}

TEST(GlobMatch, StarMatchesAnyRun) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},        {"main", "main2", false}, {"viewer-*", "viewer-", true},
      {"viewer-*", "viewer", false}, {"*-x", "a-b-x", true},   {"a*b*c", "aXbYbc", true},
      {"a*b*c", "aXbY", false},      {"*", "", true},          {"ink-*", "Ink-1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

}  // namespace
}  // namespace pontra::appconfig
