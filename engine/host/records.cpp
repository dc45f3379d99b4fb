#include "engine/host/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "engine/util/fs.hpp"
#include "engine/util/json.hpp"

namespace pontra::host {
namespace {

// Far above any list the host writes; a larger file is not one of ours and is not read whole.
constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

Result<LocalInvite> read_invite(const json::Value& v) {
  LocalInvite r;
  r.expires_at = 0;  // a missing member means already expired; null means never
  json::Record rec(v, "LocalInvite");
  rec.field("invite_id", r.invite_id, json::required)
      .field("perm", r.perm, session::read_permissions, json::required)
      .field("session_limit_secs", r.session_limit_secs)
      .field("require_accept", r.require_accept, json::required)
      .field("expires_at", r.expires_at)
      .field("unattended", r.unattended)
      .field("require_pin", r.require_pin)
      .field("viewer_key", r.viewer_key)
      .field("created_at", r.created_at);
  return rec.finish(std::move(r));
}

Result<Trusted> read_trusted(const json::Value& v) {
  Trusted r;
  json::Record rec(v, "Trusted");
  rec.field("from_id", r.from_id, json::required)
      .field("name", r.name, json::required)
      .field("alias", r.alias)
      .field("perm", r.perm, session::read_perm, json::required)
      .field("since", r.since, json::required)
      .field("pub_key", r.pub_key)
      .field("invite_id", r.invite_id)
      .field("expires_at", r.expires_at)
      .field("full_control", r.full_control);
  return rec.finish(std::move(r));
}

Result<GraceEntry> read_grace(const json::Value& v) {
  GraceEntry r;
  json::Record rec(v, "GraceEntry");
  rec.field("from_id", r.from_id, json::required)
      .field("perm", r.perm, session::read_perm, json::required)
      .field("until", r.until, json::required)
      .field("key", r.key)
      .field("owner_basis", r.owner_basis)
      .field("boot_after", r.boot_after);
  return rec.finish(std::move(r));
}

Result<Pass> read_pass(const json::Value& v) {
  Pass r;
  json::Record rec(v, "Pass");
  rec.field("key", r.key, json::required)
      .field("perm", r.perm, session::read_permissions, json::required)
      .field("last", r.last, json::required)
      .field("owner_basis", r.owner_basis);
  return rec.finish(std::move(r));
}

Result<std::array<std::string, 3>> read_finance_list(const json::Value& v) {
  const json::Array* a = v.if_array();
  if (!a) return fail(json::invalid_type(v, "an array of three strings"));
  if (a->size() != 3)
    return fail(Error(fmt::format("invalid length {}, expected an array of three strings", a->size())));
  std::array<std::string, 3> out;
  for (std::size_t i = 0; i < 3; ++i) {
    auto s = json::read_string((*a)[i]);
    if (!s) return fail(std::move(s).error());
    out[i] = std::move(*s);
  }
  return out;
}

template <class T>
Result<T> read_element(const json::Value& v) {
  if constexpr (std::is_same_v<T, LocalInvite>) {
    return read_invite(v);
  } else if constexpr (std::is_same_v<T, Trusted>) {
    return read_trusted(v);
  } else if constexpr (std::is_same_v<T, GraceEntry>) {
    return read_grace(v);
  } else {
    return json::read_string(v);
  }
}

template <class T>
Result<std::vector<T>> parse_list(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc).error());
  return json::list_of(read_element<T>)(*doc);
}

Result<std::string> read_whole(const std::filesystem::path& path) {
  auto text = util::read_file_bounded(path, kMaxFileBytes);
  if (!text) return fail(Error(fmt::format("read {}", path.string())));
  return std::move(*text);
}

void write_invite(json::Writer& w, const LocalInvite& r) {
  w.begin_object().member("invite_id", r.invite_id).key("perm");
  session::write_permissions(w, r.perm);
  w.member("session_limit_secs", r.session_limit_secs)
      .member("require_accept", r.require_accept)
      .member("expires_at", r.expires_at)
      .member("unattended", r.unattended)
      .member("require_pin", r.require_pin)
      .member_if("viewer_key", r.viewer_key)
      .member("created_at", r.created_at)
      .end_object();
}

void write_trusted(json::Writer& w, const Trusted& r) {
  w.begin_object().member("from_id", r.from_id).member("name", r.name).member("alias", r.alias).key("perm");
  session::write_perm(w, r.perm);
  w.member("since", r.since)
      .member_if("pub_key", r.pub_key)
      .member_if("invite_id", r.invite_id)
      .member_if("expires_at", r.expires_at);
  if (r.full_control) w.member("full_control", true);
  w.end_object();
}

