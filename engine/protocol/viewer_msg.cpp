#include "engine/protocol/viewer_msg.hpp"

#include <fmt/format.h>

#include <array>
#include <span>
#include <unordered_map>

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
void read_fields(json::Record& r, Clip& m) { r.field("text", m.text, required); }
void read_fields(json::Record& r, ClipPolicy& m) {
  r.field("send", m.send, required).field("receive", m.receive, required);
}
void read_fields(json::Record& r, Chat& m) { r.field("text", m.text, required); }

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

constexpr std::array<std::string_view, 6> kPowerActions{"restart",   "shutdown", "sleep",
                                                        "hibernate", "lock",     "safe_mode"};
constexpr std::array<std::string_view, 4> kQualityModes{"auto", "best", "balanced", "speed"};

// A name of `names`, as a string ("sleep") or as an object with that one key and a null or empty-object value
// ({"sleep":null}, {"sleep":{}}). Gives the name's index.
Result<std::size_t> read_named(const json::Value& v, std::span<const std::string_view> names, std::string_view what) {
  const std::string* name = v.if_string();
  if (const json::Object* o = v.if_object()) {
    if (o->size() != 1) return fail(fmt::format("invalid length {}, expected enum {} with one key", o->size(), what));
    const json::Value& inner = o->front().value;
    const json::Object* inner_obj = inner.if_object();
    if (!inner.is_null() && !(inner_obj != nullptr && inner_obj->empty())) {
      return fail(json::invalid_type(inner, fmt::format("unit variant {}::{}", what, o->front().key)));
    }
    name = &o->front().key;
  }
  if (name == nullptr) return fail(json::invalid_type(v, fmt::format("enum {}", what)));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) return i;
  }
  return fail(json::unknown_variant(*name, names));
}

Result<PowerAction> read_power_action(const json::Value& v) {
  auto i = read_named(v, kPowerActions, "PowerAction");
  if (!i) return fail(std::move(i).error());
  return static_cast<PowerAction>(*i);
}

Result<QualityMode> read_quality_mode(const json::Value& v) {
  auto i = read_named(v, kQualityModes, "QualityMode");
  if (!i) return fail(std::move(i).error());
  return static_cast<QualityMode>(*i);
}

// A JSON object of any values, each key once: of a key given twice the later value replaces the earlier one in
// the earlier one's place. Indexed, so a message of many keys stays linear.
Result<json::Value> read_object(const json::Value& v) {
  const json::Object* o = v.if_object();
  if (o == nullptr) return fail(json::invalid_type(v, "a map"));
  json::Object out;
  out.reserve(o->size());
  std::unordered_map<std::string_view, std::size_t> at;
  at.reserve(o->size());
  for (const json::Member& m : *o) {
    auto [it, fresh] = at.try_emplace(m.key, out.size());
    if (fresh) {
      out.emplace_back(m.key, m.value);
    } else {
      out[it->second].value = m.value;
    }
  }
  return json::Value(std::move(out));
}

// "have" of "fm_get": relative path to the bytes the viewer holds; a later duplicate key wins.
Result<std::map<std::string, std::uint64_t, std::less<>>> read_have(const json::Value& v) {
  const json::Object* o = v.if_object();
  if (o == nullptr) return fail(json::invalid_type(v, "a map"));
  std::map<std::string, std::uint64_t, std::less<>> out;
  for (const json::Member& m : *o) {
    auto n = json::read<std::uint64_t>(m.value);
    if (!n) return fail(std::move(n).error());
    out.insert_or_assign(m.key, *n);
  }
  return out;
}

const auto read_entries = json::list_of(read_file_entry);

// Tools, console, diagnostics and settings.
void read_fields(json::Record& r, ModuleRun& m) {
  r.field("id", m.id, required).field("module", m.module, required).field("args", m.args);
}
void read_fields(json::Record& r, ModuleCancel& m) { r.field("id", m.id, required); }
void read_fields(json::Record& r, BitlockerKey& m) { r.field("id", m.id, required).field("drive", m.drive, required); }
void read_fields(json::Record&, HostSettingsGet&) {}
void read_fields(json::Record&, TrustRequest&) {}
void read_fields(json::Record& r, DiagUpload& m) { r.field("reason", m.reason); }
void read_fields(json::Record& r, HostSettings& m) { r.field("set", m.set, read_object, required); }
void read_fields(json::Record& r, ConsoleOpen& m) { r.field("id", m.id, required).field("shell", m.shell); }
void read_fields(json::Record& r, ConsoleWindow& m) { r.field("shell", m.shell); }
void read_fields(json::Record& r, ConsoleRun& m) {
  r.field("id", m.id, required).field("seq", m.seq, required).field("cmd", m.cmd, required);
}
void read_fields(json::Record& r, ConsoleCancel& m) { r.field("id", m.id, required); }
void read_fields(json::Record& r, ConsoleClose& m) { r.field("id", m.id, required); }
void read_fields(json::Record&, Diag&) {}

