#include "engine/account/api_client.hpp"

#include <fmt/format.h>

#include "engine/account/api_base.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/json_writer.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::account {
namespace {

constexpr std::size_t kMaxReportDetails = 2000;

std::string join(std::string_view base, std::string_view path) {
  std::string url(strip_slashes(base));
  url += path;
  return url;
}

// Object members come out sorted by name, the order the service's bodies are written in.
std::string sorted_json(json::Value object) {
  return json::write(object, json::Style::compact, json::KeyOrder::sorted);
}

// The first `count` Unicode scalar values of `text`, ill-formed sequences already replaced.
std::string first_chars(std::string_view text, std::size_t count) {
  const std::string clean = util::utf8_lossy(text);
  return std::string(util::utf8_prefix(clean, count));
}

// The answer of the calls that may return a host-account token.
Result<std::optional<signal::OwnerSig>> read_cert_answer(Result<HttpReply> reply) {
  if (!reply) return fail(std::move(reply).error());
  const auto body = json::parse(reply->body);
  if (reply->status >= 200 && reply->status <= 299) {
    if (!body) return std::optional<signal::OwnerSig>();
    const json::Value* cert = body->find("account_cert");
    if (cert == nullptr) return std::optional<signal::OwnerSig>();
    auto sig = signal::read_owner_sig(*cert);
    if (!sig) return std::optional<signal::OwnerSig>();
    return std::optional<signal::OwnerSig>(std::move(*sig));
  }
  if (body) {
    const json::Value* error = body->find("error");
    if (error != nullptr && error->is_string()) return fail(*error->if_string());
  }
  return fail(fmt::format("http_{}", reply->status));
}

}  // namespace

Result<HttpReply> http_json_request(std::string_view method, std::string_view url, const Headers& headers,
                                    std::optional<std::string_view> body, const ApiOptions& options) {
  net::HttpRequest request;
  request.method = std::string(method);
  request.url = std::string(url);
  request.headers = headers;
  if (body) request.body = std::string(*body);
  return net::http_request(request, options);
}

bool valid_device_id(std::string_view id) noexcept {
  if (id.size() != 9) return false;
  for (const char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

Result<HttpReply> api_put_device(std::string_view base, std::string_view device_id, std::string_view device_key,
                                 std::string_view field, std::string_view value, const ApiOptions& options) {
  if (!valid_device_id(device_id)) return fail("bad_device_id");
  if (!valid_api_id(field)) return fail("bad_request");
  json::Value body = json::Value::object();
  body.add("device_key", device_key);
  body.add(std::string(field), value);
  const std::string url = join(base, fmt::format("/devices/{}/{}", device_id, field));
  return http_json_request("PUT", url, {}, sorted_json(std::move(body)), options);
}

Result<HttpReply> api_post_report(std::string_view base, std::string_view device_id, std::string_view device_key,
                                  const Report& report, const ApiOptions& options) {
  json::Value body = json::Value::object();
  body.add("details", first_chars(report.details, kMaxReportDetails));
  body.add("device_id", device_id);
  body.add("device_key", device_key);
  body.add("reason", report.reason);
  body.add("reported_id", report.reported_id);
  body.add("session_id", report.session_id);
  return http_json_request("POST", join(base, "/reports"), {}, sorted_json(std::move(body)), options);
}

Result<std::optional<signal::OwnerSig>> api_pin_account(std::string_view base, std::string_view account_token,
                                                        std::string_view device_id, std::string_view device_key,
                                                        bool confirm_only, const ApiOptions& options) {
  json::Value body = json::Value::object();
  body.add("confirm_only", confirm_only);
  body.add("device_id", device_id);
  body.add("device_key", device_key);
  const Headers headers{{"Authorization", "Bearer " + std::string(account_token)}};
  return read_cert_answer(
      http_json_request("POST", join(base, "/devices"), headers, sorted_json(std::move(body)), options));
}

bool valid_enroll_token(std::string_view token) noexcept {
  if (!token.starts_with(kEnrollTokenPrefix)) return false;
  for (const char c : token.substr(kEnrollTokenPrefix.size()))
    if (!util::is_word_char(c)) return false;
  return true;
}

Result<std::optional<signal::OwnerSig>> api_enroll_device(std::string_view base, std::string_view token,
                                                          std::string_view device_id, std::string_view device_key,
                                                          const ApiOptions& options) {
  if (!valid_enroll_token(token)) return fail("enroll_token_invalid");
  json::Value body = json::Value::object();
  body.add("device_id", device_id);
  body.add("device_key", device_key);
  body.add("token", token);
  return read_cert_answer(
      http_json_request("POST", join(base, "/devices/enroll"), {}, sorted_json(std::move(body)), options));
}

Result<HttpReply> api_device_headers(std::string_view base, std::string_view method, std::string_view path,
                                     std::string_view device_id, std::string_view device_key,
                                     std::optional<std::string_view> body, const ApiOptions& options) {
  if (!valid_device_id(device_id)) return fail("bad_device_id");
  const Headers headers{{"X-Device-Id", std::string(device_id)}, {"X-Device-Key", std::string(device_key)}};
  return http_json_request(method, join(base, path), headers, body, options);
}

Result<HttpReply> api_post(std::string_view base, std::string_view path, std::string_view body,
                           const ApiOptions& options) {
  return http_json_request("POST", join(base, path), {}, body, options);
}

bool valid_api_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id)
    if (!util::is_word_char(c)) return false;
  return true;
}

std::optional<std::string_view> invite_action_id(std::string_view rest) noexcept {
  for (const std::string_view ending : {std::string_view("/send"), std::string_view("/target")})
    if (rest.ends_with(ending)) return rest.substr(0, rest.size() - ending.size());
  return std::nullopt;
}

std::optional<std::pair<std::string_view, std::string_view>> api_path_segment(std::string_view rest) noexcept {
  const std::size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::pair(rest.substr(0, slash), rest.substr(slash + 1));
}

bool help_request_action_allowed(std::string_view id, std::string_view action) noexcept {
  return valid_api_id(id) && (action == "next" || action == "report" || action == "confirm" || action == "decline");
}

bool api_path_allowed(std::string_view method, std::string_view path) {
  const bool get = method == "GET";
  const bool post = method == "POST";
  const bool del = method == "DELETE";
  // The id before a fixed last segment, as in "/support/requests/<id>/rating".
  const auto id_before = [](std::string_view rest, std::string_view ending) {
    return rest.ends_with(ending) && valid_api_id(rest.substr(0, rest.size() - ending.size()));
  };

  if (path == "/invites" || path == "/support/requests" || path == "/help/requests") return get || post;
  if (path.starts_with("/invites/")) {
    const std::string_view rest = path.substr(9);
    if (post) {
      const auto id = invite_action_id(rest);
      return id && valid_api_id(*id);
    }
    return del && valid_api_id(rest);
  }
  if (path.starts_with("/support/requests/")) {
    const std::string_view rest = path.substr(18);
    return (post && id_before(rest, "/rating")) || (del && valid_api_id(rest));
  }
  if (path.starts_with("/history/")) {
    const std::string_view rest = path.substr(9);
    return (get && valid_api_id(rest)) || (post && id_before(rest, "/summary"));
  }
  if (path.starts_with("/help/requests/")) {
    const std::string_view rest = path.substr(15);
    if (del) return valid_api_id(rest);
    const auto segment = api_path_segment(rest);
    return post && segment && help_request_action_allowed(segment->first, segment->second);
  }
  return false;
}

}  // namespace pontra::account
