#include "engine/rtc/ice_transport.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <nice/agent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "engine/log/log.hpp"
#include "engine/rtc/ice_server.hpp"
#include "engine/rtc/turn_tunnel.hpp"

namespace pontra::rtc {
namespace {

constexpr std::string_view kIceLog = "rtc::ice";
constexpr guint kComponent = 1;  // one component: RTP and RTCP are multiplexed, everything is bundled
constexpr std::size_t kMaxServerUrls = 32;
constexpr std::size_t kMaxRelays = NICE_CANDIDATE_MAX_TURN_SERVERS;
constexpr std::size_t kMaxCandidateLine = 1024;
// A fast path delivers a whole congestion window in one burst; the system's default UDP buffers (about 200 KiB)
// overflow under it, and every datagram lost there halves the sender's window. The kernel caps the value.
constexpr gint kSocketBuffer = 4 << 20;
// Bytes of datagrams waiting for the agent's thread; beyond it a datagram is lost as on a full socket.
constexpr std::size_t kMaxOutboxBytes = 4u << 20;
// Datagrams per call into the agent: one system call for many of them.
constexpr std::size_t kSendBatch = 64;
// One segmented send (UDP_SEGMENT) carries at most this many datagrams, and at most kMaxSegmentedBytes: the limits
// of the oldest kernels that segment.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65000;
// Datagrams per receive call on our own socket, each slot as large as a UDP datagram can be: only the pages a
// datagram touches become resident.
constexpr std::size_t kReceiveBatch = 32;
constexpr std::size_t kReceiveSlot = 65536;
// Within one drain, what the layers above answered leaves after at most this many datagrams.
constexpr std::size_t kAnswerEvery = 64;

// Steers datagrams between the agent's socket (index 0 of the port's reuse group) and ours (index 1) by their
// first byte (RFC 7983): DTLS (20-63) and RTP/RTCP (128-191) to us, STUN, TURN channel data and anything else to
// the agent, which so still answers and sends the connectivity and consent checks. An empty datagram goes to the
// agent as well: a load past the end ends the program with 0.
constexpr sock_filter kSteer[] = {
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 20, 0, 4),
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 64, 0, 2),
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 128, 0, 2),
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 192, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, 1),
    BPF_STMT(BPF_RET | BPF_K, 0),
};

// Datagrams laid end to end, with their lengths: one buffer reused for all of them instead of one each.
struct Datagrams {
  Bytes data;
  std::vector<std::size_t> sizes;
  void clear() {
    data.clear();
    sizes.clear();
  }
};

struct StateItem {
  Transport::State state;
};
using Item = std::variant<StateItem, IceEvent>;
// A state change or event, and how many received datagrams came before it.
struct Queued {
  std::size_t after_packets;
  Item item;
};

struct Server {
  IceServerUrl url;
  std::string text;  // the URL as given, for error events
  std::string username;
  std::string credential;
  std::string ip;  // canonical address text once known
};

// Runs `f` on the context's thread.
void run_on(GMainContext* ctx, std::function<void()> f) {
  auto* heap = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      ctx, G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

// Widens the buffers of the socket the selected pair sends and receives on; TCP and relayed pairs have none.
void widen_socket_buffers(NiceAgent* agent, guint stream) {
  GSocket* socket = nice_agent_get_selected_socket(agent, stream, kComponent);
  if (socket == nullptr) return;
  for (gint option : {SO_RCVBUF, SO_SNDBUF}) {
    GError* err = nullptr;
    if (!g_socket_set_option(socket, SOL_SOCKET, option, kSocketBuffer, &err))
      log::debug(kIceLog, "bufor gniazda ICE bez zmian: {}", err != nullptr ? err->message : "");
    g_clear_error(&err);
  }
  g_object_unref(socket);
}

std::string address_text(const NiceAddress& a) {
  char buf[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&a, buf);
  return buf;
}

// The canonical text of an address literal, or empty when `s` is not one.
std::string canonical_ip(const std::string& s) {
  GInetAddress* a = g_inet_address_new_from_string(s.c_str());
  if (a == nullptr) return {};
  gchar* text = g_inet_address_to_string(a);
  std::string out = text;
  g_free(text);
  g_object_unref(a);
  return out;
}

}  // namespace

struct IceTransport::Core {
  IceConfig cfg;
  Wake wake;
  std::vector<Server> servers;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  NiceAgent* agent = nullptr;
  guint stream = 0;
  std::thread thread;
  std::unique_ptr<TurnTunnel> tunnel;  // set on the agent's thread before gathering; read-only afterwards

  // The queue between the agent's thread and the owner's strand.
  std::mutex mu;
  std::deque<Queued> items;
  Datagrams inbox;
  Datagrams spare_inbox;  // the owner's strand only: the last batch's buffers, kept for their capacity
  std::uint64_t dropped = 0;
  std::uint64_t dropped_unlogged = 0;
  std::chrono::steady_clock::time_point last_drop_log{};
  bool wake_pending = false;

  // Datagrams from the owner's strand, sent on the agent's thread: the strand goes on at once, the agent sends a
  // whole burst with one lock and few system calls, and its sending never contends with its receiving.
  std::mutex out_mu;
  Datagrams out;
  bool out_scheduled = false;
  std::uint64_t out_dropped = 0;
  Datagrams sending;  // the agent's thread only
  std::vector<GOutputVector> vectors;
  std::vector<NiceOutputMessage> messages;

