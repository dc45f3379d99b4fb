#include "engine/protocol/peer_channel.hpp"

#include "engine/rt/async.hpp"

namespace pontra::session {

rt::Awaitable<Result<void>> PeerChannel::send_binaries(std::vector<std::vector<std::uint8_t>> messages) {
  for (auto& m : messages)
    if (auto r = co_await send_binary(std::move(m)); !r) co_return r;
  co_return Result<void>{};
}

}  // namespace pontra::session
