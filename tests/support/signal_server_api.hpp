#pragma once

// The service's HTTP API on the local signalling server's ports: a request that is not a WebSocket upgrade and
// whose target has an "/api" segment ("/api/devices/enroll", "/remote/api/reports") is answered here, on the path
// after that segment. Every request is recorded byte for byte.
//
// The service answers POST /devices/enroll (enrolment tokens added with `add_enroll_token`), POST /devices (account
// tokens as "Authorization: Bearer", added with `add_account_token`), PUT /devices/<id>/<field> and POST /reports;
// a device must be known to the signalling service with its key, and a certificate is answered when it also
// registered its identity key. The invitation endpoints (signal_server_invites.cpp), quick help, support requests
// and the session history (signal_server_help.cpp) take a device's own headers, and GET /finance-list answers
// the banking-site list signed with the service key: every call the program makes has its answer here.
// Anything else is 404 {"error":"not_found"}.
//
// For scripted tests `script` queues raw answers that the next requests get instead, in order: any status and
// body, chunked bodies, oversize bodies, an answer that stalls, or a close without any data.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/signal_server.hpp"

namespace pontra::test {

namespace detail {
class SignalService;
struct Outgoing;
}

struct ApiRequest {
  std::string raw;  // every byte received: head, blank line and body
  std::string method;
  std::string target;  // as in the request line
  std::string path;    // the target after its "/api" segment
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool tls = false;

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

struct ApiReply {
  std::string bytes;   // sent exactly as given; empty closes without data
  bool stall = false;  // after the bytes, hold the connection until the client closes it or the server stops

  // "HTTP/1.1 <status> <reason>" with Content-Type application/json and Content-Length.
  static ApiReply json(unsigned status, std::string body);
  // The body in chunks of the given sizes' texts, then the closing zero-size chunk; `coding` is the
  // Transfer-Encoding line as written (header name included).
  static ApiReply chunked(unsigned status, const std::vector<std::string>& chunks,
                          std::string_view coding = "Transfer-Encoding: chunked");
  // A 200 answer whose body is `size` bytes of "a".
  static ApiReply oversize(std::size_t size);
  static ApiReply close_without_data() { return ApiReply{}; }
};

// Parses a request head and body for the server: none while the head is incomplete. `need` receives the total
// length the request announces (head plus Content-Length), capped at `max`.
std::optional<ApiRequest> read_api_request(std::string_view raw, std::size_t max, std::size_t* need);

// The path after the target's "/api" segment, or none when it has none ("/x/api" gives "", "/api/a?b" gives "/a?b").
std::optional<std::string> api_path_of(std::string_view target);

class SignalApi {
 public:
  // The next requests are answered with these, in order, before the service answers again.
  void script(ApiReply reply);
  void add_enroll_token(std::string token, AccountBinding binding);
  void add_account_token(std::string token, AccountBinding binding);

  std::vector<ApiRequest> requests() const;
  // Waits until at least `count` requests were answered; returns them all (fewer when the limit passed).
  std::vector<ApiRequest> wait_requests(std::size_t count, Timeout limit) const;

  // What the service answers with: its device table and its signing key. Used with the service locked.
  struct Context {
    detail::SignalService& service;
    const crypto::IdentityKey& key;
    std::string_view kid;
    std::uint64_t host_ttl = 86400;
    std::uint64_t now = 0;  // Unix seconds
    // Signalling frames an answer sends to connected devices.
    std::vector<detail::Outgoing>* out = nullptr;
  };
  // The server's side: records the request and gives its answer.
  ApiReply answer(ApiRequest request, const Context& context);

  // An invitation the service made for a host: the record its list shows, and the PIN of an unattended one.
  struct ListedInvite {
    std::string id;
    std::string code;  // of the invitation's link
    std::string host_id;
    json::Value record;
    std::optional<std::string> pin;
  };
  std::vector<ListedInvite> invites() const;

 private:
  ApiReply serve(const ApiRequest& request, const Context& context);
  // The invitation endpoints; none for a path outside /invites.
  std::optional<ApiReply> serve_invites(const ApiRequest& request, const Context& context);
  // Quick help, support requests and the session history (signal_server_help.cpp); none for other paths.
  std::optional<ApiReply> serve_help(const ApiRequest& request, const Context& context);
  ApiReply bind(const std::string& device_id, const std::string& device_key, const AccountBinding& binding, bool record,
                const Context& context);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<ApiReply> scripted_;
  std::map<std::string, AccountBinding, std::less<>> enroll_tokens_;
  std::map<std::string, AccountBinding, std::less<>> account_tokens_;
  std::vector<ApiRequest> requests_;
  std::vector<ListedInvite> invites_;
  // Support requests by id: the asking device and its request as listed.
  struct SupportRequest {
    std::string id;
    std::string device_id;
    json::Value record;
  };
  std::vector<SupportRequest> support_;
  std::mt19937_64 invite_random_{std::random_device{}()};
};

}  // namespace pontra::test