  // The selected pair's own UDP socket and remote address, when the pair is neither relayed nor over TCP: bursts
  // then go out as segmented sends, in which the kernel builds runs of equal datagrams from one buffer. The
  // datagrams on the wire are the ones the agent would have sent. The descriptor is a duplicate of the agent's,
  // so the agent closing its own can never leave this one naming another file. Set and used on the agent's thread.
  int direct = -1;
  sockaddr_storage direct_to{};
  socklen_t direct_to_len = 0;
  bool segmenting = true;  // off after the kernel refused a segmented send
  std::vector<mmsghdr> direct_msgs;
  std::vector<iovec> direct_iov;
  struct SegmentControl {
    alignas(cmsghdr) std::uint8_t bytes[CMSG_SPACE(sizeof(std::uint16_t))];
  };
  std::vector<SegmentControl> direct_ctl;
  std::vector<std::size_t> direct_counts;  // datagrams in each send
  std::vector<std::uint16_t> direct_segs;  // their size, the last one's aside

  // Our own socket on the selected pair's local address, read with many datagrams per call where the agent reads
  // one per call and polls again between them. It shares the port with the agent's socket through SO_REUSEPORT, and
  // kSteer keeps on the agent's socket what the agent must see. None when the kernel refuses a step: the agent then
  // receives everything. Set and used on the agent's thread.
  int reader = -1;
  int reader_shared = -1;  // a duplicate of the agent's socket, whose SO_REUSEPORT goes off with the reader
  sockaddr_storage reader_local{};
  socklen_t reader_local_len = 0;
  GSource* reader_source = nullptr;
  std::unique_ptr<std::uint8_t[]> reader_buf;
  std::vector<mmsghdr> reader_msgs;
  std::vector<iovec> reader_iov;
  std::vector<sockaddr_storage> reader_from;
  struct GroControl {
    alignas(cmsghdr) std::uint8_t bytes[CMSG_SPACE(sizeof(int))];
  };
  std::vector<GroControl> reader_ctl;
  std::atomic<std::uint64_t> read_directly{0};

  // Touched only on the agent's thread.
  int pending_lookups = 0;
  std::vector<GCancellable*> lookup_cancels;
  bool gather_started = false;
  std::atomic<bool> gathering_reported{false};
  GSource* gather_timer = nullptr;
  bool closing = false;
  std::atomic<bool> dropping{false};
  bool close_done = false;
  GSource* close_timer = nullptr;

  // On the owner's strand; `hold` leaves the queue for a later `kick`.
  bool queue_out(Packet p, bool hold) {
    bool schedule = false;
    {
      std::lock_guard lock(out_mu);
      if (out.data.size() + p.size() > kMaxOutboxBytes) {
        ++out_dropped;
        return false;
      }
      out.data.insert(out.data.end(), p.begin(), p.end());
      out.sizes.push_back(p.size());
      schedule = !hold && !std::exchange(out_scheduled, true);
    }
    if (schedule) run_on(ctx, [this] { send_out(); });
    return true;
  }

  // On the owner's strand: what was held goes to the agent's thread.
  void kick() {
    {
      std::lock_guard lock(out_mu);
      if (out.sizes.empty() || std::exchange(out_scheduled, true)) return;
    }
    run_on(ctx, [this] { send_out(); });
  }

  // On the agent's thread: everything queued so far, in order. What the socket does not take is lost, as a
  // datagram would be.
  void send_out() {
    {
      std::lock_guard lock(out_mu);
      std::swap(out, sending);
      out_scheduled = false;
    }
    const std::size_t n = sending.sizes.size();
    if (!closing && n > 0) {
      std::size_t done = 0;
      std::size_t offset = 0;
      if (direct >= 0) done = send_direct(offset);
      if (done < n) send_through_agent(done, offset);
    }
    sending.clear();
  }

  // Groups the burst into runs of equal datagrams (the last of a run may be shorter) and sends them with one
  // system call; returns how many datagrams are done, `offset` past their bytes. What the socket does not take is
  // lost; a refused segmented send leaves the rest to the agent.
  std::size_t send_direct(std::size_t& offset) {
    const std::size_t n = sending.sizes.size();
    direct_msgs.clear();
    direct_iov.clear();
    direct_ctl.clear();
    direct_counts.clear();
    direct_segs.clear();
    for (std::size_t i = 0, at = 0; i < n;) {
      const std::size_t seg = sending.sizes[i];
      std::size_t count = 1;
      std::size_t bytes = seg;
      if (segmenting) {
        while (i + count < n && count < kMaxSegments && bytes + sending.sizes[i + count] <= kMaxSegmentedBytes) {
          const std::size_t next = sending.sizes[i + count];
          if (next > seg) break;
          bytes += next;
          ++count;
          if (next < seg) break;  // a shorter datagram ends the run
        }
      }
      direct_iov.push_back(iovec{sending.data.data() + at, bytes});
      direct_ctl.emplace_back();
      direct_counts.push_back(count);
      direct_segs.push_back(static_cast<std::uint16_t>(seg));
      at += bytes;
      i += count;
    }
    const std::size_t groups = direct_counts.size();
    direct_msgs.resize(groups);
    for (std::size_t g = 0; g < groups; ++g) {
      msghdr& h = direct_msgs[g].msg_hdr;
      h = msghdr{};
      h.msg_name = &direct_to;
      h.msg_namelen = direct_to_len;
      h.msg_iov = &direct_iov[g];
      h.msg_iovlen = 1;
      if (direct_counts[g] > 1) {
        h.msg_control = direct_ctl[g].bytes;
        h.msg_controllen = sizeof direct_ctl[g].bytes;
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        std::memcpy(CMSG_DATA(c), &direct_segs[g], sizeof direct_segs[g]);
      }
    }
    std::size_t done = 0;
    std::size_t g = 0;
    while (g < groups) {
      const int sent = ::sendmmsg(direct, direct_msgs.data() + g, static_cast<unsigned>(groups - g), MSG_DONTWAIT);
      if (sent <= 0) {
        const int e = errno;
        if (sent < 0 && e == EINTR) continue;
        if (sent < 0 && (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS)) {
          // A full socket: the rest is lost, as a datagram would be.
          std::lock_guard lock(out_mu);
          for (; g < groups; ++g) out_dropped += direct_counts[g];
          return sending.sizes.size();
        }
        // Refused (no segmentation on this path, a datagram above its MTU, ...): the agent sends the rest one by
        // one from now on.
        if (segmenting) log::debug(kIceLog, "wysylka segmentowa UDP odrzucona: {}", std::strerror(e));
        segmenting = false;
        break;
      }
      for (int k = 0; k < sent; ++k, ++g) {
        done += direct_counts[g];
        offset += direct_iov[g].iov_len;
      }
    }
    return done;
  }

