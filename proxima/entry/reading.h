// How the module reads K and how large an output it makes: shared by the entry point and the
// Python front's planners, which must split a call exactly as the module would read it whole.
#pragma once

#include <cmath>
#include <cstdint>

#include "yx/array.h"

namespace quant { namespace proxima {

template <class Size>
struct DecodedK {
    bool valid;  // false: the module refuses K (numDistsTooSmall)
    Size count;
    int sign;  // +1 the smallest distances, -1 the largest
};

// K's sign picks the smallest (+1) or the largest (-1) distances; its magnitude, truncated
// toward zero, is the count. A count too large for the size type saturates before the clamp to
// nx (it is never reduced modulo 2**32). A magnitude that truncates to 0, NaN and the
// infinities are refused.
template <class Size>
DecodedK<Size> decodeK(double s, Size nx) {
    const int sign = s < 0 ? -1 : 1;
    const double magnitude = std::trunc(std::fabs(s));
    if (!(magnitude >= 1) || std::isinf(magnitude)) return {false, 0, sign};
    return {true, magnitude >= static_cast<double>(nx) ? nx : static_cast<Size>(magnitude), sign};
}

// The numeric outputs (all pairs: nx by ny; nearest-K: K by ny) hold at most this many elements.
inline constexpr std::uint64_t kMaxOutput = 2147483646;

inline bool outputTooLarge(yxSize rows, yxSize ny) { return std::uint64_t(rows) * ny > kMaxOutput; }

}}  // namespace quant::proxima
