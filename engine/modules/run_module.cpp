#include <chrono>
#include <string_view>

#include "engine/modules/generic.hpp"
#include "engine/modules/module.hpp"
#include "engine/modules/symptom/checker.hpp"
#include "engine/modules/travok/run.hpp"
#include "engine/util/json_writer.hpp"

namespace pontra::modules {
namespace {

// Unix seconds of a wall time, from whole milliseconds; 0 before 1970.
std::uint64_t stamp_seconds(util::Clock::wall_time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms) / 1000;
}

void set_key(json::Value& obj, std::string_view key, json::Value v) {
  auto& members = *obj.if_object();
  std::erase_if(members, [key](const json::Member& m) { return m.key == key; });
  members.emplace_back(std::string(key), std::move(v));
}

// The modules with one line each: a progress note, then their error.
Report one_line(const ModuleCtx& ctx, std::string_view note, std::string_view code) {
  ctx.report(10, note);
  return fail(std::string(code));
}

Report dispatch(const std::string& id, const json::Value& args, const ModuleCtx& ctx) {
  if (id.starts_with("tool:")) return fail("os_unsupported");
  if (is_generic_module(id)) return run_generic_module(id, args, ctx);
  if (id == "travok") return travok::travok_run(args, ctx);
  if (id == "fenwax") return fenwax_run(args, ctx);
  if (id == "diskcheck") return travok::diskcheck_run(args);
  if (id == "space") return one_line(ctx, "space_read", "unsupported");
  if (id == "battery") return one_line(ctx, "battery_read", "read_failed");
  if (id == "zerlot" || id == "quellin") return one_line(ctx, "reading", "unsupported");
  return fail("unknown_module");
}

}  // namespace

json::Value stamp_report(json::Value report, const std::string& id, const util::Clock& clock) {
  if (!report.is_object()) return report;
  set_key(report, "module", json::Value(id));
  set_key(report, "schema", json::Value(1u));
  set_key(report, "at", json::Value(stamp_seconds(clock.wall())));
  return report;
}

Report run_module(const std::string& id, const json::Value& args, const ModuleCtx& ctx) {
  auto r = dispatch(id, args, ctx);
  if (!r) return r;
  return stamp_report(std::move(*r), id, *ctx.clock);
}

std::vector<std::string> platform_module_ids() {
  std::vector<std::string> ids{"travok"};
  for (std::string_view id : kGenericModules) {
    if (id != "updates") ids.emplace_back(id);
  }
  // The symptom checker measures the load from /proc, which this platform has.
  ids.emplace_back("fenwax");
  return ids;
}

std::size_t json_size(const json::Value& v) { return json::write(v).size(); }

bool fits_text_budget(std::size_t& budget, const json::Value& v) {
  const std::size_t n = json_size(v);
  if (n > budget) return false;
  budget -= n;
  return true;
}

}  // namespace pontra::modules