  // Datagrams from `first` on (at byte `offset`) through the agent.
  void send_through_agent(std::size_t first, std::size_t offset) {
    const std::size_t n = sending.sizes.size();
    {
      vectors.resize(n);
      messages.resize(n);
      for (std::size_t i = first; i < n; ++i) {
        vectors[i] = GOutputVector{sending.data.data() + offset, sending.sizes[i]};
        messages[i] = NiceOutputMessage{&vectors[i], 1};
        offset += sending.sizes[i];
      }
      std::size_t done = first;
      while (done < n) {
        const auto count = static_cast<guint>(std::min(kSendBatch, n - done));
        const gint sent = nice_agent_send_messages_nonblocking(agent, stream, kComponent, messages.data() + done, count,
                                                               nullptr, nullptr);
        if (sent <= 0) break;
        done += static_cast<std::size_t>(sent);
      }
      if (done < n) {
        std::lock_guard lock(out_mu);
        out_dropped += n - done;
      }
    }
  }

  // On the agent's thread: the selected pair's socket, when bursts may go out on it directly; `usable` false
  // leaves everything to the agent.
  void refresh_direct(bool usable) {
    if (direct >= 0) ::close(direct);
    direct = -1;
    direct_to_len = 0;
    if (usable && !closing) find_direct();
    refresh_reader();
  }

