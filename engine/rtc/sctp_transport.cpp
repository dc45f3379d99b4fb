#include "engine/rtc/sctp_transport.hpp"

#include <arpa/inet.h>
#include <nmmintrin.h>
#include <usrsctp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "engine/log/log.hpp"

namespace pontra::rtc {
namespace {

constexpr std::uint16_t kStreams = 1024;
constexpr std::size_t kReadChunk = 1 << 16;
constexpr int kSocketBuffer = 4 << 20;
// At most this much memory in buffers kept for queued messages.
constexpr std::size_t kSpareLimit = 4u << 20;

// The SCTP stack calls back on its own threads with only the address we registered. The registry maps that
// address to what the callback may touch, under one lock; a transport leaves it before its socket closes, so a
// late callback finds nothing instead of a freed object.
struct Parked {
  std::deque<Bytes> packets;
  std::function<void()> wake;
  bool wake_pending = false;  // one wake-up until the next drain: the stack emits packets faster than posts run
};

std::mutex g_registry_mu;
std::unordered_map<std::uintptr_t, Parked>& registry() {
  static std::unordered_map<std::uintptr_t, Parked> r;
  return r;
}
std::atomic<std::uintptr_t> g_next_id{1};

// `wake` runs under the lock, so once a transport has left the registry no wake-up for it is still running.
void park(std::uintptr_t id, Bytes* packet) {
  std::lock_guard lock(g_registry_mu);
  auto it = registry().find(id);
  if (it == registry().end()) return;
  if (packet != nullptr) it->second.packets.push_back(std::move(*packet));
  if (it->second.wake && !it->second.wake_pending) {
    it->second.wake_pending = true;
    it->second.wake();
  }
}

constexpr std::size_t kSctpHeader = 12;
constexpr std::size_t kChecksumAt = 8;

constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0x82f63b78u : c >> 1;
    t[i] = c;
  }
  return t;
}();

std::uint32_t crc_bytes(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) crc = kCrcTable[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

// The processor's CRC32c instruction: an order of magnitude faster than the table on every packet both ways.
__attribute__((target("sse4.2"))) std::uint32_t crc_sse42(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  std::uint64_t c = crc;
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
  }
  crc = static_cast<std::uint32_t>(c);
  for (; n > 0; --n, ++p) crc = _mm_crc32_u8(crc, *p);
  return crc;
}

std::uint32_t crc_update(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  static const bool hardware = __builtin_cpu_supports("sse4.2");
  return hardware ? crc_sse42(crc, p, n) : crc_bytes(crc, p, n);
}

// The transport whose call into the stack is running on this thread, if any.
thread_local SctpTransport* t_inside = nullptr;

}  // namespace

std::uint32_t crc32c(Packet data) { return ~crc_update(~0u, data.data(), data.size()); }

std::uint32_t sctp_checksum(Packet packet) {
  if (packet.size() < kSctpHeader) return 0;
  static constexpr std::uint8_t kZero[4] = {};
  std::uint32_t crc = crc_update(~0u, packet.data(), kChecksumAt);
  crc = crc_update(crc, kZero, sizeof kZero);
  crc = crc_update(crc, packet.data() + kSctpHeader, packet.size() - kSctpHeader);
  return ~crc;
}

// The reflected CRC goes out least significant byte first.
void store_sctp_checksum(std::span<std::uint8_t> packet) {
  if (packet.size() < kSctpHeader) return;
  const std::uint32_t c = sctp_checksum(packet);
  for (int i = 0; i < 4; ++i) packet[kChecksumAt + i] = static_cast<std::uint8_t>(c >> (8 * i));
}

bool sctp_checksum_ok(Packet packet) {
  if (packet.size() < kSctpHeader) return false;
  std::uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= static_cast<std::uint32_t>(packet[kChecksumAt + i]) << (8 * i);
  return stored == sctp_checksum(packet);
}

// The stack's callbacks. During our own calls into the stack on the owner's strand they keep packets in the
// transport itself, without the registry's lock, and the call sends them when it returns; only what the stack's
// timer thread produces is parked.
struct SctpCallbacks {
  static SctpTransport* inside(void* addr) {
    SctpTransport* t = t_inside;
    return t != nullptr && t->id_ == reinterpret_cast<std::uintptr_t>(addr) ? t : nullptr;
  }

