// The context test of every module, in a unit of its own so that the file-format readers can be built without
// the module dispatch (the fuzz targets link them alone).

#include "engine/modules/module.hpp"

namespace pontra::modules {

Result<void> check_cancel(const ModuleCtx& ctx) {
  if (ctx.cancelled()) return fail("cancelled");
  if (ctx.clock->now() >= ctx.deadline) return fail("timeout");
  return {};
}

}  // namespace pontra::modules
