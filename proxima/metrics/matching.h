// Hamming ("ham") and Jaccard ("jac") distances: shares of coordinates in which two points
// differ. Coordinates are compared for equality (+0 equals -0, infinities are numbers); a pair
// involving a column that holds a NaN is NaN through the flags.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "proxima/engine/jobs.h"
#include "proxima/engine/lanes.h"
#include "proxima/metrics/nan_flagged.h"

namespace quant { namespace proxima {

// v = (number of c with x_c != y_c) / d: a counter in T, one lane per pair, and a 0 / 0 NaN
// for d = 0.
template <class T>
struct Hamming : NaNFlagHooks<T> {
    static constexpr bool kLanes = true;

    Hamming(const T* xFlags, const T* yFlags, yxSize nDims)
        : NaNFlagHooks<T>(xFlags, yFlags), dims(static_cast<T>(static_cast<double>(nDims))) {}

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

// v = (coordinates with x_c != y_c) / (coordinates with x_c != 0 or y_c != 0); NaN when no
// coordinate is nonzero in either point, d = 0 included. Two numbers that differ are never both
// zero, so every differing coordinate is also a nonzero one.
template <class T>
struct Jaccard : NaNFlagHooks<T> {
    using NaNFlagHooks<T>::NaNFlagHooks;

    T pair(const T* x, const T* y, yxSize nDims, yxSize, yxSize, NoScratch&) const {
        std::uint32_t nonzero = 0, differing = 0;
        for (yxSize c = 0; c < nDims; ++c) {
            nonzero += (x[c] != 0) | (y[c] != 0);
            differing += x[c] != y[c];
        }
        if (nonzero == 0) return std::numeric_limits<T>::quiet_NaN();
        return countIn<T>(differing) / countIn<T>(nonzero);
    }
};

template <class T> using HammingDistanceTwo = AllPairsJob<Hamming<T>>;
template <class T> using HammingDistanceKNN = NearestKJob<Hamming<T>>;
template <class T> using HammingDistanceRadius = RadiusJob<Hamming<T>>;
template <class T> using JaccardDistanceTwo = AllPairsJob<Jaccard<T>>;
template <class T> using JaccardDistanceKNN = NearestKJob<Jaccard<T>>;
template <class T> using JaccardDistanceRadius = RadiusJob<Jaccard<T>>;

}}  // namespace quant::proxima
