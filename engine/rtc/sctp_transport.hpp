#pragma once

// SCTP over DTLS (RFC 8261) carrying data channels (RFC 8831) opened with DCEP (RFC 8832). The SCTP stack runs
// its own timer thread, so what it produces there (packets to send, readiness) is parked in a queue guarded by
// the process-wide registry, and `wake` asks the owner to call `drain` on its strand. What it produces during our
// own calls on the strand stays in the transport, without a lock, and goes down when the call returns. Events
// reach the owner only from `drain` and the owner's own calls, never from the stack's thread; `incoming` only feeds
// the stack, and what it received is read by the drain that follows. The SCTP checksum is ours to write and check
// (the processor's CRC32c instruction instead of the stack's table).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <variant>
#include <vector>

#include "engine/rtc/dcep.hpp"
#include "engine/rtc/dtls_transport.hpp"
#include "engine/rtc/transport.hpp"
#include "engine/util/result.hpp"

struct socket;

namespace pontra::rtc {

struct SctpConfig {
  // The DTLS client takes even stream ids and the server odd ones (RFC 8832 section 6).
  DtlsRole role = DtlsRole::client;
  std::uint16_t local_port = 5000;
  std::uint16_t remote_port = 5000;
  // The peer's "a=max-message-size:"; RFC 8841 section 6 makes 64 KiB the value when the attribute is absent.
  std::size_t remote_max_message_size = 65536;
  // What we announce and accept; longer incoming messages are dropped and counted.
  std::size_t local_max_message_size = 262144;
  // Bytes of messages the transport holds while the SCTP send buffer is full, across all channels.
  std::size_t send_queue_limit = 16u << 20;
  // Called from any thread when `drain` has work; it must only post.
  std::function<void()> wake;
};

struct SctpChannelOpen {
  std::uint16_t stream;
  DataChannelOptions options;
  bool by_remote;
};
struct SctpMessage {
  std::uint16_t stream;
  Bytes data;
  bool binary;
};
struct SctpChannelClosed {
  std::uint16_t stream;
};
struct SctpBufferedAmountLow {
  std::uint16_t stream;
};
using SctpEvent = std::variant<SctpChannelOpen, SctpMessage, SctpChannelClosed, SctpBufferedAmountLow>;

// CRC32c (Castagnoli), as iSCSI and SCTP use it.
std::uint32_t crc32c(Packet data);
// The checksum of an SCTP packet (RFC 9260 appendix A): the CRC32c of the packet with its checksum field (bytes
// 8 to 11) taken as zero, in the order `store_sctp_checksum` writes it there. Zero for a packet shorter than
// its common header.
std::uint32_t sctp_checksum(Packet packet);
// Writes `sctp_checksum` into the packet's checksum field.
void store_sctp_checksum(std::span<std::uint8_t> packet);
// True when the packet's checksum field holds its checksum.
bool sctp_checksum_ok(Packet packet);

class SctpTransport : public Transport {
 public:
  // The event is the handler's to move from (a message's bytes go on without a copy).
  using EventFn = std::function<void(SctpEvent&)>;

  static Result<std::unique_ptr<SctpTransport>> create(Transport* lower, SctpConfig config);
  ~SctpTransport() override;

  void on_event(EventFn fn) { event_fn_ = std::move(fn); }

  void incoming(Packet packet) override;
  // Sends what the stack produced and reads what it received; call it on the owner's strand after `wake`.
  void drain();

  // Opens a channel on the next free stream of our parity. Before the association is up the open waits and
  // goes out as soon as it is; the channel is open when the peer's ACK arrives.
  Result<std::uint16_t> open_channel(DataChannelOptions options);
  // One message; an empty one is carried as RFC 8831 section 6.6 says. Errors: unknown or closing channel,
  // larger than the peer's maximum, or the send queue is full (then the error's `sys_errno` is ENOBUFS).
  Result<void> send(std::uint16_t stream, Packet data, bool binary);
  // Resets the outgoing stream (RFC 8831 section 6.7) once its queued messages are out; the peer answers by
  // resetting its own, and then both sides report the channel closed.
  void close_channel(std::uint16_t stream);
  std::size_t buffered_amount(std::uint16_t stream) const;
  void set_buffered_amount_low_threshold(std::uint16_t stream, std::size_t bytes);

