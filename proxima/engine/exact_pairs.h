// Exact values of chosen X columns against one query, several pairs at a time.
//
// A pair evaluated on its own is one chain of dependent additions, so a core waits on each
// step's latency; four pairs side by side keep its units busy. Each pair still goes through the
// same operations in the same order as its lane of a tile (TileEval::one), so the same bits.
#pragma once

#include <cstddef>

#include "proxima/engine/tiles.h"
#include "yx/array.h"

namespace quant { namespace proxima {

// out[u] = post(v) for v the pair value of X column cols[u] (x: d by columns) and the query
// at y (global index i), for u < n. Families of whole-pair kernels or settled pairs go by
// tiles.one (q: the query's place in the group tiles is set to).
template <class M, class Post>
void exactPairs(TileEval<M>& tiles, const M& metric, const typename M::Value* x,
                const typename M::Value* y, yxSize d, yxSize q, const yxSize* cols, yxSize n,
                const Post& post, typename M::Value* out) {
    using T = typename M::Value;
    yxSize u = 0;
    if constexpr (M::kLanes && !M::kSettled) {
        constexpr yxSize W = 4;
        for (; u + W <= n; u += W) {
            const T* xs[W];
            T acc[W];
            for (yxSize w = 0; w < W; ++w) {
                xs[w] = x + static_cast<std::size_t>(cols[u + w]) * d;
                acc[w] = 0;
            }
            for (yxSize c = 0; c < d; ++c)
                for (yxSize w = 0; w < W; ++w) metric.step(acc[w], xs[w][c], y[c], c);
            for (yxSize w = 0; w < W; ++w) out[u + w] = post(metric.finish(acc[w]));
        }
    }
    (void)metric;
    (void)x;
    (void)y;
    (void)d;
    for (; u < n; ++u) out[u] = tiles.one(cols[u], q, post);
}

// Asks for X columns cols[0 .. n) (x: d by columns) to be brought into the cache, so that their
// misses overlap rather than stall one evaluation after another.
template <class T>
void prefetchColumns(const T* x, yxSize d, const yxSize* cols, yxSize n) {
    constexpr std::size_t kLine = 64;
    const std::size_t bytes = static_cast<std::size_t>(d) * sizeof(T);
    for (yxSize u = 0; u < n; ++u) {
        const char* p = reinterpret_cast<const char*>(x + static_cast<std::size_t>(cols[u]) * d);
        for (std::size_t b = 0; b < bytes; b += kLine) __builtin_prefetch(p + b);
    }
}

}}  // namespace quant::proxima
