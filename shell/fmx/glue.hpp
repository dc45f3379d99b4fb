#pragma once

// What the file-manager commands share in their glue: the entry lists of the payload, the state and the
// protection context of a call.

#include <string_view>
#include <vector>

#include "engine/util/json_reader.hpp"
#include "shell/core/app.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/fmx_state.hpp"

namespace pontra::fmx {

// A payload array of `Item`s.
struct ItemsParam {
  using type = std::vector<Item>;
  std::string_view name;
  Result<type> get(const commands::Call& c) const {
    auto raw = c.arg<json::Value>(name);
    if (!raw) return fail(raw.error());
    auto items = json::list_of(read_item)(*raw);
    if (!items) {
      return fail("invalid args `" + std::string(name) + "` for command `" + std::string(c.command()) +
                  "`: " + items.error().message);
    }
    return items;
  }
};
inline ItemsParam items(std::string_view name) { return {name}; }

inline FmX& fmx_of(const commands::Call& c) { return c.app().fmx(); }
inline transfer::FmContext context_of(const commands::Call& c, const app::AppState& state) {
  return fmx_context(fmx_of(c), state.data_dir);
}

}  // namespace pontra::fmx
