// Defined replacements for the matcher's double-to-int conversions and int
// sums: each equals the plain 32-bit computation wherever that is defined, and
// saturates (NaN gives 0) where the plain computation would be undefined.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace lx_int {

constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kIntMin = std::numeric_limits<std::int32_t>::min();

// Truncation toward zero, saturated to the int range.
inline std::int32_t trunc_int(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return kIntMax;
    if (v <= -2147483648.0) return kIntMin;
    return static_cast<std::int32_t>(v);
}

// Truncation toward zero into 64 bits, saturated at +-2^62 (exact below that).
inline std::int64_t trunc_i64(double v) {
    constexpr double lim = 4611686018427387904.0;  // 2^62
    if (std::isnan(v)) return 0;
    if (v >= lim) return std::int64_t{1} << 62;
    if (v <= -lim) return -(std::int64_t{1} << 62);
    return static_cast<std::int64_t>(v);
}

inline std::int32_t clamp_int(std::int64_t v) {
    if (v > kIntMax) return kIntMax;
    if (v < kIntMin) return kIntMin;
    return static_cast<std::int32_t>(v);
}

}  // namespace lx_int
