#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "engine/util/json.hpp"
#include "support/signal_server_api.hpp"
#include "support/signal_server_service.hpp"

// The invitation endpoints of the service's API, for a device that authenticates with "X-Device-Id" and
// "X-Device-Key": POST /invites makes an invitation of the calling host (its id, the code of its link and the
// record the server hands the host at a connection through it), GET /invites lists the caller's invitations,
// DELETE /invites/<id> takes one back, POST /invites/<id>/send sends its link, and POST /invites/<code>/target tells
// any known device which computer and invitation a link's code stands for.

namespace pontra::test {
namespace {

std::string invite_error(std::string_view code) { return fmt::format(R"({{"error":"{}"}})", code); }

bool invite_flag(const json::Value& body, std::string_view key, bool fallback) {
  const json::Value* v = body.find(key);
  return v && v->is_bool() ? v->raw_bool() : fallback;
}

std::optional<std::uint64_t> invite_secs(const json::Value& body, std::string_view key) {
  const json::Value* v = body.find(key);
  auto n = v ? v->as_u64() : std::nullopt;
  if (n && *n == 0) return std::nullopt;
  return n;
}

std::string invite_word(std::mt19937_64& random, std::size_t size) {
  static constexpr std::string_view kChars = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += kChars[pick(random)];
  return out;
}

json::Value number_or_null(const std::optional<std::uint64_t>& n) { return n ? json::Value(*n) : json::Value(); }

}  // namespace

std::optional<ApiReply> SignalApi::serve_invites(const ApiRequest& request, const Context& context) {
  const std::string_view path = request.path;
  if (path != "/invites" && !path.starts_with("/invites/")) return std::nullopt;
  const std::string device_id = request.header("X-Device-Id").value_or("");
  const auto device = context.service.device(device_id);
  if (!device || device->first != request.header("X-Device-Key").value_or("-"))
    return ApiReply::json(403, invite_error("bad_device"));

  if (request.method == "POST" && path == "/invites") {
    const json::Value body = json::parse(request.body).value_or(json::Value::object());
    const json::Value* asked = body.find("perm");
    json::Value perm = json::Value::object();
    for (const char* k : {"input", "clipboard", "files", "audio"})
      perm.add(k, asked ? invite_flag(*asked, k, false) : false);
    const json::Value* note_v = body.find("note");
    const std::string note = note_v && note_v->is_string() ? *note_v->if_string() : std::string();
    std::string id, code;
    do {
      id = "krv_i_" + invite_word(invite_random_, 16);
      code = invite_word(invite_random_, 12);
    } while (std::any_of(invites_.begin(), invites_.end(),
                         [&](const ListedInvite& i) { return i.id == id || i.code == code; }));
    ListedInvite listed{id, code, device_id, json::Value::object(), std::nullopt};
    const bool unattended = invite_flag(body, "unattended", false);
    if (unattended) listed.pin = std::to_string(std::uniform_int_distribution<int>(100000, 999999)(invite_random_));
    json::Value& r = listed.record;
    r.add("id", id);
    r.add("code", code);
    r.add("perm", perm);
    r.add("require_accept", invite_flag(body, "require_accept", true));
    r.add("unattended", unattended);
    r.add("session_limit_secs", number_or_null(invite_secs(body, "session_limit_secs")));
    r.add("expires_at", number_or_null(invite_secs(body, "expires_at")));
    r.add("note", note_v && note_v->is_string() ? json::Value(note) : json::Value());
    r.add("created_at", context.now);
    r.add("uses", 0);

    ServiceInvite for_host;
    for_host.host_id = device_id;
    for_host.pin = listed.pin;
    json::Value& via = for_host.via_invite;
    via.add("invite_id", id);
    via.add("created_at", context.now);
    via.add("session_limit_secs", number_or_null(invite_secs(body, "session_limit_secs")));
    via.add("require_accept", invite_flag(body, "require_accept", true));
    via.add("pin_used", false);
    via.add("help", false);
    via.add("note", note);
    via.add("perm", perm);
    context.service.add_invite(id, std::move(for_host));

    json::Value answer = listed.record;
    if (listed.pin) answer.add("pin", *listed.pin);
    invites_.push_back(std::move(listed));
    return ApiReply::json(201, json::write(answer, json::Style::compact, json::KeyOrder::as_built));
  }
  if (request.method == "GET" && path == "/invites") {
    json::Value list = json::Value::array();
    for (const ListedInvite& i : invites_)
      if (i.host_id == device_id) list.push(i.record);
    json::Value answer = json::Value::object();
    answer.add("invites", std::move(list));
    return ApiReply::json(200, json::write(answer, json::Style::compact, json::KeyOrder::as_built));
  }
  const std::string_view rest = path.substr(9);
  if (request.method == "DELETE") {
    auto it = std::find_if(invites_.begin(), invites_.end(),
                           [&](const ListedInvite& i) { return i.id == rest && i.host_id == device_id; });
    if (it == invites_.end()) return ApiReply::json(404, invite_error("not_found"));
    context.service.remove_invite(it->id);
    invites_.erase(it);
    return ApiReply::json(200, "{}");
  }
  if (request.method == "POST" && rest.ends_with("/send")) {
    // Sending the link by mail: the service would; here it is only checked and counted as sent.
    const std::string_view id = rest.substr(0, rest.size() - 5);
    auto it = std::find_if(invites_.begin(), invites_.end(),
                           [&](const ListedInvite& i) { return i.id == id && i.host_id == device_id; });
    if (it == invites_.end()) return ApiReply::json(404, invite_error("not_found"));
    return ApiReply::json(200, R"({"sent":true})");
  }
  if (request.method == "POST" && rest.ends_with("/target")) {
    const std::string_view code = rest.substr(0, rest.size() - 7);
    auto it = std::find_if(invites_.begin(), invites_.end(), [&](const ListedInvite& i) { return i.code == code; });
    if (it == invites_.end()) return ApiReply::json(404, invite_error("invite_unknown"));
    json::Value answer = json::Value::object();
    answer.add("host_id", it->host_id);
    const std::string name = context.service.device_name(it->host_id);
    answer.add("host_name", name.empty() ? json::Value() : json::Value(name));
    answer.add("id", it->id);
    return ApiReply::json(200, json::write(answer, json::Style::compact, json::KeyOrder::as_built));
  }
  return ApiReply::json(404, invite_error("not_found"));
}

std::vector<SignalApi::ListedInvite> SignalApi::invites() const {
  std::lock_guard lock(mu_);
  return invites_;
}

}  // namespace pontra::test
