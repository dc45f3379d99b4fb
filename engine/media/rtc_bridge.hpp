#pragma once

// The loopback bridge through which the viewer page, whose web view has no WebRTC, drives a native peer
// connection: a WebSocket server on 127.0.0.1 that serves exactly one page connection.
//
// rtc_bridge_start() binds a listener with a port the system picks, draws a 32-byte token and returns
// "ws://127.0.0.1:<port>/<64 hex digits>". Its server task accepts connections until the accept limit (30 s) and
// runs their handshakes side by side: the first whose upgrade request has the path "/" + token is the page's;
// other paths get 403 and are closed, and a socket that sends nothing holds up no other one. Then the sockets
// still in their handshakes are closed and the bridge stops listening. On that connection
// the read loop handles the page's requests one at a time, in arrival order, and one writer sends everything that
// goes to the page in a fixed priority: replies and events, then data-channel traffic, then the encoded frames of a
// recording, then decoded pictures, of which at most one is in flight until the page acknowledges it and at most
// one waits in the `FrameSlot`. Encoded frames go only while the page has asked for them ("record" {"on": true});
// they wait in a bounded queue of the slot, and when that is full the stream is cut back to the next key frame.
//
// The peer connection itself sits behind `BridgePeer`; "offer" builds one with the injected `BuildPc`. The token is
// compared in constant time and kept only in the returned URL and the server task. The bridge writes no log lines.
// Each bridge, with the peer connection it builds, runs on an event-loop thread of its own (Runtime::dedicated_loop).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/media/rtc_bridge_proto.hpp"
#include "engine/net/websocket.hpp"
#include "engine/rt/bounded_channel.hpp"
#include "engine/rt/channel.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"

namespace pontra::media {

// The writer's wake-up when a frame has been left in the slot.
struct FrameWake {};
// The page's acknowledgement of the frame in flight.
struct FrameAck {};

// Bounds of the queue of encoded frames that wait for the page.
inline constexpr std::size_t kEncodedQueueFrames = 120;
inline constexpr std::size_t kEncodedQueueBytes = 32u << 20;

// The newest decoded picture for the page, the encoded frames of the page's recording, and the video counters of
// the connection.
class FrameSlot {
 public:
  explicit FrameSlot(rt::BoundedSender<FrameWake> wake) : wake_(std::move(wake)) {}
  FrameSlot(const FrameSlot&) = delete;
  FrameSlot& operator=(const FrameSlot&) = delete;

  // Leaves one complete type-0 frame for the writer and wakes it. A frame that was still waiting is replaced and
  // counted in `frames_dropped`. Callable from any thread.
  void put(Bytes frame);
  // The waiting frame, if any; the slot is empty afterwards.
  std::optional<Bytes> take();
  // A buffer of a frame already sent, for building the next one in: reusing it spares an allocation and the page
  // faults of a fresh buffer of several megabytes per frame. Empty when there is none.
  Bytes spare();
  // Hands back the buffer of a frame that has been sent. Three are kept, as many as can be in use at once (one being
  // built, one waiting in the slot, one in flight), so a pause in the flow frees none of them: a freed buffer of
  // several megabytes goes back to the system and the next one costs its page faults again.
  void recycle(Bytes buffer);

  // Switches the encoded frames for the page on or off. Switched on, the stream starts at the next key frame;
  // switched off, the frames still waiting are dropped.
  void set_recording(bool on);
  bool recording() const { return recording_.load(std::memory_order_relaxed); }
  // Queues one type-2 frame and wakes the writer. Frames are dropped while the stream waits for a key frame, and
  // when the queue is full: the stream then waits for the next key frame, so the page never gets a frame whose
  // references are missing. False when the frame was dropped. Callable from any thread.
  bool put_encoded(Bytes frame, bool key);
  std::optional<Bytes> take_encoded();
  // True while the stream of encoded frames waits for a key frame (the receive path asks the host for one).
  bool encoded_wants_key() const { return encoded_wants_key_.load(std::memory_order_relaxed); }

  // Updated and read without the lock.
  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::uint64_t> packets_received{0};
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint64_t> packets_lost{0};
  std::atomic<std::uint64_t> frames_received{0};
  std::atomic<std::uint64_t> frames_decoded{0};
  std::atomic<std::uint64_t> frames_dropped{0};
  std::atomic<std::uint64_t> decode_time_us{0};
  std::atomic<std::uint64_t> last_size{0};   // width << 32 | height
  std::atomic<std::uint64_t> nacks_sent{0};  // NACK and PLI packets sent for the stream, copied from its track
  std::atomic<std::uint64_t> plis_sent{0};
  std::atomic<bool> keyframe_wanted{false};  // set by the decoder after a failure, taken by the reader
  std::atomic<std::uint64_t> encoded_dropped{0};
  // The page's volume for the connection's sound, as a factor of the samples (the "volume" request sets it).
  std::shared_ptr<std::atomic<float>> playback_gain = std::make_shared<std::atomic<float>>(1.0f);

