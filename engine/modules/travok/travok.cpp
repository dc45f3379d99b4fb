#include "engine/modules/travok/travok.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "engine/modules/travok/duplicates.hpp"
#include "engine/modules/travok/kinds.hpp"
#include "engine/modules/travok/quarantine.hpp"
#include "engine/modules/travok/run.hpp"
#include "engine/modules/travok/walk.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::modules::travok {
namespace {

constexpr std::uint64_t kMaxFiles = 200'000;
constexpr std::size_t kMaxItems = 500;

struct Args {
  std::uint64_t max_files = kMaxFiles;
  bool recursive = true;
  bool deep = false;
  bool duplicates = false;
  bool names = false;
  std::optional<std::vector<std::string>> types;
};

std::optional<bool> flag(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  if (v && v->is_bool()) return v->raw_bool();
  return std::nullopt;
}

Args read_args(const json::Value& a) {
  Args out;
  if (const json::Value* m = a.find("max_files"); m && m->kind() == json::Kind::u64) {
    out.max_files = std::clamp<std::uint64_t>(m->raw_u64(), 1, kMaxFiles);
  }
  out.recursive = flag(a, "recursive").value_or(true);
  const json::Value* mode = a.find("mode");
  out.deep = mode && mode->is_string() && *mode->if_string() == "deep";
  out.duplicates = flag(a, "duplicates").value_or(false);
  out.names = flag(a, "names").value_or(false);
  if (const json::Value* t = a.find("types"); t && t->is_array()) {
    out.types.emplace();
    for (const auto& e : *t->if_array()) {
      if (e.is_string()) out.types->push_back(*e.if_string());
    }
  }
  return out;
}

struct Counts {
  std::uint64_t checked = 0, damaged = 0, suspected = 0, skipped = 0, bytes = 0, no_access = 0;
  std::array<KindCounts, kKindCount> by_kind{};
  std::vector<std::string> no_access_paths;
  json::Array items;
  bool problems_truncated = false;
};

}  // namespace

std::string travok_stop_reason(const ModuleCtx& ctx) {
  if (ctx.cancelled() || ctx.clock->now() < ctx.deadline) return "cancelled";
  return "timeout";
}