void write_grace(json::Writer& w, const GraceEntry& r) {
  w.begin_object().member("from_id", r.from_id).key("perm");
  session::write_perm(w, r.perm);
  w.member("until", r.until)
      .member("key", r.key)
      .member("owner_basis", r.owner_basis)
      .member_if("boot_after", r.boot_after)
      .end_object();
}

template <class T, class F>
std::string list_json(const std::vector<T>& list, json::Style style, F write_one) {
  json::Writer w(style);
  w.begin_array();
  for (const auto& r : list) write_one(w, r);
  w.end_array();
  return std::move(w).take();
}

}  // namespace

Result<std::vector<LocalInvite>> parse_invites(std::string_view text) { return parse_list<LocalInvite>(text); }
Result<std::vector<Trusted>> parse_trusted_list(std::string_view text) { return parse_list<Trusted>(text); }
Result<std::vector<GraceEntry>> parse_grace_list(std::string_view text) { return parse_list<GraceEntry>(text); }
Result<std::vector<std::string>> parse_protected_accounts(std::string_view text) {
  return parse_list<std::string>(text);
}

Result<PassMap> parse_pass_map(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc).error());
  const json::Object* o = doc->if_object();
  if (!o) return fail(json::invalid_type(*doc, "a map"));
  PassMap out;
  for (const auto& m : *o) {
    auto pass = read_pass(m.value);
    if (!pass) return fail(std::move(pass).error());
    if (!out.emplace(m.key, std::move(*pass)).second) return fail(Error(fmt::format("duplicate field `{}`", m.key)));
  }
  return out;
}

Result<PrivacyStore> parse_privacy_store(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc).error());
  PrivacyStore r;
  json::Record rec(*doc, "PrivacyStore");
  rec.field("finance_on", r.finance_on)
      .field("finance_own", r.finance_own)
      .field("mask_own", r.mask_own)
      .field("finance_list", r.finance_list, read_finance_list);
  return rec.finish(std::move(r));
}

template <class T>
Result<std::vector<T>> read_record_list(const std::filesystem::path& path) {
  auto text = read_whole(path);
  if (!text) return fail(std::move(text).error());
  return parse_list<T>(*text);
}
template Result<std::vector<LocalInvite>> read_record_list<LocalInvite>(const std::filesystem::path&);
template Result<std::vector<Trusted>> read_record_list<Trusted>(const std::filesystem::path&);
template Result<std::vector<GraceEntry>> read_record_list<GraceEntry>(const std::filesystem::path&);
template Result<std::vector<std::string>> read_record_list<std::string>(const std::filesystem::path&);

Result<PassMap> read_pass_map(const std::filesystem::path& path) {
  auto text = read_whole(path);
  if (!text) return fail(std::move(text).error());
  return parse_pass_map(*text);
}

Result<PrivacyStore> read_privacy_store(const std::filesystem::path& path) {
  auto text = read_whole(path);
  if (!text) return fail(std::move(text).error());
  return parse_privacy_store(*text);
}

std::string invites_json(const std::vector<LocalInvite>& list) {
  return list_json(list, json::Style::compact, write_invite);
}

std::string trusted_json(std::vector<Trusted> list) {
  // std::string compares bytes as unsigned char, so a prefix sorts before its extensions.
  std::stable_sort(list.begin(), list.end(), [](const Trusted& a, const Trusted& b) { return a.from_id < b.from_id; });
  return list_json(list, json::Style::pretty, write_trusted);
}

std::string grace_json(const std::vector<GraceEntry>& list) {
  return list_json(list, json::Style::compact, write_grace);
}

std::string protected_accounts_json(const std::vector<std::string>& list) {
  return list_json(list, json::Style::compact, [](json::Writer& w, const std::string& s) { w.value(s); });
}

std::string pass_map_json(const PassMap& passes) {
  json::Writer w;
  w.begin_object();
  for (const auto& [id, p] : passes) {
    w.key(id).begin_object().member("key", p.key).key("perm");
    session::write_permissions(w, p.perm);
    w.member("last", p.last).member_if("owner_basis", p.owner_basis).end_object();
  }
  w.end_object();
  return std::move(w).take();
}

std::string privacy_store_json(const PrivacyStore& store) {
  json::Writer w;
  w.begin_object()
      .member("finance_on", store.finance_on)
      .member("finance_own", store.finance_own)
      .member("mask_own", store.mask_own)
      .key("finance_list");
  if (store.finance_list) {
    w.begin_array();
    for (const auto& s : *store.finance_list) w.value(s);
    w.end_array();
  } else {
    w.null();
  }
  w.end_object();
  return std::move(w).take();
}

Result<void> replace_private(const std::filesystem::path& path, std::string_view bytes) {
  return util::write_file_atomic(path, bytes);
}

Result<void> write_plain(const std::filesystem::path& path, std::string_view bytes) {
  return util::write_file_atomic(path, bytes);
}

}  // namespace pontra::host
