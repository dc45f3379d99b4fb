// What each page calls, read from the embedded pages themselves (its modules and every module they import),
// against the command set of each window that shows the page: no page calls a command outside its window's set,
// and no set holds a command that none of its windows' pages calls.

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "appconfig/access.hpp"
#include "appconfig/page_table.hpp"
#include "shell/commands/desktop.hpp"
#include "shell/commands/event_windows.hpp"
#include "shell/core/names.hpp"

namespace pontra::test {
namespace {

struct Token {
  enum Kind { name, string, templ, punct, other } kind;
  std::string text;  // the name, the string's value, or the punctuation character
  int line = 0;
};

bool name_char(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || (!first && c >= '0' && c <= '9');
}

// After one of these a "/" starts a regular expression, not a division.
bool regex_may_follow(const std::vector<Token>& out) {
  if (out.empty()) return true;
  const Token& t = out.back();
  if (t.kind == Token::name) {
    static const std::set<std::string, std::less<>> keywords = {"return", "typeof", "case", "in",    "of",    "void",
                                                                "delete", "throw",  "new",  "await", "yield", "else"};
    return keywords.contains(t.text);
  }
  if (t.kind == Token::punct) return t.text != ")" && t.text != "]" && t.text != "}";
  return false;
}

// Enough of the script grammar to find names, strings and punctuation outside comments and regular expressions;
// the code inside a template's substitutions is read as code.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::vector<int> braces;  // per open substitution: the depth of braces inside it
  int line = 1;
  std::size_t i = 0;
  auto read_template = [&] {  // from just after "`" or "}" to "${" or the closing "`"
    std::string text;
    while (i < s.size() && s[i] != '`') {
      if (s[i] == '\\' && i + 1 < s.size()) {
        text += s[i + 1];
        i += 2;
        continue;
      }
      if (s[i] == '\n') ++line;
      if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '{') {
        i += 2;
        braces.push_back(0);
        out.push_back({Token::templ, text, line});
        return;
      }
      text += s[i++];
    }
    ++i;
    out.push_back({Token::templ, text, line});
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (s.substr(i, 2) == "//") {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (s.substr(i, 2) == "/*") {
      const auto end = s.find("*/", i + 2);
      for (std::size_t k = i; k < std::min(end, s.size()); ++k) line += s[k] == '\n';
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else if (c == '"' || c == '\'') {
      std::string text;
      for (++i; i < s.size() && s[i] != c; ++i) {
        if (s[i] == '\\') ++i;
        if (i < s.size()) text += s[i];
      }
      ++i;
      out.push_back({Token::string, text, line});
    } else if (c == '`') {
      ++i;
      read_template();
    } else if (c == '}' && !braces.empty() && braces.back() == 0) {
      braces.pop_back();
      ++i;
      read_template();
    } else if (c == '/' && regex_may_follow(out)) {
      bool in_class = false;
      for (++i; i < s.size() && (in_class || s[i] != '/') && s[i] != '\n'; ++i) {
        if (s[i] == '\\')
          ++i;
        else if (s[i] == '[')
          in_class = true;
        else if (s[i] == ']')
          in_class = false;
      }
      ++i;
      while (i < s.size() && name_char(s[i], false)) ++i;
      out.push_back({Token::other, "regex", line});
    } else if (name_char(c, true)) {
      std::size_t start = i;
      while (i < s.size() && name_char(s[i], false)) ++i;
      out.push_back({Token::name, std::string(s.substr(start, i - start)), line});
    } else if (c >= '0' && c <= '9') {
      while (i < s.size() && (name_char(s[i], false) || s[i] == '.')) ++i;
      out.push_back({Token::other, "number", line});
    } else {
      if (!braces.empty() && c == '{') ++braces.back();
      if (!braces.empty() && c == '}') --braces.back();
      out.push_back({Token::punct, std::string(1, c), line});
      ++i;
    }
  }
  return out;
}

// "/assets/main/x.js" for "../main/x.js" imported by "/assets/lib/y.js".
std::string resolve(const std::string& from, const std::string& spec) {
  std::vector<std::string> parts;
  std::string base = spec.starts_with('/') ? spec : from.substr(0, from.rfind('/') + 1) + spec;
  std::size_t at = 0;
  while (at <= base.size()) {
    const auto next = std::min(base.find('/', at), base.size());
    const std::string seg = base.substr(at, next - at);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    at = next + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out;
}

struct PageCalls {
  std::set<std::string> commands;   // application commands, by name
  std::vector<std::string> faults;  // calls whose command cannot be read, modules that are missing
};

using Source = std::function<std::optional<std::string>(const std::string& path)>;

// The commands a page's scripts call, following every import. A call of `invoke` or `invokeRaw` must name its
// command as a string right there; the shell's built-in operations ("plugin:...") are left out.
PageCalls page_calls(const std::string& page, const Source& source) {
  PageCalls calls;
  auto html = source(page);
  if (!html) {
    calls.faults.push_back(page + ": missing");
    return calls;
  }
  std::vector<std::string> pending;
  for (std::size_t at = html->find("<script"); at != std::string::npos; at = html->find("<script", at + 1)) {
    const std::string tag = html->substr(at, html->find('>', at) - at);
    const auto src = tag.find("src=\"");
    if (src == std::string::npos) {
      calls.faults.push_back(page + ": a script without a source");
      continue;
    }
    pending.push_back(resolve(page, tag.substr(src + 5, tag.find('"', src + 5) - src - 5)));
  }
  std::set<std::string> seen;
  while (!pending.empty()) {
    const std::string module = pending.back();
    pending.pop_back();
    if (!seen.insert(module).second) continue;
    auto text = source(module);
    if (!text) {
      calls.faults.push_back(module + ": missing");
      continue;
    }
    const std::vector<Token> t = tokenize(*text);
    for (std::size_t k = 0; k + 1 < t.size(); ++k) {
      if (t[k].kind != Token::name) continue;
      const bool before_string = t[k + 1].kind == Token::string;
      if ((t[k].text == "from" || t[k].text == "import") && before_string) {
        pending.push_back(resolve(module, t[k + 1].text));
      } else if (t[k].text == "import" && t[k + 1].text == "(" && k + 2 < t.size() && t[k + 2].kind == Token::string) {
        pending.push_back(resolve(module, t[k + 2].text));
      } else if ((t[k].text == "invoke" || t[k].text == "invokeRaw") && t[k + 1].text == "(" &&
                 !(k > 0 && t[k - 1].text == "function")) {
        const Token* first = k + 2 < t.size() ? &t[k + 2] : nullptr;
        const Token* after = k + 3 < t.size() ? &t[k + 3] : nullptr;
        if (!first || first->kind != Token::string || !after || (after->text != "," && after->text != ")")) {
          calls.faults.push_back(module + ":" + std::to_string(t[k].line) + ": the command is not named in the call");
        } else if (!first->text.starts_with("plugin:")) {
          calls.commands.insert(first->text);
        }
      }
    }
  }
  return calls;
}

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

TEST(PageCommandSets, ReadsCallsThroughImportsAndOnlyFromCode) {
  const std::map<std::string, std::string> files = {
      {"/p.html", R"(<script type="module" src="/assets/p.js"></script>)"},
      {"/assets/p.js", R"JS(import { invoke } from "./bridge.js";
import { helper } from "./lib/h.js";
// invoke("in_a_comment")
/* invoke("in_a_block") */
const s = "invoke(\"in_a_string\")";
const r = /["'`]/g, q = a / b / c;
invoke("direct", { x: `${await invoke("in_a_template")}` });
invoke('single');
)JS"},
      {"/assets/bridge.js", "export function invoke(cmd, args) { return send({ cmd, args }); }"},
      {"/assets/lib/h.js", R"JS(import "../side.js";
export const helper = (invoke) => invokeRaw("raw_one", bytes) && invoke("plugin:window|close");)JS"},
      {"/assets/side.js", R"JS(const later = () => import("./late.js");)JS"},
      {"/assets/late.js", "ctx.invoke(`late`, {});\ninvoke(name);\ninvoke(\"a\" + b);"},
  };
  const Source source = [&](const std::string& path) -> std::optional<std::string> {
    auto it = files.find(path);
    return it == files.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const PageCalls calls = page_calls("/p.html", source);
  EXPECT_EQ(joined(calls.commands), "direct in_a_template raw_one single");
  EXPECT_EQ(calls.faults, (std::vector<std::string>{"/assets/late.js:1: the command is not named in the call",
                                                    "/assets/late.js:2: the command is not named in the call",
                                                    "/assets/late.js:3: the command is not named in the call"}));
  EXPECT_EQ(page_calls("/none.html", source).faults, std::vector<std::string>{"/none.html: missing"});
}

TEST(PageCommandSets, EachWindowMayCallExactlyWhatItsPagesCall) {
  const appconfig::PageTable& pages = appconfig::embedded_pages();
  const appconfig::AccessPolicy policy = appconfig::AccessPolicy::build();
  // The windows each page is shown in, with labels as the program makes them.
  const std::map<std::string, std::vector<std::string>> windows = {
      {"/index.html", {"main"}},
      {"/viewer.html", {"viewer-123456789-40961", "viewer-officepc-7"}},
      {"/accept.html", {commands::accept_window_label("s-1")}},
      {"/finance.html", {commands::finance_window_label("s-1")}},
      {"/help-popup.html", {std::string(commands::kHelpPopupLabel)}},
      {"/ink.html", {"ink-0"}},
      {"/perm-wizard.html", {std::string(commands::kWizardLabel)}},
      {"/frame.html", {"frame-0"}},
  };
  const Source source = [&](const std::string& path) -> std::optional<std::string> {
    auto got = pages.get(path);
    return got ? std::optional<std::string>(std::move(*got)) : std::nullopt;
  };

  std::map<std::string, std::set<std::string>> by_label;  // every command the pages of a window call
  for (const appconfig::PageEntry& entry : pages.entries) {
    const std::string page(entry.path);
    if (!page.ends_with(".html")) continue;
    auto shown = windows.find(page);
    if (shown == windows.end()) {
      ADD_FAILURE() << page << " is shown in no window this test knows";
      continue;
    }
    const PageCalls calls = page_calls(page, source);
    EXPECT_TRUE(calls.faults.empty()) << page << ": " << ::testing::PrintToString(calls.faults);
    std::cout << page << ": " << joined(calls.commands) << "\n";
    for (const std::string& label : shown->second) {
      for (const std::string& command : calls.commands) {
        EXPECT_TRUE(policy.check_command(command, label, label, appconfig::PageOrigin{}))
            << page << " calls " << command << ", which window " << label << " may not call";
      }
      by_label[label].insert(calls.commands.begin(), calls.commands.end());
    }
  }
  EXPECT_EQ(by_label.size(), 9u);  // every page was read

  for (const appconfig::CommandSet& set : policy.command_sets()) {
    std::set<std::string> called;
    for (const auto& [label, commands] : by_label) {
      if (appconfig::glob_match(set.window, label)) called.insert(commands.begin(), commands.end());
    }
    EXPECT_FALSE(called.empty()) << "no page is shown in a window " << set.window;
    for (const std::string& command : set.commands) {
      EXPECT_TRUE(called.contains(command))
          << "the set of " << set.window << " holds " << command << ", which none of its pages calls";
      EXPECT_NE(commands::find_command_row(command), nullptr) << command << " is not a command";
    }
  }
}

}  // namespace
}  // namespace pontra::test
