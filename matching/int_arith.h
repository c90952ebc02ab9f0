// Defined replacements for the matcher's double-to-int conversions and int
// sums: each equals the plain 32-bit computation wherever that is defined, and
// saturates (NaN gives 0) where the plain computation would be undefined.
// Every saturating branch adds one to a per-thread count, so a caller can
// tell whether a run ever left the range where the plain computation is
// defined; the normal path does not touch the count.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace lx_int {

constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kIntMin = std::numeric_limits<std::int32_t>::min();

namespace detail {
// Constant-initialised and trivially destructible, so every access is a
// plain thread-local load or store.
inline thread_local std::uint64_t saturations = 0;

inline void note_saturation() { ++saturations; }
}  // namespace detail

// Saturated conversions of the calling thread (those whose result differs
// from the plain conversion or whose plain conversion is undefined) since its start or the last
// reset_saturation_count(); threads count apart.
inline std::uint64_t saturation_count() { return detail::saturations; }
inline void reset_saturation_count() { detail::saturations = 0; }

// Truncation toward zero, saturated to the int range.
inline std::int32_t trunc_int(double v) {
    if (__builtin_expect(std::isnan(v), 0)) {
        detail::note_saturation();
        return 0;
    }
    if (__builtin_expect(v >= 2147483647.0, 0)) {
        // Below 2^31 the plain truncation is defined and gives the same int.
        if (v >= 2147483648.0) detail::note_saturation();
        return kIntMax;
    }
    if (__builtin_expect(v <= -2147483648.0, 0)) {
        // Above -2^31 - 1 the plain truncation is defined and gives the same int.
        if (v <= -2147483649.0) detail::note_saturation();
        return kIntMin;
    }
    return static_cast<std::int32_t>(v);
}

// Truncation toward zero into 64 bits, saturated at +-2^62 (exact below that).
inline std::int64_t trunc_i64(double v) {
    constexpr double lim = 4611686018427387904.0;  // 2^62
    if (__builtin_expect(std::isnan(v), 0)) {
        detail::note_saturation();
        return 0;
    }
    if (__builtin_expect(v >= lim, 0)) {
        detail::note_saturation();
        return std::int64_t{1} << 62;
    }
    if (__builtin_expect(v <= -lim, 0)) {
        detail::note_saturation();
        return -(std::int64_t{1} << 62);
    }
    return static_cast<std::int64_t>(v);
}

inline std::int32_t clamp_int(std::int64_t v) {
    if (__builtin_expect(v > kIntMax, 0)) {
        detail::note_saturation();
        return kIntMax;
    }
    if (__builtin_expect(v < kIntMin, 0)) {
        detail::note_saturation();
        return kIntMin;
    }
    return static_cast<std::int32_t>(v);
}

}  // namespace lx_int