  void find_direct() {
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    if (!nice_agent_get_selected_pair(agent, stream, kComponent, &local, &remote) || remote == nullptr) return;
    direct_to = sockaddr_storage{};
    nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&direct_to));
    if (direct_to.ss_family == AF_INET)
      direct_to_len = sizeof(sockaddr_in);
    else if (direct_to.ss_family == AF_INET6)
      direct_to_len = sizeof(sockaddr_in6);
    else
      return;
    // None for relayed and TCP pairs: the agent frames what they carry.
    GSocket* socket = nice_agent_get_selected_socket(agent, stream, kComponent);
    if (socket == nullptr) return;
    direct = ::fcntl(g_socket_get_fd(socket), F_DUPFD_CLOEXEC, 0);
    g_object_unref(socket);
  }

  // On the agent's thread, after `direct` changed: a reader on its local address, kept while that stays the same.
  void refresh_reader() {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (direct < 0 || ::getsockname(direct, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      stop_reader();
      return;
    }
    if (reader >= 0 && len == reader_local_len && std::memcmp(&local, &reader_local, len) == 0) return;
    stop_reader();
    // On a port bound with SO_REUSEADDR our socket would join without the reuse group and its steering.
    int reuse = 1;
    socklen_t reuse_len = sizeof reuse;
    if (::getsockopt(direct, SOL_SOCKET, SO_REUSEADDR, &reuse, &reuse_len) != 0 || reuse != 0) return;
    const int on = 1;
    if (::setsockopt(direct, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return;
    reader_shared = ::fcntl(direct, F_DUPFD_CLOEXEC, 0);
    reader = ::socket(local.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bool ok = reader >= 0 && reader_shared >= 0 && ::setsockopt(reader, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
    if (ok && local.ss_family == AF_INET6) {
      int v6only = 0;
      socklen_t v6_len = sizeof v6only;
      ok = ::getsockopt(direct, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &v6_len) == 0 &&
           ::setsockopt(reader, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) == 0;
    }
    if (ok) {
      const int buffer = kSocketBuffer;  // the kernel caps it
      (void)::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
      // Runs of equal datagrams may arrive as one (the peer's segmented sends stay whole over loopback, the
      // kernel coalesces others); push_received cuts them apart again. Without it each arrives alone.
      (void)::setsockopt(reader, SOL_UDP, UDP_GRO, &on, sizeof on);
    }
    // Until the program is attached the group spreads datagrams by their addresses; what lands on the wrong
    // socket in that moment is lost or delivered by the agent, as a reordered datagram would be.
    ok = ok && ::bind(reader, reinterpret_cast<const sockaddr*>(&local), len) == 0;
    sock_fprog steer{static_cast<unsigned short>(std::size(kSteer)), const_cast<sock_filter*>(kSteer)};
    ok = ok && ::setsockopt(reader, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &steer, sizeof steer) == 0;
    if (!ok) {
      log::debug(kIceLog, "wlasne gniazdo odbioru ICE niedostepne: {}", std::strerror(errno));
      stop_reader();
      return;
    }
    reader_local = local;
    reader_local_len = len;
    if (!reader_buf) {
      reader_buf.reset(new std::uint8_t[kReceiveBatch * kReceiveSlot]);
      reader_msgs.resize(kReceiveBatch);
      reader_iov.resize(kReceiveBatch);
      reader_from.resize(kReceiveBatch);
      reader_ctl.resize(kReceiveBatch);
    }
    reader_source = g_unix_fd_source_new(reader, G_IO_IN);
    g_source_set_callback(reader_source, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer d) -> gboolean {
                            static_cast<Core*>(d)->read_own();
                            return G_SOURCE_CONTINUE;
                          }),
                          this, nullptr);
    g_source_attach(reader_source, ctx);
  }

  void stop_reader() {
    if (reader_source != nullptr) {
      g_source_destroy(reader_source);
      g_source_unref(reader_source);
      reader_source = nullptr;
    }
    if (reader >= 0) ::close(reader);
    reader = -1;
    reader_local_len = 0;
    if (reader_shared >= 0) {
      // Nobody else may join the agent's port any more.
      const int off = 0;
      (void)::setsockopt(reader_shared, SOL_SOCKET, SO_REUSEPORT, &off, sizeof off);
      ::close(reader_shared);
    }
    reader_shared = -1;
  }

  // What kSteer gives our socket.
  static bool steered_to_us(std::uint8_t first) { return (first >= 20 && first < 64) || (first >= 128 && first < 192); }

  static bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
      const auto& x = reinterpret_cast<const sockaddr_in&>(a);
      const auto& y = reinterpret_cast<const sockaddr_in&>(b);
      return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
      const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
      const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
      return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return false;
  }

  // On the agent's thread when our socket is readable: a few batches, then the agent's own sources get their turn.
  // Only the selected pair's remote is heard here, as on the agent's socket nothing else would reach the pair.
  void read_own() {
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds && reader >= 0; ++round) {
      for (std::size_t i = 0; i < kReceiveBatch; ++i) {
        reader_iov[i] = iovec{reader_buf.get() + i * kReceiveSlot, kReceiveSlot};
        msghdr& h = reader_msgs[i].msg_hdr;
        h = msghdr{};
        h.msg_name = &reader_from[i];
        h.msg_namelen = sizeof reader_from[i];
        h.msg_iov = &reader_iov[i];
        h.msg_iovlen = 1;
        h.msg_control = reader_ctl[i].bytes;
        h.msg_controllen = sizeof reader_ctl[i].bytes;
      }
      const int n = ::recvmmsg(reader, reader_msgs.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (!dropping.load(std::memory_order_relaxed)) push_received(static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < kReceiveBatch) return;
    }
  }

  void push_received(std::size_t n) {
    bool notify = false;
    std::uint64_t report = 0;
    std::uint64_t read = 0;
    {
      std::lock_guard lock(mu);
      for (std::size_t i = 0; i < n; ++i) {
        mmsghdr& m = reader_msgs[i];
        if ((m.msg_hdr.msg_flags & MSG_TRUNC) != 0 || !same_address(reader_from[i], direct_to)) continue;
        const auto* p = static_cast<const std::uint8_t*>(m.msg_hdr.msg_iov->iov_base);
        std::size_t segment = m.msg_len;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr); c != nullptr; c = CMSG_NXTHDR(&m.msg_hdr, c)) {
          if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0) segment = static_cast<std::size_t>(size);
        }
        // The datagrams of a coalesced run, each as it was sent.
        for (std::size_t at = 0; at < m.msg_len; at += segment) {
          const std::size_t len = std::min<std::size_t>(segment, m.msg_len - at);
          ++read;
          if (steered_to_us(p[at])) notify = enqueue_locked(p + at, len, report) || notify;
        }
      }
    }
    read_directly.fetch_add(read, std::memory_order_relaxed);
    after_enqueue(notify, report);
  }

  void push(Item item) {
    bool notify = false;
    {
      std::lock_guard lock(mu);
      items.push_back(Queued{inbox.sizes.size(), std::move(item)});
      notify = !std::exchange(wake_pending, true);
    }
    if (notify && wake) wake();
  }

  void push_packet(const std::uint8_t* p, std::size_t len) {
    bool notify = false;
    std::uint64_t report = 0;
    {
      std::lock_guard lock(mu);
      notify = enqueue_locked(p, len, report);
    }
    after_enqueue(notify, report);
  }

  // Under `mu`: true when the owner must be woken; `report` the drops to log once the lock is released.
  bool enqueue_locked(const std::uint8_t* p, std::size_t len, std::uint64_t& report) {
    if (inbox.sizes.size() >= cfg.max_queued_packets) {
      ++dropped;
      ++dropped_unlogged;
      const auto now = std::chrono::steady_clock::now();
      if (now - last_drop_log >= std::chrono::seconds(1)) {
        last_drop_log = now;
        report = dropped_unlogged;
        dropped_unlogged = 0;
      }
      return false;
    }
    inbox.data.insert(inbox.data.end(), p, p + len);
    inbox.sizes.push_back(len);
    return !std::exchange(wake_pending, true);
  }

  void after_enqueue(bool notify, std::uint64_t report) {
    if (report > 0) log::warn(kIceLog, "kolejka pakietow ICE pelna: odrzucono {} pakietow", report);
    if (notify && wake) wake();
  }

  CandidateInfo info_of(const NiceCandidate* c, bool local) const {
    CandidateInfo info;
    switch (c->type) {
      case NICE_CANDIDATE_TYPE_HOST:
        info.type = CandidateType::host;
        break;
      case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
        info.type = CandidateType::srflx;
        break;
      case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
        info.type = CandidateType::prflx;
        break;
      case NICE_CANDIDATE_TYPE_RELAYED:
        info.type = CandidateType::relay;
        break;
    }
    switch (c->transport) {
      case NICE_CANDIDATE_TRANSPORT_UDP:
        info.protocol = CandidateProtocol::udp;
        break;
      case NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE:
        info.protocol = CandidateProtocol::tcp;
        info.tcp_type = "active";
        break;
      case NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE:
        info.protocol = CandidateProtocol::tcp;
        info.tcp_type = "passive";
        break;
      case NICE_CANDIDATE_TRANSPORT_TCP_SO:
        info.protocol = CandidateProtocol::tcp;
        info.tcp_type = "so";
        break;
    }
    info.address = address_text(c->addr);
    info.port = static_cast<std::uint16_t>(nice_address_get_port(&c->addr));
    info.priority = c->priority;
    info.foundation = c->foundation;
    if (local && info.type == CandidateType::relay) {
      // Allocations over TCP and TLS pass through the tunnel, which saw their relayed addresses; any other
      // allocation was made over UDP.
      std::optional<RelayProtocol> via;
      if (tunnel) via = tunnel->relay_protocol_of(TransportAddress{info.address, info.port});
      info.relay_protocol = via.value_or(RelayProtocol::udp);
    }
    return info;
  }

  // --- on the agent's thread ---

  void start_gather() {
    if (closing || gather_started) return;
    gather_started = true;
    gather_timer = g_timeout_source_new(static_cast<guint>(cfg.gather_timeout.count()));
    g_source_set_callback(
        gather_timer,
        [](gpointer d) -> gboolean {
          auto* core = static_cast<Core*>(d);
          if (!core->closing && !core->gathering_reported.exchange(true)) {
            log::debug(kIceLog, "zbieranie kandydatow ICE zakonczone po czasie");
            core->push(IceEvent(IceGatheringDone{}));
          }
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(gather_timer, ctx);
    for (std::size_t i = 0; i < servers.size(); ++i) {
      Server& s = servers[i];
      s.ip = canonical_ip(s.url.host);
      if (!s.ip.empty()) continue;
      lookup(i);
    }
    if (pending_lookups == 0) configure_and_gather();
  }

  struct Lookup {
    Core* core;
    std::size_t index;
    GCancellable* cancel;
    GSource* timer;
  };

  void lookup(std::size_t index) {
    auto* l = new Lookup{this, index, g_cancellable_new(), g_timeout_source_new(cfg.resolve_timeout.count())};
    ++pending_lookups;
    lookup_cancels.push_back(l->cancel);
    g_source_set_callback(
        l->timer,
        [](gpointer d) -> gboolean {
          g_cancellable_cancel(static_cast<GCancellable*>(d));
          return G_SOURCE_REMOVE;
        },
        l->cancel, nullptr);
    g_source_attach(l->timer, ctx);
    GResolver* resolver = g_resolver_get_default();
    g_resolver_lookup_by_name_async(resolver, servers[index].url.host.c_str(), l->cancel, &Core::lookup_done, l);
    g_object_unref(resolver);
  }

  static void lookup_done(GObject* source, GAsyncResult* res, gpointer data) {
    auto* l = static_cast<Lookup*>(data);
    Core* core = l->core;
    GError* err = nullptr;
    GList* addrs = g_resolver_lookup_by_name_finish(G_RESOLVER(source), res, &err);
    GInetAddress* chosen = nullptr;
    for (GList* it = addrs; it != nullptr; it = it->next) {
      auto* a = G_INET_ADDRESS(it->data);
      if (chosen == nullptr || (g_inet_address_get_family(a) == G_SOCKET_FAMILY_IPV4 &&
                                g_inet_address_get_family(chosen) != G_SOCKET_FAMILY_IPV4))
        chosen = a;
    }
    if (chosen != nullptr) {
      gchar* text = g_inet_address_to_string(chosen);
      core->servers[l->index].ip = text;
      g_free(text);
    }
    g_resolver_free_addresses(addrs);
    g_clear_error(&err);
    g_source_destroy(l->timer);
    g_source_unref(l->timer);
    std::erase(core->lookup_cancels, l->cancel);
    g_object_unref(l->cancel);
    delete l;
    if (--core->pending_lookups > 0) return;
    if (core->closing)
      core->finish_close();
    else
      core->configure_and_gather();
  }

  const Server* server_for(const TunnelRoute& route) const {
    for (const auto& s : servers)
      if (s.url.turn && s.ip == route.server.ip && s.url.port == route.server.port &&
          (s.url.transport == RelayProtocol::tls) == route.tls)
        return &s;
    return nullptr;
  }

  void configure_and_gather() {
    if (closing) return;
    std::vector<const Server*> relays;
    std::vector<TunnelRoute> routes;
    bool stun_set = false;
    for (const auto& s : servers) {
      if (s.ip.empty()) {
        push(IceEvent(IceCandidateError{s.text, "nie udalo sie ustalic adresu serwera"}));
        continue;
      }
      if (!s.url.turn) {
        // libnice takes one STUN server; later ones add nothing it could use.
        if (!stun_set && !cfg.relay_only) {
          g_object_set(agent, "stun-server", s.ip.c_str(), "stun-server-port", guint{s.url.port}, nullptr);
          stun_set = true;
        }
        continue;
      }
      if (relays.size() >= kMaxRelays) {
        log::debug(kIceLog, "za duzo serwerow TURN, pomijam {}", s.text);
        continue;
      }
      if (s.url.transport != RelayProtocol::udp) {
        TunnelRoute route{TransportAddress{s.ip, s.url.port}, s.url.transport == RelayProtocol::tls, s.url.host};
        // The agent names only an address when it asks the tunnel for a server, so one address cannot be both a
        // TCP and a TLS server; TLS wins and the TCP one is reported as skipped below.
        auto same =
            std::find_if(routes.begin(), routes.end(), [&](const TunnelRoute& r) { return r.server == route.server; });
        if (same == routes.end()) {
          routes.push_back(route);
        } else if (route.tls && !same->tls) {
          *same = route;
        } else {
          push(IceEvent(IceCandidateError{s.text, "serwer TURN pominiety"}));
          continue;
        }
      }
      relays.push_back(&s);
    }
    if (!routes.empty()) {
      TurnTunnel::Config tc;
      tc.routes = routes;
      tc.trust_anchors_pem = cfg.trust_anchors_pem;
      tc.connect_timeout = cfg.relay_connect_timeout;
      tc.on_error = [this](const TunnelRoute& route, const std::string& why) {
        const Server* s = server_for(route);
        push(IceEvent(IceCandidateError{s != nullptr ? s->text : route.server.ip, why}));
      };
      auto t = TurnTunnel::start(std::move(tc));
      if (t) {
        tunnel = std::move(*t);
        g_object_set(agent, "proxy-type", NICE_PROXY_TYPE_SOCKS5, "proxy-ip", "127.0.0.1", "proxy-port",
                     guint{tunnel->port()}, "proxy-username", tunnel->username().c_str(), "proxy-password",
                     tunnel->password().c_str(), nullptr);
      } else {
        log::warn(kIceLog, "{}", t.error().message);
      }
    }
    for (const Server* s : relays) {
      if (s->url.transport != RelayProtocol::udp) {
        const bool tls = s->url.transport == RelayProtocol::tls;
        bool usable = false;
        for (const auto& r : routes)
          if (r.server == TransportAddress{s->ip, s->url.port} && r.tls == tls) usable = tunnel != nullptr;
        if (!usable) {
          push(IceEvent(IceCandidateError{s->text, "serwer TURN pominiety"}));
          continue;
        }
      }
      const NiceRelayType type =
          s->url.transport == RelayProtocol::udp ? NICE_RELAY_TYPE_TURN_UDP : NICE_RELAY_TYPE_TURN_TCP;
      if (!nice_agent_set_relay_info(agent, stream, kComponent, s->ip.c_str(), s->url.port, s->username.c_str(),
                                     s->credential.c_str(), type))
        push(IceEvent(IceCandidateError{s->text, "agent ICE odrzucil serwer TURN"}));
    }
    bool gathered = nice_agent_gather_candidates(agent, stream);
    if (!gathered && cfg.port != 0) {
      // The fixed port was free when it was chosen (a session checks its router port as it starts), but another
      // program may have taken it before the offer came: a port the system picks keeps the connection possible,
      // as when the port was taken from the start; only the router's mapping to the fixed port is of no use then.
      log::warn(kIceLog, "port {} zajety - kandydaci ICE na porcie wybranym przez system", cfg.port);
      nice_agent_set_port_range(agent, stream, kComponent, 0, 0);
      gathered = nice_agent_gather_candidates(agent, stream);
    }
    if (!gathered) {
      log::warn(kIceLog, "zbieranie kandydatow ICE nie powiodlo sie");
      push(IceEvent(IceCandidateError{"", "zbieranie kandydatow nie powiodlo sie"}));
      push(StateItem{State::failed});
    }
  }

  void begin_close() {
    if (closing) return;
    refresh_direct(false);
    closing = true;
    // A cancelled lookup still ends in lookup_done, which then finishes the close.
    for (GCancellable* c : lookup_cancels) g_cancellable_cancel(c);
    g_signal_handlers_disconnect_by_data(agent, this);
    // The receive callback stays attached: without it the agent stops reading its sockets and would never hear
    // the TURN servers confirm the release. on_recv drops what comes from now on.
    dropping.store(true);
    close_timer = g_timeout_source_new(static_cast<guint>(cfg.close_timeout.count()));
    g_source_set_callback(
        close_timer,
        [](gpointer d) -> gboolean {
          static_cast<Core*>(d)->finish_close();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(close_timer, ctx);
    // Releases TURN allocations so relay ports are not left behind on the servers.
    nice_agent_close_async(
        agent, [](GObject*, GAsyncResult*, gpointer d) { static_cast<Core*>(d)->finish_close(); }, this);
  }

  void finish_close() {
    if (close_done || pending_lookups > 0) return;
    close_done = true;
    for (GSource** timer : {&close_timer, &gather_timer}) {
      if (*timer == nullptr) continue;
      g_source_destroy(*timer);
      g_source_unref(*timer);
      *timer = nullptr;
    }
    // On the agent's own thread, so no callback of this stream is running or can still start.
    nice_agent_attach_recv(agent, stream, kComponent, ctx, nullptr, nullptr);
    nice_agent_remove_stream(agent, stream);
    push(StateItem{State::closed});
    g_main_loop_quit(loop);
  }

  // --- libnice signals, on the agent's thread or inside an agent call ---

  static void on_candidate(NiceAgent* agent, NiceCandidate* c, gpointer data) {
    auto* core = static_cast<Core*>(data);
    if (c->stream_id != core->stream || c->component_id != kComponent) return;
    gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, c);
    if (sdp == nullptr) return;
    std::string line = sdp;
    g_free(sdp);
    if (line.rfind("a=", 0) == 0) line.erase(0, 2);
    core->push(IceEvent(IceLocalCandidate{std::move(line), core->info_of(c, true)}));
  }

  static void on_gathering_done(NiceAgent*, guint stream, gpointer data) {
    auto* core = static_cast<Core*>(data);
    if (stream == core->stream && !core->gathering_reported.exchange(true)) core->push(IceEvent(IceGatheringDone{}));
  }

  static void on_component_state(NiceAgent*, guint stream, guint component, guint state, gpointer data) {
    auto* core = static_cast<Core*>(data);
    if (stream != core->stream || component != kComponent) return;
    switch (state) {
      case NICE_COMPONENT_STATE_GATHERING:
      case NICE_COMPONENT_STATE_CONNECTING:
        core->push(StateItem{State::connecting});
        break;
      case NICE_COMPONENT_STATE_CONNECTED:
      case NICE_COMPONENT_STATE_READY:
        run_on(core->ctx, [core] { core->refresh_direct(true); });
        core->push(StateItem{State::connected});
        break;
      case NICE_COMPONENT_STATE_FAILED:
        // Also when the peer's consent has lapsed: nothing may be sent past the agent any more.
        run_on(core->ctx, [core] { core->refresh_direct(false); });
        core->push(StateItem{State::failed});
        break;
      case NICE_COMPONENT_STATE_DISCONNECTED:
        run_on(core->ctx, [core] { core->refresh_direct(false); });
        core->push(StateItem{State::disconnected});
        break;
      default:
        break;
    }
  }

  static void on_selected_pair(NiceAgent*, guint stream, guint component, NiceCandidate* local, NiceCandidate* remote,
                               gpointer data) {
    auto* core = static_cast<Core*>(data);
    if (stream != core->stream || component != kComponent) return;
    // The signal may come inside an agent call on another thread; the socket is looked up on the agent's.
    run_on(core->ctx, [core] { core->refresh_direct(true); });
    core->push(
        IceEvent(IceSelectedPairChanged{SelectedPair{core->info_of(local, true), core->info_of(remote, false)}}));
  }

  static void on_recv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
    auto* core = static_cast<Core*>(data);
    if (core->dropping.load(std::memory_order_relaxed)) return;
    core->push_packet(reinterpret_cast<const std::uint8_t*>(buf), len);
  }
};

Result<std::unique_ptr<IceTransport>> IceTransport::create(IceConfig config, Wake wake) {
  auto core = std::make_unique<Core>();
  std::size_t count = 0;
  for (const auto& server : config.servers) {
    for (const auto& text : server.urls) {
      if (++count > kMaxServerUrls) return fail("ICE: za duzo adresow serwerow");
      auto url = parse_ice_server_url(text);
      if (!url) return fail(url.error());
      if (url->turn && (server.username.empty() || server.credential.empty()))
        return fail("ICE: serwer TURN " + text + " bez nazwy uzytkownika lub hasla");
      core->servers.push_back(Server{*url, text, server.username, server.credential, {}});
    }
  }
  core->cfg = std::move(config);
  core->wake = std::move(wake);
  core->ctx = g_main_context_new();
  core->loop = g_main_loop_new(core->ctx, FALSE);
  core->agent = nice_agent_new_full(
      core->ctx, NICE_COMPATIBILITY_RFC5245,
      static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE | NICE_AGENT_OPTION_CONSENT_FRESHNESS));
  // The program maps its ports itself; the agent's own UPnP stays off.
  g_object_set(core->agent, "upnp", FALSE, "controlling-mode", core->cfg.role == IceRole::controlling, "ice-udp", TRUE,
               "ice-tcp", core->cfg.ice_tcp ? TRUE : FALSE, "force-relay", core->cfg.relay_only ? TRUE : FALSE,
               nullptr);
  auto dispose = [&core] {
    g_object_unref(core->agent);
    g_main_loop_unref(core->loop);
    g_main_context_unref(core->ctx);
  };
  for (const auto& a : core->cfg.local_addresses) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (!nice_address_set_from_string(&addr, a.c_str()) || !nice_agent_add_local_address(core->agent, &addr)) {
      dispose();
      return fail("ICE: nieprawidlowy adres lokalny " + a);
    }
  }
  core->stream = nice_agent_add_stream(core->agent, 1);
  if (core->stream == 0) {
    dispose();
    return fail("ICE: nie udalo sie utworzyc strumienia");
  }
  if (core->cfg.port != 0)
    nice_agent_set_port_range(core->agent, core->stream, kComponent, core->cfg.port, core->cfg.port);
  nice_agent_attach_recv(core->agent, core->stream, kComponent, core->ctx, &Core::on_recv, core.get());
  g_signal_connect(core->agent, "new-candidate-full", G_CALLBACK(&Core::on_candidate), core.get());
  g_signal_connect(core->agent, "candidate-gathering-done", G_CALLBACK(&Core::on_gathering_done), core.get());
  g_signal_connect(core->agent, "component-state-changed", G_CALLBACK(&Core::on_component_state), core.get());
  g_signal_connect(core->agent, "new-selected-pair-full", G_CALLBACK(&Core::on_selected_pair), core.get());
  Core* raw = core.get();
  core->thread = std::thread([raw] {
    g_main_context_push_thread_default(raw->ctx);
    g_main_loop_run(raw->loop);
    g_main_context_pop_thread_default(raw->ctx);
  });
  return std::unique_ptr<IceTransport>(new IceTransport(std::move(core)));
}

