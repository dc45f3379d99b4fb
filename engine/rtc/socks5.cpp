#include "engine/rtc/socks5.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace pontra::rtc {
namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kUserPassMethod = 2;
constexpr std::uint8_t kNoMethod = 0xff;
constexpr std::size_t kMaxBuffered = 600;  // the largest request: 4 + 1 + 255 + 2, the largest auth: 3 + 2 * 255

bool same(std::span<const std::uint8_t> a, const std::string& b) {
  if (a.size() != b.size()) return false;
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ static_cast<std::uint8_t>(b[i]));
  return diff == 0;
}

}  // namespace

Socks5Handshake::Socks5Handshake(std::string username, std::string password)
    : username_(std::move(username)), password_(std::move(password)) {}

Bytes Socks5Handshake::connect_reply(bool ok) {
  // VER, REP (0 succeeded, 5 connection refused), RSV, ATYP IPv4, BND.ADDR 0.0.0.0, BND.PORT 0.
  return Bytes{kVersion, static_cast<std::uint8_t>(ok ? 0 : 5), 0, 1, 0, 0, 0, 0, 0, 0};
}

Socks5Handshake::Status Socks5Handshake::feed(std::span<const std::uint8_t> data, Bytes& reply) {
  if (phase_ == Phase::done) return Status::failed;
  buf_.insert(buf_.end(), data.begin(), data.end());
  for (;;) {
    const Phase before = phase_;
    const Status s = step(reply);
    if (s != Status::need_more || phase_ == before) {
      if (s == Status::need_more && buf_.size() > kMaxBuffered) return Status::failed;
      return s;
    }
  }
}

Socks5Handshake::Status Socks5Handshake::step(Bytes& reply) {
  const std::span<const std::uint8_t> b(buf_);
  switch (phase_) {
    case Phase::greeting: {
      if (b.size() < 2) return Status::need_more;
      if (b[0] != kVersion || b[1] == 0) return Status::failed;
      const std::size_t n = 2 + b[1];
      if (b.size() < n) return Status::need_more;
      const auto methods = b.subspan(2, b[1]);
      const bool offered = std::find(methods.begin(), methods.end(), kUserPassMethod) != methods.end();
      reply.insert(reply.end(), {kVersion, offered ? kUserPassMethod : kNoMethod});
      if (!offered) return Status::failed;
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
      phase_ = Phase::auth;
      return Status::need_more;
    }
    case Phase::auth: {
      // VER 1, ULEN, UNAME, PLEN, PASSWD.
      if (b.size() < 2) return Status::need_more;
      if (b[0] != 1) return Status::failed;
      const std::size_t ulen = b[1];
      if (b.size() < 3 + ulen) return Status::need_more;
      const std::size_t plen = b[2 + ulen];
      const std::size_t n = 3 + ulen + plen;
      if (b.size() < n) return Status::need_more;
      const bool user_ok = same(b.subspan(2, ulen), username_);
      const bool pass_ok = same(b.subspan(3 + ulen, plen), password_);
      reply.insert(reply.end(), {1, static_cast<std::uint8_t>(user_ok && pass_ok ? 0 : 1)});
      if (!(user_ok && pass_ok)) return Status::failed;
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
      phase_ = Phase::request;
      return Status::need_more;
    }
    case Phase::request: {
      // VER, CMD, RSV, ATYP, DST.ADDR, DST.PORT.
      if (b.size() < 5) return Status::need_more;
      if (b[0] != kVersion || b[2] != 0) return Status::failed;
      std::size_t addr_len = 0;
      std::size_t addr_at = 4;
      switch (b[3]) {
        case 1:
          addr_len = 4;
          break;
        case 4:
          addr_len = 16;
          break;
        case 3:
          addr_len = b[4];
          addr_at = 5;
          if (addr_len == 0) return Status::failed;
          break;
        default:
          return Status::failed;
      }
      const std::size_t n = addr_at + addr_len + 2;
      if (b.size() < n) return Status::need_more;
      if (b[1] != 1) {  // only CONNECT
        reply.insert(reply.end(), {kVersion, 7, 0, 1, 0, 0, 0, 0, 0, 0});
        return Status::failed;
      }
      const auto addr = b.subspan(addr_at, addr_len);
      if (b[3] == 3) {
        target_.host.assign(addr.begin(), addr.end());
      } else {
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(b[3] == 1 ? AF_INET : AF_INET6, addr.data(), text, sizeof text);
        target_.host = text;
      }
      target_.port = static_cast<std::uint16_t>((b[n - 2] << 8) | b[n - 1]);
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
      phase_ = Phase::done;
      return Status::connect;
    }
    case Phase::done:
      return Status::failed;
  }
  return Status::failed;
}

}  // namespace pontra::rtc
