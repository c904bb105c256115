// The rank rule of the moving quantile: which order statistics of a window of n values give its
// q-quantile and how they combine, as pandas' rolling().quantile() forms it.
//
// idx = q * (n - 1) and its whole part i are formed in double whatever the data's precision;
// an idx without a fraction is the value of rank i itself (no interpolation, so an infinite
// value stays one). Otherwise the interpolation picks ranks i and i + 1 and combines them in
// T: "linear" lo + (hi - lo) * fraction, "midpoint" (lo + hi) / 2, and "lower", "higher" and
// "nearest" (a fraction of one half goes to the even rank, as round() does) one of the two.
#pragma once

#include <cstring>
#include <iterator>

#include "yx/array.h"

namespace rollmid {

enum class Interpolation { kLinear, kLower, kHigher, kMidpoint, kNearest };

// The interpolation words, in the order of Interpolation; "linear" is the default.
inline constexpr const char* kInterpolationWords[] = {"linear", "lower", "higher", "midpoint",
                                                      "nearest"};

// The Interpolation a word names; false for a word that names none.
inline bool interpolationOf(const char* word, Interpolation& how) {
    for (int i = 0; i < int(std::size(kInterpolationWords)); ++i) {
        if (std::strcmp(word, kInterpolationWords[i]) == 0) {
            how = Interpolation(i);
            return true;
        }
    }
    return false;
}

// The ranks lo <= hi (0-based, ascending) of a window's quantile and how they combine.
struct RankPick {
    enum How { kOne, kLinear, kMidpoint };
    yxSize lo;
    yxSize hi;
    double fraction;
    How how;
};

// The pick for quantile q (0 <= q <= 1) of a window of n >= 1 values.
inline RankPick rankPick(double q, Interpolation how, yxSize n) {
    const double idx = q * double(n - 1);
    const yxSize i = yxSize(idx);
    const double fraction = idx - double(i);
    if (fraction == 0) return {i, i, 0, RankPick::kOne};
    switch (how) {
        case Interpolation::kLinear:
            return {i, i + 1, fraction, RankPick::kLinear};
        case Interpolation::kMidpoint:
            return {i, i + 1, 0.5, RankPick::kMidpoint};
        case Interpolation::kLower:
            return {i, i, 0, RankPick::kOne};
        case Interpolation::kHigher:
            return {i + 1, i + 1, 0, RankPick::kOne};
        case Interpolation::kNearest:
            break;
    }
    const yxSize r = fraction < 0.5 || (fraction == 0.5 && i % 2 == 0) ? i : i + 1;
    return {r, r, 0, RankPick::kOne};
}

// The quantile from the values at ranks p.lo and p.hi, in T (a scalar or a vector of T).
template <class T, class V>
inline __attribute__((always_inline)) void combineRanks(V& out, const RankPick& p, const V& lo,
                                                        const V& hi) {
    if (p.how == RankPick::kLinear) {
        out = lo + (hi - lo) * T(p.fraction);
    } else if (p.how == RankPick::kMidpoint) {
        out = (lo + hi) / T(2);
    } else {
        out = lo;
    }
}

// The quantiles asked of one call: q[0 .. count-1], each in [0, 1], and one interpolation.
struct QuantileSpec {
    const double* q;
    int count;
    Interpolation how;
};

}  // namespace rollmid
