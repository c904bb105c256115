// The inner product ("ip"): maximum inner-product search on points of any length. An engine
// family only, for prepared references (no module code): ranked largest first.
#pragma once

#include "proxima/engine/jobs.h"
#include "proxima/engine/metric.h"

namespace quant { namespace proxima {

// s = sum over coordinates of x * y, in coordinate order (CosCor's kernel without its 1 - s);
// the pair value is v = -s, so that the smallest values, the engine's nearest, are the largest
// products, ties by column, and a radius threshold t admits v <= -t, that is s >= t. Negation is
// exact, so every product handed back has the bits of the kernel's sum. No estimates: the
// family's bound would need the norms of both points, which a term per point does not carry.
template <class T>
struct InnerProduct : MetricHooks<T> {
    static constexpr bool kLanes = true;

    template <class V>
    [[gnu::always_inline]] void step(V& acc, const V& x, const V& y, yxSize) const {
        acc = acc + x * y;
    }
    T finish(T acc) const { return -acc; }
    T fromRank(T e, T sign) const { return sign < 0 ? e : -e; }
    T threshold(T t) const { return -t; }
    // Radius lists are sorted on v (largest products first), then shown as products.
    T reported(T v) const { return -v; }
};

}}  // namespace quant::proxima