  static int conn_output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    // The stack leaves the checksum to us (see init_once).
    if (SctpTransport* t = inside(addr)) {
      Bytes& d = t->held_.data;
      const std::size_t at = d.size();
      d.insert(d.end(), p, p + length);
      t->held_.sizes.push_back(length);
      store_sctp_checksum(std::span<std::uint8_t>(d.data() + at, length));
      return 0;
    }
    Bytes packet(p, p + length);
    store_sctp_checksum(packet);
    park(reinterpret_cast<std::uintptr_t>(addr), &packet);
    return 0;
  }

  static void upcall(struct ::socket*, void* arg, int) {
    if (SctpTransport* t = inside(arg)) {
      t->upcall_seen_ = true;
      return;
    }
    park(reinterpret_cast<std::uintptr_t>(arg), nullptr);
  }
};

// Marks a call into the stack on the owner's strand. Readiness the stack reported during it asks for a drain
// once the outermost call ends, unless a drain has taken care of it.
class SctpTransport::Inside {
 public:
  explicit Inside(SctpTransport* t) : t_(t), outer_(t_inside != t), prev_(std::exchange(t_inside, t)) {}
  ~Inside() {
    t_inside = prev_;
    if (outer_ && std::exchange(t_->upcall_seen_, false)) park(t_->id_, nullptr);
  }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;

 private:
  SctpTransport* t_;
  bool outer_;
  SctpTransport* prev_;
};

namespace {

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Port 0: no UDP encapsulation; the stack only sees AF_CONN addresses fed by us.
    usrsctp_init(0, SctpCallbacks::conn_output, nullptr);
    // The stack's own CRC32c is a byte table; ours uses the processor's instruction, written in conn_output and
    // checked in incoming().
    usrsctp_enable_crc32c_offload();
    // RFC 8831 section 6.2: no ECN over DTLS; a retransmission limit that lets a dead peer be noticed.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_init_rtx_max_default(10);
  });
}

sockaddr_conn conn_address(std::uintptr_t id, std::uint16_t port) {
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = reinterpret_cast<void*>(id);
  return a;
}

template <typename T>
bool set_opt(struct ::socket* s, int level, int name, const T& value) {
  return usrsctp_setsockopt(s, level, name, &value, sizeof(value)) == 0;
}

// Each SCTP packet rides in one DTLS record inside one UDP datagram: the stack sizes its packets to this, and
// does no path MTU discovery of its own.
sctp_paddrparams packet_params(std::size_t bytes) {
  sctp_paddrparams pp{};
  pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
  pp.spp_flags = SPP_PMTUD_DISABLE;
  pp.spp_pathmtu = static_cast<std::uint32_t>(bytes - kSctpHeader);  // the stack counts its common header on top
  // An AF_CONN address of no connection: every path of the association, or the endpoint's default before it.
  pp.spp_address.ss_family = AF_CONN;
  return pp;
}

}  // namespace

SctpTransport::SctpTransport(Transport* lower, SctpConfig config)
    : Transport(lower), config_(std::move(config)), id_(g_next_id.fetch_add(1)) {}

Result<std::unique_ptr<SctpTransport>> SctpTransport::create(Transport* lower, SctpConfig config) {
  init_once();
  std::unique_ptr<SctpTransport> t(new SctpTransport(lower, std::move(config)));
  if (auto r = t->init(); !r) return fail(r.error());
  if (lower != nullptr && lower->state() == State::connected) t->connect();
  return t;
}

Result<void> SctpTransport::init() {
  {
    std::lock_guard lock(g_registry_mu);
    registry()[id_].wake = config_.wake;
  }
  usrsctp_register_address(reinterpret_cast<void*>(id_));
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (sock_ == nullptr) return fail("cannot create the SCTP socket", errno);
  usrsctp_set_upcall(sock_, SctpCallbacks::upcall, reinterpret_cast<void*>(id_));
  if (usrsctp_set_non_blocking(sock_, 1) != 0) return fail("cannot make the SCTP socket non-blocking", errno);

  linger lg{1, 0};  // closing aborts the association at once instead of lingering on a gone peer
  sctp_assoc_value reset{SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  sctp_initmsg init{kStreams, kStreams, 0, 0};
  const sctp_paddrparams pp = packet_params(packet_size_);
  const int on = 1;
  bool ok =
      set_opt(sock_, SOL_SOCKET, SO_LINGER, lg) && set_opt(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) &&
      set_opt(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) && set_opt(sock_, IPPROTO_SCTP, SCTP_NODELAY, on) &&
      set_opt(sock_, IPPROTO_SCTP, SCTP_INITMSG, init) && set_opt(sock_, SOL_SOCKET, SO_SNDBUF, kSocketBuffer) &&
      set_opt(sock_, SOL_SOCKET, SO_RCVBUF, kSocketBuffer) && set_opt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, pp);
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
    sctp_event ev{SCTP_FUTURE_ASSOC, type, 1};
    ok = ok && set_opt(sock_, IPPROTO_SCTP, SCTP_EVENT, ev);
  }
  if (!ok) return fail("cannot set up the SCTP socket", errno);
  sockaddr_conn local = conn_address(id_, config_.local_port);
  if (usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
    return fail("cannot bind the SCTP socket", errno);
  return {};
}

