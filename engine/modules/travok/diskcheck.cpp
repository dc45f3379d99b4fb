#include "engine/modules/travok/run.hpp"

namespace pontra::modules::travok {

Report diskcheck_run(const json::Value& args) {
  if (const json::Value* s = args.find("seconds"); s && !s->is_null()) {
    const auto n = s->kind() == json::Kind::u64 ? std::optional(s->raw_u64()) : std::nullopt;
    if (!n || (*n != 30 && *n != 120 && *n != 600)) return fail("bad_args");
  }
  return fail(std::string(platform::kUnsupported));
}

}  // namespace pontra::modules::travok
