#include "engine/session/route.hpp"

#include <fmt/format.h>

#include <map>
#include <variant>

#include "engine/net_traversal/candidates.hpp"
#include "engine/session/shared.hpp"

namespace pontra::session {
namespace {

std::string_view string_or(const json::Value& v, std::string_view key, std::string_view fallback) {
  const auto* m = v.find(key);
  const auto* s = m ? m->if_string() : nullptr;
  return s ? std::string_view(*s) : fallback;
}

bool is_relay_type(const json::Value& side) { return string_or(side, "type", "") == "relay"; }

}  // namespace

json::Value candidate_desc(const rtc::CandidateInfo& candidate) {
  json::Value out = json::Value::object();
  out.add("type", rtc::candidate_type_name(candidate.type));
  out.add("protocol", rtc::candidate_protocol_name(candidate.protocol));
  out.add("relay_protocol", rtc::relay_protocol_name(candidate.relay_protocol));
  const std::string& address = candidate.address;
  if (!address.empty()) {
    const auto cls = net_traversal::addr_class(address);
    out.add("addr", fmt::format("{} {}", cls.family, cls.display));
  }
  out.add("family", address.find(':') != std::string::npos ? "ipv6" : "ipv4");
  return out;
}

json::Value connection_info(const rtc::StatsReport& report, const std::vector<std::string>& relay_ips) {
  const rtc::TransportStats* transport = nullptr;
  std::map<std::string_view, const rtc::CandidatePairStats*> pairs;
  std::map<std::string_view, const rtc::CandidateStats*> locals, remotes;
  for (const auto& entry : report.entries) {
    if (const auto* t = std::get_if<rtc::TransportStats>(&entry)) {
      if (!transport && !t->selected_candidate_pair_id.empty()) transport = t;
    } else if (const auto* p = std::get_if<rtc::CandidatePairStats>(&entry)) {
      pairs.emplace(p->id, p);
    } else if (const auto* c = std::get_if<rtc::CandidateStats>(&entry)) {
      (c->local ? locals : remotes).emplace(c->id, c);
    }
  }

  json::Value local, remote;
  bool relay = false;
  if (transport) {
    if (auto p = pairs.find(transport->selected_candidate_pair_id); p != pairs.end()) {
      const auto& pair = *p->second;
      if (auto l = locals.find(pair.local_candidate_id); l != locals.end()) local = candidate_desc(l->second->info);
      if (auto r = remotes.find(pair.remote_candidate_id); r != remotes.end()) remote = candidate_desc(r->second->info);
      relay = is_relay_type(local) || is_relay_type(remote) ||
              candidate_ip_in_list(report, pair.local_candidate_id, relay_ips) ||
              candidate_ip_in_list(report, pair.remote_candidate_id, relay_ips);
    }
  }

  json::Value out = json::Value::object();
  out.add("local", std::move(local));
  out.add("remote", std::move(remote));
  out.add("relay", relay);
  out.add("dtls_cipher", transport ? transport->dtls_cipher : std::string());
  out.add("srtp_cipher", transport ? transport->srtp_cipher : std::string());
  // The stack's transport entry names no TLS version.
  out.add("tls_version", std::string());
  return out;
}

std::string candidate_pair_stats(const json::Value& candidate) {
  if (candidate.is_null()) return "?";
  std::string suffix;
  if (const auto relay = string_or(candidate, "relay_protocol", "");
      !relay.empty() && relay != "none" && relay != "unspecified")
    suffix = fmt::format(" (do przekaznika {})", relay);
  return fmt::format("{} {} {}{}", string_or(candidate, "type", "?"), string_or(candidate, "protocol", "?"),
                     string_or(candidate, "family", "?"), suffix);
}

std::string route_label(const json::Value& info) {
  static const json::Value kNull;
  const auto* local = info.find("local");
  const auto* remote = info.find("remote");
  const auto* relay = info.find("relay");
  const bool relayed = relay && relay->is_bool() && relay->raw_bool();
  return fmt::format("{} -> {}{}", candidate_pair_stats(local ? *local : kNull),
                     candidate_pair_stats(remote ? *remote : kNull), relayed ? " przez przekaznik" : "");
}

std::string candidate_json_fields(const json::Value* candidate) {
  static const json::Value kNull;
  const json::Value& c = candidate ? *candidate : kNull;
  return fmt::format("{} {} {}", string_or(c, "type", "?"), string_or(c, "protocol", "?"), string_or(c, "addr", "?"));
}

std::string candidate_set_text(const std::set<std::string>& types) {
  std::vector<std::string> quoted;
  for (const auto& t : types) quoted.push_back(fmt::format("\"{}\"", t));
  return fmt::format("{{{}}}", fmt::join(quoted, ", "));
}

std::optional<double> rtt_from_stats(const rtc::StatsReport& report) {
  for (const auto& entry : report.entries) {
    const auto* p = std::get_if<rtc::CandidatePairStats>(&entry);
    if (p && p->nominated && p->current_round_trip_time && *p->current_round_trip_time > 0)
      return *p->current_round_trip_time * 1000;
  }
  return std::nullopt;
}

std::vector<std::string> relay_host_names(const std::vector<IceServer>& ice_servers,
                                          const std::vector<std::vector<std::string>>& relay_urls) {
  std::vector<std::string> out;
  for (const auto& s : ice_servers)
    if (auto h = net_traversal::relay_stun_host(s.urls)) out.push_back(std::move(*h));
  for (const auto& urls : relay_urls)
    if (auto h = net_traversal::relay_stun_host(urls)) out.push_back(std::move(*h));
  return out;
}

namespace {

bool relay_true(const json::Value& info) {
  const auto* relay = info.find("relay");
  return relay && relay->is_bool() && relay->raw_bool();
}

bool side_present(const json::Value& info, std::string_view key) {
  const auto* v = info.find(key);
  return v && !v->is_null();
}

json::Value type_list(const std::set<std::string>& types) {
  json::Value out = json::Value::array();
  for (const auto& t : types) out.push(t);
  return out;
}

}  // namespace

RouteTick route_watch_tick(RouteWatch& watch, SessionShared& s, const rtc::StatsReport& report,
                           const RouteFacts& facts) {
  RouteTick tick;
  const json::Value info = connection_info(report, s.server_addrs->copy());
  const bool relayed = relay_true(info);
  // Without a selected pair the description counts as null: no route line, no reason.
  const bool first_selected = side_present(info, "local") && side_present(info, "remote");
  if (first_selected) tick.relayed = relayed;

  const bool changed = first_selected && info != watch.last_logged;
  // Under the candidate mutex, so the sets printed are the sets the reason was drawn from.
  s.candidates.with([&](CandidateRecord& r) {
    tick.stats_keys.add("force_relay", facts.force_relay);
    tick.stats_keys.add("vpn", facts.vpn);
    tick.stats_keys.add("ice_local", type_list(r.types.local));
    const auto code = net_traversal::relay_reason(facts.force_relay, facts.vpn, r.types);
    if (first_selected && relayed) tick.stats_keys.add("relay_why", code);
    if (!changed) return;
    const auto* local = info.find("local");
    const auto* remote = info.find("remote");
    tick.log_lines.push_back(
        fmt::format("sesja {}: ICE wybrana para: lokalny {} <-> zdalny {}; kandydaty lokalne {}, "
                    "zdalne {}",
                    s.session_id, candidate_json_fields(local), candidate_json_fields(remote),
                    candidate_set_text(r.types.local), candidate_set_text(r.types.remote)));
    if (relayed) {
      tick.log_lines.push_back(fmt::format("sesja {}: trasa przez przekaznik ({}): {}", s.session_id, code,
                                           net_traversal::relay_reason_text(code)));
    } else {
      tick.log_lines.push_back(fmt::format("sesja {}: trasa bezposrednia", s.session_id));
    }
  });
  if (changed) watch.last_logged = info;

  const bool selected = first_selected;
  if (facts.authorised && selected && !watch.connected_written) {
    json::Value data = json::Value::object();
    data.add("route", info);
    tick.connected = std::move(data);
    watch.connected_written = true;
  }
  tick.cap_initial = selected && relayed;
  if (selected) tick.route = info;
  return tick;
}

}  // namespace pontra::session
