#include "engine/modules/generic.hpp"

#include <algorithm>
#include <initializer_list>

#include "engine/modules/devices.hpp"
#include "engine/modules/events.hpp"
#include "engine/modules/processes.hpp"
#include "engine/modules/programs.hpp"
#include "engine/modules/services.hpp"
#include "engine/modules/startup.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::modules {
namespace {

Unexpected<Error> code(std::string_view c) { return fail(std::string(c)); }

std::string action_of(const json::Value& args) {
  if (const auto* v = args.find("action")) {
    if (const auto* s = v->if_string()) return *s;
  }
  return {};
}

Report pick(const std::string& id, const std::string& action, const json::Value& args, const ModuleCtx& ctx) {
  const bool none = action.empty();
  if (id == "events") return none ? events_read(args, ctx) : code("bad_args");
  if (id == "startup") return none ? startup_list(ctx) : code("bad_args");
  if (id == "updates") {
    if (none) return updates_list(ctx);
    return code(generic_action_unsupported(id, action) ? "unsupported" : "bad_args");
  }
  if (id == "devices") return none ? devices_list(ctx) : device_action(action, args, ctx);
  if (id == "services") {
    if (none) return services_list(ctx);
    auto valid = service_action(action, args);
    if (!valid) return fail(valid.error());
    return code("unsupported");
  }
  if (id == "programs") {
    if (none) return programs_list(ctx);
    if (generic_action_unsupported(id, action)) return program_action(args, ctx);
    return code("bad_args");
  }
  if (id == "processes") {
    if (none) return procs_list(ctx);
    if (action == "kill") return procs_kill(args, ctx);
    return code("bad_args");
  }
  return code("unknown_module");
}

void set_member(json::Value& obj, std::string_view key, json::Value v) {
  if (auto* existing = obj.find(key)) {
    *existing = std::move(v);
  } else {
    obj.add(std::string(key), std::move(v));
  }
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool is_generic_module(std::string_view id) {
  return std::find(kGenericModules.begin(), kGenericModules.end(), id) != kGenericModules.end();
}

bool generic_action_unsupported(std::string_view id, std::string_view action) {
  auto any = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), action) != names.end();
  };
  if (id == "updates") return any({"open_settings", "install", "scan"});
  if (id == "devices") return any({"dev_manager", "dev_rescan", "dev_disable", "dev_enable", "dev_rollback"});
  if (id == "services") return any({"start", "stop", "restart", "startup"});
  if (id == "programs") return any({"uninstall", "open_folder"});
  return false;
}

Report run_generic_module(const std::string& id, const json::Value& args, const ModuleCtx& ctx) {
  const std::string action = args.is_object() ? action_of(args) : std::string();
  if (id == "updates" && action == "install") {
    ctx.report(3, "preparing");
  } else if (id == "updates" && action == "scan") {
    ctx.report(10, "searching");
  } else {
    ctx.report(5, "reading");
  }
  auto r = pick(id, action, args, ctx);
  if (!r) return r;
  ctx.report(100, "done");
  return fit_module_result(std::move(*r), kResultBudget);
}

json::Value fit_module_result(json::Value report, std::size_t budget) {
  if (!report.is_object()) return report;
  const auto* items = report.find("items");
  if (items != nullptr && items->is_array()) {
    const std::size_t n = items->if_array()->size();
    if (report.find("count") == nullptr) report.add("count", json::Value(n));
    if (report.find("truncated") == nullptr) report.add("truncated", json::Value(false));
    if (json_size(report) > budget) {
      set_member(report, "truncated", json::Value(true));
      trim_array_to_budget(report, "items", budget);
      if (json_size(report) > budget) trim_array_to_budget(report, "pending", budget);
    }
    return report;
  }
  const auto* results = report.find("results");
  if (results != nullptr && results->is_array() && json_size(report) > budget) {
    set_member(report, "truncated", json::Value(true));
    trim_array_to_budget(report, "results", budget);
  }
  return report;
}

void trim_array_to_budget(json::Value& report, std::string_view key, std::size_t budget) {
  if (!report.is_object()) return;
  auto* slot = report.find(key);
  if (slot == nullptr || !slot->is_array()) return;
  const json::Array all = std::move(*slot->if_array());
  auto put = [&](std::size_t k) { *slot = json::Value(json::Array(all.begin(), all.begin() + static_cast<long>(k))); };
  std::size_t lo = 0, hi = all.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    put(mid);
    if (json_size(report) > budget) {
      hi = mid - 1;
    } else {
      lo = mid;
    }
  }
  put(lo);
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  const std::string clean = util::utf8_lossy(text);
  // White-space runs become one blank between the words; the control characters that are not white space go
  // after that, so "a \x01 b" keeps the two blanks around the dropped character.
  std::string joined;
  bool gap = false;
  bool word_seen = false;
  for (std::size_t pos = 0; pos < clean.size();) {
    const std::size_t start = pos;
    const char32_t c = util::utf8_next(clean, pos);
    if (util::is_unicode_space(c)) {
      gap = word_seen;
      continue;
    }
    if (gap) joined.push_back(' ');
    gap = false;
    word_seen = true;
    if (!is_control(c)) joined.append(clean, start, pos - start);
  }
  return std::string(util::utf8_prefix(joined, n));
}

json::Value action_result(std::string_view action, const json::Value& details) {
  json::Value out = json::Value::object();
  out.add("verdict", "ok");
  out.add("action", json::Value(action));
  out.add("done", true);
  if (const auto* d = details.if_object()) {
    for (const auto& m : *d) set_member(out, m.key, m.value);
  }
  return out;
}

}  // namespace pontra::modules
