#pragma once
// Sort keys and revisions are products and sums of ledger integers (ingest orders, attempt
// numbers) that come from a file other processes write: they must stay defined for any stored
// value, so the arithmetic clamps at the 64-bit limits instead of overflowing.
#include <cstdint>
#include <limits>

namespace linvo::app::agent::timeline {

inline constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

inline std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return ((a < 0) != (b < 0)) ? kI64Min : kI64Max;
}

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b < 0 ? kI64Min : kI64Max;
}

}  // namespace linvo::app::agent::timeline