Report travok_run(const json::Value& args, const ModuleCtx& ctx) {
  if (args.is_object() && args.find("action") != nullptr) return travok_actions(args, ctx);
  auto resolved = resolve_scan_root(args);
  if (!resolved) return fail(std::move(resolved).error());
  const std::string& root = *resolved;
  const Args a = read_args(args);

  ctx.report(1, "listing");
  WalkState walk;
  std::optional<std::string> stop = travok_walk(root, a.recursive, a.max_files, walk, ctx);

  Counts c;
  c.no_access = walk.no_access;
  c.no_access_paths = walk.no_access_paths;
  std::size_t budget = kTextBudget;
  if (!stop) {
    const std::size_t n = std::max<std::size_t>(walk.files.size(), 1);
    const std::size_t span = a.duplicates ? 88 : 97;
    int last_pct = -1;
    for (std::size_t i = 0; i < walk.files.size(); ++i) {
      if (auto r = check_cancel(ctx); !r) {
        stop = r.error().message;
        break;
      }
      const int pct = static_cast<int>(2 + i * span / n);
      if (pct != last_pct) {
        ctx.report(static_cast<std::uint8_t>(pct), "checking:" + std::to_string(i) + ":" + std::to_string(n));
        last_pct = pct;
      }
      const ListedFile& f = walk.files[i];
      const auto kind = file_kind_for_ext(f.path);
      if (!kind || !travok_kind_allowed(a.types, kind_name(*kind))) {
        ++c.skipped;
        continue;
      }
      FormatOutcome o = travok_check_file(f.path, *kind, a.deep, ctx);
      if (o.is_interrupted()) {
        stop = travok_stop_reason(ctx);
        break;
      }
      if (o.is_io_error() && is_permission_error(o.error())) {
        ++c.no_access;
        if (c.no_access_paths.size() < kMaxNoAccessPaths) c.no_access_paths.push_back(f.path);
        continue;
      }
      if (o.is_io_error()) o = FormatOutcome::damage(code::unreadable);
      c.bytes = sat_add(c.bytes, f.size);
      KindCounts& k = c.by_kind[static_cast<std::size_t>(*kind)];
      ++k.checked;
      if (o.is_damage()) {
        json::Value item = json::Value::object();
        item.add("kind", json::Value(kind_name(*kind)));
        item.add("size", json::Value(f.size));
        item.add("problem", json::Value(o.code()));
        if (is_suspect_code(o.code())) {
          ++k.suspected;
          ++c.suspected;
          item.add("suspected", json::Value(true));
        } else {
          ++k.damaged;
          ++c.damaged;
        }
        if (a.names) item.add("path", json::Value(util::utf8_lossy(relative_to(root, f.path))));
        if (c.items.size() < kMaxItems && fits_text_budget(budget, item)) {
          c.items.push_back(std::move(item));
        } else {
          c.problems_truncated = true;
        }
      }
      ++c.checked;
    }
  }

  json::Value duplicates;
  if (a.duplicates && !stop) {
    auto d = find_duplicates(walk.files, root, a.types, a.names, budget, ctx);
    duplicates = std::move(d.summary);
    stop = std::move(d.stop);
  }

  json::Array no_access_files;
  if (a.names) {
    for (const auto& p : c.no_access_paths) {
      json::Value v(util::utf8_lossy(relative_to(root, p)));
      if (!fits_text_budget(budget, v)) break;
      no_access_files.push_back(std::move(v));
    }
  }
  auto quarantine = quarantine_summary(root, a.names, budget);
  ctx.report(100, "done");

  const char* verdict = c.damaged > 0 ? "warning" : (!stop && c.checked > 0 && c.suspected == 0) ? "ok" : "unknown";

  std::vector<std::pair<std::string, KindCounts>> kinds;
  for (std::size_t i = 0; i < kKindCount; ++i) {
    if (c.by_kind[i].checked > 0) kinds.emplace_back(kind_name(static_cast<Kind>(i)), c.by_kind[i]);
  }
  json::Value by_kind = json::Value::object();
  for (auto& [name, v] : by_kind_summary(kinds)) by_kind.add(name, std::move(v));

  json::Value r = json::Value::object();
  r.add("verdict", json::Value(verdict));
  r.add("path", json::Value(util::utf8_lossy(root)));
  r.add("mode", json::Value(a.deep ? "deep" : "quick"));
  r.add("checked", json::Value(c.checked));
  r.add("damaged", json::Value(c.damaged));
  r.add("suspected", json::Value(c.suspected));
  r.add("skipped", json::Value(c.skipped));
  r.add("no_access", json::Value(c.no_access));
  r.add("no_access_files", json::Value(std::move(no_access_files)));
  r.add("offline", json::Value(walk.offline));
  r.add("bytes", json::Value(c.bytes));
  r.add("healthy_percent",
        c.checked > 0 ? json::Value((c.checked - c.damaged - c.suspected) * 100 / c.checked) : json::Value());
  r.add("by_kind", std::move(by_kind));
  r.add("truncated", json::Value(walk.truncated || c.problems_truncated));
  r.add("stopped", stop ? json::Value(*stop) : json::Value());
  r.add("names_hidden", json::Value(!a.names));
  r.add("items", json::Value(std::move(c.items)));
  r.add("duplicates", std::move(duplicates));
  r.add("quarantine", quarantine ? std::move(*quarantine) : json::Value());
  return r;
}

void travok_apply_name_consent(json::Value& args, const session::Perm& perm) {
  json::Object* obj = args.if_object();
  if (obj == nullptr) return;
  const bool names = perm.files_from_host || (flag(args, "show_names") == true && args.find("action") == nullptr);
  std::erase_if(*obj, [](const json::Member& m) { return m.key == "names"; });
  obj->emplace_back("names", json::Value(names));
}

Result<bool> travok_action_allowed(const json::Value& args, const session::Perm& perm) {
  if (args.find("action") != nullptr) {
    if (!perm.files) return fail("files_permission");
    return true;
  }
  if (perm.files_from_host) return false;
  return flag(args, "show_names") == true;
}

}  // namespace pontra::modules::travok
