#include "engine/session/protocol/viewer_msg.hpp"

#include <fmt/format.h>

#include <array>

#include "engine/util/json_reader.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::session {
namespace {

using namespace viewer_msg;
using json::required;

// Field readers, one per kind, in declaration order: the order of the array form.
void read_fields(json::Record& r, Hello& m) {
  r.field("password", m.password).field("pake", m.pake).field("name", m.name).field("idle", m.idle);
  r.field("win", m.win);
}
void read_fields(json::Record& r, Pake& m) { r.field("msg", m.msg, required).field("confirm", m.confirm, required); }
void read_fields(json::Record& r, Mm& m) { r.field("x", m.x, required).field("y", m.y, required); }
void read_fields(json::Record& r, Mb& m) { r.field("b", m.b, required).field("d", m.d, required); }
void read_fields(json::Record& r, TextFocusWatch& m) { r.field("on", m.on); }
void read_fields(json::Record& r, JournalWatch& m) { r.field("on", m.on, required); }
void read_fields(json::Record&, Stay&) {}
void read_fields(json::Record& r, Wh& m) { r.field("dx", m.dx).field("dy", m.dy); }
void read_fields(json::Record& r, Kd& m) { r.field("code", m.code, required).field("mods", m.mods); }
void read_fields(json::Record& r, Ku& m) { r.field("code", m.code, required).field("mods", m.mods); }
void read_fields(json::Record& r, Text& m) { r.field("text", m.text, required); }
void read_fields(json::Record& r, TypeKeys& m) { r.field("text", m.text, required); }
void read_fields(json::Record&, TypeKeysStop&) {}
void read_fields(json::Record& r, Chat& m) { r.field("text", m.text, required); }
void read_fields(json::Record&, Cad&) {}

constexpr std::string_view kPointShape = "a point [x, y]";

Result<DrawPoint> read_point(const json::Value& v) {
  const json::Array* a = v.if_array();
  if (a == nullptr) return fail(json::invalid_type(v, kPointShape));
  if (a->size() != 2) return fail(fmt::format("invalid length {}, expected {}", a->size(), kPointShape));
  auto x = json::read_f64((*a)[0]);
  if (!x) return fail(std::move(x).error());
  auto y = json::read_f64((*a)[1]);
  if (!y) return fail(std::move(y).error());
  return DrawPoint{*x, *y};
}

void read_fields(json::Record& r, Draw& m) {
  r.field("id", m.id, required).field("pts", m.pts, json::list_of(read_point), required).field("end", m.end);
}

using Decoder = Result<ViewerMsg> (*)(const json::Tagged&, std::string_view);

template <class T>
Result<ViewerMsg> decode_kind(const json::Tagged& tagged, std::string_view name) {
  T m;
  json::Record r = tagged.body(name);
  read_fields(r, m);
  if (auto done = r.finish(); !done) return fail(std::move(done).error());
  return ViewerMsg(std::in_place_type<T>, std::move(m));
}

struct TagEntry {
  std::string_view tag;
  ViewerKind kind;
  std::string_view name;  // as failures name the kind: "struct variant ViewerMsg::Mm"
  Decoder decode;
};

template <class T>
constexpr TagEntry entry(std::string_view tag, std::string_view name) {
  return {tag, T::kind, name, &decode_kind<T>};
}

// Every accepted tag in catalogue order; a failure for an unknown tag lists them in this order.
constexpr std::array kTags{
    entry<Hello>("hello", "variant ViewerMsg::Hello"),
    entry<Pake>("pake", "variant ViewerMsg::Pake"),
    entry<Mm>("mm", "variant ViewerMsg::Mm"),
    entry<Mb>("mb", "variant ViewerMsg::Mb"),
    entry<TextFocusWatch>("text_focus_watch", "variant ViewerMsg::TextFocusWatch"),
    entry<JournalWatch>("journal_watch", "variant ViewerMsg::JournalWatch"),
    entry<Stay>("stay", "variant ViewerMsg::Stay"),
    entry<Wh>("wh", "variant ViewerMsg::Wh"),
    entry<Kd>("kd", "variant ViewerMsg::Kd"),
    entry<Ku>("ku", "variant ViewerMsg::Ku"),
    entry<Text>("text", "variant ViewerMsg::Text"),
    entry<Text>("txt", "variant ViewerMsg::Text"),
    entry<TypeKeys>("type_keys", "variant ViewerMsg::TypeKeys"),
    entry<TypeKeysStop>("type_keys_stop", "variant ViewerMsg::TypeKeysStop"),
    entry<Chat>("chat", "variant ViewerMsg::Chat"),
    entry<Draw>("draw", "variant ViewerMsg::Draw"),
    entry<Cad>("cad", "variant ViewerMsg::Cad"),
};

constexpr auto kTagNames = [] {
  std::array<std::string_view, kTags.size()> names{};
  for (std::size_t i = 0; i < kTags.size(); ++i) names[i] = kTags[i].tag;
  return names;
}();

}  // namespace

std::string_view viewer_kind_tag(ViewerKind kind) noexcept {
  for (const TagEntry& e : kTags) {
    if (e.kind == kind) return e.tag;
  }
  return {};
}

Result<ViewerMsg> decode_viewer_msg(std::string_view bytes) {
  // The reader refuses invalid UTF-8, an empty or blank text, text after the value and a 128th nesting level.
  auto value = json::parse(bytes);
  if (!value) return fail(std::move(value).error());
  auto tagged = json::read_tagged(*value, "ViewerMsg", "t", json::Form::object_or_array);
  if (!tagged) return fail(std::move(tagged).error());
  for (const TagEntry& e : kTags) {
    if (e.tag == tagged->tag()) return e.decode(*tagged, e.name);
  }
  return fail(json::unknown_variant(tagged->tag(), kTagNames));
}

std::optional<ViewerMsg> parse_viewer_msg(std::string_view bytes) {
  auto m = decode_viewer_msg(bytes);
  if (!m) return std::nullopt;
  return std::move(*m);
}

}  // namespace pontra::session
