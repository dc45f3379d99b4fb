#include "http_responder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace pontra::test {

struct HttpResponder::Impl {
  Handler handler;
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::vector<Request> requests;
  std::thread thread;

  static constexpr int kPollMs = 50;
  static constexpr std::size_t kMaxRequest = 1 << 20;

  // Reads until the head and its Content-Length body are in, the peer closes, or five seconds pass.
  static bool read_request(int fd, Request& out) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    while (std::chrono::steady_clock::now() < deadline && data.size() < kMaxRequest) {
      if (head_end != std::string::npos && data.size() >= head_end + 4 + length) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kPollMs) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        const std::string head = data.substr(0, head_end);
        for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
          const auto at = head.find(name);
          if (at != std::string::npos) length = std::stoul(head.substr(at + std::string(name).size()));
        }
      }
    }
    if (head_end == std::string::npos) return false;
    const auto sp1 = data.find(' ');
    const auto sp2 = data.find(' ', sp1 + 1);
    out.method = data.substr(0, sp1);
    out.target = data.substr(sp1 + 1, sp2 - sp1 - 1);
    out.body = data.substr(head_end + 4, length);
    return true;
  }

  static const char* reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 400:
        return "Bad Request";
      case 404:
        return "Not Found";
      default:
        return "Status";
    }
  }

  void serve() {
    while (!stopping) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, kPollMs) <= 0) continue;
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      Request request;
      if (read_request(fd, request)) {
        {
          std::lock_guard lock(mu);
          requests.push_back(request);
        }
        const Reply reply = handler(request);
        const std::string bytes =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
            "\r\nConnection: close\r\n\r\n" + reply.body;
        std::size_t sent = 0;
        while (sent < bytes.size()) {
          const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      }
      ::close(fd);
    }
  }
};

HttpResponder::HttpResponder(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listener, 8) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("HttpResponder: cannot listen");
  impl_->port = ntohs(addr.sin_port);
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

HttpResponder::~HttpResponder() {
  impl_->stopping = true;
  impl_->thread.join();
  ::close(impl_->listener);
}

std::uint16_t HttpResponder::port() const { return impl_->port; }

std::vector<HttpResponder::Request> HttpResponder::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace pontra::test
