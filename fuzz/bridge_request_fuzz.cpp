// libFuzzer target: one text message from the viewer page on the loopback bridge, read as the bridge reads it
// (the JSON reader with the bridge's default message limit, then the description or candidate the request carries). A
// reply to it names the request's id as given.

#include "engine/media/rtc_bridge_proto.hpp"
#include "engine/util/json_value.hpp"
#include "fuzz_input.hpp"

using namespace pontra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = json::parse(fuzz::as_text(data, size), json::ReadOptions{.max_bytes = 4 * 1024 * 1024});
  if (!request) return 0;
  if (auto desc = media::decode_bridge_desc(*request)) {
    PONTRA_FUZZ_CHECK(!media::bridge_sdp_type_name(desc->type).empty());
  } else {
    PONTRA_FUZZ_CHECK(!desc.error().message.empty());
  }
  if (auto c = media::decode_bridge_candidate(*request); !c) PONTRA_FUZZ_CHECK(!c.error().message.empty());
  const json::Value* id = request->find("id");
  for (const json::Value& reply : {media::bridge_reply_ok(json::Value(), id), media::bridge_reply_err("x", id)}) {
    const json::Value* back = reply.find("re");
    PONTRA_FUZZ_CHECK(id == nullptr ? (back == nullptr || back->is_null()) : (back != nullptr && *back == *id));
  }
  return 0;
}
