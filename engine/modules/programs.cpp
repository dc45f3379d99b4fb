#include "engine/modules/programs.hpp"

#include "engine/modules/items.hpp"
#include "engine/util/text.hpp"

namespace pontra::modules {
namespace {

// A runner error (a missing program, a cancel, the deadline) counts as no output.
std::string query(const std::string& program, const std::vector<std::string>& args, const ModuleCtx& ctx,
                  const RunnerLimits& limits) {
  auto out = run_command_output(program, args, ctx, limits);
  return out ? std::move(*out) : std::string();
}

json::Value report(std::vector<json::Value> items) {
  json::Value r = json::Value::object();
  r.add("verdict", "ok");
  r.add("items", json::Value(json::Array(std::move(items))));
  r.add("can", json::Value::array());
  return r;
}

}  // namespace

Report programs_list(const ModuleCtx& ctx, const RunnerLimits& limits) {
  const std::string deb =
      query("dpkg-query", {"-W", "-f", "${Package}\t${Version}\t${Installed-Size}\t${Maintainer}\n"}, ctx, limits);
  if (!util::is_blank(deb)) return report(programs_parse(deb, true));
  const std::string rpm =
      query("rpm", {"-qa", "--qf", "%{NAME}\t%{VERSION}-%{RELEASE}\t%{SIZE}\t%{VENDOR}\n"}, ctx, limits);
  if (util::is_blank(rpm)) return fail(std::string(platform::kUnsupported));
  return report(programs_parse(rpm, false));
}

Report program_action(const json::Value&, const ModuleCtx&) { return fail(std::string(platform::kUnsupported)); }

}  // namespace pontra::modules
