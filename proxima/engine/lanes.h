// Pair values of a reduction family (kLanes), SIMD across pairs.
//
// The lanes of a vector are consecutive X columns: a block of X is packed into panels of W
// columns, coordinate-major, and every query coordinate is packed as a vector holding it in
// each lane. Every lane keeps the accumulator of its own pair and receives the terms in
// coordinate order with exactly the operations of the family's step, so each value equals the
// plain scalar loop bit for bit (the build keeps products rounded: -ffp-contract=off). A
// query's results for a panel are consecutive in its tile row.
//
// One body serves every instruction set: it is inlined into the two variants of common/isa.h, a
// baseline one with 16-byte vectors and a wide one (32 bytes under AVX2 on x86), and isa::pick
// chooses between them at run time. Vectors never cross a function boundary by value, which keeps
// the default-target code free of AVX calling conventions, and the body uses plain vector loads
// and stores only (both operands are packed beforehand), which every compiler turns into good
// code for either width.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "common/isa.h"
#include "yx/array.h"

namespace quant { namespace proxima { namespace lanes {

template <class T, int Bytes>
struct VecOf {
    typedef T type __attribute__((vector_size(Bytes)));
    typedef T aliasing __attribute__((vector_size(Bytes), may_alias));
};

constexpr int kPanelVectors = 2;  // column vectors per register tile (a panel is W columns)
constexpr int kTileQueries = 4;   // queries per register tile
constexpr int kMaxBytes = yx::isa::kWideBytes;  // widest vector of either variant

template <class T>
constexpr yxSize lanesOf(bool wide) {
    return (wide ? yx::isa::kWideBytes : yx::isa::kBaseBytes) / sizeof(T);
}

// Panels of the wide variant: column blocks are made of whole panels of it.
template <class T>
constexpr yxSize maxPanel() {
    return kPanelVectors * lanesOf<T>(true);
}

// v = s in every lane; for families whose step needs a constant or a per-coordinate value as a
// vector. (In place, so that no vector crosses a call by value.)
template <class V, class T, std::size_t... L>
[[gnu::always_inline]] inline void splatLanes(V& v, T s, std::index_sequence<L...>) {
    v = V{((void)L, s)...};
}

template <class V, class T>
[[gnu::always_inline]] inline void splat(V& v, T s) {
    splatLanes(v, s, std::make_index_sequence<sizeof(V) / sizeof(T)>());
}

// pack[(p * d + c) * W + l] = coordinate c of X column p * W + l, for the nj columns at x; the
// lanes of the last panel beyond nj hold zeros (their results are dropped).
template <yxSize W, class T>
void packColumns(const T* x, yxSize d, yxSize nj, T* pack) {
    for (yxSize p0 = 0; p0 < nj; p0 += W) {
        const yxSize n = std::min(W, nj - p0);
        const T* cols = x + static_cast<std::size_t>(p0) * d;
        T* panel = pack + static_cast<std::size_t>(p0) * d;
        for (yxSize c = 0; c < d; ++c) {
            T* row = panel + static_cast<std::size_t>(c) * W;
            if (n == W) {  // the common case, with a constant trip count
                for (yxSize l = 0; l < W; ++l) row[l] = cols[static_cast<std::size_t>(l) * d + c];
            } else {
                for (yxSize l = 0; l < W; ++l)
                    row[l] = l < n ? cols[static_cast<std::size_t>(l) * d + c] : T(0);
            }
        }
    }
}

// pack[(q * d + c) * L + l] = coordinate c of query q, in each of the L lanes.
template <class T>
void packQueries(const T* y, yxSize d, yxSize nq, yxSize L, T* pack) {
    const std::size_t n = static_cast<std::size_t>(nq) * d;
    for (std::size_t e = 0; e < n; ++e) std::fill_n(pack + e * L, L, y[e]);
}

// Q queries (broadcast-packed, at y) against one panel; writes
// tile[q * ldt + l] = post(finish(acc)) for the first n (<= W) columns of the panel.
template <int Q, class V, class M, class Post>
[[gnu::always_inline]] inline void registerTile(const M& m, const typename M::Value* panel,
                                                const typename M::Value* y, yxSize d, yxSize n,
                                                typename M::Value* tile, std::size_t ldt,
                                                const Post& post) {
    using T = typename M::Value;
    using Store = typename VecOf<T, static_cast<int>(sizeof(V))>::aliasing;
    constexpr int L = static_cast<int>(sizeof(V) / sizeof(T));
    constexpr int W = kPanelVectors * L;
    V acc[Q][kPanelVectors];
    for (int q = 0; q < Q; ++q)
        for (int v = 0; v < kPanelVectors; ++v) acc[q][v] = V{};  // +0 in every lane
    for (yxSize c = 0; c < d; ++c) {
        V xv[kPanelVectors];
        for (int v = 0; v < kPanelVectors; ++v)
            std::memcpy(&xv[v], panel + static_cast<std::size_t>(c) * W + v * L, sizeof(V));
        for (int q = 0; q < Q; ++q) {
            V yv;
            std::memcpy(&yv, y + (static_cast<std::size_t>(q) * d + c) * L, sizeof(V));
            for (int v = 0; v < kPanelVectors; ++v) m.step(acc[q][v], xv[v], yv, c);
        }
    }
    const Post local = post;  // a copy the compiler can keep in registers
    for (int q = 0; q < Q; ++q) {
        // Whole aligned vector stores: the accumulators never pass through memory piecewise.
        alignas(kMaxBytes) T lanesOut[W];
        for (int v = 0; v < kPanelVectors; ++v)
            *reinterpret_cast<Store*>(lanesOut + v * L) = acc[q][v];
        T* __restrict row = tile + q * ldt;
        if (n == static_cast<yxSize>(W)) {
            for (int l = 0; l < W; ++l) row[l] = local(m.finish(lanesOut[l]));
        } else {
            for (yxSize l = 0; l < n; ++l) row[l] = local(m.finish(lanesOut[l]));
        }
    }
}

// tile[q * ldt + jj] = post(v) for the pairs (X column jj, query q), jj < nj, q < nq: the nj
// columns at x are packed into xpack (room for nj columns rounded up to a panel), the queries
// come packed (packQueries with the lanes of Bytes).
template <int Bytes, class M, class Post>
[[gnu::always_inline]] inline void tileBody(const M& m, const typename M::Value* x, yxSize d,
                                            yxSize nj, typename M::Value* xpack,
                                            const typename M::Value* ypack, yxSize nq,
                                            typename M::Value* tile, std::size_t ldt,
                                            const Post& post) {
    using T = typename M::Value;
    using V = typename VecOf<T, Bytes>::type;
    constexpr yxSize L = Bytes / sizeof(T);
    constexpr yxSize W = kPanelVectors * L;
    packColumns<W>(x, d, nj, xpack);
    for (yxSize p0 = 0; p0 < nj; p0 += W) {
        const T* panel = xpack + static_cast<std::size_t>(p0) * d;
        const yxSize n = std::min(W, nj - p0);
        yxSize q = 0;
        for (; q + kTileQueries <= nq; q += kTileQueries)
            registerTile<kTileQueries, V>(m, panel, ypack + static_cast<std::size_t>(q) * d * L, d,
                                          n, tile + q * ldt + p0, ldt, post);
        for (; q < nq; ++q)
            registerTile<1, V>(m, panel, ypack + static_cast<std::size_t>(q) * d * L, d, n,
                               tile + q * ldt + p0, ldt, post);
    }
}

template <class M, class Post>
void tileBase(const M& m, const typename M::Value* x, yxSize d, yxSize nj, typename M::Value* xpack,
              const typename M::Value* ypack, yxSize nq, typename M::Value* tile, std::size_t ldt,
              const Post& post) {
    tileBody<yx::isa::kBaseBytes>(m, x, d, nj, xpack, ypack, nq, tile, ldt, post);
}

template <class M, class Post>
YX_WIDE_TARGET void tileWide(const M& m, const typename M::Value* x, yxSize d, yxSize nj,
                             typename M::Value* xpack, const typename M::Value* ypack, yxSize nq,
                             typename M::Value* tile, std::size_t ldt, const Post& post) {
    tileBody<yx::isa::kWideBytes>(m, x, d, nj, xpack, ypack, nq, tile, ldt, post);
}

// The first j in [from, n) with v[j] < limit (Strict) or v[j] <= limit, or n; never a NaN.
// For scans of candidates that rarely pass: blocks of 16 values are tested by vector
// comparisons, and only a block that holds a passing value is looked at one by one.
template <bool Strict, int Bytes, class T>
[[gnu::always_inline]] inline yxSize findBody(const T* v, yxSize from, yxSize n, T limit) {
    using V = typename VecOf<T, Bytes>::type;
    constexpr yxSize L = Bytes / sizeof(T);
    constexpr yxSize kBlock = 16;
    V lim;
    splat(lim, limit);
    yxSize j = from;
    for (; j + kBlock <= n; j += kBlock) {
        decltype(lim < lim) hits = {};
        for (yxSize k = 0; k < kBlock; k += L) {
            V x;
            std::memcpy(&x, v + j + k, sizeof x);
            if constexpr (Strict)
                hits |= x < lim;
            else
                hits |= x <= lim;
        }
        bool any = false;
        for (yxSize l = 0; l < L; ++l) any |= hits[l] != 0;
        if (any) break;
    }
    for (; j < n; ++j)
        if (Strict ? v[j] < limit : v[j] <= limit) return j;
    return n;
}

template <bool Strict, class T>
yxSize findBase(const T* v, yxSize from, yxSize n, T limit) {
    return findBody<Strict, yx::isa::kBaseBytes>(v, from, n, limit);
}

template <bool Strict, class T>
YX_WIDE_TARGET yxSize findWide(const T* v, yxSize from, yxSize n, T limit) {
    return findBody<Strict, yx::isa::kWideBytes>(v, from, n, limit);
}

template <bool Strict, class T>
yxSize findFirst(const T* v, yxSize from, yxSize n, T limit) {
    return yx::isa::wide() ? findWide<Strict>(v, from, n, limit)
                           : findBase<Strict>(v, from, n, limit);
}

}}}  // namespace quant::proxima::lanes
