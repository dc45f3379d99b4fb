#include "engine/modules/symptom/checker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "engine/log/log.hpp"
#include "engine/modules/symptom/diagnosis.hpp"

namespace pontra::modules {
namespace symptom {
namespace {

struct Plan {
  std::string_view symptom;
  std::vector<std::string_view> checks;
};

const std::array<Plan, 8>& plans() {
  static const std::array<Plan, 8> kPlans = {{
      {"slow", {"disk", "load", "space", "startup", "events", "crashes"}},
      {"boot", {"disk", "space", "startup", "events", "crashes"}},
      {"heat", {"disk", "heat", "load", "events"}},
      {"sound", {"disk", "audio"}},
      {"other", {"disk", "load", "space", "startup", "heat", "network", "audio", "events", "crashes"}},
      {"freeze", {"disk", "load", "heat", "events", "crashes"}},
      {"storage", {"disk", "space", "load", "events", "crashes"}},
      {"internet", {"disk", "network", "events"}},
  }};
  return kPlans;
}

constexpr std::array<std::string_view, 8> kUnsupportedChecks = {"disk",    "space", "startup", "heat",
                                                                "network", "audio", "events",  "crashes"};

json::Value check_item(std::string_view id, std::string_view status, std::string detail) {
  json::Value item = json::Value::object();
  item.add("detail", std::move(detail));
  item.add("id", std::string(id));
  item.add("status", std::string(status));
  return item;
}

}  // namespace

std::uint64_t symptom_days(const json::Value* days) {
  if (days == nullptr || !days->is_integer()) return 30;
  const auto v = days->as_u64();
  if (!v) return 30;
  return std::clamp<std::uint64_t>(*v, 1, 90);
}

std::optional<std::vector<std::string_view>> symptom_plan(std::string_view symptom) {
  for (const Plan& p : plans()) {
    if (p.symptom == symptom) return p.checks;
  }
  return std::nullopt;
}

Result<CheckOutcome> symptom_measure(std::string_view check) {
  if (check == "load") return load_judge(load_readings());
  for (std::string_view c : kUnsupportedChecks) {
    if (c == check) return fail(std::string(platform::kUnsupported));
  }
  return fail("bad_args");
}

json::Value push_finding(std::string_view id, std::string_view severity, json::Value vars) {
  json::Value f = json::Value::object();
  f.add("id", std::string(id));
  f.add("severity", std::string(severity));
  f.add("vars", vars.is_object() ? std::move(vars) : json::Value::object());
  return f;
}

Report symptom_check(std::string_view symptom, std::string_view description, std::uint64_t days, const ModuleCtx& ctx,
                     const Measure& measure) {
  const auto plan = symptom_plan(symptom);
  if (!plan) return fail("bad_args");
  const std::size_t n = plan->size();
  std::string plan_text;
  for (std::string_view c : *plan) {
    if (!plan_text.empty()) plan_text += ',';
    plan_text += c;
  }
  std::vector<json::Value> items;
  std::vector<json::Value> findings;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view check = (*plan)[i];
    ctx.report(static_cast<std::uint8_t>(i * 94 / n + 3), fmt::format("plan:{}|{}", plan_text, i));
    if (ctx.cancelled()) return fail("cancelled");
    // Past the deadline the remaining checks are only listed, and the viewer still gets a report.
    if (ctx.clock->now() >= ctx.deadline) {
      items.push_back(check_item(check, "unknown", {}));
      continue;
    }
    auto outcome = measure ? measure(check) : symptom_measure(check);
    if (outcome) {
      for (auto& f : outcome->findings) {
        f.add("check", std::string(check));
        findings.push_back(std::move(f));
      }
      items.push_back(check_item(check, outcome->status, std::move(outcome->detail)));
      continue;
    }
    const std::string& error = outcome.error().message;
    if (error == "cancelled") return fail("cancelled");
    if (error == platform::kUnsupported) {
      items.push_back(check_item(check, "unsupported", {}));
      continue;
    }
    log::info(kLogTarget, "diagnostyka wg objawu: {} - {}", check, error);
    items.push_back(check_item(check, "unknown", {}));
  }
  ctx.report(100, fmt::format("plan:{}|{}", plan_text, n));
  return symptom_diagnose(symptom, description, days, std::move(items), std::move(findings));
}

}  // namespace symptom

Report fenwax_run(const json::Value& args, const ModuleCtx& ctx) {
  const json::Value* word = args.is_object() ? args.find("symptom") : nullptr;
  if (word == nullptr) {
    ctx.report(5, "reading");
    return fail(std::string(platform::kUnsupported));
  }
  const std::uint64_t days = symptom::symptom_days(args.find("days"));
  const auto* d = args.find("description");
  const std::string description = d != nullptr && d->if_string() != nullptr ? *d->if_string() : std::string();
  if (!word->is_string()) return fail("bad_args");
  return symptom::symptom_check(*word->if_string(), description, days, ctx);
}

}  // namespace pontra::modules
