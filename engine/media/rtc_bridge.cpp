#include "engine/media/rtc_bridge.hpp"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>

#include "crypto/encoding.hpp"
#include "crypto/primitives.hpp"
#include "engine/net/ws_server.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/inbox.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"
#include "engine/util/json.hpp"
#include "engine/util/json_reader.hpp"

namespace pontra::media {
namespace {

constexpr std::size_t kBinaryQueue = 512;
constexpr std::size_t kTokenBytes = 32;

constexpr std::string_view kNoConnection = "brak polaczenia";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using WriterInbox = rt::Inbox<FrameAck, std::string, net::WsMessage, FrameWake>;

// Sends everything that goes to the page. Replies and events come first, then data-channel traffic, then the
// recording's encoded frames, then decoded pictures: the inbox is taken in that fixed order, the slot's queue of
// encoded frames when the inbox is empty, and a picture goes out only while none is unacknowledged.
rt::Awaitable<void> rtc_bridge_writer(std::shared_ptr<net::WsConnection> ws, std::shared_ptr<FrameSlot> slot,
                                      rt::BoundedReceiver<FrameAck> acks, rt::Receiver<std::string> events,
                                      rt::BoundedReceiver<net::WsMessage> binary, rt::BoundedReceiver<FrameWake> wake) {
  WriterInbox inbox(rt::fixed_order, std::move(acks), std::move(events), std::move(binary), std::move(wake));
  bool frame_in_flight = false;
  for (;;) {
    // A frame goes out only when nothing else waits: a reply or message queued before an acknowledgement is
    // taken still precedes the frame that acknowledgement releases.
    auto item = inbox.try_recv();
    if (!item) {
      if (auto encoded = slot->take_encoded()) {
        if (!co_await ws->write_binary(*encoded)) co_return;
        continue;
      }
      if (!frame_in_flight) {
        if (auto frame = slot->take()) {
          const bool sent = static_cast<bool>(co_await ws->write_binary(*frame));
          if (!sent) co_return;
          frame_in_flight = true;
          slot->recycle(std::move(*frame));
          continue;
        }
      }
      item = co_await inbox.recv();
      if (!item) co_return;
    }
    switch (item->index()) {
      case 0:
        frame_in_flight = false;
        break;
      case 1: {
        // Named before the await: g++ 12 destroys temporaries of an await expression twice.
        net::WsMessage m{true, std::move(std::get<1>(*item))};
        if (!co_await ws->write(std::move(m))) co_return;
        break;
      }
      case 2: {
        net::WsMessage m = std::move(std::get<2>(*item));
        if (!co_await ws->write(std::move(m))) co_return;
        break;
      }
      case 3:
        break;  // the slot is looked at on the next turn
      default:
        // Every sender of replies and events is gone: nothing can reach the page any more.
        if (std::get<4>(*item).queue == 1) co_return;
    }
  }
}

// Ends the writer and drops the socket however the connection task ends, a cancelled task included.
struct WriterGuard {
  rt::Task writer;
  std::shared_ptr<net::WsConnection> ws;
  ~WriterGuard() {
    if (ws) ws->shutdown();
    writer.cancel();
  }
};

void queue_on_channel(const std::optional<BridgeConn>& conn, std::uint64_t ch, DcOutgoing item) {
  if (!conn || ch >= conn->channels.size()) return;
  conn->channels[ch].send(std::move(item));  // a closed queue drops it
}

rt::Awaitable<void> rtc_bridge_connection(std::shared_ptr<net::WsConnection> ws, const RtcBridgeDeps& deps) {
  auto [event_tx, event_rx] = rt::Channel<std::string>();
  auto [binary_tx, binary_rx] = rt::BoundedChannel<net::WsMessage>(kBinaryQueue);
  auto [ack_tx, ack_rx] = rt::BoundedChannel<FrameAck>(1);
  auto [wake_tx, wake_rx] = rt::BoundedChannel<FrameWake>(1);
  auto slot = std::make_shared<FrameSlot>(std::move(wake_tx));
  // Spawned on this task's strand (a strand of a strand), so the writer's and the read loop's socket calls never
  // overlap. Plain statements around the await: g++ 12 mishandles temporaries inside await expressions.
  const rt::Executor here = co_await boost::asio::this_coro::executor;
  WriterGuard guard;
  guard.ws = ws;
  guard.writer = rt::spawn(here, rtc_bridge_writer(ws, slot, std::move(ack_rx), std::move(event_rx),
                                                   std::move(binary_rx), std::move(wake_rx)));
  std::optional<BridgeConn> conn;

  for (;;) {
    auto msg = co_await ws->read();
    if (!msg) break;
    if (!msg->text) {
      if (msg->data.empty()) continue;
      const auto ch = static_cast<std::uint8_t>(msg->data[0]);
      const auto body = bytes_of(msg->data).subspan(1);
      queue_on_channel(conn, ch, DcOutgoing(std::in_place_index<1>, body.begin(), body.end()));
      continue;
    }
    auto request = json::parse(msg->data, json::ReadOptions{.max_bytes = deps.max_message});
    if (!request) continue;
    std::string op;
    if (const json::Value* v = request->find("op"); v != nullptr && v->is_string()) op = *v->if_string();

    if (op == "frame_ack") {
      ack_tx.try_send(FrameAck{});  // one waiting acknowledgement is enough
      continue;
    }
    if (op == "dc_text") {
      const json::Value* ch = request->find("ch");
      const auto index = ch != nullptr ? ch->as_u64() : std::nullopt;
      if (!index) continue;
      const json::Value* data = request->find("data");
      std::string text = data != nullptr && data->is_string() ? *data->if_string() : std::string();
      queue_on_channel(conn, *index, DcOutgoing(std::in_place_index<0>, std::move(text)));
      continue;
    }
    auto result = co_await rtc_bridge_handle(*request, std::move(op), conn, event_tx, binary_tx, slot, deps.build_pc);
    const json::Value* id = request->find("id");
    rtc_bridge_emit(event_tx, result ? bridge_reply_ok(std::move(*result), id)
                                     : bridge_reply_err(std::move(result).error().message, id));
  }

  if (conn) {
    auto peer = conn->peer;
    if (peer) co_await peer->close();
    conn.reset();
  }
  // Queued messages are discarded with the writer.
  ws->shutdown();
  guard.writer.cancel();
  co_await guard.writer.join();
}

rt::Awaitable<void> rtc_bridge_server(std::unique_ptr<net::WsListener> listener, std::string expected_path,
                                      RtcBridgeDeps deps) {
  const auto deadline = rt::SteadyClock::now() + deps.accept_limit;
  auto path_ok = [&expected_path](std::string_view path) {
    return path.size() == expected_path.size() && crypto::constant_time_equal(bytes_of(path), bytes_of(expected_path));
  };
  net::WsServerOptions options;
  options.handshake_limit = deps.handshake_limit;
  options.max_message = deps.max_message;
  options.on_binary_write = deps.on_binary_write;

  // Whatever connects meanwhile is handled beside the page's socket: only a first request with the token gets in.
  auto ws = co_await listener->accept_upgraded(deadline, path_ok, options);
  if (!ws) co_return;  // past the deadline, or the listener broke: the URL is dead
  // One page connection per bridge: later attempts are refused by the system.
  listener.reset();
  crypto::wipe(expected_path.data(), expected_path.size());
  co_await rtc_bridge_connection(std::move(*ws), deps);
}

rt::Awaitable<Result<json::Value>> add_ice(std::shared_ptr<BridgePeer> peer, const json::Value& request) {
  auto candidate = decode_bridge_candidate(request);
  if (!candidate) co_return fail(std::move(candidate).error());
  auto added = co_await peer->add_candidate(std::move(*candidate));
  if (!added) co_return fail(std::move(added).error());
  co_return json::Value();
}

rt::Awaitable<Result<json::Value>> set_description(std::shared_ptr<BridgePeer> peer, bool local,
                                                   const json::Value& request) {
  auto desc = decode_bridge_desc(request);
  if (!desc) co_return fail(std::move(desc).error());
  Result<void> set;
  if (local) {
    set = co_await peer->set_local_description(std::move(*desc));
  } else {
    set = co_await peer->set_remote_description(std::move(*desc));
  }
  if (!set) co_return fail(std::move(set).error());
  co_return json::Value();
}

}  // namespace

void FrameSlot::put(Bytes frame) {
  std::optional<Bytes> replaced;
  {
    std::lock_guard lock(mu_);
    replaced.swap(frame_);
    frame_.emplace(std::move(frame));
  }
  if (replaced) frames_dropped.fetch_add(1, std::memory_order_relaxed);
  wake_.try_send(FrameWake{});  // full means a wake-up is already pending
}

Bytes FrameSlot::spare() {
  Bytes out;
  std::lock_guard lock(mu_);
  for (auto& s : spares_) {
    if (s.capacity() > out.capacity()) out.swap(s);
  }
  return out;
}

void FrameSlot::recycle(Bytes buffer) {
  std::lock_guard lock(mu_);
  // The smallest spare gives way; the one pushed out is freed after the lock.
  Bytes* smallest = &spares_[0];
  for (auto& s : spares_) {
    if (s.capacity() < smallest->capacity()) smallest = &s;
  }
  if (buffer.capacity() > smallest->capacity()) smallest->swap(buffer);
}

std::optional<Bytes> FrameSlot::take() {
  std::optional<Bytes> out;
  std::lock_guard lock(mu_);
  out.swap(frame_);
  return out;
}

void FrameSlot::set_recording(bool on) {
  std::deque<Bytes> dropped;
  {
    std::lock_guard lock(mu_);
    recording_.store(on, std::memory_order_relaxed);
    encoded_wants_key_.store(on, std::memory_order_relaxed);
    dropped.swap(encoded_);
    encoded_bytes_ = 0;
  }
}

bool FrameSlot::put_encoded(Bytes frame, bool key) {
  {
    std::lock_guard lock(mu_);
    if (!recording_.load(std::memory_order_relaxed)) return false;
    bool keep = key || !encoded_wants_key_.load(std::memory_order_relaxed);
    if (keep && (encoded_.size() >= kEncodedQueueFrames || encoded_bytes_ + frame.size() > kEncodedQueueBytes)) {
      keep = false;
      encoded_wants_key_.store(true, std::memory_order_relaxed);
    }
    if (!keep) {
      encoded_dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    encoded_wants_key_.store(false, std::memory_order_relaxed);
    encoded_bytes_ += frame.size();
    encoded_.push_back(std::move(frame));
  }
  wake_.try_send(FrameWake{});
  return true;
}

std::optional<Bytes> FrameSlot::take_encoded() {
  std::lock_guard lock(mu_);
  if (encoded_.empty()) return std::nullopt;
  std::optional<Bytes> out(std::move(encoded_.front()));
  encoded_.pop_front();
  encoded_bytes_ -= out->size();
  return out;
}

void rtc_bridge_emit(const rt::Sender<std::string>& event_tx, const json::Value& value) {
  event_tx.send(json::write(value));
}

rt::Awaitable<Result<json::Value>> rtc_bridge_handle(const json::Value& request, std::string op,
                                                     std::optional<BridgeConn>& conn, rt::Sender<std::string> event_tx,
                                                     rt::BoundedSender<net::WsMessage> binary_tx,
                                                     std::shared_ptr<FrameSlot> slot, const BuildPc& build_pc) {
  if (op == "offer") {
    if (!build_pc) co_return fail(std::string(kNoConnection));
    auto built = co_await build_pc(request, std::move(event_tx), std::move(binary_tx), std::move(slot));
    if (!built) co_return fail(std::move(built).error());
    // The old peer is closed, not just let go: it would otherwise keep writing into the same queues and slot, and
    // the page would read its messages under the new channel indexes.
    if (conn) {
      if (auto old = conn->peer) co_await old->close();
    }
    conn.emplace(std::move(built->conn));
    json::Value result = json::Value::object();
    result.add("sdp", std::move(built->sdp));
    co_return result;
  }
  if (op == "record") {
    bool on = false;
    json::Record rec(request, "request");
    rec.field("on", on, json::required);
    auto read = rec.finish(std::move(on));
    if (!read) co_return fail(std::move(read).error());
    slot->set_recording(*read);
    co_return json::Value();
  }
  if (op == "volume") {
    // 0 to 100 from the page's control; the level follows the square, as people hear loudness.
    std::uint32_t v = 0;
    json::Record rec(request, "request");
    rec.field("v", v, json::required);
    auto read = rec.finish(std::move(v));
    if (!read) co_return fail(std::move(read).error());
    const float f = static_cast<float>(std::min<std::uint32_t>(*read, 100)) / 100.0f;
    slot->playback_gain->store(f * f, std::memory_order_relaxed);
    co_return json::Value();
  }
  const bool known = op == "set_local" || op == "set_remote" || op == "add_ice" || op == "stats" || op == "voice";
  if (!known) co_return fail("nieznana operacja " + op);
  // The connection is checked first: without one, a malformed "desc" or "candidate" still gets this answer.
  if (!conn || !conn->peer) co_return fail(std::string(kNoConnection));
  auto peer = conn->peer;
  if (op == "stats") {
    json::Value stats = co_await peer->stats(std::move(slot));
    co_return stats;
  }
  if (op == "voice") {
    bool on = false;
    json::Record rec(request, "request");
    rec.field("on", on, json::required);
    auto read = rec.finish(std::move(on));
    if (!read) co_return fail(std::move(read).error());
    auto started = co_await peer->voice(*read);
    if (!started) co_return fail(std::move(started).error());
    co_return json::Value();
  }
  if (op == "add_ice") co_return co_await add_ice(std::move(peer), request);
  co_return co_await set_description(std::move(peer), op == "set_local", request);
}

Result<std::string> rtc_bridge_start(rt::Runtime& runtime, RtcBridgeDeps deps) {
  // The bridge and the peer connection it builds run on a thread of their own: every acknowledgement, wake-up and
  // socket wait of the frame stream then resumes where the last step ran, not on whichever worker is free.
  const rt::Executor loop = runtime.dedicated_loop("krv-rtc-bridge");
  auto listener = net::WsListener::bind_loopback(loop);
  if (!listener) return fail(std::move(listener).error());
  const std::uint16_t port = (*listener)->port();
  auto random = crypto::random_bytes(kTokenBytes);
  if (!random) return fail(std::move(random).error());
  std::string token = crypto::hex_encode(*random);
  crypto::wipe(*random);
  std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/" + token;
  std::string expected_path = "/" + token;
  crypto::wipe(token.data(), token.size());
  // Detached: the bridge ends by itself (no page within the accept limit, or the page's socket closed).
  runtime.spawn_on(loop, rtc_bridge_server(std::move(*listener), std::move(expected_path), std::move(deps)));
  return url;
}

}  // namespace pontra::media
