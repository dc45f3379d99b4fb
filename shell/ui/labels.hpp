#pragma once

// Safe pieces of window labels, event names, file names and URL query values, built from texts that come from
// the network or the user (device IDs, session IDs, display names, recording titles). All are pure and total.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pontra::ui {

// Keeps ASCII letters, ASCII digits, "_" and "-", in order; drops everything else (the result may be empty).
std::string alnum_only(std::string_view text);

// The first `count` characters (Unicode scalar values) of the UTF-8 `text`, or all of it when shorter. A byte
// sequence that is not UTF-8 counts as one character per maximal ill-formed subsequence and is kept as it is.
std::string char_prefix(std::string_view text, std::size_t count);

// `text` with / \ : * ? " < > | and the control characters U+0000..U+001F and U+007F..U+009F each replaced by
// "-", so the result has as many characters as the input. Bytes that are not UTF-8 become U+FFFD (one per
// maximal ill-formed subsequence), keeping the result a valid file name text.
std::string sanitize_file_name(std::string_view text);

// Appends "viewer-" + alnum_only(id) + "-" for `first` (when given) and then for every id of `further`: the label
// prefixes of the viewer windows that belong to a device.
void viewer_window_labels(std::optional<std::string_view> first, std::span<const std::string> further,
                          std::vector<std::string>& out);

// Every byte except ASCII letters, digits, "-", "." and "_" as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view bytes);

}  // namespace pontra::ui