IceTransport::IceTransport(std::unique_ptr<Core> core) : Transport(nullptr), core_(std::move(core)) {}

IceTransport::~IceTransport() {
  close();
  if (core_->thread.joinable()) core_->thread.join();
  // After the thread: nothing runs on the context any more.
  core_->stop_reader();
  if (core_->direct >= 0) ::close(core_->direct);
  core_->tunnel.reset();
  if (core_->agent != nullptr) g_object_unref(core_->agent);
  g_main_loop_unref(core_->loop);
  g_main_context_unref(core_->ctx);
}

IceCredentials IceTransport::local_credentials() const {
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  IceCredentials out;
  if (nice_agent_get_local_credentials(core_->agent, core_->stream, &ufrag, &pwd)) {
    out.ufrag = ufrag;
    out.pwd = pwd;
  }
  g_free(ufrag);
  g_free(pwd);
  return out;
}

Result<void> IceTransport::set_remote_credentials(const IceCredentials& creds) {
  if (closing_) return fail("ICE: transport zamkniety");
  // RFC 8839 section 5.4: ice-ufrag 4 to 256 characters, ice-pwd 22 to 256.
  if (creds.ufrag.size() < 4 || creds.ufrag.size() > 256 || creds.pwd.size() < 22 || creds.pwd.size() > 256)
    return fail("ICE: nieprawidlowe dane uwierzytelniajace");
  if (!nice_agent_set_remote_credentials(core_->agent, core_->stream, creds.ufrag.c_str(), creds.pwd.c_str()))
    return fail("ICE: agent odrzucil dane uwierzytelniajace");
  return {};
}

