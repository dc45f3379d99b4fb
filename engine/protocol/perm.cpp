#include "engine/protocol/perm.hpp"

#include <array>

#include "engine/util/json_reader.hpp"

namespace pontra::session {
namespace {

// The flags in wire order, shared by both sets so that their key lists cannot drift apart.
template <class P>
struct Flag {
  std::string_view key;
  bool P::*member;
};

template <class P>
constexpr std::array<Flag<P>, 11> kFlags{{
    {"input", &P::input},
    {"clipboard", &P::clipboard},
    {"files", &P::files},
    {"files_from_host", &P::files_from_host},
    {"audio", &P::audio},
    {"restart", &P::restart},
    {"diag", &P::diag},
    {"recording", &P::recording},
    {"modules", &P::modules},
    {"draw", &P::draw},
    {"files_browse", &P::files_browse},
}};

// `Perm` omits a false "files_browse", the last flag; `Permissions` writes every flag.
template <class P>
bool written(const P& p, std::size_t index) {
  if constexpr (std::is_same_v<P, Perm>) {
    return index + 1 < kFlags<P>.size() || p.files_browse;
  } else {
    return true;
  }
}

template <class P>
void write_flags(json::Writer& w, const P& p) {
  w.begin_object();
  for (std::size_t i = 0; i < kFlags<P>.size(); ++i) {
    if (written(p, i)) w.member(kFlags<P>[i].key, p.*kFlags<P>[i].member);
  }
  w.end_object();
}

template <class P>
json::Value flags_value(const P& p) {
  json::Value v = json::Value::object();
  for (std::size_t i = 0; i < kFlags<P>.size(); ++i) {
    if (written(p, i)) v.add(std::string(kFlags<P>[i].key), p.*kFlags<P>[i].member);
  }
  return v;
}

// Bit i of `required` set: flag i must be present; the others read as false when absent.
template <class P>
Result<P> read_flags(const json::Value& v, std::string_view name, unsigned required) {
  P p;
  json::Record rec(v, name, json::Form::object_or_array);
  for (std::size_t i = 0; i < kFlags<P>.size(); ++i) {
    rec.field(kFlags<P>[i].key, p.*kFlags<P>[i].member,
              (required >> i) & 1u ? json::Presence::required : json::Presence::defaulted);
  }
  return rec.finish(p);
}

// Perm: input, clipboard, files and audio (not files_from_host, which stands between them).
constexpr unsigned kPermRequired = 0b1'0111;
// Permissions: the first eight flags, input to recording.
constexpr unsigned kPermissionsRequired = 0b1111'1111;

}  // namespace

Permissions to_permissions(const Perm& p) noexcept {
  return {p.input,     p.clipboard, p.files, p.files_from_host, p.audio, p.restart, p.diag,
          p.recording, p.modules,   p.draw,  p.files_browse};
}

Perm to_perm(const Permissions& p) noexcept {
  return {p.input,     p.clipboard, p.files, p.files_from_host, p.audio, p.restart, p.diag,
          p.recording, p.modules,   p.draw,  p.files_browse};
}

void write_perm(json::Writer& w, const Perm& p) { write_flags(w, p); }
void write_permissions(json::Writer& w, const Permissions& p) { write_flags(w, p); }

std::string perm_json(const Perm& p, json::Style style) {
  json::Writer w(style);
  write_flags(w, p);
  return std::move(w).take();
}

std::string permissions_json(const Permissions& p) {
  json::Writer w;
  write_flags(w, p);
  return std::move(w).take();
}

json::Value perm_value(const Perm& p) { return flags_value(p); }
json::Value permissions_value(const Permissions& p) { return flags_value(p); }

Result<Perm> read_perm(const json::Value& v) { return read_flags<Perm>(v, "Perm", kPermRequired); }
Result<Permissions> read_permissions(const json::Value& v) {
  return read_flags<Permissions>(v, "Permissions", kPermissionsRequired);
}

void write_screen_info(json::Writer& w, const ScreenInfo& s) {
  w.begin_object();
  w.member("id", s.id).member("w", s.w).member("h", s.h).member("name", s.name);
  if (s.builtin) w.member("builtin", true);
  if (s.primary) w.member("primary", true);
  w.end_object();
}

std::string screen_info_json(const ScreenInfo& s) {
  json::Writer w;
  write_screen_info(w, s);
  return std::move(w).take();
}

}  // namespace pontra::session
