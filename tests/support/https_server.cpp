#include "support/https_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace pontra::test {

struct HttpsServer::Impl {
  Handler handler;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  int listen_fd_v6 = -1;  // the same port on ::1, where this computer has it
  int stop_pipe[2] = {-1, -1};
  std::uint16_t port = 0;
  mutable std::mutex mu;
  std::vector<Request> requests;
  std::thread thread;

  // Waits until fd is readable; false when the server is stopping or 5 s pass.
  bool wait_readable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    if (poll(fds, 2, 5000) <= 0) return false;
    return (fds[1].revents & POLLIN) == 0;
  }

  void serve(int fd) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      if (head.find("\r\n\r\n") != std::string::npos) {
        Request req;
        req.head = head.substr(0, head.find("\r\n\r\n") + 4);
        if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) req.sni = sni;
        {
          std::lock_guard lock(mu);
          requests.push_back(req);
        }
        const Reply reply = handler(req);
        std::size_t sent = 0;
        while (sent < reply.bytes.size()) {
          const int n = SSL_write(ssl, reply.bytes.data() + sent, static_cast<int>(reply.bytes.size() - sent));
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        if (reply.hold_open) {
          while (wait_readable(fd) && SSL_read(ssl, buf, sizeof buf) > 0) {
          }
        }
        if (reply.close_notify) SSL_shutdown(ssl);
      }
    }
    ERR_clear_error();
    SSL_free(ssl);
    close(fd);
  }

  void loop() {
    for (;;) {
      // A negative descriptor (no ::1 here) is left out by poll.
      pollfd fds[3] = {{stop_pipe[0], POLLIN, 0}, {listen_fd, POLLIN, 0}, {listen_fd_v6, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) continue;
      if (fds[0].revents & POLLIN) return;
      for (const pollfd& p : {fds[1], fds[2]}) {
        if ((p.revents & POLLIN) == 0) continue;
        const int fd = accept(p.fd, nullptr, nullptr);
        if (fd >= 0) serve(fd);
      }
    }
  }

  // 127.0.0.1 with a port the OS picks and, with the same port, ::1 where it can be had: a client that names
  // "localhost" may try either first. A port taken on ::1 is picked again; without ::1 only 127.0.0.1 listens.
  bool listen_loopback(bool ipv6) {
    for (int attempt = 0; attempt <= 20; ++attempt) {
      listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          listen(listen_fd, 16) != 0 || getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return false;
      port = ntohs(addr.sin_port);
      if (!ipv6) return true;

      listen_fd_v6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in6 addr6{};
      addr6.sin6_family = AF_INET6;
      addr6.sin6_addr = in6addr_loopback;
      addr6.sin6_port = htons(port);
      const int on = 1;
      if (listen_fd_v6 >= 0 && setsockopt(listen_fd_v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0 &&
          bind(listen_fd_v6, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6) == 0 && listen(listen_fd_v6, 16) == 0)
        return true;
      const bool taken = errno == EADDRINUSE;
      if (listen_fd_v6 >= 0) close(listen_fd_v6);
      listen_fd_v6 = -1;
      if (!taken) return true;
      close(listen_fd);
      listen_fd = -1;
    }
    return listen_fd >= 0;
  }
};

HttpsServer::HttpsServer(const TestPki& pki, Handler handler, bool ipv6_loopback) : impl_(std::make_unique<Impl>()) {
  signal(SIGPIPE, SIG_IGN);
  impl_->handler = std::move(handler);
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (impl_->ctx == nullptr) throw std::runtime_error("https server: SSL_CTX_new");
  BIO* cert_bio = BIO_new_mem_buf(pki.cert_pem.data(), static_cast<int>(pki.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(pki.key_pem.data(), static_cast<int>(pki.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(impl_->ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(impl_->ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("https server: certificate or key");

  if (!impl_->listen_loopback(ipv6_loopback) || pipe2(impl_->stop_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("https server: socket");
  impl_->thread = std::thread([impl = impl_.get()] { impl->loop(); });
}

HttpsServer::~HttpsServer() {
  const char byte = 1;
  (void)!write(impl_->stop_pipe[1], &byte, 1);
  impl_->thread.join();
  close(impl_->listen_fd);
  if (impl_->listen_fd_v6 >= 0) close(impl_->listen_fd_v6);
  close(impl_->stop_pipe[0]);
  close(impl_->stop_pipe[1]);
  SSL_CTX_free(impl_->ctx);
}

std::uint16_t HttpsServer::port() const { return impl_->port; }

std::vector<HttpsServer::Request> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::string HttpsServer::response(const std::string& status, const std::string& body,
                                  const std::vector<std::string>& headers, bool add_length) {
  std::string out = status + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  if (add_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

}  // namespace pontra::test
