#include "support/fake_stun.hpp"

#include <array>
#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace pontra::test {

namespace asio = boost::asio;
using asio::ip::udp;

struct FakeStun::Impl {
  asio::io_context io;
  udp::socket socket{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

FakeStun::FakeStun(Reply reply) : impl_(std::make_unique<Impl>()), reply_(reply) {
  thread_ = std::thread([this] { serve(); });
}

FakeStun::~FakeStun() {
  stop_ = true;
  // One datagram to itself wakes the blocking receive.
  boost::system::error_code ignored;
  impl_->socket.send_to(asio::buffer("x", 1), impl_->socket.local_endpoint(), 0, ignored);
  thread_.join();
}

std::uint16_t FakeStun::port() const { return impl_->socket.local_endpoint().port(); }

std::string FakeStun::address() const { return "127.0.0.1:" + std::to_string(port()); }

std::vector<std::chrono::steady_clock::time_point> FakeStun::arrivals() {
  std::lock_guard lock(mu_);
  return arrivals_;
}

void FakeStun::serve() {
  std::array<std::uint8_t, 600> buf{};
  while (!stop_) {
    udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n = impl_->socket.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec || stop_ || n != 20) continue;
    {
      std::lock_guard lock(mu_);
      arrivals_.push_back(std::chrono::steady_clock::now());
    }
    if (reply_ == Reply::none) continue;
    std::array<std::uint8_t, 20> out{};
    std::copy(buf.begin(), buf.begin() + 20, out.begin());
    out[0] = 0x01;
    out[1] = reply_ == Reply::error ? 0x11 : 0x01;
    if (reply_ == Reply::foreign_id) out[19] ^= 0xFF;
    impl_->socket.send_to(asio::buffer(out), from, 0, ec);
  }
}

}  // namespace pontra::test
