#include "support/lossy_udp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

namespace pontra::test {
namespace {

using Clock = std::chrono::steady_clock;

std::uint16_t rd16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

bool is_rtp(const std::uint8_t* p, std::size_t n) {
  return n >= 12 && p[0] >= 128 && p[0] <= 191 && (p[1] < 192 || p[1] > 223);
}

int udp_socket(const std::string& address = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("lossy front: no socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("lossy front: cannot bind");
  }
  return fd;
}

struct AddrLess {
  bool operator()(const sockaddr_in& a, const sockaddr_in& b) const {
    if (a.sin_addr.s_addr != b.sin_addr.s_addr) return a.sin_addr.s_addr < b.sin_addr.s_addr;
    return a.sin_port < b.sin_port;
  }
};

}  // namespace

ByteView turn_carried_rtp(const std::uint8_t* p, std::size_t n) {
  if (n >= 4 && p[0] >= 0x40 && p[0] <= 0x7f) {
    const std::size_t len = rd16(p + 2);
    if (len + 4 > n || !is_rtp(p + 4, len)) return {};
    return {p + 4, len};
  }
  // A STUN message: method Send (0x006) or Data (0x007) as an indication (class bits 01).
  if (n < 20 || (p[0] & 0xc0) != 0 || std::memcmp(p + 4, "\x21\x12\xa4\x42", 4) != 0) return {};
  const std::uint16_t type = rd16(p);
  if (type != 0x0016 && type != 0x0017) return {};
  const std::size_t end = std::min<std::size_t>(n, 20 + rd16(p + 2));
  for (std::size_t at = 20; at + 4 <= end;) {
    const std::uint16_t attr = rd16(p + at), len = rd16(p + at + 2);
    if (at + 4 + len > end) return {};
    if (attr == 0x0013) return is_rtp(p + at + 4, len) ? ByteView{p + at + 4, len} : ByteView{};
    at += 4 + ((len + 3u) & ~3u);
  }
  return {};
}

struct LossyUdpFront::Impl {
  Options options;
  sockaddr_in server{};
  int front = -1;
  std::map<sockaddr_in, int, AddrLess> upstream;  // client address -> its socket towards the server
  std::map<int, sockaddr_in> client_of;
  struct Pending {
    Clock::time_point due;
    int via;
    sockaddr_in to;
    std::vector<std::uint8_t> bytes;
  };
  std::deque<Pending> queue;  // one fixed delay keeps the queue in due order
  std::mt19937 rng;
};

LossyUdpFront::LossyUdpFront(std::uint16_t server_port, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->rng.seed(options.seed);
  impl_->server.sin_family = AF_INET;
  impl_->server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  impl_->server.sin_port = htons(server_port);
  impl_->front = udp_socket(options.address);
  thread_ = std::thread([this] { run(); });
}

LossyUdpFront::~LossyUdpFront() {
  stop_ = true;
  thread_.join();
  ::close(impl_->front);
  for (const auto& [addr, fd] : impl_->upstream) ::close(fd);
}

std::uint16_t LossyUdpFront::port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(impl_->front, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void LossyUdpFront::run() {
  Impl& m = *impl_;
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  std::vector<std::uint8_t> buf(65536);
  const auto take = [&](int from_fd, int via, const sockaddr_in& to) {
    for (;;) {
      sockaddr_in src{};
      socklen_t len = sizeof src;
      const ssize_t n = ::recvfrom(from_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src), &len);
      if (n < 0) return;
      const std::size_t size = static_cast<std::size_t>(n);
      int out = via;
      sockaddr_in dest = to;
      if (from_fd == m.front) {
        auto it = m.upstream.find(src);
        if (it == m.upstream.end()) {
          const int fd = udp_socket();
          it = m.upstream.emplace(src, fd).first;
          m.client_of.emplace(fd, src);
        }
        out = it->second;
        dest = m.server;
      }
      if (turn_carried_rtp(buf.data(), size).data) {
        if (lossy_ && coin(m.rng) < m.options.loss) {
          ++rtp_dropped_;
          continue;
        }
        ++rtp_passed_;
      }
      m.queue.push_back({Clock::now() + m.options.delay, out, dest, {buf.begin(), buf.begin() + n}});
    }
  };
  while (!stop_) {
    std::vector<pollfd> fds{{m.front, POLLIN, 0}};
    for (const auto& [fd, client] : m.client_of) fds.push_back({fd, POLLIN, 0});
    int wait_ms = 20;
    if (!m.queue.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m.queue.front().due - Clock::now());
      wait_ms = static_cast<int>(std::clamp<long>(left.count(), 0, 20));
    }
    if (::poll(fds.data(), fds.size(), wait_ms) > 0) {
      for (const pollfd& p : fds) {
        if (!(p.revents & POLLIN)) continue;
        if (p.fd == m.front)
          take(m.front, -1, {});
        else
          take(p.fd, m.front, m.client_of.at(p.fd));
      }
    }
    const auto now = Clock::now();
    while (!m.queue.empty() && m.queue.front().due <= now) {
      const Impl::Pending& d = m.queue.front();
      ::sendto(d.via, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&d.to), sizeof d.to);
      m.queue.pop_front();
    }
  }
}

}  // namespace pontra::test
