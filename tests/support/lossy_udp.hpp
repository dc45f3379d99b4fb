#pragma once

// A UDP forwarder on this machine placed in front of a UDP server on 127.0.0.1 (a TURN server, for runs across a lossy
// relay): each client address gets its own socket towards the server, so the server sees one address per client. Every
// datagram waits a fixed delay each way; RTP carried inside TURN channel data or Send/Data indications is dropped at
// random while loss is on. Everything else (STUN, TURN control, DTLS, RTCP) only waits, so allocations and handshakes
// go through and the media bears the loss.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace pontra::test {

class LossyUdpFront {
 public:
  struct Options {
    double loss = 0.10;                   // share of RTP packets dropped while loss is on
    std::chrono::milliseconds delay{50};  // added to every datagram, each way
    std::uint32_t seed = 1;               // the random drops repeat from run to run
    std::string address = "127.0.0.1";    // the IPv4 address clients send to
  };

  // Starts forwarding to 127.0.0.1:`server_port`; throws std::runtime_error when no socket can be had.
  LossyUdpFront(std::uint16_t server_port, Options options);
  ~LossyUdpFront();
  LossyUdpFront(const LossyUdpFront&) = delete;
  LossyUdpFront& operator=(const LossyUdpFront&) = delete;

  // The port clients send to.
  std::uint16_t port() const;
  // Loss on or off from now on; the delay stays.
  void set_lossy(bool on) { lossy_ = on; }

  std::uint64_t rtp_passed() const { return rtp_passed_; }
  std::uint64_t rtp_dropped() const { return rtp_dropped_; }

 private:
  struct Impl;
  void run();

  std::unique_ptr<Impl> impl_;
  std::atomic<bool> lossy_{true};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> rtp_passed_{0}, rtp_dropped_{0};
  std::thread thread_;
};

// The RTP packet a datagram between a TURN client and its server carries, or an empty view: the payload of channel
// data (first byte 0x40..0x7f) or the DATA attribute of a Send or Data indication, when that payload is RTP and not
// RTCP (RFC 7983's ranges).
struct ByteView {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};
ByteView turn_carried_rtp(const std::uint8_t* data, std::size_t size);

}  // namespace pontra::test