  // While paused no further message is read from the stack, so its receive window fills and the peer stops
  // sending; it takes effect between two messages. Resuming reads on at the next `drain`.
  void pause_receive(bool paused) { receive_paused_ = paused; }
  bool receive_paused() const { return receive_paused_; }

  // The largest SCTP packet the path below carries as one datagram. Packets stay at the default size (about the
  // smallest MTU of common paths) unless a larger one is known; the DTLS record limit caps it. A size set before
  // the association starts governs its packets exactly; raised later, they grow towards it (the stack's fragments
  // may stay somewhat smaller); lowered, it holds for what is sent next.
  void set_packet_size(std::size_t bytes);
  std::size_t packet_size() const { return packet_size_; }
  static constexpr std::size_t kDefaultPacketSize = 1200;
  static constexpr std::size_t kMaxPacketSize = 16384;

  void set_remote_max_message_size(std::size_t bytes) { config_.remote_max_message_size = bytes; }
  std::size_t remote_max_message_size() const { return config_.remote_max_message_size; }
  // Ends the association and reports `closed`.
  void close();

  std::uint64_t dropped_messages() const { return dropped_; }
  std::uint64_t bytes_sent() const { return bytes_sent_; }
  std::uint64_t bytes_received() const { return bytes_received_; }

 protected:
  void lower_state(State s) override;

 private:
  struct Channel {
    DataChannelOptions options;
    bool acked = false;  // peer's ACK seen (or channel opened by the peer)
    bool announced = false;
    bool open_sent = false;
    bool closing = false;
    bool reset_sent = false;
    std::size_t buffered = 0;
    std::size_t low_threshold = 0;
  };
  struct Outgoing {
    std::uint16_t stream;
    Ppid ppid;
    Bytes data;
    std::size_t counted;  // bytes charged to the channel's buffered amount
  };

  // Packets the stack produced during our own call into it, laid end to end.
  struct HeldPackets {
    Bytes data;
    std::vector<std::size_t> sizes;
  };
  friend struct SctpCallbacks;
  class Inside;

  SctpTransport(Transport* lower, SctpConfig config);
  Result<void> init();
  void connect();
  void flush_packets();
  void read_all();
  void flush_queue();
  void handle_message(std::uint16_t stream, std::uint32_t ppid, Bytes data);
  void handle_notification(const Bytes& data);
  void handle_dcep(std::uint16_t stream, Bytes data);
  void send_pending_opens();
  bool try_send(std::uint16_t stream, Ppid ppid, Packet data);
  void reset_stream(std::uint16_t stream);
  void finish_close(std::uint16_t stream);
  void emit(SctpEvent ev) {
    if (event_fn_) event_fn_(ev);
  }
  void uncount(std::uint16_t stream, std::size_t bytes);

  SctpConfig config_;
  std::uintptr_t id_;
  struct ::socket* sock_ = nullptr;
  bool connected_ = false;
  bool receive_paused_ = false;
  bool connect_started_ = false;
  std::size_t packet_size_ = kDefaultPacketSize;
  EventFn event_fn_;
  std::map<std::uint16_t, Channel> channels_;
  std::deque<Outgoing> queue_;
  std::size_t queued_bytes_ = 0;
  // Buffers of messages that have left the queue, kept for the next ones: a sender that keeps the queue between
  // two marks would otherwise have the allocator give memory back and fault it in again on every round.
  std::vector<Bytes> spare_;
  std::size_t spare_bytes_ = 0;
  void recycle(Bytes&& b);
  HeldPackets held_;
  bool upcall_seen_ = false;  // the stack reported readiness during our own call
  Bytes partial_;
  Bytes read_chunk_;         // one receive buffer for the transport's life, not one per packet
  bool discarding_ = false;  // inside an over-long message
  std::uint64_t dropped_ = 0;
  std::uint64_t bytes_sent_ = 0;
  std::uint64_t bytes_received_ = 0;
};

}  // namespace pontra::rtc
