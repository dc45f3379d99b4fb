#include "support/signal_server_api.hpp"

#include <fmt/format.h>

#include <charconv>

#include "engine/util/json.hpp"
#include "engine/util/text.hpp"
#include "support/signal_server_service.hpp"

namespace pontra::test {
namespace {

std::string_view reason_of(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

std::string error_body(std::string_view code) {
  json::Writer w;
  w.begin_object().member("error", code).end_object();
  return std::move(w).take();
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string text_member(const json::Value& body, std::string_view key) {
  const json::Value* v = body.find(key);
  return v && v->is_string() ? *v->if_string() : std::string();
}

}  // namespace

std::optional<std::string> ApiRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (util::equals_ascii_ci(key, name)) return value;
  return std::nullopt;
}

ApiReply ApiReply::json(unsigned status, std::string body) {
  return ApiReply{fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                              status, reason_of(status), body.size(), body)};
}

ApiReply ApiReply::chunked(unsigned status, const std::vector<std::string>& chunks, std::string_view coding) {
  std::string bytes = fmt::format("HTTP/1.1 {} {}\r\n{}\r\n\r\n", status, reason_of(status), coding);
  for (const std::string& chunk : chunks) bytes += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  bytes += "0\r\n\r\n";
  return ApiReply{std::move(bytes)};
}

ApiReply ApiReply::oversize(std::size_t size) {
  return ApiReply{fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", size) + std::string(size, 'a')};
}

std::optional<ApiRequest> read_api_request(std::string_view raw, std::size_t max, std::size_t* need) {
  const std::size_t blank = raw.find("\r\n\r\n");
  if (blank == std::string_view::npos) return std::nullopt;
  const std::size_t head_len = blank + 4;
  ApiRequest r;
  std::string_view head = raw.substr(0, blank);
  const std::size_t line_end = std::min(head.find("\r\n"), head.size());
  const std::string_view line = head.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  r.path = api_path_of(r.target).value_or("");
  std::size_t length = 0;
  head.remove_prefix(std::min(line_end + 2, head.size()));
  while (!head.empty()) {
    const std::size_t end = std::min(head.find("\r\n"), head.size());
    const std::string_view field = head.substr(0, end);
    const std::size_t colon = field.find(':');
    if (colon != std::string_view::npos) {
      r.headers.emplace_back(std::string(field.substr(0, colon)), std::string(trim_spaces(field.substr(colon + 1))));
      if (util::equals_ascii_ci(r.headers.back().first, "Content-Length")) {
        const std::string& v = r.headers.back().second;
        std::from_chars(v.data(), v.data() + v.size(), length);
      }
    }
    head.remove_prefix(std::min(end + 2, head.size()));
  }
  const std::size_t total = std::min(max, head_len + std::min(length, max));
  if (need) *need = total;
  r.raw = std::string(raw.substr(0, std::min(total, raw.size())));
  if (r.raw.size() > head_len) r.body = r.raw.substr(head_len);
  return r;
}

std::optional<std::string> api_path_of(std::string_view target) {
  for (std::size_t pos = target.find("/api"); pos != std::string_view::npos; pos = target.find("/api", pos + 1)) {
    const std::string_view rest = target.substr(pos + 4);
    if (rest.empty() || rest.front() == '/' || rest.front() == '?') return std::string(rest);
  }
  return std::nullopt;
}

void SignalApi::script(ApiReply reply) {
  std::lock_guard lock(mu_);
  scripted_.push_back(std::move(reply));
}

void SignalApi::add_enroll_token(std::string token, AccountBinding binding) {
  std::lock_guard lock(mu_);
  enroll_tokens_[std::move(token)] = std::move(binding);
}

void SignalApi::add_account_token(std::string token, AccountBinding binding) {
  std::lock_guard lock(mu_);
  account_tokens_[std::move(token)] = std::move(binding);
}

std::vector<ApiRequest> SignalApi::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<ApiRequest> SignalApi::wait_requests(std::size_t count, Timeout limit) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  return requests_;
}

ApiReply SignalApi::answer(ApiRequest request, const Context& context) {
  ApiReply reply;
  {
    std::lock_guard lock(mu_);
    if (!scripted_.empty()) {
      reply = std::move(scripted_.front());
      scripted_.pop_front();
    } else {
      reply = serve(request, context);
    }
    requests_.push_back(std::move(request));
  }
  cv_.notify_all();
  return reply;
}

ApiReply SignalApi::serve(const ApiRequest& request, const Context& context) {
  const json::Value body = json::parse(request.body).value_or(json::Value::object());
  const std::string device_id = text_member(body, "device_id");
  const std::string device_key = text_member(body, "device_key");

  if (request.method == "POST" && request.path == "/devices/enroll") {
    auto token = enroll_tokens_.find(text_member(body, "token"));
    if (token == enroll_tokens_.end()) return ApiReply::json(401, error_body("enroll_token_unknown"));
    const AccountBinding binding = token->second;
    ApiReply reply = bind(device_id, device_key, binding, true, context);
    if (reply.bytes.starts_with("HTTP/1.1 200")) enroll_tokens_.erase(token);  // one use only
    return reply;
  }
  if (request.method == "POST" && request.path == "/devices") {
    const std::string auth = request.header("Authorization").value_or("");
    auto token =
        auth.starts_with("Bearer ") ? account_tokens_.find(std::string_view(auth).substr(7)) : account_tokens_.end();
    if (token == account_tokens_.end()) return ApiReply::json(401, error_body("unauthorized"));
    const json::Value* confirm = body.find("confirm_only");
    const bool confirm_only = confirm && confirm->is_bool() && confirm->raw_bool();
    return bind(device_id, device_key, token->second, !confirm_only, context);
  }
  if (request.method == "PUT" && request.path.starts_with("/devices/")) {
    const std::string_view rest = std::string_view(request.path).substr(9);
    const auto device = context.service.device(rest.substr(0, rest.find('/')));
    if (!device || device->first != device_key) return ApiReply::json(403, error_body("bad_device"));
    return ApiReply::json(200, "{}");
  }
  if (request.method == "POST" && request.path == "/reports") return ApiReply::json(200, "{}");
  if (auto invites = serve_invites(request, context)) return std::move(*invites);
  if (auto help = serve_help(request, context)) return std::move(*help);
  return ApiReply::json(404, error_body("not_found"));
}

ApiReply SignalApi::bind(const std::string& device_id, const std::string& device_key, const AccountBinding& binding,
                         bool record, const Context& context) {
  const auto device = context.service.device(device_id);
  if (!device || device->first != device_key) return ApiReply::json(403, error_body("bad_device"));
  if (record) context.service.bind_account(device_id, binding);
  if (!device->second) return ApiReply::json(200, "{}");
  const signal::OwnerSig cert = host_account_token(context.key, context.kid, device_id, *device->second,
                                                   binding.account_hash, context.now + context.host_ttl);
  json::Writer w;
  w.begin_object().key("account_cert").begin_object().member("payload", cert.payload).member("sig", cert.sig);
  w.end_object().end_object();
  return ApiReply::json(200, std::move(w).take());
}

}  // namespace pontra::test
