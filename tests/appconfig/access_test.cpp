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

TEST(AccessPolicy, RemotePagesGetNothingLocalPagesGetEveryCommand) {
  const PageOrigin remote{false, "https://elsewhere.example/"};
  EXPECT_FALSE(policy().check_operation("plugin:window|set_title", "main", "main", remote));
  EXPECT_FALSE(policy().check_operation("plugin:event|listen", "help-popup", "help-popup", remote));
  EXPECT_TRUE(policy().check_command("open_viewer", "Main", "Main", PageOrigin{}));
  auto refused = policy().check_command("open_viewer", "main", "main", remote);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Command open_viewer not allowed by ACL");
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
  EXPECT_FALSE(policy().governs_app_commands());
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
