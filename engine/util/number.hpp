#pragma once

// Number helpers for figures that records and messages show rounded, and for reading numbers of free-form JSON
// into unsigned counters.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pontra::util {

// `x` rounded to `decimals` places (0 to 6), halves away from zero: 1.25 -> 1.3, -1.25 -> -1.3. Non-finite values
// come back unchanged.
double round_decimals(double x, int decimals) noexcept;
// One decimal, as summaries and grades show figures.
inline double round1(double x) noexcept { return round_decimals(x, 1); }
// Three decimals, as the statistics message shows figures.
inline double round3(double x) noexcept { return round_decimals(x, 3); }

// `x` as an unsigned 64-bit value: the fraction cut off, negative values and NaN give 0, values beyond the range
// give the largest value.
std::uint64_t saturate_u64(double x) noexcept;

// A key whose signed order is the IEEE total order of doubles (-NaN < -inf < ... < -0.0 < 0.0 < ... < inf < NaN),
// for sorting doubles that may not be finite.
std::int64_t total_order_key(double x) noexcept;

// Digits of `base` with at most one leading "+", as protocol fields write unsigned numbers: "+7" reads as 7;
// an empty text, a lone "+", a sign "-", other characters or a value beyond `T` give nothing.
template <std::unsigned_integral T>
std::optional<T> parse_unsigned(std::string_view text, int base = 10) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The whole of `text` as std::from_chars reads a `T` (no "+", no blanks, no hex prefix); nothing for an empty
// text, other characters or a value beyond `T`.
template <class T>
std::optional<T> parse_number(std::string_view text) noexcept {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace pontra::util
