#pragma once

// The data-channel establishment messages (RFC 8832) and the payload protocol identifiers of data-channel
// messages (RFC 8831 section 8). Each message arrives whole in one SCTP message, so the reader takes one buffer.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/rtc/transport.hpp"
#include "engine/util/result.hpp"

namespace pontra::rtc {

// RFC 8831 section 8 and RFC 8832 section 8.1.
enum class Ppid : std::uint32_t {
  dcep = 50,
  string = 51,
  binary = 53,
  string_empty = 56,
  binary_empty = 57,
};

struct DataChannelOptions {
  std::string label;
  std::string protocol;
  bool ordered = true;
  // At most one of these; neither means fully reliable.
  std::optional<std::uint32_t> max_retransmits;
  std::optional<std::uint32_t> max_packet_life_ms;
  std::uint16_t priority = 256;

  bool operator==(const DataChannelOptions&) const = default;
};

struct DcepOpen {
  DataChannelOptions options;
};
struct DcepAck {};

// DATA_CHANNEL_OPEN (RFC 8832 section 5.1); an error when both partial-reliability limits are set.
Result<Bytes> write_dcep_open(const DataChannelOptions& options);
// DATA_CHANNEL_ACK (RFC 8832 section 5.2).
Bytes write_dcep_ack();

// Reads one DCEP message. Unknown message or channel types, lengths that do not match the buffer and labels
// longer than the buffer are errors.
Result<DcepOpen> read_dcep_open(Packet message);
bool is_dcep_ack(Packet message);

}  // namespace pontra::rtc
