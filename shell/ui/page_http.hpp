#pragma once

// The pages' HTTP fetch, after the access check has allowed the operation and the request URL lies in its scope.
// A page asks in three steps, each one call:
//   fetch        {"url", "method"?, "headers"? {name: value}, "body"? text}  -> the request's id
//   fetch_send   {"rid"}  -> {"status": n, "rid": the answer body's id}; the request runs on a pool thread
//   fetch_read_body {"rid"}  -> the body's bytes; the body is gone afterwards
// `fetch_cancel` drops a request (a running one answers "Request cancelled"), `fetch_cancel_body` drops a body.
// Requests go through the program's HTTP client with its time limits and an answer cap; the client writes Host,
// Content-Length, User-Agent and Connection itself, so a page may not set them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/net/http_client.hpp"
#include "engine/rt/blocking_pool.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"
#include "shell/ui/bridge.hpp"

namespace pontra::ui {

struct PageHttpOptions {
  // Connect, read and overall limits. The client's answer cap is set from `max_answer_body`.
  net::HttpClientOptions client;
  // Largest answer body a page receives; a larger one fails with "answer too large" instead of arriving cut.
  std::size_t max_answer_body = 4 * 1024 * 1024;
  std::size_t max_request_body = 1'048'576;
  // Requests and unread bodies a page may hold at once; past it `fetch` refuses.
  std::size_t max_open = 32;
};

// Room for the answer's head beyond the body cap, so that a body cut at the client's cap is recognised.
inline constexpr std::size_t kAnswerHeadRoom = 64 * 1024;

class PageHttp {
 public:
  explicit PageHttp(PageHttpOptions options = {});
  ~PageHttp();
  PageHttp(const PageHttp&) = delete;
  PageHttp& operator=(const PageHttp&) = delete;

  // Runs one of the five operations ("fetch", "fetch_send", ...) with the page's arguments; answers through
  // `responder`, at once or later from a pool thread. The caller has checked the URL against the scope.
  void run(std::string_view op, const json::Value& args, Responder responder);

 private:
  struct State;
  std::shared_ptr<State> state_;
  rt::BlockingPool pool_;
};

}  // namespace pontra::ui
