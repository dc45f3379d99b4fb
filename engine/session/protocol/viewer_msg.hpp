#pragma once

// Messages from the viewer on the "control" and "ptr" data channels, and their strict decoder.
//
// A message is one JSON object tagged by "t" ({"t":"mm","x":0.5,"y":0.5}, the tag anywhere in the object) or one
// array whose first element is the tag and whose further elements are the fields in declaration order
// (["mm",0.5,0.5]). Keys that name no field are ignored; a field given twice, a missing required field, a null in
// a field that is not optional, an integer outside its type or written with a fraction or exponent, and a text
// that is not valid UTF-8 or holds more than one value all fail the message.
//
// `ViewerMsg` lists its kinds in catalogue order and `ViewerKind` names them in the same order, so the variant
// index is the kind. A new kind goes into both at its catalogue place, into the decoder's tag table and into the
// permission gate's switch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/util/result.hpp"

namespace pontra::session {

enum class ViewerKind : std::uint8_t {
  hello,
  pake,
  mm,
  mb,
  text_focus_watch,
  journal_watch,
  stay,
  wh,
  kd,
  ku,
  text,
  type_keys,
  type_keys_stop,
  chat,
  draw,
  cad,
};

namespace viewer_msg {

// Admission request. A clear-text `password` is never used; `pake` says a password will be proved instead.
struct Hello {
  static constexpr ViewerKind kind = ViewerKind::hello;
  std::optional<std::string> password;
  bool pake = false;
  std::string name;
  bool idle = false;
  std::string win;
  bool operator==(const Hello&) const = default;
};

// The viewer's answer in the password exchange.
struct Pake {
  static constexpr ViewerKind kind = ViewerKind::pake;
  std::string msg;
  std::string confirm;
  bool operator==(const Pake&) const = default;
};

// Pointer move, as fractions of the shown picture (0 left or top, 1 right or bottom).
struct Mm {
  static constexpr ViewerKind kind = ViewerKind::mm;
  double x = 0;
  double y = 0;
  bool operator==(const Mm&) const = default;
};

// Pointer button `b` (0 main, 1 middle, 2 secondary) down (`d`) or up.
struct Mb {
  static constexpr ViewerKind kind = ViewerKind::mb;
  std::uint8_t b = 0;
  bool d = false;
  bool operator==(const Mb&) const = default;
};

struct TextFocusWatch {
  static constexpr ViewerKind kind = ViewerKind::text_focus_watch;
  bool on = false;
  bool operator==(const TextFocusWatch&) const = default;
};

struct JournalWatch {
  static constexpr ViewerKind kind = ViewerKind::journal_watch;
  bool on = false;
  bool operator==(const JournalWatch&) const = default;
};

// The answer to the host's inactivity warning.
struct Stay {
  static constexpr ViewerKind kind = ViewerKind::stay;
  bool operator==(const Stay&) const = default;
};

// Wheel movement in pixels, positive to the right and downwards.
struct Wh {
  static constexpr ViewerKind kind = ViewerKind::wh;
  double dx = 0;
  double dy = 0;
  bool operator==(const Wh&) const = default;
};

// Key down and up: the browser's physical key code and the modifiers held with it.
struct Kd {
  static constexpr ViewerKind kind = ViewerKind::kd;
  std::string code;
  std::vector<std::string> mods;
  bool operator==(const Kd&) const = default;
};

struct Ku {
  static constexpr ViewerKind kind = ViewerKind::ku;
  std::string code;
  std::vector<std::string> mods;
  bool operator==(const Ku&) const = default;
};

// Text entered as characters; tags "text" and "txt".
struct Text {
  static constexpr ViewerKind kind = ViewerKind::text;
  std::string text;
  bool operator==(const Text&) const = default;
};

// Text typed key by key.
struct TypeKeys {
  static constexpr ViewerKind kind = ViewerKind::type_keys;
  std::string text;
  bool operator==(const TypeKeys&) const = default;
};

struct TypeKeysStop {
  static constexpr ViewerKind kind = ViewerKind::type_keys_stop;
  bool operator==(const TypeKeysStop&) const = default;
};

struct Chat {
  static constexpr ViewerKind kind = ViewerKind::chat;
  std::string text;
  bool operator==(const Chat&) const = default;
};

// One point of a drawing stroke, as fractions of the shown picture; not bounded by the decoder.
struct DrawPoint {
  double x = 0;
  double y = 0;
  bool operator==(const DrawPoint&) const = default;
};

// A piece of stroke `id`; `end` on the piece that finishes it.
struct Draw {
  static constexpr ViewerKind kind = ViewerKind::draw;
  std::uint32_t id = 0;
  std::vector<DrawPoint> pts;
  bool end = false;
  bool operator==(const Draw&) const = default;
};

// The secure attention sequence (Ctrl+Alt+Del).
struct Cad {
  static constexpr ViewerKind kind = ViewerKind::cad;
  bool operator==(const Cad&) const = default;
};

}  // namespace viewer_msg

using ViewerMsg = std::variant<viewer_msg::Hello, viewer_msg::Pake, viewer_msg::Mm, viewer_msg::Mb,
                               viewer_msg::TextFocusWatch, viewer_msg::JournalWatch, viewer_msg::Stay, viewer_msg::Wh,
                               viewer_msg::Kd, viewer_msg::Ku, viewer_msg::Text, viewer_msg::TypeKeys,
                               viewer_msg::TypeKeysStop, viewer_msg::Chat, viewer_msg::Draw, viewer_msg::Cad>;

namespace detail {
template <std::size_t... I>
consteval bool viewer_kinds_in_order(std::index_sequence<I...>) {
  return ((static_cast<std::size_t>(std::variant_alternative_t<I, ViewerMsg>::kind) == I) && ...);
}
}  // namespace detail
static_assert(detail::viewer_kinds_in_order(std::make_index_sequence<std::variant_size_v<ViewerMsg>>{}),
              "ViewerMsg alternatives must stand in ViewerKind order");

inline ViewerKind viewer_kind(const ViewerMsg& m) noexcept { return static_cast<ViewerKind>(m.index()); }

// The kind's tag ("text" for `Text`, which also decodes from "txt").
std::string_view viewer_kind_tag(ViewerKind kind) noexcept;

// Decodes one data-channel message, sent as text or binary. The error describes the fault for debugging only.
Result<ViewerMsg> decode_viewer_msg(std::string_view bytes);

// The same, for the channel readers: a message that does not decode is simply absent.
std::optional<ViewerMsg> parse_viewer_msg(std::string_view bytes);

}  // namespace pontra::session
