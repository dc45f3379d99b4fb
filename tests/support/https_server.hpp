#pragma once

// A one-thread HTTPS server on 127.0.0.1 (and on ::1 with the same port) with a port the OS picks, for clients
// under test. It serves connections one after another: reads the request head, asks the handler for the reply bytes
// (sent exactly as given, so a test can send broken responses) and then closes, or holds the connection open until
// the client goes.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/test_pki.hpp"

namespace pontra::test {

class HttpsServer {
 public:
  struct Request {
    std::string head;  // the request up to and including the blank line
    std::string sni;   // the server name the client sent, empty when none
  };
  struct Reply {
    std::string bytes;
    bool hold_open = false;    // keep the connection until the client closes it (or the server stops)
    bool close_notify = true;  // end with the TLS closing alert; false closes the socket without it
  };
  using Handler = std::function<Reply(const Request&)>;

  // Throws std::runtime_error when the socket or the TLS context cannot be made. `ipv6_loopback` false listens on
  // 127.0.0.1 only.
  HttpsServer(const TestPki& pki, Handler handler, bool ipv6_loopback = true);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const;
  // The requests whose head was read so far, in order.
  std::vector<Request> requests() const;

  // A complete response with the given status line, headers and body; Content-Length is added unless a header
  // list is given that the caller wants to be exact.
  static std::string response(const std::string& status, const std::string& body,
                              const std::vector<std::string>& headers = {}, bool add_length = true);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pontra::test