// Display, media, privacy, quality and power.
void read_fields(json::Record& r, Audio& m) { r.field("on", m.on, required); }
void read_fields(json::Record& r, Camera& m) { r.field("on", m.on, required); }
void read_fields(json::Record& r, CameraAck& m) { r.field("seq", m.seq, required); }
void read_fields(json::Record& r, Voice& m) { r.field("talk", m.talk, required); }
void read_fields(json::Record& r, VoiceMic& m) { r.field("on", m.on, required); }
void read_fields(json::Record& r, Screen& m) { r.field("id", m.id, required); }
void read_fields(json::Record&, Cad&) {}
void read_fields(json::Record& r, Power& m) { r.field("action", m.action, read_power_action, required); }
void read_fields(json::Record& r, LockAfter& m) { r.field("on", m.on, required); }
void read_fields(json::Record& r, PrivacyMode& m) { r.field("on", m.on, required); }
void read_fields(json::Record& r, Recording& m) { r.field("on", m.on, required); }
void read_fields(json::Record& r, ResizeRequest& m) { r.field("w", m.w).field("h", m.h).field("restore", m.restore); }
void read_fields(json::Record&, Displays&) {}
void read_fields(json::Record& r, SelectDisplay& m) { r.field("id", m.id).field("all", m.all); }
void read_fields(json::Record& r, Wallpaper& m) { r.field("hide", m.hide); }
void read_fields(json::Record& r, CursorMode& m) { r.field("mode", m.mode, required); }
void read_fields(json::Record& r, PrivacyClose& m) { r.field("id", m.id, required); }
void read_fields(json::Record& r, Vstats& m) {
  r.field("dec_fps", m.dec_fps).field("drop_s", m.drop_s).field("dec_ms", m.dec_ms).field("recv_fps", m.recv_fps);
  r.field("jb_ms", m.jb_ms).field("lost", m.lost).field("nack", m.nack).field("pli", m.pli);
  r.field("freezes", m.freezes);
}
void read_fields(json::Record& r, Quality& m) {
  r.field("mode", m.mode, read_quality_mode).field("max_fps", m.max_fps).field("max_bitrate", m.max_bitrate);
  r.field("scale", m.scale).field("lossless", m.lossless);
}

