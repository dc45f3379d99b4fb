#pragma once

// GStreamer's webrtcbin as a peer that no one here wrote, driven through its C API: one pipeline holding one
// webrtcbin, bundled, with data channels and receive-only media (what arrives is counted and dropped). Calls block the
// calling thread until webrtcbin has answered; callbacks come on GStreamer's threads, so what they touch must be
// thread-safe. Candidates that are not on 127.0.0.1 are dropped before they reach the callback, so no traffic leaves
// loopback.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pontra::rtc::test {

class WebrtcbinChannel {
 public:
  ~WebrtcbinChannel();
  WebrtcbinChannel(const WebrtcbinChannel&) = delete;
  WebrtcbinChannel& operator=(const WebrtcbinChannel&) = delete;

  std::string label() const;
  bool open() const;
  bool send_text(const std::string& text);
  bool send_binary(const std::vector<std::uint8_t>& data);
  std::uint64_t buffered_amount() const;
  void set_buffered_amount_low_threshold(std::uint64_t bytes);
  void close();

  // Set these before the channel can receive (right after creating it, or inside on_channel).
  std::function<void()> on_open;
  std::function<void()> on_close;
  std::function<void(std::string)> on_text;
  std::function<void(std::vector<std::uint8_t>)> on_binary;
  std::function<void()> on_low;

  explicit WebrtcbinChannel(void* gst_channel);

 private:
  void* channel_;  // GstWebRTCDataChannel*, with one reference
  std::vector<unsigned long> handlers_;
};

class WebrtcbinPeer {
 public:
  // Whether GStreamer and its webrtcbin element are installed.
  static bool available();

  WebrtcbinPeer();
  ~WebrtcbinPeer();
  WebrtcbinPeer(const WebrtcbinPeer&) = delete;
  WebrtcbinPeer& operator=(const WebrtcbinPeer&) = delete;

  // Each creates the description, sets it as local and returns its text; nullopt on failure.
  std::optional<std::string> create_offer();
  std::optional<std::string> create_answer();
  bool set_remote(const std::string& sdp, bool offer);
  void add_candidate(const std::string& line);

  // ordered=false with max_retransmits=0 is the "ptr" kind of channel.
  std::shared_ptr<WebrtcbinChannel> create_channel(const std::string& label, bool ordered = true,
                                                   int max_retransmits = -1);

  // A receive-only transceiver for the RTP caps given (payload, encoding, "rtcp-fb-*" and "extmap-N" fields), so
  // that an offer made afterwards has its section.
  bool add_receiver(const std::string& caps);
  // An H.264 sender: access units pushed with `push_access_unit` are packetized by GStreamer's payloader and sent
  // with the RTP caps given. Add it before the offer.
  bool add_h264_sender(const std::string& caps);
  bool push_access_unit(const std::vector<std::uint8_t>& au, std::uint64_t pts_ns);
  // What webrtcbin drew from the transport-wide feedback it received for its recent packets; nullopt before its
  // RTP session exists.
  struct TwccStats {
    unsigned packets_sent = 0;
    unsigned packets_received = 0;  // as the peer's feedback reports them
    double loss_percent = 0;
  };
  std::optional<TwccStats> twcc_stats();

  // Called on GStreamer's threads for each RTP packet that leaves a receive pad (past the jitter buffer).
  std::function<void()> on_rtp;

  std::function<void(std::string)> on_candidate;  // "candidate:..." lines on 127.0.0.1
  std::function<void(std::shared_ptr<WebrtcbinChannel>)> on_channel;

 private:
  std::optional<std::string> describe(bool offer);
  void* pipeline_ = nullptr;
  void* webrtc_ = nullptr;
  void* appsrc_ = nullptr;
};

}  // namespace pontra::rtc::test