void IceTransport::gather() {
  if (closing_) return;
  set_state(State::connecting);
  Core* core = core_.get();
  run_on(core->ctx, [core] { core->start_gather(); });
}

Result<void> IceTransport::add_remote_candidate(std::string_view line) {
  if (closing_) return fail("ICE: transport zamkniety");
  if (line.size() > kMaxCandidateLine) return fail("ICE: za dlugi kandydat");
  std::string sdp(line);
  if (sdp.rfind("a=", 0) != 0) sdp.insert(0, "a=");
  if (sdp.find_first_of("\r\n", 0) != std::string::npos || sdp.find('\0') != std::string::npos)
    return fail("ICE: nieprawidlowy kandydat");
  NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(core_->agent, core_->stream, sdp.c_str());
  if (c == nullptr) return fail("ICE: nieprawidlowy kandydat");
  if (c->component_id != kComponent) {
    nice_candidate_free(c);
    return {};
  }
  GSList* list = g_slist_append(nullptr, c);
  const int added = nice_agent_set_remote_candidates(core_->agent, core_->stream, kComponent, list);
  g_slist_free(list);
  nice_candidate_free(c);
  if (added < 0) return fail("ICE: agent odrzucil kandydata");
  return {};
}

void IceTransport::end_of_remote_candidates() {
  if (closing_) return;
  nice_agent_peer_candidate_gathering_done(core_->agent, core_->stream);
}

