#include "support/signal_server_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "crypto/encoding.hpp"
#include "crypto/primitives.hpp"
#include "engine/util/json.hpp"

namespace pontra::test {

const crypto::IdentityKey& test_service_key() {
  static const crypto::IdentityKey key = [] {
    static constexpr char kSeed[] = "pontra-test-service-key-seed-001";
    static_assert(sizeof(kSeed) == 33);
    std::array<std::uint8_t, 32> seed{};
    std::memcpy(seed.data(), kSeed, seed.size());
    return crypto::IdentityKey::from_seed(seed);
  }();
  return key;
}

signal::OwnerSig sign_statement(const crypto::IdentityKey& key, std::string_view label, std::string payload) {
  std::string message(label);
  message += payload;
  const crypto::Signature sig = key.sign(crypto::as_bytes(message));
  return signal::OwnerSig{std::move(payload), crypto::base64url_encode(sig)};
}

signal::OwnerSig owner_token(const crypto::IdentityKey& key, std::string_view kid, std::string_view session,
                             std::string_view host_id, std::string_view viewer_id, std::string_view viewer_pub,
                             std::uint64_t exp, std::optional<std::string_view> account_hash) {
  json::Writer w;
  w.begin_object().member("v", 1).member("kid", kid).member("session", session).member("host_id", host_id);
  w.member("viewer_id", viewer_id).member("viewer_pub", viewer_pub).member("exp", exp);
  if (account_hash) w.member("account_hash", *account_hash);
  w.end_object();
  return sign_statement(key, kOwnerLabel, std::move(w).take());
}

signal::OwnerSig host_account_token(const crypto::IdentityKey& key, std::string_view kid, std::string_view host_id,
                                    std::string_view host_pub, std::string_view account_hash, std::uint64_t exp) {
  json::Writer w;
  w.begin_object().member("v", 1).member("kid", kid).member("host_id", host_id).member("host_pub", host_pub);
  w.member("account_hash", account_hash).member("exp", exp).end_object();
  return sign_statement(key, kHostAccountLabel, std::move(w).take());
}

signal::OwnerSig device_cert(const crypto::IdentityKey& account, std::string_view device_id,
                             std::string_view device_pub) {
  const auto digest = crypto::sha256(account.public_key());
  json::Writer w;
  w.begin_object().member("v", 1).member("account_pub", account.public_key_text());
  w.member("account_fp", crypto::hex_encode(std::span<const std::uint8_t>(digest.data(), 8)));
  w.member("device_id", device_id).member("device_pub", device_pub).end_object();
  return sign_statement(account, kDeviceCertLabel, std::move(w).take());
}

json::Value SignalServerOptions::default_turn() {
  json::Value turn = json::Value::object();
  json::Value& urls = turn.add("urls", json::Value::array());
  urls.push("stun:127.0.0.1:3478");
  urls.push("turn:127.0.0.1:3478?transport=udp");
  turn.add("username", "pontra");
  turn.add("credential", "test-secret");
  turn.add("ttl", 600);
  turn.add("relays", json::Value::array());
  return turn;
}

namespace detail {
namespace {

using json::required;

// Frames the service writes: "t" first, the members in the order added.
class Frame {
 public:
  explicit Frame(std::string_view tag) { w_.begin_object().member("t", tag); }
  template <class T>
  Frame& member(std::string_view k, const T& v) {
    w_.member(k, v);
    return *this;
  }
  template <class T>
  Frame& member_if(std::string_view k, const std::optional<T>& v) {
    w_.member_if(k, v);
    return *this;
  }
  Frame& value(std::string_view k, const json::Value& v) {
    w_.key(k).value(v, json::KeyOrder::as_built);
    return *this;
  }
  Frame& sig(std::string_view k, const signal::OwnerSig& s) {
    w_.key(k).begin_object().member("payload", s.payload).member("sig", s.sig).end_object();
    return *this;
  }
  std::string take() {
    w_.end_object();
    return std::move(w_).take();
  }

