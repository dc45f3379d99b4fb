#pragma once

// Reads along the byte stream a TURN server sends over TCP or TLS (STUN messages and ChannelData, RFC 8656
// section 12.5) until the Allocate success response shows the relayed address. The tunnel records that address
// so the relayed candidate that the ICE agent later reports can be told apart by how it reaches its server.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/rtc/transport.hpp"

namespace pontra::rtc {

struct TransportAddress {
  std::string ip;  // in inet_ntop form
  std::uint16_t port = 0;
  bool operator==(const TransportAddress&) const = default;
};

class TurnAllocationWatch {
 public:
  // Consumes the next bytes of the stream; once the address is known or the stream is not TURN, it stops looking.
  void feed(std::span<const std::uint8_t> data);
  const std::optional<TransportAddress>& relayed() const { return relayed_; }
  bool done() const { return relayed_.has_value() || lost_; }

 private:
  void parse_message(std::span<const std::uint8_t> msg);

  Bytes head_;            // the header being collected, or a whole message being kept
  std::size_t skip_ = 0;  // bytes of a frame that are not needed
  std::size_t want_ = 0;  // total length of the message being kept
  bool lost_ = false;
  std::optional<TransportAddress> relayed_;
};

}  // namespace pontra::rtc