// File offers and the remote file manager.
void read_fields(json::Record& r, FilesOffer& m) {
  r.field("id", m.id, required).field("files", m.files, read_entries, required).field("dest", m.dest);
}
void read_fields(json::Record& r, FilesGet& m) { r.field("id", m.id, required); }
void read_fields(json::Record& r, FilesCancel& m) { r.field("id", m.id, required).field("reason", m.reason); }
void read_fields(json::Record& r, FmList& m) { r.field("id", m.id, required).field("path", m.path); }
void read_fields(json::Record& r, FmGet& m) {
  r.field("id", m.id, required).field("path", m.path, required).field("have", m.have, read_have);
}
void read_fields(json::Record& r, FmPut& m) {
  r.field("id", m.id, required).field("dir", m.dir, required).field("files", m.files, read_entries, required);
}
void read_fields(json::Record& r, FmPutPart& m) {
  r.field("id", m.id, required).field("files", m.files, read_entries, required);
}
void read_fields(json::Record& r, FmRename& m) {
  r.field("id", m.id, required).field("path", m.path, required).field("name", m.name, required);
}
void read_fields(json::Record& r, FmMkdir& m) {
  r.field("id", m.id, required).field("path", m.path, required).field("name", m.name, required);
}
void read_fields(json::Record& r, FmDelete& m) { r.field("id", m.id, required).field("paths", m.paths, required); }
void read_fields(json::Record& r, FmCancel& m) { r.field("id", m.id, required); }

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
    entry<Clip>("clip", "variant ViewerMsg::Clip"),
    entry<ClipPolicy>("clip_policy", "variant ViewerMsg::ClipPolicy"),
    entry<Chat>("chat", "variant ViewerMsg::Chat"),
    entry<Draw>("draw", "variant ViewerMsg::Draw"),
    entry<Audio>("audio", "variant ViewerMsg::Audio"),
    entry<Camera>("camera", "variant ViewerMsg::Camera"),
    entry<CameraAck>("camera_ack", "variant ViewerMsg::CameraAck"),
    entry<Voice>("voice", "variant ViewerMsg::Voice"),
    entry<VoiceMic>("voice_mic", "variant ViewerMsg::VoiceMic"),
    entry<ModuleRun>("module_run", "variant ViewerMsg::ModuleRun"),
    entry<ModuleCancel>("module_cancel", "variant ViewerMsg::ModuleCancel"),
    entry<BitlockerKey>("bitlocker_key", "variant ViewerMsg::BitlockerKey"),
    entry<HostSettingsGet>("host_settings_get", "variant ViewerMsg::HostSettingsGet"),
    entry<TrustRequest>("trust_request", "variant ViewerMsg::TrustRequest"),
    entry<DiagUpload>("diag_upload", "variant ViewerMsg::DiagUpload"),
    entry<HostSettings>("host_settings", "variant ViewerMsg::HostSettings"),
    entry<Screen>("screen", "variant ViewerMsg::Screen"),
    entry<Cad>("cad", "variant ViewerMsg::Cad"),
    entry<Power>("power", "variant ViewerMsg::Power"),
    entry<LockAfter>("lock_after", "variant ViewerMsg::LockAfter"),
    entry<ConsoleOpen>("console_open", "variant ViewerMsg::ConsoleOpen"),
    entry<ConsoleWindow>("console_window", "variant ViewerMsg::ConsoleWindow"),
    entry<ConsoleRun>("console_run", "variant ViewerMsg::ConsoleRun"),
    entry<ConsoleCancel>("console_cancel", "variant ViewerMsg::ConsoleCancel"),
    entry<ConsoleClose>("console_close", "variant ViewerMsg::ConsoleClose"),
    entry<PrivacyMode>("privacy_mode", "variant ViewerMsg::PrivacyMode"),
    entry<Diag>("diag", "variant ViewerMsg::Diag"),
    entry<FilesOffer>("files_offer", "variant ViewerMsg::FilesOffer"),
    entry<FilesGet>("files_get", "variant ViewerMsg::FilesGet"),
    entry<FilesCancel>("files_cancel", "variant ViewerMsg::FilesCancel"),
    entry<FmList>("fm_list", "variant ViewerMsg::FmList"),
    entry<FmGet>("fm_get", "variant ViewerMsg::FmGet"),
    entry<FmPut>("fm_put", "variant ViewerMsg::FmPut"),
    entry<FmPutPart>("fm_put_part", "variant ViewerMsg::FmPutPart"),
    entry<FmRename>("fm_rename", "variant ViewerMsg::FmRename"),
    entry<FmMkdir>("fm_mkdir", "variant ViewerMsg::FmMkdir"),
    entry<FmDelete>("fm_delete", "variant ViewerMsg::FmDelete"),
    entry<FmCancel>("fm_cancel", "variant ViewerMsg::FmCancel"),
    entry<Recording>("recording", "variant ViewerMsg::Recording"),
    entry<ResizeRequest>("resize_request", "variant ViewerMsg::ResizeRequest"),
    entry<Displays>("displays", "variant ViewerMsg::Displays"),
    entry<SelectDisplay>("select_display", "variant ViewerMsg::SelectDisplay"),
    entry<Wallpaper>("wallpaper", "variant ViewerMsg::Wallpaper"),
    entry<CursorMode>("cursor_mode", "variant ViewerMsg::CursorMode"),
    entry<PrivacyClose>("privacy_close", "variant ViewerMsg::PrivacyClose"),
    entry<Vstats>("vstats", "variant ViewerMsg::Vstats"),
    entry<Quality>("quality", "variant ViewerMsg::Quality"),
};
static_assert(kTags.size() == std::variant_size_v<ViewerMsg> + 1, "one tag per kind, and \"txt\"");

constexpr auto kTagNames = [] {
  std::array<std::string_view, kTags.size()> names{};
  for (std::size_t i = 0; i < kTags.size(); ++i) names[i] = kTags[i].tag;
  return names;
}();

}  // namespace

std::string_view power_action_name(PowerAction a) noexcept { return kPowerActions[static_cast<std::size_t>(a)]; }

std::string_view quality_mode_name(QualityMode m) noexcept { return kQualityModes[static_cast<std::size_t>(m)]; }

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
