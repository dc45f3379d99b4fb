#pragma once

// The calls the engine makes to the service's HTTP API, over the blocking client of engine/net/http_client.hpp,
// and the allow-list of the page requests the host service may forward. Each call blocks its thread for the
// whole exchange. JSON bodies have their members in ascending byte order of their names. The device key is the
// device's credential towards the service: it travels only inside these requests and is never logged.
//
// A device ID goes into a path or a header only when it is nine ASCII digits ("bad_device_id" otherwise).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/net/http_client.hpp"
#include "engine/signal/records.hpp"
#include "engine/util/result.hpp"

namespace pontra::account {

using net::HttpReply;
using ApiOptions = net::HttpClientOptions;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Enrolment tokens the service issues begin with these six characters: the short product prefix, "_e_".
inline constexpr std::string_view kEnrollTokenPrefix = "krv_e_";
// Trusted-device tokens the service issues begin with these six characters: the short product prefix, "_t_".
inline constexpr std::string_view kTrustedTokenPrefix = "krv_t_";

// One request, "Content-Type: application/json" when `body` is given and not empty.
Result<HttpReply> http_json_request(std::string_view method, std::string_view url, const Headers& headers,
                                    std::optional<std::string_view> body, const ApiOptions& options = {});

// Nine ASCII digits, the form the service gives device IDs.
bool valid_device_id(std::string_view id) noexcept;

// PUT base/devices/<id>/<field> with {"device_key", <field>: value}.
Result<HttpReply> api_put_device(std::string_view base, std::string_view device_id, std::string_view device_key,
                                 std::string_view field, std::string_view value, const ApiOptions& options = {});

struct Report {
  std::string reported_id;
  std::string session_id;
  std::string reason;
  std::string details;  // only its first 2000 characters are sent
};

// POST base/reports.
Result<HttpReply> api_post_report(std::string_view base, std::string_view device_id, std::string_view device_key,
                                  const Report& report, const ApiOptions& options = {});

// POST base/devices with "Authorization: Bearer <account token>". The certificate of a 2xx answer (its
// "account_cert"), none when it carries no usable one; a failure with the answer's "error" text or "http_<status>".
Result<std::optional<signal::OwnerSig>> api_pin_account(std::string_view base, std::string_view account_token,
                                                        std::string_view device_id, std::string_view device_key,
                                                        bool confirm_only, const ApiOptions& options = {});

// Whether `token` has the enrolment-token form: the prefix, then only ASCII letters, digits, "-" and "_".
bool valid_enroll_token(std::string_view token) noexcept;

// POST base/devices/enroll, answered as api_pin_account; a token of the wrong form fails with
// "enroll_token_invalid" before any request. `device_id` is empty when the device has none yet.
Result<std::optional<signal::OwnerSig>> api_enroll_device(std::string_view base, std::string_view token,
                                                          std::string_view device_id, std::string_view device_key,
                                                          const ApiOptions& options = {});

// `method` base+path with "X-Device-Id" and "X-Device-Key", for the page requests `api_path_allowed` accepts.
Result<HttpReply> api_device_headers(std::string_view base, std::string_view method, std::string_view path,
                                     std::string_view device_id, std::string_view device_key,
                                     std::optional<std::string_view> body, const ApiOptions& options = {});

// POST base+path with the body as given.
Result<HttpReply> api_post(std::string_view base, std::string_view path, std::string_view body,
                           const ApiOptions& options = {});

// The invitation, support, history and help paths the pages may reach (case-sensitive, no query, no trailing "/").
bool api_path_allowed(std::string_view method, std::string_view path);

// 1 to 64 ASCII letters, digits, "-" or "_".
bool valid_api_id(std::string_view id) noexcept;
// The text after "/invites/" that ends in "/send" or "/target": the part before that ending.
std::optional<std::string_view> invite_action_id(std::string_view rest) noexcept;
// The text after "/help/requests/" split at its last "/".
std::optional<std::pair<std::string_view, std::string_view>> api_path_segment(std::string_view rest) noexcept;
// An id followed by one of next, report, confirm and decline.
bool help_request_action_allowed(std::string_view id, std::string_view action) noexcept;

}  // namespace pontra::account
