// The inner-product family: cosine ("cos"), correlation ("cor") and Spearman ("spe") distances
// are all one minus the plain inner product of the two columns. Which of the three it is depends
// only on how the caller prepared the columns (scaled to unit length; centred, then scaled;
// ranked, centred, then scaled); the module takes the columns as they are.
//
// All pairs is one BLAS product X^T Y and a conversion pass (entry/inner_products.h); nearest-K
// and radius sum each pair's product here, in coordinate order, so their values can differ in
// the last bits from the all-pairs ones.
#pragma once

#include <limits>

#include "proxima/engine/jobs.h"
#include "proxima/engine/metric.h"

namespace quant { namespace proxima {

// Products above 1 (rounding on unit columns, or unprepared data) are distance 0; below -1
// nothing is limited. NaN fails the comparison and stays NaN.
template <class T>
inline T innerProductDistance(T s) {
    return s > T(1) ? T(0) : T(1) - s;
}

// v = innerProductDistance(sum over coordinates of x * y); with no coordinates the sum is 0 and
// v = 1. The ranking value, the radius test and the kept value are v itself.
template <class T>
struct CosCor : MetricHooks<T> {
    static constexpr bool kLanes = true;

    template <class V>
    [[gnu::always_inline]] void step(V& acc, const V& x, const V& y, yxSize) const {
        acc = acc + x * y;
    }
    T finish(T acc) const { return innerProductDistance(acc); }

    // Estimates: a + b - p = 1 - product S - p with S the two squared norms, which is at most
    // 1 - s + 3u + tiny for s the exact kernel's sum (both sums are within (d + 1) u S / 2 of the
    // real product). v is 0 or above, and at least (1 - s)(1 - u) when s <= 1, hence
    // e >= (W + 5u + tiny)(1 + 4u) implies v >= W; every value qualifies as >= a W <= 0.
    static constexpr bool kEstimate = true;
    static constexpr bool kEstimateCentred = false;
    static constexpr int kEstimateProducts = 1;

    bool estimable(yxSize) const { return true; }
    const T* estimateWeights() const { return nullptr; }
    T estimateTerm(T norm, const Slack<T>& s) const { return T(0.5) - s.product * norm; }
    T estimateLimit(T worst, const Slack<T>& s) const {
        if (worst <= 0) return -std::numeric_limits<T>::infinity();
        return (worst + T(5) * s.unit + s.tiny) * (T(1) + T(4) * s.unit);
    }
};

template <class T>
using CosCorDistanceKNN = NearestKJob<CosCor<T>>;
template <class T>
using CosCorDistanceRadius = RadiusJob<CosCor<T>>;

}}  // namespace quant::proxima