void IceTransport::drain() {
  std::deque<Queued> batch;
  Datagrams in = std::move(core_->spare_inbox);
  {
    std::lock_guard lock(core_->mu);
    batch.swap(core_->items);
    std::swap(in, core_->inbox);
    core_->wake_pending = false;
  }
  // What the layers above answer to this batch leaves in few bursts.
  holding_ = true;
  struct Release {
    IceTransport* t;
    ~Release() {
      t->holding_ = false;
      t->core_->kick();
    }
  } release{this};
  std::size_t next = 0;
  std::size_t offset = 0;
  auto deliver_until = [&](std::size_t count) {
    for (; next < count; ++next) {
      if (!closing_) deliver(Packet(in.data.data() + offset, in.sizes[next]));
      offset += in.sizes[next];
      // A long batch (coalesced reads bring hundreds of datagrams at once) does not hold the answers to its first
      // datagrams until its end: the peer's sender waits for them.
      if ((next + 1) % kAnswerEvery == 0) core_->kick();
    }
  };
  for (auto& [after_packets, item] : batch) {
    deliver_until(after_packets);
    if (auto* st = std::get_if<StateItem>(&item)) {
      State s = st->state;
      // Before the first connection the agent's "disconnected" only means it has not started checking.
      if (s == State::disconnected && !ever_connected_) continue;
      if (s == State::connected) ever_connected_ = true;
      if (closing_ && s != State::closed) continue;
      set_state(s);
    } else {
      auto& ev = std::get<IceEvent>(item);
      if (auto* sel = std::get_if<IceSelectedPairChanged>(&ev)) {
        selected_ = sel->pair;
        if (!closing_) widen_socket_buffers(core_->agent, core_->stream);
      }
      if (event_fn_ && !closing_) event_fn_(ev);
    }
  }
  deliver_until(in.sizes.size());
  in.clear();
  core_->spare_inbox = std::move(in);
}

bool IceTransport::outgoing(Packet packet) {
  if (closing_ || packet.empty() || state() != State::connected) return false;
  return core_->queue_out(packet, holding_);
}

void IceTransport::close() {
  if (closing_) return;
  closing_ = true;
  Core* core = core_.get();
  run_on(core->ctx, [core] { core->begin_close(); });
}

std::uint64_t IceTransport::datagrams_read_directly() const {
  return core_->read_directly.load(std::memory_order_relaxed);
}

std::uint64_t IceTransport::dropped_packets() const {
  std::uint64_t out = 0;
  {
    std::lock_guard lock(core_->out_mu);
    out = core_->out_dropped;
  }
  std::lock_guard lock(core_->mu);
  return core_->dropped + out;
}

}  // namespace pontra::rtc
