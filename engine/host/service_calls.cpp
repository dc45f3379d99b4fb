// The host's calls of the service API on behalf of the pages (invitation requests, alias and name changes), its
// identity key and the trusted-device proofs. The calls block, so each runs once on a worker thread of its own
// with copies of what it needs; the host task only checks the request and starts it.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/identity.hpp"
#include "engine/account/api_base.hpp"
#include "engine/account/api_client.hpp"
#include "engine/host/allow_list.hpp"
#include "engine/host/handlers.hpp"
#include "engine/identity/statements_json.hpp"
#include "engine/log/log.hpp"
#include "engine/util/json_reader.hpp"
#include "engine/util/json_writer.hpp"
#include "engine/util/text.hpp"

namespace pontra::host {
namespace {

constexpr std::size_t kTrustedTokenMin = 16;
constexpr std::size_t kTrustedTokenMax = 128;

// The answer body as JSON; an empty or non-JSON body is null.
json::Value parse_body(std::string_view body) {
  if (body.empty()) return json::Value();
  auto parsed = json::parse(body);
  return parsed ? std::move(*parsed) : json::Value();
}

// The answer's "error" member as text, empty when there is none.
std::string error_text(const json::Value& body) {
  if (!body.is_object()) return {};
  const json::Value* e = body.find("error");
  if (!e) return {};
  if (auto text = e->as_string()) return std::string(*text);
  return json::write(*e);
}

}  // namespace

bool valid_trusted_token(std::string_view token) noexcept {
  if (!token.starts_with(account::kTrustedTokenPrefix)) return false;
  const std::string_view rest = token.substr(account::kTrustedTokenPrefix.size());
  return rest.size() >= kTrustedTokenMin && rest.size() <= kTrustedTokenMax &&
         std::all_of(rest.begin(), rest.end(), util::is_word_char);
}

void on_cmd(HostState& s, cmd::IdentityPub&& c, const Now&) { c.reply.send(std::string(s.identity_pub)); }

void on_cmd(HostState& s, cmd::TrustedProof&& c, const Now& now) {
  if (!s.identity) {
    c.reply.send(std::nullopt);
    return;
  }
  if (!valid_trusted_token(c.token)) {
    // The token is a credential: only the form's prefix goes to the log.
    log::warn(kLogTarget, "dowod zaufanego urzadzenia: odrzucony token spoza formatu {}", account::kTrustedTokenPrefix);
    c.reply.send(std::nullopt);
    return;
  }
  // Strictly increasing within one run, even for two proofs in the same second or a clock set back.
  const std::uint64_t ts = std::max(saturating_add(s.trusted_proof_ts, 1), unix_now(now));
  s.trusted_proof_ts = ts;
  c.reply.send(identity::trusted_proof_value(crypto::sign_trusted(*s.identity, c.token, ts), ts));
}

void on_cmd(HostState& s, cmd::InviteApi&& c, const Now&) {
  if (!s.device_id) {
    c.reply.send(fail("not_registered"));
    return;
  }
  if (!account::api_path_allowed(c.method, c.path)) {
    log::warn(kLogTarget, "zaproszenia: zadanie {} {} odrzucone - spoza API zaproszen", c.method, c.path);
    c.reply.send(fail("path_not_allowed"));
    return;
  }
  auto base = account::api_base_from_signal_url(s.signal_config.url);
  if (!base) {
    c.reply.send(fail("network:bad_signal_url"));
    return;
  }
  auto call = s.deps.api.device_headers;
  if (!call) {
    log::warn(kLogTarget, "zaproszenia: brak klienta API uslugi");
    return;
  }
  std::optional<std::string> body;
  if (c.body) body = json::write(*c.body, json::Style::compact, json::KeyOrder::as_built);
  host_start_worker("zaproszenia", [call = std::move(call), base = std::move(*base), method = std::move(c.method),
                                    path = std::move(c.path), body = std::move(body), id = *s.device_id,
                                    key = s.signal_config.key, reply = std::move(c.reply)]() mutable {
    std::optional<std::string_view> sent;
    if (body) sent = *body;
    auto answer = call(base, method, path, sent, id, key);
    if (!answer) {
      log::warn(kLogTarget, "zaproszenia: {} {} - {}", method, path, answer.error().message);
      reply.send(fail("network:" + answer.error().message));
      return;
    }
    json::Value parsed = parse_body(answer->body);
    if (!http_success(answer->status))
      log::warn(kLogTarget, "zaproszenia: {} {} -> {} {}", method, path, answer->status, error_text(parsed));
    reply.send(ApiReply{answer->status, std::move(parsed)});
  });
}

void on_cmd(HostState& s, cmd::SetAlias&& c, const Now&) {
  if (!s.device_id) {
    c.reply.send(fail("not_registered"));
    return;
  }
  const bool is_name = c.field == "name";
  if (!(c.field == "alias" || (is_name && valid_device_name(c.value)))) {
    c.reply.send(fail("bad_request"));
    return;
  }
  auto base = account::api_base_from_signal_url(s.signal_config.url);
  if (!base) {
    c.reply.send(fail("network:bad_signal_url"));
    return;
  }
  auto put = s.deps.api.put_device;
  if (!put) {
    log::warn(kLogTarget, "{}: brak klienta API uslugi", c.field);
    return;
  }
  // The worker takes a copy of the field: the name the start-failure line shows stays in the command.
  host_start_worker(c.field, [put = std::move(put), base = std::move(*base), id = *s.device_id,
                              key = s.signal_config.key, field = c.field, value = std::move(c.value), is_name,
                              reconnect = s.signal_config.reconnect, reply = std::move(c.reply)]() mutable {
    auto answer = put(base, id, key, field, util::trim(value));
    if (!answer) {
      log::warn(kLogTarget, "{}: zapis na serwerze - {}", field, answer.error().message);
      reply.send(fail("network:" + answer.error().message));
      return;
    }
    json::Value parsed = parse_body(answer->body);
    if ((answer->status == 404 || answer->status == 405) && is_name) {
      // A server without this call takes the name with the next registration.
      log::info(kLogTarget, "nazwa: serwer bez PUT /devices/{{id}}/name - ponowna rejestracja");
      reconnect.notify();
    } else if (!http_success(answer->status)) {
      log::warn(kLogTarget, "{}: zapis na serwerze -> {} {}", field, answer->status, error_text(parsed));
    }
    reply.send(ApiReply{answer->status, std::move(parsed)});
  });
}

}  // namespace pontra::host