SctpTransport::~SctpTransport() {
  on_state(nullptr);
  event_fn_ = nullptr;
  close();  // the ABORT still goes down: the owner destroys upper layers first
  {
    std::lock_guard lock(g_registry_mu);
    registry().erase(id_);
  }
  usrsctp_deregister_address(reinterpret_cast<void*>(id_));
}

void SctpTransport::lower_state(State s) {
  if (s == State::connected) {
    connect();
    return;
  }
  if (s == State::failed || s == State::closed) close();
  if (s == State::failed) set_state(State::failed);
}

void SctpTransport::set_packet_size(std::size_t bytes) {
  bytes = std::clamp(bytes, kDefaultPacketSize, kMaxPacketSize);
  if (bytes == packet_size_ || sock_ == nullptr) return;
  Inside inside(this);
  // A one-to-one socket applies this to its association once there is one, and to the one it will make before.
  if (!set_opt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, packet_params(bytes))) {
    log::warn("rtc", "sctp packet size {} refused: {}", bytes, std::strerror(errno));
    return;
  }
  packet_size_ = bytes;
  flush_packets();
}

void SctpTransport::connect() {
  if (connect_started_ || sock_ == nullptr) return;
  Inside inside(this);
  connect_started_ = true;
  set_state(State::connecting);
  // Both ends connect; SCTP resolves the simultaneous open (RFC 8261 section 5 has no listener).
  sockaddr_conn remote = conn_address(id_, config_.remote_port);
  if (usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0 && errno != EINPROGRESS) {
    log::warn("rtc", "sctp connect failed: {}", std::strerror(errno));
    set_state(State::failed);
  }
  flush_packets();
}

void SctpTransport::incoming(Packet packet) {
  if (sock_ == nullptr) return;
  if (!sctp_checksum_ok(packet)) return;  // damaged on the way, or not SCTP: dropped as the stack would
  Inside inside(this);
  usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
  // What the stack answers (SACKs, handshake chunks) leaves at once. Reading waits for the drain that the stack's
  // readiness asks for when this call ends: the lower layer hands over a whole burst of packets before that drain
  // runs, so the messages of the burst are read in one go instead of one read attempt per packet.
  flush_packets();
}

void SctpTransport::flush_packets() {
  for (;;) {
    // Taken out first: sending may end in close(), whose ABORT is held and sent by a nested flush.
    HeldPackets held;
    std::swap(held, held_);
    std::size_t offset = 0;
    for (std::size_t size : held.sizes) {
      send_down(Packet(held.data.data() + offset, size));
      offset += size;
    }
    std::deque<Bytes> parked;
    {
      std::lock_guard lock(g_registry_mu);
      if (auto it = registry().find(id_); it != registry().end()) parked.swap(it->second.packets);
    }
    for (const Bytes& p : parked) send_down(p);
    if (held.sizes.empty() && parked.empty()) return;
    if (held_.sizes.empty()) {
      held.data.clear();
      held.sizes.clear();
      std::swap(held, held_);  // keeps the buffers' capacity
    }
  }
}

void SctpTransport::drain() {
  Inside inside(this);
  upcall_seen_ = false;  // what it announced is read and sent below
  {
    // From here on a new packet or readiness asks for another drain.
    std::lock_guard lock(g_registry_mu);
    if (auto it = registry().find(id_); it != registry().end()) it->second.wake_pending = false;
  }
  flush_packets();
  read_all();
  flush_queue();
  flush_packets();
  upcall_seen_ = false;
}

