#include "engine/signal/incoming.hpp"

#include <fmt/format.h>

#include <array>

#include "engine/util/json_reader.hpp"

namespace pontra::signal {
namespace {

constexpr std::array<std::string_view, 4> kPermKeys = {"input", "clipboard", "files", "audio"};

bool* perm_slot(InvitePerm& p, PermField f) {
  switch (f) {
    case PermField::input:
      return &p.input;
    case PermField::clipboard:
      return &p.clipboard;
    case PermField::files:
      return &p.files;
    case PermField::audio:
      return &p.audio;
    case PermField::skip:
      break;
  }
  return nullptr;
}

}  // namespace

PermField perm_field_id(std::span<const std::uint8_t> key) noexcept {
  const std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
  for (std::size_t i = 0; i < kPermKeys.size(); ++i) {
    if (text == kPermKeys[i]) return static_cast<PermField>(i);
  }
  return PermField::skip;
}

PermField perm_field_id(std::string_view key) noexcept {
  return perm_field_id(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
}

Result<InvitePerm> read_invite_perm(const json::Value& v) {
  InvitePerm p;
  if (const json::Object* o = v.if_object()) {
    // Keys go through the byte-form identifier; the value of a key met for the second time is not read.
    std::array<bool, kPermKeys.size()> seen{};
    for (const json::Member& m : *o) {
      const PermField f = perm_field_id(m.key);
      bool* slot = perm_slot(p, f);
      if (slot == nullptr) continue;
      const auto index = static_cast<std::size_t>(f);
      if (seen[index]) return fail(fmt::format("duplicate field `{}`", kPermKeys[index]));
      seen[index] = true;
      auto b = json::read_bool(m.value);
      if (!b) return fail(std::move(b).error());
      *slot = *b;
    }
    return p;
  }
  json::Record rec(v, "InvitePerm", json::Form::object_or_array);
  rec.field("input", p.input).field("clipboard", p.clipboard).field("files", p.files).field("audio", p.audio);
  return rec.finish(p);
}

Result<Invite> read_invite(const json::Value& v) {
  Invite i;
  json::Record rec(v, "Invite", json::Form::object_or_array);
  rec.field("invite_id", i.invite_id).field("created_at", i.created_at).field("perm", i.perm, read_invite_perm);
  rec.field("session_limit_secs", i.session_limit_secs).field("pin_used", i.pin_used);
  rec.field("require_accept", i.require_accept).field("note", i.note).field("help", i.help);
  rec.field("request_id", i.request_id);
  return rec.finish(std::move(i));
}

Result<TechInfo> read_tech_info(const json::Value& v) {
  TechInfo t;
  json::Record rec(v, "TechInfo", json::Form::object_or_array);
  rec.field("account", t.account).field("name", t.name).field("company", t.company).field("country", t.country);
  rec.field("verified", t.verified).field("paid", t.paid).field("account_days", t.account_days);
  rec.field("other_country", t.other_country, content_to_option_bool).field("acct", t.acct);
  rec.field("terms", t.terms).field("terms_v", t.terms_v);
  return rec.finish(std::move(t));
}

Result<NetInfo> read_net_info(const json::Value& v) {
  NetInfo n;
  json::Record rec(v, "NetInfo", json::Form::object_or_array);
  rec.field("country", n.country).field("host_country", n.host_country);
  rec.field("unusual_country", n.unusual_country).field("proxy", n.proxy).field("hosting", n.hosting);
  rec.field("org", n.org);
  return rec.finish(std::move(n));
}

void read_incoming_fields(json::Record& r, signal_in::Incoming& m) {
  r.field("session", m.session, json::required).field("from", m.from).field("from_id", m.from_id);
  r.field("from_name", m.from_name).field("from_alias", m.from_alias);
  r.field("alias_changed_recently", m.alias_changed_recently).field("id_restored", m.id_restored);
  r.field("alias_prev_until", m.alias_prev_until).field("same_account", m.same_account);
  r.field("account", m.account).field("message", m.message).field("from_pub", m.from_pub);
  r.field("from_pub_changed_at", m.from_pub_changed_at).field("via_invite", m.via_invite, read_invite);
  r.field("owner_sig", m.owner_sig, read_owner_sig).field("from_cert", m.from_cert, read_owner_sig);
  r.field("tech", m.tech, read_tech_info).field("unattended_allow", m.unattended_allow, content_to_option_bool);
  r.field("net", m.net, read_net_info);
}

}  // namespace pontra::signal
