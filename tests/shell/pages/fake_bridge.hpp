#pragma once

// A stand-in for the native side of the viewer's loopback bridge: one WebSocket on 127.0.0.1 that answers the
// page's requests with canned replies (a fixed offer SDP, null, or the scripted statistics), records requests,
// data-channel texts, binary frames and frame acknowledgements, and lets the test push events and frames.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/net/websocket.hpp"
#include "engine/net/ws_server.hpp"
#include "engine/rt/channel.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/json.hpp"

namespace pontra::test {

class FakeBridge {
 public:
  static constexpr const char* kOfferSdp =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=fingerprint:sha-256 AA:BB:CC\r\n";

  FakeBridge();
  ~FakeBridge();
  FakeBridge(const FakeBridge&) = delete;
  FakeBridge& operator=(const FakeBridge&) = delete;

  const std::string& url() const { return url_; }

  void send_text(std::string text);
  void send_binary(std::string bytes);
  // {"ev":"dc_msg","ch":ch,"data":text} with members in byte order.
  void dc_msg(int ch, const std::string& text);
  void set_stats(std::string json_array);
  // From now on `op` is answered with the error `text` (an empty text answers it with null again).
  void refuse(const std::string& op, std::string text);
  // Runs on the bridge's thread after every acknowledgement.
  void on_ack(std::function<void()> fn);

  std::vector<json::Value> requests(const std::string& op) const;
  bool wait_requests(const std::string& op, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The JSON messages the page sent with "dc_text" on channel `ch`.
  std::vector<json::Value> dc_texts(int ch) const;
  // Waits for a "dc_text" on `ch` whose message has tag `t`; returns it (null when none came).
  json::Value wait_dc(int ch, const std::string& t, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The first "dc_text" on `ch` whose message has tag `t`, or null.
  json::Value find_dc(int ch, const std::string& t) const;
  bool closed() const;
  int acks() const;
  bool wait_acks(int n, std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  rt::Awaitable<void> serve(std::unique_ptr<net::WsListener> listener, rt::Receiver<net::WsMessage> out);
  void handle(const std::string& text);
  template <class Pred>
  bool wait(std::chrono::milliseconds limit, Pred pred) const;

  rt::Runtime runtime_{rt::Runtime::Options{1, {}}};
  std::string url_;
  rt::Sender<net::WsMessage> out_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<json::Value> requests_;
  std::vector<std::pair<int, json::Value>> texts_;
  int acks_ = 0;
  bool closed_ = false;
  std::string stats_ = "[]";
  std::vector<std::pair<std::string, std::string>> refused_;  // op, error text
  std::function<void()> on_ack_;
};

// `s` as a JSON string literal.
std::string json_quoted(std::string_view s);

// A type-0 frame of a test pattern: the left half white, the right half pure red (BT.709 limited range).
std::string pattern_frame(std::uint32_t width, std::uint32_t height);
// Writes `counter` into such a frame as the test picture's blocks (support/x11_event_window.hpp): black and white
// on a grey band at the top left of the picture, neutral in colour, so that the counter can be read off the screen.
void set_frame_counter(std::string& frame, std::uint16_t counter);

}  // namespace pontra::test