void SctpTransport::read_all() {
  if (read_chunk_.size() != kReadChunk) read_chunk_.resize(kReadChunk);
  Bytes& buf = read_chunk_;
  while (sock_ != nullptr) {
    if (receive_paused_ && partial_.empty() && !discarding_) return;  // between two messages
    sctp_rcvinfo info{};
    socklen_t info_len = sizeof(info);
    unsigned int info_type = 0;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t from_len = sizeof(from);
    const ssize_t n = usrsctp_recvv(sock_, buf.data(), buf.size(), reinterpret_cast<sockaddr*>(&from), &from_len, &info,
                                    &info_len, &info_type, &flags);
    if (n < 0) return;  // EWOULDBLOCK: nothing more now
    if (n == 0) {
      // The peer ended the association.
      set_state(State::closed);
      return;
    }
    if (discarding_) {
      // The rest of a message already dropped.
    } else if (partial_.size() + static_cast<std::size_t>(n) > config_.local_max_message_size + 16) {
      // Longer than anything we announced: drop all of it.
      partial_.clear();
      discarding_ = true;
      ++dropped_;
    } else {
      partial_.insert(partial_.end(), buf.begin(), buf.begin() + n);
    }
    if ((flags & MSG_EOR) == 0) continue;
    Bytes whole = std::move(partial_);
    partial_.clear();
    if (std::exchange(discarding_, false)) continue;
    if ((flags & MSG_NOTIFICATION) != 0) {
      handle_notification(whole);
    } else if (info_type == SCTP_RECVV_RCVINFO) {
      handle_message(info.rcv_sid, ntohl(info.rcv_ppid), std::move(whole));
    }
  }
}

void SctpTransport::handle_notification(const Bytes& data) {
  union sctp_notification n {};
  if (data.size() < sizeof(n.sn_header)) return;
  std::memcpy(&n, data.data(), std::min(data.size(), sizeof(n)));
  switch (n.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      switch (n.sn_assoc_change.sac_state) {
        case SCTP_COMM_UP:
          connected_ = true;
          set_state(State::connected);
          send_pending_opens();
          break;
        case SCTP_COMM_LOST:
        case SCTP_CANT_STR_ASSOC:
          set_state(connected_ ? State::closed : State::failed);
          break;
        case SCTP_SHUTDOWN_COMP:
          set_state(State::closed);
          break;
        default:
          break;
      }
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const std::uint16_t flags = n.sn_strreset_event.strreset_flags;
      if ((flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0) break;
      if ((flags & SCTP_STREAM_RESET_INCOMING_SSN) == 0) break;
      const std::size_t header = offsetof(sctp_stream_reset_event, strreset_stream_list);
      const std::size_t count = data.size() > header ? (data.size() - header) / 2 : 0;
      for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t stream = 0;
        std::memcpy(&stream, data.data() + header + 2 * i, 2);
        // The peer reset its side: answer with ours, then the channel is gone at both ends.
        finish_close(stream);
      }
      break;
    }
    default:
      break;
  }
}

void SctpTransport::finish_close(std::uint16_t stream) {
  auto it = channels_.find(stream);
  if (it == channels_.end()) return;
  if (!it->second.reset_sent) reset_stream(stream);
  const bool announced = it->second.announced;
  // Messages still queued for it can no longer be delivered.
  for (auto q = queue_.begin(); q != queue_.end();) {
    if (q->stream == stream) {
      queued_bytes_ -= q->data.size();
      q = queue_.erase(q);
    } else {
      ++q;
    }
  }
  channels_.erase(it);
  if (announced) emit(SctpChannelClosed{stream});
}

void SctpTransport::handle_message(std::uint16_t stream, std::uint32_t ppid, Bytes data) {
  bytes_received_ += data.size();
  switch (static_cast<Ppid>(ppid)) {
    case Ppid::dcep:
      handle_dcep(stream, std::move(data));
      return;
    case Ppid::string:
    case Ppid::binary:
    case Ppid::string_empty:
    case Ppid::binary_empty: {
      auto it = channels_.find(stream);
      if (it == channels_.end() || !it->second.announced) {
        ++dropped_;
        return;
      }
      const auto kind = static_cast<Ppid>(ppid);
      const bool binary = kind == Ppid::binary || kind == Ppid::binary_empty;
      // RFC 8831 section 6.6: an empty message travels as one ignored byte.
      if (kind == Ppid::string_empty || kind == Ppid::binary_empty) data.clear();
      emit(SctpMessage{stream, std::move(data), binary});
      return;
    }
  }
  ++dropped_;  // deprecated partial PPIDs and unknown ones
}