 private:
  std::mutex mu_;  // held only to swap a buffer or move a queued frame
  std::optional<Bytes> frame_;
  std::array<Bytes, 3> spares_;
  std::deque<Bytes> encoded_;
  std::size_t encoded_bytes_ = 0;
  std::atomic<bool> recording_{false};
  std::atomic<bool> encoded_wants_key_{false};
  rt::BoundedSender<FrameWake> wake_;
};

// One item for a data channel of the peer connection: a text or a binary message.
using DcOutgoing = std::variant<std::string, Bytes>;

// The native peer connection as the bridge drives it.
class BridgePeer {
 public:
  virtual ~BridgePeer() = default;
  virtual rt::Awaitable<Result<void>> set_local_description(BridgeDescription desc) = 0;
  virtual rt::Awaitable<Result<void>> set_remote_description(BridgeDescription desc) = 0;
  virtual rt::Awaitable<Result<void>> add_candidate(BridgeCandidate candidate) = 0;
  // The array that answers "stats"; the slot gives the video counters.
  virtual rt::Awaitable<json::Value> stats(std::shared_ptr<FrameSlot> slot) = 0;
  // Starts or stops sending the viewer's microphone on the connection's audio track; starting twice keeps the one
  // capture. Starting fails with the reason when the track is not negotiated or the microphone cannot be recorded.
  virtual rt::Awaitable<Result<void>> voice(bool on) = 0;
  // First cuts every callback, so no event, frame or message of this connection reaches the page any more, then
  // closes the connection; completes when the close has finished.
  virtual rt::Awaitable<void> close() = 0;
};

// The current peer connection: one send queue per data channel, in channel-index order, and the peer. Dropping it
// closes the queues, which ends the channels' sender tasks.
struct BridgeConn {
  std::vector<rt::Sender<DcOutgoing>> channels;
  std::shared_ptr<BridgePeer> peer;
};

struct BuiltPeer {
  BridgeConn conn;
  std::string sdp;  // the local offer
};

// Builds the peer connection of an "offer" request. `event_tx` carries replies and events (text messages),
// `binary_tx` the data-channel traffic ("dc_msg" events and type-1 frames, in arrival order), `slot` the video.
// An error's text is the reply to the page.
using BuildPc = std::function<rt::Awaitable<Result<BuiltPeer>>(
    const json::Value& request, rt::Sender<std::string> event_tx, rt::BoundedSender<net::WsMessage> binary_tx,
    std::shared_ptr<FrameSlot> slot)>;

struct RtcBridgeDeps {
  BuildPc build_pc;
  std::chrono::milliseconds accept_limit{30'000};
  // Per accepted socket, so a socket that never sends its upgrade cannot hold up the page.
  std::chrono::milliseconds handshake_limit{5'000};
  // Above every data-channel message the page can send, with its JSON escaping.
  std::size_t max_message = 4 * 1024 * 1024;
  // Sees the address of each binary payload handed to the socket (benchmarks).
  std::function<void(const std::uint8_t*)> on_binary_write;
};

// Starts a new, independent bridge and gives its URL, or the text of the system's or random source's error.
Result<std::string> rtc_bridge_start(rt::Runtime& runtime, RtcBridgeDeps deps);

// Queues one reply or event as a compact text message with sorted members; dropped once the writer is gone.
void rtc_bridge_emit(const rt::Sender<std::string>& event_tx, const json::Value& value);

// Serves "offer", "set_local", "set_remote", "add_ice", "stats", "voice" {"on": bool}, "volume" {"v": 0..100} and
// "record" {"on": bool}; any other op gives "nieznana operacja {op}". "record" and "volume" need no peer
// connection: they switch the slot's encoded frames and set its playback gain.
rt::Awaitable<Result<json::Value>> rtc_bridge_handle(const json::Value& request, std::string op,
                                                     std::optional<BridgeConn>& conn, rt::Sender<std::string> event_tx,
                                                     rt::BoundedSender<net::WsMessage> binary_tx,
                                                     std::shared_ptr<FrameSlot> slot, const BuildPc& build_pc);

}  // namespace pontra::media
