// Pair values of a reduction family (kLanes), SIMD across pairs.
//
// The lanes of a vector are consecutive queries (Y columns), packed coordinate-major; X columns
// are read in place, one coordinate at a time, and broadcast. Every lane keeps the accumulator
// of its own pair and receives the terms in coordinate order, with exactly the operations of
// the family's step, so each value equals the plain scalar loop bit for bit (the build keeps
// products rounded: -ffp-contract=off).
//
// One body serves every instruction set: it is inlined into a 16-byte (SSE2, the x86-64
// baseline) and a 32-byte (AVX2) entry, chosen at run time. Vectors never cross a function
// boundary by value, which keeps the default-target code free of AVX calling conventions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "yx/array.h"

namespace quant { namespace proxima { namespace lanes {

template <class T, int Bytes>
struct VecOf {
    typedef T type __attribute__((vector_size(Bytes)));
};

constexpr int kRowVectors = 2;  // query vectors per register tile
constexpr int kTileCols = 4;    // X columns per register tile

// Queries packed at once by the widest entry.
template <class T>
constexpr yxSize maxQueries() {
    return kRowVectors * 32 / sizeof(T);
}

template <class V, class T>
[[gnu::always_inline]] inline void splat(V& v, T s) {
    v = V{};
    for (std::size_t l = 0; l < sizeof(V) / sizeof(T); ++l) v[l] = s;
}

// pack[c * width + q] = coordinate c of query q, for the n (<= width) queries at y; the lanes
// beyond n hold zeros and their results are dropped.
template <class T>
[[gnu::always_inline]] inline void packQueries(const T* y, yxSize d, yxSize n, yxSize width,
                                               T* pack) {
    for (yxSize c = 0; c < d; ++c) {
        T* row = pack + static_cast<std::size_t>(c) * width;
        for (yxSize q = 0; q < n; ++q) row[q] = y[static_cast<std::size_t>(q) * d + c];
        for (yxSize q = n; q < width; ++q) row[q] = T(0);
    }
}

// Cols X columns (at x, column stride d) against the packed queries; writes
// tile[q * ldt + col] = post(finish(acc)) for the nq valid queries.
template <int Cols, class V, class M, class Post>
[[gnu::always_inline]] inline void registerTile(const M& m, const typename M::Value* x, yxSize d,
                                                const typename M::Value* pack, yxSize nq,
                                                typename M::Value* tile, std::size_t ldt,
                                                const Post& post) {
    using T = typename M::Value;
    constexpr int L = static_cast<int>(sizeof(V) / sizeof(T));
    constexpr std::size_t width = kRowVectors * L;
    V acc[Cols][kRowVectors] = {};  // +0 in every lane
    for (yxSize c = 0; c < d; ++c) {
        V yv[kRowVectors];
        for (int r = 0; r < kRowVectors; ++r)
            std::memcpy(&yv[r], pack + c * width + static_cast<std::size_t>(r) * L, sizeof(V));
        for (int col = 0; col < Cols; ++col) {
            V xv;
            splat(xv, x[static_cast<std::size_t>(col) * d + c]);
            for (int r = 0; r < kRowVectors; ++r) m.step(acc[col][r], xv, yv[r], c);
        }
    }
    for (int col = 0; col < Cols; ++col)
        for (int r = 0; r < kRowVectors; ++r)
            for (int l = 0; l < L; ++l) {
                const yxSize q = static_cast<yxSize>(r * L + l);
                if (q < nq) tile[q * ldt + col] = post(m.finish(acc[col][r][l]));
            }
}

// tile[q * ldt + jj] = post(v) for the pairs (X column jj at x, query q at y), jj < nj, q < nq.
template <int Bytes, class M, class Post>
[[gnu::always_inline]] inline void tileBody(const M& m, const typename M::Value* x,
                                            const typename M::Value* y, yxSize d, yxSize nj,
                                            yxSize nq, typename M::Value* tile, std::size_t ldt,
                                            typename M::Value* pack, const Post& post) {
    using T = typename M::Value;
    using V = typename VecOf<T, Bytes>::type;
    constexpr yxSize width = kRowVectors * Bytes / sizeof(T);
    for (yxSize q0 = 0; q0 < nq; q0 += width) {
        const yxSize n = std::min(width, nq - q0);
        packQueries(y + static_cast<std::size_t>(q0) * d, d, n, width, pack);
        T* rows = tile + q0 * ldt;
        yxSize j = 0;
        for (; j + kTileCols <= nj; j += kTileCols)
            registerTile<kTileCols, V>(m, x + static_cast<std::size_t>(j) * d, d, pack, n,
                                       rows + j, ldt, post);
        for (; j < nj; ++j)
            registerTile<1, V>(m, x + static_cast<std::size_t>(j) * d, d, pack, n, rows + j, ldt,
                               post);
    }
}

template <class M, class Post>
void tileBaseline(const M& m, const typename M::Value* x, const typename M::Value* y, yxSize d,
                  yxSize nj, yxSize nq, typename M::Value* tile, std::size_t ldt,
                  typename M::Value* pack, const Post& post) {
    tileBody<16>(m, x, y, d, nj, nq, tile, ldt, pack, post);
}

#if defined(__x86_64__) || defined(__i386__)
template <class M, class Post>
[[gnu::target("avx2")]] void tileAvx2(const M& m, const typename M::Value* x,
                                      const typename M::Value* y, yxSize d, yxSize nj, yxSize nq,
                                      typename M::Value* tile, std::size_t ldt,
                                      typename M::Value* pack, const Post& post) {
    tileBody<32>(m, x, y, d, nj, nq, tile, ldt, pack, post);
}

inline bool haveAvx2() { return __builtin_cpu_supports("avx2"); }
#else
template <class M, class Post>
void tileAvx2(const M& m, const typename M::Value* x, const typename M::Value* y, yxSize d,
              yxSize nj, yxSize nq, typename M::Value* tile, std::size_t ldt,
              typename M::Value* pack, const Post& post) {
    tileBaseline(m, x, y, d, nj, nq, tile, ldt, pack, post);
}

inline bool haveAvx2() { return false; }
#endif

}}}  // namespace quant::proxima::lanes
