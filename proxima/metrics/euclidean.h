// Euclidean ("euc") and standardized Euclidean ("seu") distances.
#pragma once

#include <cmath>

#include "proxima/engine/jobs.h"
#include "proxima/engine/metric.h"

namespace quant { namespace proxima {

// The float root is the correctly rounded one, which is also what rounding the double root of
// the widened value gives (double carries more than twice float's precision).
template <class T>
inline T root(T v) {
    return std::sqrt(v);
}

// Hooks of a metric whose pair value is a squared length: ranking, selection and admission work
// on v, and the root is taken only for the values that are kept.
template <class T>
struct SquaredLengthHooks : MetricHooks<T> {
    T stored(T v) const { return root(v); }
    T fromRank(T e, T sign) const { return root(sign * e); }
    T threshold(T radius) const { return radius * radius; }
    T kept(T v) const { return root(v); }
};

// v = sum over coordinates of (x - y)^2.
template <class T>
struct Euclidean : SquaredLengthHooks<T> {
    static constexpr bool kLanes = true;

    template <class V>
    [[gnu::always_inline]] void step(V& acc, const V& x, const V& y, yxSize) const {
        const V diff = x - y;
        acc = acc + diff * diff;
    }
};

// v = sum over coordinates of (x - y)^2 * w (the square first, then the weight).
template <class T>
struct SEuclidean : SquaredLengthHooks<T> {
    static constexpr bool kLanes = true;

    explicit SEuclidean(const T* w) : weights(w) {}

    template <class V>
    [[gnu::always_inline]] void step(V& acc, const V& x, const V& y, yxSize c) const {
        V w;
        lanes::splat(w, weights[c]);
        const V diff = x - y;
        acc = acc + (diff * diff) * w;
    }

    const T* weights;  // nDims values
};

template <class T> using EuclideanDistanceTwo = AllPairsJob<Euclidean<T>>;
template <class T> using EuclideanDistanceKNN = NearestKJob<Euclidean<T>>;
template <class T> using EuclideanDistanceRadius = RadiusJob<Euclidean<T>>;
template <class T> using SEuclideanDistanceTwo = AllPairsJob<SEuclidean<T>>;
template <class T> using SEuclideanDistanceKNN = NearestKJob<SEuclidean<T>>;
template <class T> using SEuclideanDistanceRadius = RadiusJob<SEuclidean<T>>;

}}  // namespace quant::proxima
