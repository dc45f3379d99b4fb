#include "engine/util/number.hpp"

#include <bit>
#include <cmath>
#include <limits>

namespace pontra::util {

double round_decimals(double x, int decimals) noexcept {
  static constexpr double scales[] = {1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0, 1000000.0};
  if (!std::isfinite(x)) return x;
  const int d = decimals < 0 ? 0 : (decimals > 6 ? 6 : decimals);
  const double scaled = x * scales[d];
  // Beyond 2^52 a double has no fraction left to round.
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 4503599627370496.0) return x;
  return std::round(scaled) / scales[d];
}

std::uint64_t saturate_u64(double x) noexcept {
  if (std::isnan(x) || x <= 0.0) return 0;
  // 2^64 is the first double beyond the range.
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

std::int64_t total_order_key(double x) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(x);
  // Negative doubles order backwards as integers: flip every bit but the sign.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace pontra::util
