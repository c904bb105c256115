// The hooks a metric family gives the mode skeletons, with their common defaults. The whole
// contract is described at the top of proxima/engine/jobs.h.
#pragma once

#include <cstddef>

#include "yx/array.h"

namespace quant { namespace proxima {

// Per-compute-call state of a family that needs some (a scratch vector, say): built with nDims
// at the start of every compute call and destroyed at its end. The default holds nothing.
struct NoScratch {
    explicit NoScratch(yxSize) {}
};

// Defaults: a distance that is its own pair value everywhere, negated back after a largest-K
// selection. A family derives from this and redefines what differs (the skeletons call the
// hooks on the family's own type, so a redefinition simply hides the default).
template <class T>
struct MetricHooks {
    using Value = T;
    using Scratch = NoScratch;

    // How the pair value v of (X column j, Y column i) is formed:
    //  - kLanes = true: the family defines
    //        template <class V> void step(V& acc, const V& x, const V& y, yxSize c) const
    //    folding coordinate c into acc (accumulators start at zero), written so that V may be
    //    a GCC vector of T: the engine then runs one accumulator per pair in SIMD lanes, and
    //    v = finish(acc) at the end;
    //  - kLanes = false: the family defines
    //        T pair(const T* x, const T* y, yxSize nDims, yxSize j, yxSize i, Scratch&) const
    static constexpr bool kLanes = false;

    // Pairs whose value is known from j and i alone (a NaN flag of either column, say): with
    // kSettled = true the family defines
    //        bool settled(yxSize j, yxSize i, T& v) const
    //    which returns true, with v, for such a pair of X column j and Y column i; that v then
    //    replaces whatever the coordinates gave. Without it no pair is tested.
    static constexpr bool kSettled = false;

    // Families whose values have a bounded inner-product estimate set kEstimate and define the
    // hooks of engine/estimate.h (estimable, estimateWeights, estimateTerm, and estimateLimit,
    // which is asked for finite values only);
    // nearest-K of the smallest and radius then skip the pairs that cannot qualify.
    static constexpr bool kEstimate = false;
    static constexpr bool kEstimateCentred = false;  // translation invariant: centre the points
    static constexpr int kEstimateProducts = 1;      // alpha of the estimate

    // The work of one pair's value in the units of the scans' stop polls (engine/stop.h): a
    // step per coordinate. A family whose pairs cost much more than their coordinates says so.
    static std::size_t pairWork(yxSize nDims) { return std::size_t(nDims) + 1; }

    T finish(T acc) const { return acc; }
    // Nearest-K offers sign * rank(v) to the heap and, after its sub-range, turns each stored
    // entry e back into a distance with fromRank(e, sign).
    T rank(T v) const { return v; }
    T fromRank(T e, T sign) const { return sign < 0 ? -e : e; }
    // All pairs stores stored(v).
    T stored(T v) const { return v; }
    // Radius admits v <= threshold(radius) (false for NaN) and keeps kept(v) after the scan.
    T threshold(T radius) const { return radius; }
    T kept(T v) const { return v; }
    // A radius list, sorted on its kept values, hands back reported(kept value).
    T reported(T v) const { return v; }
};

}}  // namespace quant::proxima
