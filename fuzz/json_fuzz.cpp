// libFuzzer target: the strict JSON reader. A value that reads writes back, compact or pretty, to a text that
// reads as an equal value; a cap on size or depth refuses what it must and nothing else.

#include "engine/util/json_value.hpp"
#include "engine/util/json_writer.hpp"
#include "fuzz_input.hpp"

using namespace pontra;

namespace {

std::size_t depth_of(const json::Value& v) {
  std::size_t deepest = 0;
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) deepest = std::max(deepest, depth_of(e));
    return deepest + 1;
  }
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o) deepest = std::max(deepest, depth_of(m.value));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  auto v = json::parse(text);
  if (!v) {
    PONTRA_FUZZ_CHECK(!v.error().message.empty());
    return 0;
  }
  PONTRA_FUZZ_CHECK(depth_of(*v) <= json::ReadOptions{}.max_depth);
  for (auto style : {json::Style::compact, json::Style::pretty}) {
    const std::string out = json::write(*v, style, json::KeyOrder::as_built);
    auto again = json::parse(out);
    PONTRA_FUZZ_CHECK(again.has_value());
    PONTRA_FUZZ_CHECK(*again == *v);
    PONTRA_FUZZ_CHECK(json::write(*again, style, json::KeyOrder::as_built) == out);
  }
  // The caps: a text one byte over the size limit, or nested one level deeper than allowed, is refused.
  if (size > 0) PONTRA_FUZZ_CHECK(!json::parse(text, json::ReadOptions{.max_bytes = size - 1}));
  const std::size_t depth = depth_of(*v);
  if (depth > 0) PONTRA_FUZZ_CHECK(!json::parse(text, json::ReadOptions{.max_depth = depth - 1}));
  PONTRA_FUZZ_CHECK(json::parse(text, json::ReadOptions{.max_depth = depth}).has_value());
  return 0;
}
