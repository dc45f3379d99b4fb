#pragma once

// A data channel to the viewer as the session's tasks see it, whatever carries it: the peer connection's channel in
// a session, a memory pair in tests. Every operation may be called from any task; an implementation takes what it
// is handed over to the thread its channel lives on.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/rt/channel.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/util/guarded.hpp"
#include "engine/util/result.hpp"

namespace pontra::session {

class PeerChannel {
 public:
  struct Message {
    std::vector<std::uint8_t> data;
    bool binary = false;
  };

  virtual ~PeerChannel() = default;

  virtual const std::string& label() const = 0;
  // Complete once the channel has taken the message (or refused it: not open, too large, queue full, gone).
  virtual rt::Awaitable<Result<void>> send_text(std::string text) = 0;
  virtual rt::Awaitable<Result<void>> send_binary(std::vector<std::uint8_t> data) = 0;
  // Binary messages in their order, as many sends of one would be, up to the first refused one, whose error is the
  // result; an implementation whose channel lives elsewhere hands them over at once. By default one by one.
  virtual rt::Awaitable<Result<void>> send_binaries(std::vector<std::vector<std::uint8_t>> messages);
  // Bytes queued for sending and not yet handed to the network.
  virtual rt::Awaitable<std::size_t> buffered_amount() = 0;
  // Closes the channel and waits at most `limit` for the close to be confirmed; true when it was.
  virtual rt::Awaitable<bool> close(rt::Duration limit) = 0;
  // The viewer's messages in order; the receiver closes when the channel does. The first call takes the receiver,
  // later calls get a closed one.
  virtual rt::Receiver<Message> take_incoming() = 0;
};

// Where a channel goes once it opens: empty until then, shared by the tasks that send on it.
using PeerChannelSlot = util::Guarded<std::shared_ptr<PeerChannel>>;

}  // namespace pontra::session
