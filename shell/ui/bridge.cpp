#include "shell/ui/bridge.hpp"

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "engine/log/log.hpp"
#include "engine/util/json.hpp"
#include "engine/util/text.hpp"

namespace pontra::ui {

const std::string* Invocation::header(std::string_view name) const noexcept {
  for (const auto& [k, v] : headers) {
    if (util::equals_ascii_ci(k, name)) return &v;
  }
  return nullptr;
}

Responder::Responder(std::shared_ptr<ReplySink> sink, std::string command)
    : sink_(std::move(sink)), command_(std::move(command)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) reject("err.unknown");
    sink_ = std::move(other.sink_);
    command_ = std::move(other.command_);
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) {
    log::warn("app", "polecenie {} nie odpowiedziało", command_);
    reject("err.unknown");
  }
}

void Responder::resolve(const json::Value& value) { resolve_json(json::write(value)); }

void Responder::resolve_json(std::string_view json_text) {
  if (auto sink = std::move(sink_)) sink->deliver(ok_envelope(json_text));
}

void Responder::resolve_bytes(std::string_view bytes) {
  if (auto sink = std::move(sink_)) sink->deliver(bytes_envelope(bytes));
}

void Responder::reject(std::string_view message) {
  if (auto sink = std::move(sink_)) sink->deliver(error_envelope(message));
}

void CommandTable::add(std::string name, Command command) { commands_[std::move(name)] = std::move(command); }

const Command* CommandTable::find(std::string_view name) const noexcept {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

Result<Invocation> parse_call(std::string_view text, std::string window) {
  json::ReadOptions options;
  options.max_bytes = kMaxCallBytes;
  options.unique_keys = true;
  auto doc = json::parse(text, options);
  if (!doc) return fail(fmt::format("invalid call: {}", doc.error().message));
  const json::Object* members = doc->if_object();
  if (!members) return fail("invalid call: not an object");

  Invocation inv;
  inv.window = std::move(window);
  inv.args = json::Value::object();
  const json::Value* cmd = nullptr;
  const json::Value* args = nullptr;
  const json::Value* headers = nullptr;
  const json::Value* body = nullptr;
  for (const json::Member& m : *members) {
    if (m.key == "cmd") {
      cmd = &m.value;
    } else if (m.key == "args") {
      args = &m.value;
    } else if (m.key == "headers") {
      headers = &m.value;
    } else if (m.key == "body") {
      body = &m.value;
    } else {
      return fail(fmt::format("invalid call: unknown field `{}`", m.key));
    }
  }
  if (!cmd || !cmd->is_string() || cmd->if_string()->empty()) return fail("invalid call: no command name");
  inv.command = *cmd->if_string();

  if (headers || body) {
    if (args || !headers || !body) return fail("invalid call: a raw call has headers and a body and no args");
    const json::Object* h = headers->if_object();
    if (!h) return fail("invalid call: headers are not an object");
    for (const json::Member& m : *h) {
      const std::string* v = m.value.if_string();
      if (!v) return fail(fmt::format("invalid call: header `{}` is not a string", m.key));
      inv.headers.emplace_back(m.key, *v);
    }
    const std::string* b64 = body->if_string();
    if (!b64) return fail("invalid call: the body is not a string");
    auto bytes = crypto::base64_decode(*b64);
    if (!bytes) return fail("invalid call: the body is not Base64");
    inv.body.assign(bytes->begin(), bytes->end());
    inv.raw = true;
    return inv;
  }
  if (args) {
    if (!args->is_object()) return fail("invalid call: args are not an object");
    inv.args = *args;
  }
  return inv;
}

std::string ok_envelope(std::string_view value_json) {
  std::string out;
  out.reserve(value_json.size() + 24);
  out.append(R"({"ok":true,"value":)").append(value_json).append("}");
  return out;
}

std::string bytes_envelope(std::string_view bytes) {
  constexpr std::string_view kHead = R"({"ok":true,"bytes":")";
  std::string out;
  out.reserve(kHead.size() + (bytes.size() * 4 + 2) / 3 + 2);
  out.append(kHead);
  crypto::base64_encode_append(out, crypto::as_bytes(bytes));
  out.append("\"}");
  return out;
}

std::string error_envelope(std::string_view message) {
  json::Writer w;
  w.begin_object().member("ok", false).member("error", message).end_object();
  return std::move(w).take();
}

std::string_view relay_script() noexcept {
  return R"JS((() => {
  if (location.protocol !== "pontra-app:" || window.top !== window) return;
  const handler = window.webkit.messageHandlers.pontra;
  window.addEventListener("message", (event) => {
    const data = event.data;
    if (event.source !== window || !data || typeof data.__pontraCall !== "number" || typeof data.text !== "string") {
      return;
    }
    const id = data.__pontraCall;
    const reply = (text) => window.postMessage({ __pontraReply: id, text }, "*");
    // The program's answer comes as the rejection's message; a fulfilment is the engine's own empty answer.
    handler.postMessage(data.text).then(
      () => reply(JSON.stringify({ ok: false, error: "err.unknown" })),
      (e) => reply(e instanceof Error ? e.message : JSON.stringify({ ok: false, error: String(e) })));
  });
})();
)JS";
}

}  // namespace pontra::ui
