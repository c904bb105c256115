// The estimates' kernel: exact integer inner products of quantised points, SIMD across X columns.
//
// Each coordinate is a 16-bit integer on its point's grid (engine/estimate.h), and coordinates go
// in pairs: a 32-bit lane holds coordinates 2c and 2c + 1 of one point, and one multiply-add of
// pairs (pmaddwd) gives x[2c] y[2c] + x[2c + 1] y[2c + 1] in each lane of 32-bit integers. The
// grids keep every product sum of a pair of points below 2^31, so the sums are exact and their
// order does not matter (they include the bound's slack, in whole steps); twice the products of
// float's multiply-adds per instruction, and half their memory.
//
// A panel holds kQuantPanel columns: pair c of its column l at panel[(c * kQuantPanel + l) * 2].
// Both variants read the same panels (16-byte vectors: 4 columns, 32-byte: 8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#endif

#include "common/isa.h"
#include "yx/array.h"

namespace quant { namespace proxima { namespace lanes {

constexpr yxSize kQuantPanel = 16;

// One column block of quantised X: nj columns (whole panels) and, per column, its term a, the
// slack h of its quantisation in whole grid steps and its grid step s.
struct QuantColumns {
    const std::int16_t* panels;
    const float* a;
    const std::int32_t* h;
    const float* s;
    yxSize nj;
};

// nq quantised queries, each `pairs` 32-bit lanes of two coordinates one after the other, and
// per query its term b, its slack h in grid steps, c = alpha times its grid step, and the limit;
// open[q * kOpenLanes + l] counts, per lane l of the kernel's vectors, query q's estimates below
// its limit (the caller zeroes it).
constexpr int kOpenLanes = 8;
struct QuantQueries {
    const std::int32_t* y;
    const float* b;
    const std::int32_t* h;
    const float* c;
    const float* lim;
    yxSize nq;
    std::int32_t* open;
};

template <int Bytes>
struct Quant {
    typedef std::int32_t Pairs __attribute__((vector_size(Bytes)));
    typedef float Values __attribute__((vector_size(Bytes)));
    static constexpr int kLanes = Bytes / 4;
    static constexpr int kVectors = static_cast<int>(kQuantPanel) / kLanes;
    // Accumulators, the panel's vectors, a query and a product fill the 16 registers.
    static constexpr int kQueries = Bytes == 32 ? 6 : 2;
    static_assert(kLanes <= kOpenLanes, "a query's open counts have room for every lane");
};

// acc += x[2c] y[2c] + x[2c + 1] y[2c + 1] in every 32-bit lane. GCC gets the 32-byte instruction
// written out (an intrinsic cannot be called from a function of the baseline target, even one only
// ever inlined into the wide variant); clang gets the arithmetic, which it forms from the halves.
template <int Bytes>
[[gnu::always_inline]] inline void pairProducts(typename Quant<Bytes>::Pairs& acc,
                                                const typename Quant<Bytes>::Pairs& x,
                                                const typename Quant<Bytes>::Pairs& y) {
    using P = typename Quant<Bytes>::Pairs;
#if defined(__x86_64__) || defined(__i386__)
    if constexpr (Bytes == 16) {
        acc += reinterpret_cast<P>(
            _mm_madd_epi16(reinterpret_cast<__m128i>(x), reinterpret_cast<__m128i>(y)));
        return;
    }
#if YX_WIDE_AVX2 && !defined(__clang__)
    if constexpr (Bytes == 32) {
        P r;
        asm("vpmaddwd %2, %1, %0" : "=x"(r) : "x"(x), "x"(y));
        acc += r;
        return;
    }
#endif
#endif
    // The halves sign-extended (the low one shifted up as unsigned, where the shift is defined);
    // no product or sum of two can overflow on the grids.
    typedef std::uint32_t Unsigned __attribute__((vector_size(Bytes)));
    const P xl = reinterpret_cast<P>(reinterpret_cast<Unsigned>(x) << 16) >> 16;
    const P yl = reinterpret_cast<P>(reinterpret_cast<Unsigned>(y) << 16) >> 16;
    acc += xl * yl + (x >> 16) * (y >> 16);
}

// Q queries against one panel: tile[q * ldt + l] = e of the panel's columns,
//     e = (a + b) - (s c) (I + h_column + h_query)
// with I the exact integer product, which starts from the slacks; each query's open counts grow
// by its estimates below its limit. The whole panel is written: a tile row has room for it.
template <int Q, int Bytes>
[[gnu::always_inline]] inline void quantRegisterTile(const std::int16_t* panel,
                                                     const std::int32_t* y, yxSize pairs,
                                                     const QuantColumns& x, yxSize p0,
                                                     const QuantQueries& qs, yxSize q0, float* tile,
                                                     std::size_t ldt) {
    using P = typename Quant<Bytes>::Pairs;
    using F = typename Quant<Bytes>::Values;
    using Bits = decltype(F{} < F{});
    constexpr int L = Quant<Bytes>::kLanes;
    constexpr int V = Quant<Bytes>::kVectors;
    P acc[Q][V];
    for (int v = 0; v < V; ++v) {
        P h;
        std::memcpy(&h, x.h + p0 + v * L, sizeof(P));
        for (int q = 0; q < Q; ++q) acc[q][v] = h + qs.h[q0 + q];
    }
    for (yxSize c = 0; c < pairs; ++c) {
        P xv[V];
        for (int v = 0; v < V; ++v)
            std::memcpy(&xv[v], panel + (static_cast<std::size_t>(c) * kQuantPanel + v * L) * 2,
                        sizeof(P));
        for (int q = 0; q < Q; ++q) {
            const P yv = P{} + y[static_cast<std::size_t>(q) * pairs + c];
            for (int v = 0; v < V; ++v) pairProducts<Bytes>(acc[q][v], xv[v], yv);
        }
    }
    F a[V], s[V];
    for (int v = 0; v < V; ++v) {
        std::memcpy(&a[v], x.a + p0 + v * L, sizeof(F));
        std::memcpy(&s[v], x.s + p0 + v * L, sizeof(F));
    }
    for (int q = 0; q < Q; ++q) {
        const yxSize i = q0 + q;
        // Broadcasts: subtracting +0 changes no value, and compilers fold it.
        const F b = qs.b[i] - F{};
        const F cq = qs.c[i] - F{};
        const F limit = qs.lim[i] - F{};
        Bits below;
        std::memcpy(&below, qs.open + i * kOpenLanes, sizeof below);
        for (int v = 0; v < V; ++v) {
            const F e = (a[v] + b) - (s[v] * cq) * __builtin_convertvector(acc[q][v], F);
            below -= e < limit;  // a true lane is -1
            std::memcpy(tile + q * ldt + v * L, &e, sizeof(F));
        }
        std::memcpy(qs.open + i * kOpenLanes, &below, sizeof below);
    }
}

// The queries from q on (fewer than a full tile) against one panel, one tile.
template <int Bytes, int Q = Quant<Bytes>::kQueries - 1>
[[gnu::always_inline]] inline void quantRest(const std::int16_t* panel, yxSize pairs,
                                             const QuantColumns& x, yxSize p0,
                                             const QuantQueries& qs, yxSize q, float* tile,
                                             std::size_t ldt) {
    if constexpr (Q > 0) {
        if (qs.nq - q == Q) {
            quantRegisterTile<Q, Bytes>(panel, qs.y + static_cast<std::size_t>(q) * pairs, pairs, x,
                                        p0, qs, q, tile + q * ldt + p0, ldt);
            return;
        }
        quantRest<Bytes, Q - 1>(panel, pairs, x, p0, qs, q, tile, ldt);
    }
}

// The estimates of the block's columns against the queries, with their counts of those below
// their query's limit (counting the padding lanes of a last, partial panel: the counts only
// guide the choice of path).
template <int Bytes>
[[gnu::always_inline]] inline void quantBody(const QuantColumns& x, const QuantQueries& qs,
                                             yxSize pairs, float* tile, std::size_t ldt) {
    constexpr int Q = Quant<Bytes>::kQueries;
    for (yxSize p0 = 0; p0 < x.nj; p0 += kQuantPanel) {
        const std::int16_t* panel = x.panels + static_cast<std::size_t>(p0) * pairs * 2;
        yxSize q = 0;
        for (; q + Q <= qs.nq; q += Q)
            quantRegisterTile<Q, Bytes>(panel, qs.y + static_cast<std::size_t>(q) * pairs, pairs, x,
                                        p0, qs, q, tile + q * ldt + p0, ldt);
        quantRest<Bytes>(panel, pairs, x, p0, qs, q, tile, ldt);
    }
}

inline void quantBase(const QuantColumns& x, const QuantQueries& qs, yxSize pairs, float* tile,
                      std::size_t ldt) {
    quantBody<yx::isa::kBaseBytes>(x, qs, pairs, tile, ldt);
}

YX_WIDE_TARGET inline void quantWide(const QuantColumns& x, const QuantQueries& qs, yxSize pairs,
                                     float* tile, std::size_t ldt) {
    quantBody<yx::isa::kWideBytes>(x, qs, pairs, tile, ldt);
}

}}}  // namespace quant::proxima::lanes
