#pragma once

// A plain-HTTP server on 127.0.0.1 with a port the OS picks, for the service API calls of a process under test:
// one connection at a time, the request read by its Content-Length, the handler's reply sent, then closed.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pontra::test {

class HttpResponder {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string body;
  };
  struct Reply {
    int status = 200;
    std::string body;  // sent as application/json
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit HttpResponder(Handler handler);  // throws std::runtime_error when it cannot listen
  ~HttpResponder();
  HttpResponder(const HttpResponder&) = delete;
  HttpResponder& operator=(const HttpResponder&) = delete;

  std::uint16_t port() const;
  std::vector<Request> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pontra::test
