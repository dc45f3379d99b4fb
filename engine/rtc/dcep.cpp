#include "engine/rtc/dcep.hpp"

#include "engine/rtc/rtp_packet.hpp"

namespace pontra::rtc {
namespace {

// RFC 8832 section 8.2.1: message types.
constexpr std::uint8_t kOpen = 0x03;
constexpr std::uint8_t kAck = 0x02;
// RFC 8832 section 5.1: channel types; the high bit marks unordered delivery.
constexpr std::uint8_t kReliable = 0x00;
constexpr std::uint8_t kRexmit = 0x01;
constexpr std::uint8_t kTimed = 0x02;
constexpr std::uint8_t kUnordered = 0x80;
constexpr std::size_t kOpenHeader = 12;

}  // namespace

Result<Bytes> write_dcep_open(const DataChannelOptions& o) {
  if (o.max_retransmits && o.max_packet_life_ms)
    return fail("a data channel takes either a retransmission limit or a lifetime, not both");
  if (o.label.size() > 0xffff || o.protocol.size() > 0xffff) return fail("data channel label or protocol too long");
  std::uint8_t type = kReliable;
  std::uint32_t param = 0;
  if (o.max_retransmits) {
    type = kRexmit;
    param = *o.max_retransmits;
  } else if (o.max_packet_life_ms) {
    type = kTimed;
    param = *o.max_packet_life_ms;
  }
  if (!o.ordered) type |= kUnordered;
  Bytes out{kOpen, type};
  put16(out, o.priority);
  put32(out, param);
  put16(out, static_cast<std::uint16_t>(o.label.size()));
  put16(out, static_cast<std::uint16_t>(o.protocol.size()));
  out.insert(out.end(), o.label.begin(), o.label.end());
  out.insert(out.end(), o.protocol.begin(), o.protocol.end());
  return out;
}

Bytes write_dcep_ack() { return Bytes{kAck}; }

bool is_dcep_ack(Packet m) { return m.size() == 1 && m[0] == kAck; }

Result<DcepOpen> read_dcep_open(Packet m) {
  if (m.size() < kOpenHeader) return fail("DCEP message too short");
  if (m[0] != kOpen) return fail("not a DATA_CHANNEL_OPEN message");
  const std::uint8_t type = m[1];
  DcepOpen open;
  DataChannelOptions& o = open.options;
  o.ordered = (type & kUnordered) == 0;
  o.priority = rd16(m.data() + 2);
  const std::uint32_t param = rd32(m.data() + 4);
  switch (type & ~kUnordered) {
    case kReliable:
      break;
    case kRexmit:
      o.max_retransmits = param;
      break;
    case kTimed:
      o.max_packet_life_ms = param;
      break;
    default:
      return fail("unknown data channel type");
  }
  const std::size_t label_len = rd16(m.data() + 8);
  const std::size_t proto_len = rd16(m.data() + 10);
  if (m.size() != kOpenHeader + label_len + proto_len) return fail("DCEP lengths do not match the message");
  const auto* p = reinterpret_cast<const char*>(m.data()) + kOpenHeader;
  o.label.assign(p, label_len);
  o.protocol.assign(p + label_len, proto_len);
  return open;
}

}  // namespace pontra::rtc