 private:
  json::Writer w_;
};

std::string error_frame(std::string_view code, std::string_view msg) {
  return Frame("error").member("code", code).member("msg", msg).take();
}

bool is_hex_key(std::string_view key) {
  return key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

struct SignalService::Reply {
  std::vector<Outgoing> out;
  void to(ConnId c, std::string text) { out.push_back(Outgoing{c, std::move(text)}); }
};

SignalService::SignalService(Config config) : config_(std::move(config)), random_(std::random_device{}()) {}

std::vector<Outgoing> SignalService::on_text(ConnId from, std::string_view text, std::uint64_t now) {
  Reply r;
  auto msg = json::parse(text);
  if (!msg) {
    r.to(from, error_frame("bad_request", msg.error().message));
    return std::move(r.out);
  }
  auto tagged = json::read_tagged(*msg, "Message", "t", json::Form::object_or_array);
  if (!tagged) {
    r.to(from, error_frame("bad_request", tagged.error().message));
    return std::move(r.out);
  }
  const std::string_view tag = tagged->tag();
  if (tag == "register") {
    on_register(r, from, *msg, now);
  } else if (tag == "connect") {
    on_connect(r, from, *msg, now);
  } else if (tag == "signal") {
    on_signal(r, from, *msg);
  } else if (tag == "bye") {
    on_bye(r, from, *msg);
  } else if (tag == "accepted") {
    on_accepted(r, from, *msg);
  } else if (tag == "ping") {
    r.to(from, Frame("pong").take());
  } else if (tag == "pong") {
  } else if (tag == "proof") {
    // A device's answer to the service's "prove": kept among the received frames for the test to read.
  } else {
    r.to(from, error_frame("bad_request", fmt::format("unknown message `{}`", tag)));
  }
  return std::move(r.out);
}

namespace {

// The body of a tagged message as a record, object or array form.
template <class F>
Result<void> read_body(const json::Value& msg, std::string_view name, F fields) {
  auto tagged = json::read_tagged(msg, "Message", "t", json::Form::object_or_array);
  if (!tagged) return fail(std::move(tagged).error());
  json::Record r = tagged->body(name);
  fields(r);
  return r.finish();
}

}  // namespace

void SignalService::on_register(Reply& r, ConnId from, const json::Value& msg, std::uint64_t now) {
  std::uint32_t v = 0;
  std::optional<std::string> id;
  std::optional<std::string> pub;
  std::string key, name, os, app, role = "host";
  bool invite_only = false;
  std::vector<std::string> allow, macs, caps;
  auto read = read_body(msg, "Register", [&](json::Record& f) {
    f.field("v", v, required).field("id", id).field("key", key, required).field("name", name).field("os", os);
    f.field("app", app).field("pub", pub).field("unattended_allow", allow).field("invite_only", invite_only);
    f.field("macs", macs).field("caps", caps).field("role", role);
  });
  if (!read) return r.to(from, error_frame("bad_request", read.error().message));
  if (v != 1) return r.to(from, error_frame("bad_version", fmt::format("version {} is not served", v)));
  if (role != "host" && role != "viewer") return r.to(from, error_frame("bad_request", "unknown role"));
  if (!is_hex_key(key)) return r.to(from, error_frame("bad_request", "the key is not 64 hexadecimal digits"));

  if (id) {
    auto it = devices_.find(*id);
    if (it != devices_.end() && it->second.key != key) {
      return r.to(from, error_frame("bad_key", "the key does not match this ID"));
    }
    if (it == devices_.end()) devices_.emplace(*id, Device{key, std::nullopt, 0});
  } else {
    id = new_device_id();
    devices_.emplace(*id, Device{key, std::nullopt, 0});
  }
  Device& device = devices_.find(*id)->second;
  if (pub && device.pub && *device.pub != *pub) device.pub_changed_at = now;
  if (pub) device.pub = pub;

  Peer& peer = peers_[from];
  // A connection that registers again leaves its earlier host registration behind.
  if (auto h = hosts_.find(peer.device_id); h != hosts_.end() && h->second == from) hosts_.erase(h);
  peer.role = role == "viewer" ? Role::viewer : Role::host;
  peer.device_id = *id;
  peer.name = name;
  peer.invite_only = invite_only;
  peer.unattended_allow = allow;

  const DeviceFacts* facts = nullptr;
  if (auto f = facts_.find(*id); f != facts_.end()) facts = &f->second;
  Frame answer("registered");
  answer.member("id", *id);
  if (peer.role == Role::host) {
    hosts_[*id] = from;
    if (!config_.turn.is_null()) answer.value("turn", config_.turn);
    if (facts && facts->alias) answer.member("alias", *facts->alias);
    auto account = accounts_.find(*id);
    if (account != accounts_.end() && device.pub) {
      answer.sig("account_cert", host_account_token(config_.key, config_.kid, *id, *device.pub,
                                                    account->second.account_hash, now + config_.host_ttl));
    }
    if (config_.confirm_invite_only) answer.member("invite_only", invite_only);
  } else if (facts && facts->alias) {
    answer.member("alias", *facts->alias);
  }
  r.to(from, std::move(answer).take());
  if (config_.on_register) config_.on_register(role, *id, name);
}

void SignalService::on_connect(Reply& r, ConnId from, const json::Value& msg, std::uint64_t now) {
  std::string target;
  std::optional<std::string> message, invite_id, pin;
  std::optional<json::Value> cert;
  auto read = read_body(msg, "Connect", [&](json::Record& f) {
    f.field("target", target, required).field("message", message).field("invite", invite_id).field("pin", pin);
    f.field("cert", cert);
  });
  if (!read) return r.to(from, error_frame("bad_request", read.error().message));
  auto me = peers_.find(from);
  if (me == peers_.end() || me->second.role != Role::viewer) {
    return r.to(from, error_frame("not_registered", "register as a viewer first"));
  }
  const Peer& viewer = me->second;
  auto host_conn = hosts_.find(target);
  if (host_conn == hosts_.end()) {
    const bool known = devices_.find(target) != devices_.end();
    return r.to(from, known ? error_frame("offline", "the device is not connected")
                            : error_frame("not_found", "no such device"));
  }
  const Peer& host = peers_.at(host_conn->second);

  std::optional<json::Value> via_invite;
  std::optional<json::Value> help_tech;
  if (invite_id) {
    auto inv = invites_.find(*invite_id);
    if (inv == invites_.end() || inv->second.host_id != target) {
      return r.to(from, error_frame("bad_invite", "no such invitation for this device"));
    }
    if (inv->second.pin && pin) {
      PinTries& tries = pin_tries_[*invite_id];
      if (tries.wrong > 0 && now >= tries.since + kPinWindowSecs) tries = PinTries{};
      if (tries.wrong >= kPinTries) return r.to(from, error_frame("pin_locked", "too many wrong PINs"));
      if (*pin != *inv->second.pin) {
        if (tries.wrong++ == 0) tries.since = now;
        return r.to(from, error_frame("bad_pin", "wrong PIN"));
      }
    }
    via_invite = inv->second.via_invite;
    const bool pin_used = inv->second.pin && pin;
    for (auto [k, val] : {std::pair<std::string_view, json::Value>("invite_id", *invite_id),
                          std::pair<std::string_view, json::Value>("pin_used", pin_used)}) {
      if (json::Value* m = via_invite->find(k)) {
        *m = val;
      } else {
        via_invite->add(std::string(k), val);
      }
    }
  } else if ((via_invite = help_invite(target, viewer.device_id))) {
    // The service vouches for the technician who took the request: an account of its own.
    json::Value tech = json::Value::object();
    tech.add("account", true);
    help_tech = std::move(tech);
  } else if (host.invite_only) {
    return r.to(from, error_frame("invite_only", "the device takes connections by invitation only"));
  }

  const std::string session = new_session_id();
  sessions_[session] = Session{host_conn->second, from};
  session_order_.push_back(session);

  const Device& caller = devices_.at(viewer.device_id);
  const Device& callee = devices_.at(host.device_id);
  const DeviceFacts facts = [&] {
    auto f = facts_.find(viewer.device_id);
    return f != facts_.end() ? f->second : DeviceFacts{};
  }();
  const AccountBinding* viewer_account = nullptr;
  const AccountBinding* host_account = nullptr;
  if (auto a = accounts_.find(viewer.device_id); a != accounts_.end()) viewer_account = &a->second;
  if (auto a = accounts_.find(host.device_id); a != accounts_.end()) host_account = &a->second;
  const bool same_account = viewer_account && host_account && !viewer_account->account_hash.empty() &&
                            viewer_account->account_hash == host_account->account_hash;

  Frame connecting("connecting");
  connecting.member("session", session).member("target", target).member_if("host_pub", callee.pub);
  if (!config_.turn.is_null()) connecting.value("turn", config_.turn);
  r.to(from, std::move(connecting).take());

  Frame in("incoming");
  in.member("session", session).member("from", fmt::format("v{}", from)).member("from_id", viewer.device_id);
  in.member("from_name", viewer.name).member_if("from_alias", facts.alias);
  in.member("alias_changed_recently", facts.alias_changed_recently).member("id_restored", facts.id_restored);
  in.member_if("alias_prev_until", facts.alias_prev_until).member("same_account", same_account);
  if (viewer_account) in.member("account", viewer_account->account_name);
  in.member_if("message", message).member_if("from_pub", caller.pub);
  if (facts.pub_changed_at) {
    in.member("from_pub_changed_at", *facts.pub_changed_at);
  } else if (caller.pub_changed_at != 0) {
    in.member("from_pub_changed_at", caller.pub_changed_at);
  }
  if (via_invite) in.value("via_invite", *via_invite);
  if (same_account && caller.pub) {
    in.sig("owner_sig", owner_token(config_.key, config_.kid, session, host.device_id, viewer.device_id, *caller.pub,
                                    now + config_.owner_ttl, viewer_account->account_hash));
  }
  if (cert && !cert->is_null()) in.value("from_cert", *cert);
  if (facts.tech) {
    in.value("tech", *facts.tech);
  } else if (help_tech) {
    in.value("tech", *help_tech);
  }
  const std::optional<bool> unattended =
      facts.unattended_allow ? facts.unattended_allow : unattended_word(host, viewer);
  in.member_if("unattended_allow", unattended);
  if (facts.net) in.value("net", *facts.net);
  r.to(host_conn->second, std::move(in).take());
}

void SignalService::on_signal(Reply& r, ConnId from, const json::Value& msg) {
  std::string session;
  json::Value data;
  auto read = read_body(msg, "Signal",
                        [&](json::Record& f) { f.field("session", session, required).field("data", data, required); });
  if (!read) return r.to(from, error_frame("bad_request", read.error().message));
  auto s = sessions_.find(session);
  if (s == sessions_.end() || (s->second.host != from && s->second.viewer != from)) {
    return r.to(from, error_frame("no_session", "no such session on this connection"));
  }
  const ConnId to = s->second.host == from ? s->second.viewer : s->second.host;
  r.to(to, Frame("signal").member("session", session).value("data", data).take());
}

void SignalService::on_bye(Reply& r, ConnId from, const json::Value& msg) {
  std::string session, reason;
  std::optional<bool> authorized;
  std::optional<std::uint64_t> duration;
  auto read = read_body(msg, "Bye", [&](json::Record& f) {
    f.field("session", session, required).field("reason", reason).field("authorized", authorized);
    f.field("duration", duration);
  });
  if (!read) return r.to(from, error_frame("bad_request", read.error().message));
  auto s = sessions_.find(session);
  if (s == sessions_.end() || (s->second.host != from && s->second.viewer != from)) {
    return r.to(from, error_frame("no_session", "no such session on this connection"));
  }
  const ConnId to = s->second.host == from ? s->second.viewer : s->second.host;
  sessions_.erase(s);
  r.to(to, Frame("bye").member("session", session).member("reason", reason).take());
}

void SignalService::on_accepted(Reply& r, ConnId from, const json::Value& msg) {
  std::string session;
  auto read = read_body(msg, "Accepted", [&](json::Record& f) { f.field("session", session, required); });
  if (!read) return r.to(from, error_frame("bad_request", read.error().message));
  auto s = sessions_.find(session);
  if (s == sessions_.end() || s->second.host != from) {
    return r.to(from, error_frame("no_session", "no such session on this connection"));
  }
  r.to(from, Frame("accepted_ok").member("session", session).take());
  r.to(s->second.viewer, Frame("accepted").member("session", session).take());
}

std::vector<Outgoing> SignalService::on_close(ConnId conn) {
  Reply r;
  auto peer = peers_.find(conn);
  if (peer == peers_.end()) return {};
  if (auto h = hosts_.find(peer->second.device_id); h != hosts_.end() && h->second == conn) hosts_.erase(h);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const bool host_side = it->second.host == conn;
    if (!host_side && it->second.viewer != conn) {
      ++it;
      continue;
    }
    const ConnId to = host_side ? it->second.viewer : it->second.host;
    r.to(to,
         Frame("bye").member("session", it->first).member("reason", host_side ? "host_gone" : "viewer_gone").take());
    it = sessions_.erase(it);
  }
  peers_.erase(peer);
  return std::move(r.out);
}

void SignalService::add_device(std::string id, std::string key, std::optional<std::string> pub) {
  devices_[std::move(id)] = Device{std::move(key), std::move(pub), 0};
}

void SignalService::bind_account(std::string device_id, AccountBinding binding) {
  accounts_[std::move(device_id)] = std::move(binding);
}

void SignalService::set_facts(std::string device_id, DeviceFacts facts) {
  facts_[std::move(device_id)] = std::move(facts);
}

void SignalService::add_invite(std::string invite_id, ServiceInvite invite) {
  invites_[std::move(invite_id)] = std::move(invite);
}

void SignalService::remove_invite(std::string_view invite_id) {
  if (auto it = invites_.find(invite_id); it != invites_.end()) invites_.erase(it);
}

SignalService::HelpRequest SignalService::open_help(std::string from_id, std::string category, std::string excerpt,
                                                    std::uint64_t now, std::vector<Outgoing>& out) {
  static constexpr std::string_view kChars = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  std::string id;
  do {
    id = "krv_h_";
    for (int i = 0; i < 16; ++i) id += kChars[pick(random_)];
  } while (std::any_of(help_.begin(), help_.end(), [&](const HelpRequest& h) { return h.id == id; }));
  help_.push_back(HelpRequest{std::move(id), std::move(from_id), std::move(category), std::move(excerpt), now, {}});
  const HelpRequest& made = help_.back();
  for (const auto& [conn, peer] : peers_) {
    if (peer.role != Role::host || peer.device_id == made.from_id) continue;
    out.push_back(Outgoing{conn, Frame("help_request")
                                     .member("id", made.id)
                                     .member("category", made.category)
                                     .member("excerpt", made.excerpt)
                                     .take()});
  }
  return made;
}

std::vector<SignalService::HelpRequest> SignalService::help_queue(std::string_view device_id) const {
  std::vector<HelpRequest> out;
  for (const HelpRequest& h : help_) {
    if (h.from_id != device_id && (!h.taken_by || *h.taken_by == device_id)) out.push_back(h);
  }
  return out;
}

std::optional<SignalService::HelpRequest> SignalService::help_action(std::string_view id, std::string_view action,
                                                                     std::string_view device_id) {
  auto it = std::find_if(help_.begin(), help_.end(), [&](const HelpRequest& h) {
    return h.id == id && h.from_id != device_id && (!h.taken_by || *h.taken_by == device_id);
  });
  if (it == help_.end()) return std::nullopt;
  if (action == "confirm") {
    it->taken_by = std::string(device_id);
    return *it;
  }
  if (action == "report") {
    HelpRequest gone = *it;
    help_.erase(it);
    return gone;
  }
  it->taken_by.reset();
  if (action == "decline") return *it;
  // "next": the oldest other request this technician may take, now taken by it.
  for (HelpRequest& h : help_) {
    if (h.id != id && h.from_id != device_id && !h.taken_by) {
      h.taken_by = std::string(device_id);
      return h;
    }
  }
  return std::nullopt;
}

bool SignalService::withdraw_help(std::string_view id, std::string_view from_id) {
  auto it = std::find_if(help_.begin(), help_.end(),
                         [&](const HelpRequest& h) { return h.id == id && h.from_id == from_id; });
  if (it == help_.end()) return false;
  help_.erase(it);
  return true;
}

std::optional<json::Value> SignalService::help_invite(std::string_view host_id, std::string_view viewer_id) {
  auto it = std::find_if(help_.begin(), help_.end(),
                         [&](const HelpRequest& h) { return h.from_id == host_id && h.taken_by == viewer_id; });
  if (it == help_.end()) return std::nullopt;
  json::Value perm = json::Value::object();
  perm.add("input", true);
  json::Value via = json::Value::object();
  via.add("invite_id", it->id);
  via.add("created_at", it->created_at);
  via.add("perm", std::move(perm));
  via.add("help", true);
  via.add("request_id", it->id);
  return via;
}

std::string SignalService::device_name(std::string_view device_id) const {
  auto conn = hosts_.find(device_id);
  if (conn == hosts_.end()) return {};
  auto p = peers_.find(conn->second);
  return p == peers_.end() ? std::string() : p->second.name;
}

std::optional<ConnId> SignalService::host_connection(std::string_view device_id) const {
  auto it = hosts_.find(device_id);
  if (it == hosts_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<std::string, std::string>> SignalService::peer(ConnId conn) const {
  auto it = peers_.find(conn);
  if (it == peers_.end()) return std::nullopt;
  return std::pair<std::string, std::string>(it->second.role == Role::host ? "host" : "viewer", it->second.device_id);
}

std::optional<std::pair<std::string, std::optional<std::string>>> SignalService::device(std::string_view id) const {
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return std::pair(it->second.key, it->second.pub);
}

std::string SignalService::new_device_id() {
  std::uniform_int_distribution<std::uint32_t> digits(100'000'000, 999'999'999);
  for (;;) {
    std::string id = std::to_string(digits(random_));
    if (devices_.find(id) == devices_.end()) return id;
  }
}

std::string SignalService::new_session_id() {
  for (;;) {
    std::string id = fmt::format("s{:016x}", random_());
    if (sessions_.find(id) == sessions_.end()) return id;
  }
}

std::optional<bool> SignalService::unattended_word(const Peer& host, const Peer& viewer) const {
  if (host.unattended_allow.empty()) return std::nullopt;
  const auto account = accounts_.find(viewer.device_id);
  for (const std::string& entry : host.unattended_allow) {
    if (entry == viewer.device_id) return true;
    if (account != accounts_.end() && (entry == account->second.account_name || entry == account->second.account_hash))
      return true;
  }
  return false;
}

}  // namespace detail
}  // namespace pontra::test
