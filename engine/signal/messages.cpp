#include "engine/signal/messages.hpp"

#include <array>

#include "engine/util/json_reader.hpp"
#include "engine/util/json_writer.hpp"

namespace pontra::signal {
namespace {

using namespace signal_in;
using json::required;

// Body readers in declaration order, which is the order of the array form.
void read_fields(json::Record& r, Registered& m) {
  r.field("id", m.id, required).field("turn", m.turn, read_turn_info).field("alias", m.alias);
  r.field("account_cert", m.account_cert, read_owner_sig).field("invite_only", m.invite_only, content_to_option_bool);
}
void read_fields(json::Record& r, Incoming& m) { read_incoming_fields(r, m); }
void read_fields(json::Record& r, Signal& m) {
  r.field("session", m.session, required).field("data", m.data, required);
}
void read_fields(json::Record& r, Bye& m) { r.field("session", m.session, required).field("reason", m.reason); }
void read_fields(json::Record& r, AcceptedOk& m) { r.field("session", m.session, required); }
void read_fields(json::Record& r, Error& m) { r.field("code", m.code).field("msg", m.msg); }
void read_fields(json::Record& r, UpdateAvailable& m) { r.field("version", m.version); }
void read_fields(json::Record& r, HelpRequest& m) {
  r.field("id", m.id).field("category", m.category).field("excerpt", m.excerpt);
}
void read_fields(json::Record& r, SupportRequest& m) {
  r.field("id", m.id).field("device", m.device).field("name", m.name);
}
void read_fields(json::Record& r, WakeSend& m) { r.field("target", m.target).field("macs", m.macs); }

using Decoder = Result<SignalIn> (*)(const json::Tagged&, std::string_view);

template <class T>
Result<SignalIn> decode_kind(const json::Tagged& tagged, std::string_view name) {
  T m;
  json::Record r = tagged.body(name);
  read_fields(r, m);
  if (auto done = r.finish(); !done) return fail(std::move(done).error());
  return SignalIn(std::in_place_type<T>, std::move(m));
}

// Ping and pong carry no fields and skip whatever keys or elements they come with.
template <class T>
Result<SignalIn> decode_empty(const json::Tagged&, std::string_view) {
  return SignalIn(std::in_place_type<T>);
}

struct TagEntry {
  std::string_view tag;
  std::string_view name;  // as failures name the kind: "struct variant SignalIn::Bye"
  Decoder decode;
};

constexpr std::array<TagEntry, std::variant_size_v<SignalIn>> kInTags{{
    {"registered", "variant SignalIn::Registered", &decode_kind<Registered>},
    {"incoming", "variant SignalIn::Incoming", &decode_kind<Incoming>},
    {"signal", "variant SignalIn::Signal", &decode_kind<Signal>},
    {"bye", "variant SignalIn::Bye", &decode_kind<Bye>},
    {"accepted_ok", "variant SignalIn::AcceptedOk", &decode_kind<AcceptedOk>},
    {"ping", "variant SignalIn::Ping", &decode_empty<Ping>},
    {"pong", "variant SignalIn::Pong", &decode_empty<Pong>},
    {"error", "variant SignalIn::Error", &decode_kind<Error>},
    {"update_available", "variant SignalIn::UpdateAvailable", &decode_kind<UpdateAvailable>},
    {"help_request", "variant SignalIn::HelpRequest", &decode_kind<HelpRequest>},
    {"support_request", "variant SignalIn::SupportRequest", &decode_kind<SupportRequest>},
    {"wake_send", "variant SignalIn::WakeSend", &decode_kind<WakeSend>},
}};

constexpr auto kInTagNames = [] {
  std::array<std::string_view, kInTags.size()> names{};
  for (std::size_t i = 0; i < kInTags.size(); ++i) names[i] = kInTags[i].tag;
  return names;
}();

constexpr std::array<std::string_view, std::variant_size_v<SignalOut>> kOutTags = {"register", "signal", "bye",
                                                                                   "accepted", "ping",   "pong"};

void write_fields(json::Writer& w, const signal_out::Register& m) {
  w.member("v", m.v).member("id", m.id).member("key", m.key).member("name", m.name).member("os", m.os);
  w.member("app", m.app).member_if("pub", m.pub).member("unattended_allow", m.unattended_allow);
  if (m.invite_only) w.member("invite_only", true);
  w.member("macs", m.macs).member("caps", m.caps);
}
void write_fields(json::Writer& w, const signal_out::Signal& m) {
  w.member("session", m.session).key("data").value(m.data, json::KeyOrder::as_built);
}
void write_fields(json::Writer& w, const signal_out::Bye& m) {
  w.member("session", m.session).member("reason", m.reason);
  w.member_if("authorized", m.authorized).member_if("duration", m.duration);
}
void write_fields(json::Writer& w, const signal_out::Accepted& m) { w.member("session", m.session); }
void write_fields(json::Writer&, const signal_out::Ping&) {}
void write_fields(json::Writer&, const signal_out::Pong&) {}

}  // namespace

std::string_view signal_in_tag(SignalInKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < kInTags.size() ? kInTags[i].tag : std::string_view();
}

std::string_view signal_out_tag(SignalOutKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < kOutTags.size() ? kOutTags[i] : std::string_view();
}

Result<SignalIn> decode_signal_in(std::string_view text) {
  // The reader refuses text after the value, invalid UTF-8 and a 128th nesting level.
  auto value = json::parse(text);
  if (!value) return fail(std::move(value).error());
  auto tagged = json::read_tagged(*value, "SignalIn", "t", json::Form::object_or_array);
  if (!tagged) return fail(std::move(tagged).error());
  for (const TagEntry& e : kInTags) {
    if (e.tag == tagged->tag()) return e.decode(*tagged, e.name);
  }
  return fail(json::unknown_variant(tagged->tag(), kInTagNames));
}

std::string encode_signal_out(const SignalOut& message) {
  json::Writer w;
  w.begin_object().member("t", signal_out_tag(signal_out_kind(message)));
  std::visit([&w](const auto& m) { write_fields(w, m); }, message);
  w.end_object();
  return std::move(w).take();
}

}  // namespace pontra::signal
