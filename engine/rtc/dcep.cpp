#include "engine/rtc/dcep.hpp"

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

void put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint32_t get16(Packet p, std::size_t at) { return (std::uint32_t{p[at]} << 8) | p[at + 1]; }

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
  put16(out, param >> 16);
  put16(out, param & 0xffff);
  put16(out, static_cast<std::uint32_t>(o.label.size()));
  put16(out, static_cast<std::uint32_t>(o.protocol.size()));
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
  o.priority = static_cast<std::uint16_t>(get16(m, 2));
  const std::uint32_t param = (get16(m, 4) << 16) | get16(m, 6);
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
  const std::size_t label_len = get16(m, 8);
  const std::size_t proto_len = get16(m, 10);
  if (m.size() != kOpenHeader + label_len + proto_len) return fail("DCEP lengths do not match the message");
  const auto* p = reinterpret_cast<const char*>(m.data()) + kOpenHeader;
  o.label.assign(p, label_len);
  o.protocol.assign(p + label_len, proto_len);
  return open;
}

}  // namespace pontra::rtc