void SctpTransport::handle_dcep(std::uint16_t stream, Bytes data) {
  if (is_dcep_ack(data)) {
    auto it = channels_.find(stream);
    if (it == channels_.end() || it->second.acked) return;
    it->second.acked = true;
    it->second.announced = true;
    emit(SctpChannelOpen{stream, it->second.options, false});
    return;
  }
  auto open = read_dcep_open(data);
  if (!open) {
    log::warn("rtc", "bad DCEP message on stream {}: {}", stream, open.error().message);
    return;
  }
  // RFC 8832 section 6: the peer opens on streams of its own parity only.
  const bool peer_parity = (stream % 2 == 0) == (config_.role == DtlsRole::server);
  if (!peer_parity || channels_.contains(stream)) {
    log::warn("rtc", "DCEP open on stream {} refused", stream);
    return;
  }
  Channel& ch = channels_[stream];
  ch.options = std::move(open->options);
  ch.acked = true;
  ch.announced = true;
  ch.open_sent = true;
  const Bytes ack = write_dcep_ack();
  if (!try_send(stream, Ppid::dcep, ack)) log::warn("rtc", "DCEP ack on stream {} could not be sent", stream);
  emit(SctpChannelOpen{stream, ch.options, true});
}

Result<std::uint16_t> SctpTransport::open_channel(DataChannelOptions options) {
  auto msg = write_dcep_open(options);
  if (!msg) return fail(msg.error());
  std::uint16_t stream = config_.role == DtlsRole::client ? 0 : 1;
  while (stream < kStreams && channels_.contains(stream)) stream += 2;
  if (stream >= kStreams) return fail("no free data channel stream");
  Channel& ch = channels_[stream];
  ch.options = std::move(options);
  if (connected_) send_pending_opens();
  return stream;
}

void SctpTransport::send_pending_opens() {
  Inside inside(this);
  for (auto& [stream, ch] : channels_) {
    if (ch.open_sent) continue;
    auto msg = write_dcep_open(ch.options);
    if (!msg) continue;
    ch.open_sent = true;
    // Opens go ahead of the data queue: the channel cannot carry data before it.
    if (!try_send(stream, Ppid::dcep, *msg)) log::warn("rtc", "DCEP open on stream {} could not be sent", stream);
  }
  flush_packets();
}

bool SctpTransport::try_send(std::uint16_t stream, Ppid ppid, Packet data) {
  if (sock_ == nullptr) return false;
  const auto it = channels_.find(stream);
  const Channel* ch = it == channels_.end() ? nullptr : &it->second;
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(static_cast<std::uint32_t>(ppid));
  spa.sendv_sndinfo.snd_flags = SCTP_EOR;
  // RFC 8832 section 6: until the ACK arrives, messages stay ordered so none overtakes the OPEN.
  if (ppid != Ppid::dcep && ch != nullptr && ch->acked && !ch->options.ordered)
    spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
  if (ppid != Ppid::dcep && ch != nullptr) {
    if (ch->options.max_retransmits) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
      spa.sendv_prinfo.pr_value = *ch->options.max_retransmits;
    } else if (ch->options.max_packet_life_ms) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
      spa.sendv_prinfo.pr_value = *ch->options.max_packet_life_ms;
    }
  }
  const ssize_t n = usrsctp_sendv(sock_, data.data(), data.size(), nullptr, 0, &spa, sizeof(spa), SCTP_SENDV_SPA, 0);
  if (n < 0) return false;
  bytes_sent_ += data.size();
  return true;
}

Result<void> SctpTransport::send(std::uint16_t stream, Packet data, bool binary) {
  auto it = channels_.find(stream);
  if (it == channels_.end() || it->second.closing) return fail("the data channel is not open");
  if (data.size() > config_.remote_max_message_size) return fail("the message is larger than the peer accepts");
  Ppid ppid = binary ? Ppid::binary : Ppid::string;
  static constexpr std::uint8_t kEmpty[1] = {0};
  Packet payload = data;
  if (data.empty()) {
    ppid = binary ? Ppid::binary_empty : Ppid::string_empty;
    payload = Packet(kEmpty, 1);
  }
  const bool ready = connected_ && it->second.open_sent && queue_.empty();
  if (ready) {
    Inside inside(this);
    const bool sent = try_send(stream, ppid, payload);
    const int error = errno;
    flush_packets();
    if (sent) return {};
    if (error != EWOULDBLOCK && error != EAGAIN) return fail("the data channel message could not be sent", error);
  }
  // Copied only when it has to wait: a message the stack takes at once goes from the caller's buffer.
  if (queued_bytes_ + payload.size() > config_.send_queue_limit) return fail("the data channel send queue is full", ENOBUFS);
  queued_bytes_ += payload.size();
  it->second.buffered += data.size();
  Bytes copy;
  if (!spare_.empty()) {
    copy = std::move(spare_.back());
    spare_.pop_back();
    spare_bytes_ -= copy.capacity();
  }
  copy.assign(payload.begin(), payload.end());
  queue_.push_back(Outgoing{stream, ppid, std::move(copy), data.size()});
  return {};
}

