#include "engine/signal/records.hpp"

#include "engine/util/json_reader.hpp"

namespace pontra::signal {

using json::required;

Result<RelayInfo> read_relay_info(const json::Value& v) {
  RelayInfo r;
  json::Record rec(v, "RelayInfo", json::Form::object_or_array);
  rec.field("id", r.id, required).field("name", r.name).field("urls", r.urls);
  return rec.finish(std::move(r));
}

Result<TurnInfo> read_turn_info(const json::Value& v) {
  TurnInfo t;
  json::Record rec(v, "TurnInfo", json::Form::object_or_array);
  rec.field("urls", t.urls).field("username", t.username).field("credential", t.credential).field("ttl", t.ttl);
  rec.field("relays", t.relays, json::list_of(read_relay_info));
  return rec.finish(std::move(t));
}

Result<OwnerSig> read_owner_sig(const json::Value& v) {
  OwnerSig s;
  json::Record rec(v, "OwnerSig", json::Form::object_or_array);
  rec.field("payload", s.payload, required).field("sig", s.sig, required);
  return rec.finish(std::move(s));
}

Result<std::optional<bool>> content_to_option_bool(const json::Value& v) {
  if (v.is_null()) return std::optional<bool>();
  if (v.is_bool()) return std::optional<bool>(v.raw_bool());
  return fail(json::invalid_type(v, "a boolean"));
}

std::vector<std::vector<std::string>> url_groups(const TurnInfo& turn) {
  std::vector<std::vector<std::string>> groups;
  groups.reserve(turn.relays.size() + 1);
  groups.push_back(turn.urls);
  for (const RelayInfo& relay : turn.relays) groups.push_back(relay.urls);
  return groups;
}

}  // namespace pontra::signal
