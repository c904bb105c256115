// Euclidean ("euc") and standardized Euclidean ("seu") distances.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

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

// Hooks of a sum over coordinates of (x - y)^2, weighted or not.
template <class T>
struct SquaredDifferenceHooks : SquaredLengthHooks<T> {
    // Estimates: with S the two points' weighted squared norms about the centre and p their
    // weighted product, a + b - 2p = (1 - product) S - 2p is at most the real v* = S - 2p less
    // the estimate's own errors (Slack), so e <= v* + tiny. The exact kernel's value is at
    // least v* (1 - (d + 3) u) - tiny, hence e >= (W + tiny)(1 + value) implies v >= W.
    static constexpr bool kEstimate = true;
    static constexpr bool kEstimateCentred = true;
    static constexpr int kEstimateProducts = 2;

    bool estimable(yxSize) const { return true; }
    const T* estimateWeights() const { return nullptr; }
    T estimateTerm(T norm, const Slack<T>& s) const { return norm * (T(1) - s.product); }
    T estimateLimit(T worst, const Slack<T>& s) const {
        return (worst + s.tiny) * (T(1) + s.value);
    }
};

// v = sum over coordinates of (x - y)^2.
template <class T>
struct Euclidean : SquaredDifferenceHooks<T> {
    static constexpr bool kLanes = true;

    template <class V>
    [[gnu::always_inline]] void step(V& acc, const V& x, const V& y, yxSize) const {
        const V diff = x - y;
        acc = acc + diff * diff;
    }
};

// v = sum over coordinates of (x - y)^2 * w (the square first, then the weight).
template <class T>
struct SEuclidean : SquaredDifferenceHooks<T> {
    static constexpr bool kLanes = true;

    explicit SEuclidean(const T* w) : weights(w) {}

    // Weights the estimates' bound holds for: not negative (the exact kernel's rounding is then
    // relative to a sum of non-negative terms), and zero or within float's normal range, far
    // enough from the subnormals that an underflow in a weighted term stays within the slack.
    bool estimable(yxSize d) const {
        using E = EstimateValue;
        const double smallest = double(std::numeric_limits<E>::min()) *
                                double(std::uint64_t(1) << std::numeric_limits<E>::digits);
        for (yxSize c = 0; c < d; ++c) {
            const double w = weights[c];
            if (!(w == 0 || (w >= smallest && w <= std::numeric_limits<E>::max() / 2)))
                return false;
        }
        return true;
    }
    const T* estimateWeights() const { return weights; }

    template <class V>
    [[gnu::always_inline]] void step(V& acc, const V& x, const V& y, yxSize c) const {
        V w;
        lanes::splat(w, weights[c]);
        const V diff = x - y;
        acc = acc + (diff * diff) * w;
    }

    const T* weights;  // nDims values
};

template <class T>
using EuclideanDistanceTwo = AllPairsJob<Euclidean<T>>;
template <class T>
using EuclideanDistanceKNN = NearestKJob<Euclidean<T>>;
template <class T>
using EuclideanDistanceRadius = RadiusJob<Euclidean<T>>;
template <class T>
using SEuclideanDistanceTwo = AllPairsJob<SEuclidean<T>>;
template <class T>
using SEuclideanDistanceKNN = NearestKJob<SEuclidean<T>>;
template <class T>
using SEuclideanDistanceRadius = RadiusJob<SEuclidean<T>>;

}}  // namespace quant::proxima