void SctpTransport::recycle(Bytes&& b) {
  if (b.capacity() == 0 || spare_bytes_ + b.capacity() > kSpareLimit) return;
  spare_bytes_ += b.capacity();
  spare_.push_back(std::move(b));
}

void SctpTransport::uncount(std::uint16_t stream, std::size_t bytes) {
  auto it = channels_.find(stream);
  if (it == channels_.end() || bytes == 0) return;
  Channel& ch = it->second;
  const bool was_above = ch.buffered > ch.low_threshold;
  ch.buffered -= std::min(bytes, ch.buffered);
  if (was_above && ch.buffered <= ch.low_threshold) emit(SctpBufferedAmountLow{stream});
}

void SctpTransport::flush_queue() {
  while (connected_ && !queue_.empty()) {
    Outgoing& m = queue_.front();
    auto it = channels_.find(m.stream);
    if (it != channels_.end() && !it->second.open_sent) break;  // waits for its OPEN
    if (!try_send(m.stream, m.ppid, m.data)) {
      if (errno == EWOULDBLOCK || errno == EAGAIN) break;
      ++dropped_;
    }
    const std::uint16_t stream = m.stream;
    const std::size_t counted = m.counted;
    queued_bytes_ -= m.data.size();
    recycle(std::move(m.data));
    queue_.pop_front();
    uncount(stream, counted);
  }
  // Closes that waited for their channel's queued messages.
  std::vector<std::uint16_t> ready;
  for (const auto& [stream, ch] : channels_)
    if (ch.closing && !ch.reset_sent && ch.buffered == 0) ready.push_back(stream);
  for (std::uint16_t s : ready) reset_stream(s);
}

void SctpTransport::close_channel(std::uint16_t stream) {
  Inside inside(this);
  auto it = channels_.find(stream);
  if (it == channels_.end() || it->second.closing) return;
  it->second.closing = true;
  if (!connected_ || !it->second.open_sent) {
    // Nothing reached the peer yet: the channel simply ends here.
    const bool announced = it->second.announced;
    channels_.erase(it);
    if (announced) emit(SctpChannelClosed{stream});
    return;
  }
  if (it->second.buffered == 0) reset_stream(stream);
  flush_packets();
}

void SctpTransport::reset_stream(std::uint16_t stream) {
  Inside inside(this);
  auto it = channels_.find(stream);
  if (it != channels_.end()) it->second.reset_sent = true;
  if (sock_ == nullptr || !connected_) return;
  alignas(sctp_reset_streams) std::uint8_t raw[sizeof(sctp_reset_streams) + sizeof(std::uint16_t)] = {};
  auto* srs = reinterpret_cast<sctp_reset_streams*>(raw);
  srs->srs_assoc_id = SCTP_ALL_ASSOC;
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = 1;
  std::memcpy(raw + sizeof(sctp_reset_streams), &stream, sizeof(stream));
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, raw, sizeof(raw)) != 0)
    log::warn("rtc", "sctp stream {} reset failed: {}", stream, std::strerror(errno));
  flush_packets();
}

std::size_t SctpTransport::buffered_amount(std::uint16_t stream) const {
  auto it = channels_.find(stream);
  return it == channels_.end() ? 0 : it->second.buffered;
}

void SctpTransport::set_buffered_amount_low_threshold(std::uint16_t stream, std::size_t bytes) {
  if (auto it = channels_.find(stream); it != channels_.end()) it->second.low_threshold = bytes;
}

void SctpTransport::close() {
  if (sock_ == nullptr) return;
  Inside inside(this);
  {
    std::lock_guard lock(g_registry_mu);
    if (auto it = registry().find(id_); it != registry().end()) it->second.wake = nullptr;
  }
  usrsctp_set_upcall(sock_, nullptr, nullptr);
  usrsctp_close(sock_);  // SO_LINGER 0: sends ABORT
  sock_ = nullptr;
  flush_packets();
  connected_ = false;
  queue_.clear();
  queued_bytes_ = 0;
  spare_.clear();
  spare_bytes_ = 0;
  channels_.clear();
  set_state(State::closed);
}

}  // namespace pontra::rtc
