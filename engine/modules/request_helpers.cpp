#include "engine/modules/request_helpers.hpp"

#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::modules {
namespace {

constexpr std::size_t kArgTextChars = 120;

const std::string* arg_text_member(const json::Value& args, std::string_view key) {
  const auto* v = args.find(key);
  return v != nullptr ? v->if_string() : nullptr;
}

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool module_args_has_action(const json::Value& args) { return args.find("action") != nullptr; }

std::optional<std::string> module_arg_action(const json::Value& args) {
  const auto* s = arg_text_member(args, "action");
  if (s == nullptr || s->empty()) return std::nullopt;
  return *s;
}

std::optional<std::string> module_arg_state(const json::Value& args) {
  const auto* s = arg_text_member(args, "state");
  if (s == nullptr) return std::nullopt;
  return *s;
}

bool is_open_settings_action(std::string_view module, const json::Value& args) {
  const auto* s = arg_text_member(args, "action");
  if (s == nullptr) return false;
  const std::string_view a = *s;
  return (module == "updates" && a == "open_settings") || (module == "devices" && a == "dev_manager") ||
         (module == "programs" && (a == "uninstall" || a == "open_folder"));
}

std::string module_request_key(std::string_view module, const json::Value& args) {
  if (module == "events") {
    const auto* log = arg_text_member(args, "log");
    if (log != nullptr && log->size() == 8 && util::equals_ascii_ci(*log, "security")) return "events:Security";
  }
  return std::string(module);
}

std::string module_arg_text(const json::Value& args, std::string_view key) {
  const auto* s = arg_text_member(args, key);
  if (s == nullptr) return {};
  // Invalid UTF-8 is replaced first, so that the cut never splits a character.
  const std::string text = util::utf8_lossy(*s);
  std::string out;
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size() && chars < kArgTextChars;) {
    const std::size_t start = pos;
    if (is_control_char(util::utf8_next(text, pos))) continue;
    out.append(text, start, pos - start);
    ++chars;
  }
  return out;
}

std::string module_action_label(std::string_view module, const json::Value& args) {
  const auto action = module_arg_action(args);
  if (!action) return "list";
  if (module == "devices") {
    return std::string(util::trim_end(*action + " " + module_arg_text(args, "name")));
  }
  if (module == "processes") {
    std::uint64_t pid = 0;
    if (const auto* p = args.find("pid"); p != nullptr && p->is_integer()) pid = p->as_u64().value_or(0);
    return *action + " " + module_arg_text(args, "name") + " (" + std::to_string(pid) + ")";
  }
  if (module == "services" && *action == "startup") {
    return "startup " + module_arg_text(args, "name") + " " + module_arg_text(args, "startup");
  }
  if (module == "services" || module == "programs") return *action + " " + module_arg_text(args, "name");
  return *action;
}

}  // namespace pontra::modules
