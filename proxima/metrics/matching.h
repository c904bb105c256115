// Hamming ("ham") and Jaccard ("jac") distances: shares of coordinates in which two points
// differ. Coordinates are compared for equality (+0 equals -0, infinities are numbers); a pair
// involving a column that holds a NaN is NaN through the flags.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/isa.h"
#include "proxima/engine/jobs.h"
#include "proxima/engine/lanes.h"
#include "proxima/metrics/nan_flagged.h"

namespace quant { namespace proxima {

// v = (number of c with x_c != y_c) / d: a counter in T, one lane per pair, and a 0 / 0 NaN
// for d = 0.
template <class T>
struct Hamming : NaNFlagHooks<T> {
    static constexpr bool kLanes = true;

    Hamming(const T* xFlags, yxSize nx, const T* yFlags, yxSize ny, yxSize nDims)
        : NaNFlagHooks<T>(xFlags, nx, yFlags, ny),
          dims(static_cast<T>(static_cast<double>(nDims))) {}

    template <class V>
    [[gnu::always_inline]] void step(V& acc, const V& x, const V& y, yxSize) const {
        using Bits = decltype(x != y);  // all ones where the lanes differ
        V ones;
        lanes::splat(ones, T(1));
        acc = acc + (V)((Bits)ones & (x != y));
    }

    T finish(T count) const { return count / dims; }

    T dims;  // d in T, through double
};

// What n increments by 1 leave in a counter of type T that starts at 0: n while T holds every
// integer up to n, and from 2^digits on 2^digits for good (2^digits + 1 is a tie that rounds
// to the even 2^digits). Counting in an integer and converting once gives the same value.
template <class T>
T countIn(std::uint32_t n) {
    constexpr std::uint64_t top = std::uint64_t(1) << std::numeric_limits<T>::digits;
    return static_cast<T>(std::min<std::uint64_t>(n, top));
}

// The Jaccard counts of one pair, with the coordinates in SIMD lanes: integer counts do not
// depend on the order in which they are taken. A true lane comparison is -1, so each lane
// counter holds minus its count.
template <int Bytes, class T>
[[gnu::always_inline]] inline void jaccardCountsBody(const T* x, const T* y, yxSize d,
                                                     std::uint32_t& nonzero,
                                                     std::uint32_t& differing) {
    using V = typename lanes::VecOf<T, Bytes>::type;
    using Bits = decltype(V{} != V{});
    constexpr yxSize L = Bytes / sizeof(T);
    const V zero{};
    Bits nz{}, df{};
    yxSize c = 0;
    for (; c + L <= d; c += L) {
        V xv, yv;
        std::memcpy(&xv, x + c, sizeof xv);
        std::memcpy(&yv, y + c, sizeof yv);
        nz += (xv != zero) | (yv != zero);
        df += xv != yv;
    }
    std::uint32_t n = 0, f = 0;
    for (yxSize l = 0; l < L; ++l) {
        n += static_cast<std::uint32_t>(-nz[l]);
        f += static_cast<std::uint32_t>(-df[l]);
    }
    for (; c < d; ++c) {
        n += (x[c] != 0) | (y[c] != 0);
        f += x[c] != y[c];
    }
    nonzero = n;
    differing = f;
}

template <class T>
void jaccardCountsBase(const T* x, const T* y, yxSize d, std::uint32_t& nonzero,
                       std::uint32_t& differing) {
    jaccardCountsBody<yx::isa::kBaseBytes>(x, y, d, nonzero, differing);
}

template <class T>
YX_WIDE_TARGET void jaccardCountsWide(const T* x, const T* y, yxSize d, std::uint32_t& nonzero,
                                      std::uint32_t& differing) {
    jaccardCountsBody<yx::isa::kWideBytes>(x, y, d, nonzero, differing);
}

// v = (coordinates with x_c != y_c) / (coordinates with x_c != 0 or y_c != 0); NaN when no
// coordinate is nonzero in either point, d = 0 included. Two numbers that differ are never both
// zero, so every differing coordinate is also a nonzero one.
template <class T>
struct Jaccard : NaNFlagHooks<T> {
    Jaccard(const T* xFlags, yxSize nx, const T* yFlags, yxSize ny)
        : NaNFlagHooks<T>(xFlags, nx, yFlags, ny), wide(yx::isa::wide()) {}

    T pair(const T* x, const T* y, yxSize nDims, yxSize, yxSize, NoScratch&) const {
        std::uint32_t nonzero = 0, differing = 0;
        // A branch on a constant and two direct calls: per pair, measurably cheaper than a call
        // through a pointer.
        if (wide)
            jaccardCountsWide(x, y, nDims, nonzero, differing);
        else
            jaccardCountsBase(x, y, nDims, nonzero, differing);
        if (nonzero == 0) return std::numeric_limits<T>::quiet_NaN();
        return countIn<T>(differing) / countIn<T>(nonzero);
    }

    bool wide;  // whether this CPU runs the wide variant of the counts (common/isa.h)
};

template <class T>
using HammingDistanceTwo = AllPairsJob<Hamming<T>>;
template <class T>
using HammingDistanceKNN = NearestKJob<Hamming<T>>;
template <class T>
using HammingDistanceRadius = RadiusJob<Hamming<T>>;
template <class T>
using JaccardDistanceTwo = AllPairsJob<Jaccard<T>>;
template <class T>
using JaccardDistanceKNN = NearestKJob<Jaccard<T>>;
template <class T>
using JaccardDistanceRadius = RadiusJob<Jaccard<T>>;

}}  // namespace quant::proxima
