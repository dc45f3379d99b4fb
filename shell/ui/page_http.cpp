#include "shell/ui/page_http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/util/json_reader.hpp"
#include "engine/util/json_writer.hpp"
#include "shell/ui/shell.hpp"

namespace pontra::ui {
namespace {

bool equals_ascii_nocase(std::string_view a, std::string_view b) noexcept {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Headers the client writes itself.
bool reserved_header(std::string_view name) noexcept {
  for (std::string_view r : {"host", "content-length", "user-agent", "connection", "transfer-encoding"}) {
    if (equals_ascii_nocase(name, r)) return true;
  }
  return false;
}

Result<std::uint64_t> read_rid(const json::Value& args) {
  std::uint64_t rid = 0;
  json::Record rec(args, "Rid");
  rec.field("rid", rid, json::required);
  return rec.finish(rid);
}

Result<net::HttpRequest> read_fetch(const json::Value& args, const PageHttpOptions& options) {
  std::string url;
  std::optional<std::string> method;
  json::Value headers;
  std::optional<std::string> body;
  json::Record rec(args, "Fetch");
  rec.field("url", url, json::required).field("method", method).field("headers", headers).field("body", body);
  if (auto r = rec.finish(); !r) return fail(std::move(r).error());

  net::HttpRequest request;
  request.method = method.value_or("GET");
  request.url = std::move(url);
  if (const json::Object* fields = headers.if_object()) {
    for (const json::Member& m : *fields) {
      std::optional<std::string_view> value = m.value.as_string();
      if (!value) return fail(fmt::format("header {} is not a text", m.key));
      if (reserved_header(m.key)) return fail(fmt::format("header not allowed: {}", m.key));
      if (equals_ascii_nocase(m.key, "content-type")) {
        request.content_type = std::string(*value);
      } else {
        request.headers.emplace_back(m.key, std::string(*value));
      }
    }
  } else if (!headers.is_null()) {
    return fail("headers must be an object");
  }
  if (body) {
    if (body->size() > options.max_request_body) return fail("request body too large");
    request.body = std::move(*body);
  }
  // Checked now, so that the page learns of a bad request before it sends it.
  if (auto bytes = net::http_request_bytes(request); !bytes) return fail(std::move(bytes).error());
  return request;
}

}  // namespace

struct PageHttp::State {
  struct Request {
    net::HttpRequest request;
    bool sent = false;
    std::optional<Responder> waiting;  // the page's fetch_send while the request runs
  };

  PageHttpOptions options;
  std::mutex mu;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Request> requests;
  std::map<std::uint64_t, std::string> bodies;

  std::size_t open() const { return requests.size() + bodies.size(); }
};

PageHttp::PageHttp(PageHttpOptions options)
    : state_(std::make_shared<State>()), pool_(rt::BlockingPool::Options{.max_threads = 4}) {
  state_->options = std::move(options);
  state_->options.client.max_answer = state_->options.max_answer_body + kAnswerHeadRoom;
}

PageHttp::~PageHttp() {
  {
    // Requests still running answer nothing more: their pages are going with the shell.
    std::lock_guard lock(state_->mu);
    for (auto& [id, r] : state_->requests) {
      if (r.waiting) r.waiting->reject("Request cancelled");
    }
    state_->requests.clear();
    state_->bodies.clear();
  }
  // A short grace for requests on their way out; one that stalls ends on its own within the client's limits.
  (void)pool_.shutdown(std::chrono::seconds(2));
}

void PageHttp::run(std::string_view op, const json::Value& args, Responder responder) {
  State& s = *state_;
  if (op == "fetch") {
    auto request = read_fetch(args, s.options);
    if (!request) return responder.reject(request.error().message);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(s.mu);
      if (s.open() >= s.options.max_open) return responder.reject("too many open requests");
      id = s.next_id++;
      s.requests.emplace(id, State::Request{std::move(*request), false, std::nullopt});
    }
    return responder.resolve_json(std::to_string(id));
  }

  auto rid = read_rid(args);
  if (!rid) return responder.reject(rid.error().message);

  if (op == "fetch_send") {
    net::HttpRequest request;
    {
      std::lock_guard lock(s.mu);
      auto it = s.requests.find(*rid);
      if (it == s.requests.end()) return responder.reject("unknown request");
      if (it->second.sent) return responder.reject("request already sent");
      it->second.sent = true;
      it->second.waiting.emplace(std::move(responder));
      request = it->second.request;
    }
    std::shared_ptr<State> state = state_;
    const std::uint64_t id = *rid;
    const bool queued = pool_.submit([state, id, request = std::move(request)] {
      Result<net::HttpReply> reply = net::http_request(request, state->options.client);
      std::optional<Responder> waiting;
      std::string answer;
      {
        std::lock_guard lock(state->mu);
        auto it = state->requests.find(id);
        if (it == state->requests.end() || !it->second.waiting) return;  // cancelled meanwhile
        waiting = std::move(it->second.waiting);
        state->requests.erase(it);
        if (reply && reply->body.size() > state->options.max_answer_body) reply = fail("answer too large");
        if (reply) {
          const std::uint64_t body_id = state->next_id++;
          state->bodies.emplace(body_id, std::move(reply->body));
          json::Writer w;
          w.begin_object().member("status", static_cast<std::uint64_t>(reply->status)).member("rid", body_id);
          w.end_object();
          answer = std::move(w).take();
        }
      }
      if (reply) {
        waiting->resolve_json(answer);
      } else {
        waiting->reject(reply.error().message);
      }
    });
    if (!queued) {
      std::lock_guard lock(s.mu);
      auto it = s.requests.find(*rid);
      if (it != s.requests.end()) {
        if (it->second.waiting) it->second.waiting->reject("Request cancelled");
        s.requests.erase(it);
      }
    }
    return;
  }

  if (op == "fetch_read_body") {
    std::string body;
    {
      std::lock_guard lock(s.mu);
      auto it = s.bodies.find(*rid);
      if (it == s.bodies.end()) return responder.reject("unknown body");
      body = std::move(it->second);
      s.bodies.erase(it);
    }
    return responder.resolve_bytes(body);
  }

  if (op == "fetch_cancel") {
    std::optional<Responder> waiting;
    {
      std::lock_guard lock(s.mu);
      auto it = s.requests.find(*rid);
      if (it != s.requests.end()) {
        waiting = std::move(it->second.waiting);
        s.requests.erase(it);
      }
    }
    if (waiting) waiting->reject("Request cancelled");
    return responder.resolve(json::Value());
  }

  if (op == "fetch_cancel_body") {
    {
      std::lock_guard lock(s.mu);
      s.bodies.erase(*rid);
    }
    return responder.resolve(json::Value());
  }

  responder.reject(fmt::format("Command plugin:http|{} not found", op));
}

}  // namespace pontra::ui
