#pragma once

// Which window's page may call which built-in operation of the shell ("plugin:window|set_size") and which
// application command, and which web addresses the pages may reach through the shell's HTTP fetch. The policy is
// constant data: the operations resolved from the three permission sets "default", "ink" and "help-popup", the
// commands from one set per window; the shell checks every page call against it.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/result.hpp"

namespace pontra::appconfig {

// One way an operation may be called: from a window whose label matches one of `windows` (or a web view whose
// label matches one of `webviews`), by a page of the program's own (every grant of this program is local).
struct Grant {
  std::vector<std::string> windows;   // sorted, without duplicates
  std::vector<std::string> webviews;  // empty in every grant of this program
  bool local_only = true;
  std::optional<std::uint64_t> scope;
};

// Scope values are URL patterns: "https://" + host + path, where a final "*" matches any rest of the path.
struct Scope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// The application commands the page of a window whose label matches `window` may call: those its page calls,
// nothing else.
struct CommandSet {
  std::string window;                 // a window pattern
  std::vector<std::string> commands;  // sorted, without duplicates
};

// Where the calling page came from.
struct PageOrigin {
  bool local = true;     // loaded from the program's embedded pages
  std::string_view url;  // the page's address when it is not local
};

class AccessPolicy {
 public:
  // The program's policy. `extra` adds command sets for commands the program does not have (a test's own pages);
  // the program passes none.
  static AccessPolicy build(std::span<const CommandSet> extra = {});

  // Allowed: the scope numbers of the grants that matched (possibly none). Refused: "Command {} not allowed by
  // ACL" with the full operation name.
  Result<std::vector<std::uint64_t>> check_operation(std::string_view operation, std::string_view window,
                                                     std::string_view webview, const PageOrigin& origin) const;
  // An application command (a name without "plugin:"): allowed to a local page when a command set whose pattern
  // matches the window label holds it; a remote page is refused every command. Refused: "Command {} not allowed
  // by ACL" with the command's name.
  Result<void> check_command(std::string_view command, std::string_view window, std::string_view webview,
                             const PageOrigin& origin) const;
  // The fetch of `url` under the scopes a granted call received: refused ("url not allowed on the configured
  // scope: {}") unless an allow value of those scopes matches and no deny value does.
  Result<void> check_fetch(std::string_view url, std::span<const std::uint64_t> scopes) const;

  const std::map<std::string, std::vector<Grant>, std::less<>>& grants() const noexcept { return grants_; }
  const std::map<std::string, std::vector<Grant>, std::less<>>& refusals() const noexcept { return refusals_; }
  const std::map<std::uint64_t, Scope>& scopes() const noexcept { return scopes_; }
  const std::vector<CommandSet>& command_sets() const noexcept { return command_sets_; }
  // Whether application commands are decided per window for local pages too (they are).
  bool governs_app_commands() const noexcept { return true; }

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> grants_;
  std::map<std::string, std::vector<Grant>, std::less<>> refusals_;
  std::map<std::uint64_t, Scope> scopes_;
  std::vector<CommandSet> command_sets_;
};

// The permission sets' identifiers, in the order the configuration names them.
inline constexpr std::string_view kCapabilities[] = {"default", "ink", "help-popup"};

// "*" matches any run of characters (the empty run included); every other character matches itself,
// case-sensitively.
bool glob_match(std::string_view pattern, std::string_view text) noexcept;

// Whether `url` falls under a scope pattern: the same scheme, exactly the pattern's host with no user part and no
// port other than the scheme's default, and a path equal to the pattern's path or, for a pattern ending in "*",
// beginning with the part before it. A path with "." or ".." segments (also percent-encoded) or a backslash never
// matches, so "/api/../admin" cannot pass for a path below "/api/".
bool url_pattern_match(std::string_view pattern, std::string_view url);

}  // namespace pontra::appconfig
