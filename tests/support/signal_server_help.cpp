#include <fmt/format.h>

#include <algorithm>

#include "engine/util/json.hpp"
#include "support/signal_server_api.hpp"
#include "support/signal_server_service.hpp"

// The service's endpoints beyond invitations, for a device that authenticates with "X-Device-Id" and
// "X-Device-Key":
//   quick help: POST /help/requests queues the caller's request (the other connected hosts hear of it),
//     GET /help/requests is the caller's queue, POST /help/requests/<id>/{confirm,decline,next,report} work
//     through it, DELETE /help/requests/<id> takes the caller's own request back;
//   support requests: GET and POST /support/requests, POST /support/requests/<id>/rating, DELETE of one;
//   the session history: GET /history/<id>, POST /history/<id>/summary.
// GET /finance-list needs no device: the banking-site list, signed with the service key.

namespace pontra::test {
namespace {

std::string help_error(std::string_view code) { return fmt::format(R"({{"error":"{}"}})", code); }

std::string text_of(const json::Value& v) { return json::write(v, json::Style::compact, json::KeyOrder::as_built); }

std::string body_text(const json::Value& body, std::string_view key, std::size_t max) {
  const json::Value* v = body.find(key);
  const std::string* s = v ? v->if_string() : nullptr;
  return s ? s->substr(0, max) : std::string();
}

bool valid_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

json::Value help_record(const detail::SignalService::HelpRequest& h, const detail::SignalService& service) {
  json::Value r = json::Value::object();
  r.add("id", h.id);
  r.add("from_id", h.from_id);
  const std::string name = service.device_name(h.from_id);
  r.add("from_name", name.empty() ? json::Value() : json::Value(name));
  r.add("category", h.category);
  r.add("excerpt", h.excerpt);
  r.add("created_at", h.created_at);
  r.add("taken", h.taken_by.has_value());
  return r;
}

// Sixty made-up banking sites: more than the program's least for a list from the service.
std::string finance_list_payload() {
  json::Value domains = json::Value::array();
  for (int n = 1; n <= 60; ++n) domains.push(fmt::format("bank{:02}.pontra-test.example", n));
  json::Value doc = json::Value::object();
  doc.add("v", 1);
  doc.add("domains", std::move(domains));
  return text_of(doc);
}

}  // namespace

std::optional<ApiReply> SignalApi::serve_help(const ApiRequest& request, const Context& context) {
  const std::string_view path = request.path;
  const std::string_view method = request.method;
  if (method == "GET" && path == "/finance-list") {
    const signal::OwnerSig signed_list = sign_statement(context.key, "finance-list.v1.", finance_list_payload());
    json::Value answer = json::Value::object();
    answer.add("payload", signed_list.payload);
    answer.add("sig", signed_list.sig);
    answer.add("kid", std::string(context.kid));
    return ApiReply::json(200, text_of(answer));
  }
  const bool help = path == "/help/requests" || path.starts_with("/help/requests/");
  const bool support = path == "/support/requests" || path.starts_with("/support/requests/");
  const bool history = path.starts_with("/history/");
  if (!help && !support && !history) return std::nullopt;

  const std::string device_id = request.header("X-Device-Id").value_or("");
  const auto device = context.service.device(device_id);
  if (!device || device->first != request.header("X-Device-Key").value_or("-"))
    return ApiReply::json(403, help_error("bad_device"));
  const json::Value body = json::parse(request.body).value_or(json::Value::object());

  if (help) {
    if (path == "/help/requests") {
      if (method == "POST") {
        std::vector<detail::Outgoing> dropped;
        std::vector<detail::Outgoing>& out = context.out ? *context.out : dropped;
        const auto made = context.service.open_help(device_id, body_text(body, "category", 80),
                                                    body_text(body, "excerpt", 500), context.now, out);
        return ApiReply::json(201, text_of(help_record(made, context.service)));
      }
      if (method == "GET") {
        json::Value list = json::Value::array();
        for (const auto& h : context.service.help_queue(device_id)) list.push(help_record(h, context.service));
        json::Value answer = json::Value::object();
        answer.add("requests", std::move(list));
        return ApiReply::json(200, text_of(answer));
      }
      return ApiReply::json(405, help_error("method_not_allowed"));
    }
    const std::string_view rest = path.substr(15);
    if (method == "DELETE") {
      return context.service.withdraw_help(rest, device_id) ? ApiReply::json(200, "{}")
                                                            : ApiReply::json(404, help_error("not_found"));
    }
    const std::size_t slash = rest.rfind('/');
    const std::string_view id = slash == std::string_view::npos ? rest : rest.substr(0, slash);
    const std::string_view action = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (method != "POST" || !valid_id(id) ||
        !(action == "confirm" || action == "decline" || action == "next" || action == "report"))
      return ApiReply::json(404, help_error("not_found"));
    const auto done = context.service.help_action(id, action, device_id);
    if (!done) return ApiReply::json(404, help_error(action == "next" ? "queue_empty" : "not_found"));
    return ApiReply::json(200, text_of(help_record(*done, context.service)));
  }

  if (support) {
    if (path == "/support/requests") {
      if (method == "POST") {
        const std::string id = fmt::format("krv_s_{}", support_.size() + 1);
        json::Value r = json::Value::object();
        r.add("id", id);
        r.add("device_id", device_id);
        r.add("topic", body_text(body, "topic", 200));
        r.add("text", body_text(body, "text", 2000));
        r.add("created_at", context.now);
        r.add("state", "open");
        support_.push_back(SupportRequest{id, device_id, r});
        return ApiReply::json(201, text_of(r));
      }
      if (method == "GET") {
        json::Value list = json::Value::array();
        for (const SupportRequest& s : support_)
          if (s.device_id == device_id) list.push(s.record);
        json::Value answer = json::Value::object();
        answer.add("requests", std::move(list));
        return ApiReply::json(200, text_of(answer));
      }
      return ApiReply::json(405, help_error("method_not_allowed"));
    }
    std::string_view rest = path.substr(18);
    const bool rating = rest.ends_with("/rating");
    if (rating) rest.remove_suffix(7);
    auto it = std::find_if(support_.begin(), support_.end(),
                           [&](const SupportRequest& s) { return s.id == rest && s.device_id == device_id; });
    if (it == support_.end()) return ApiReply::json(404, help_error("not_found"));
    if (method == "DELETE" && !rating) {
      support_.erase(it);
      return ApiReply::json(200, "{}");
    }
    if (method == "POST" && rating) {
      const json::Value* stars = body.find("rating");
      if (json::Value* old = it->record.find("rating")) {
        *old = stars ? *stars : json::Value();
      } else {
        it->record.add("rating", stars ? *stars : json::Value());
      }
      return ApiReply::json(200, "{}");
    }
    return ApiReply::json(404, help_error("not_found"));
  }

  // The history of a session the service knows nothing more of than its id.
  std::string_view rest = path.substr(9);
  const bool summary = rest.ends_with("/summary");
  if (summary) rest.remove_suffix(8);
  if (!valid_id(rest)) return ApiReply::json(404, help_error("not_found"));
  if (method == "POST" && summary) return ApiReply::json(200, "{}");
  if (method == "GET" && !summary) {
    json::Value answer = json::Value::object();
    answer.add("id", std::string(rest));
    answer.add("entries", json::Value::array());
    return ApiReply::json(200, text_of(answer));
  }
  return ApiReply::json(404, help_error("not_found"));
}

}  // namespace pontra::test
