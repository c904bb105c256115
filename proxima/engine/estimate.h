// Lower bounds of pair values from the inner-product expansion, which let nearest-K and radius
// skip the exact evaluation of pairs that cannot be admitted.
//
// For a family with kEstimate, every pair (X column j, query i) gets the estimate
//     e = a[j] + b[i] - alpha * sum over c of (x[c] - m[c]) * (w[c] * (y[c] - m[c]))
// with a, b terms of the points' weighted squared norms (the family's estimateTerm), alpha 1 or 2,
// w the family's weights (none: 1) and m a centre (zero for a family that is not translation
// invariant). The sum is formed by fused multiply-adds where the processor has them, in lanes,
// in any order: e never reaches an output, only its error bound matters. The family's rules
// (metrics/*.h) make e a lower bound of the exact ranking value up to a slack, and their
// estimateLimit(W) gives L with: e >= L implies that the exact value is >= W. A pair whose e is
// below its query's limit is evaluated exactly by the family's own kernel; the others could not
// have entered, so the heaps and lists see exactly what the direct path gives them.
//
// A point whose coordinates or norm are not finite or could overflow the expansion has term
// -inf and takes part in the products as zeros: each of its pairs has e = -inf and is evaluated
// exactly, as is every pair of a call whose weights the family cannot bound.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <cstdlib>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "common/isa.h"
#include "proxima/engine/lanes.h"
#include "proxima/engine/tiles.h"
#include "yx/array.h"

namespace quant { namespace proxima {

// Estimates are formed in float whatever the points' precision: twice the lanes of double, half
// its memory, and a bound that is still far below the gaps between distances of real data.
using EstimateValue = float;

// The slack of an estimate over d coordinates in float for exact values in T (u = half an ulp
// of 1 in float, uT in T):
//   product = 4 (d + 6) (u + uT)  covers the estimate's rounding errors relative to the sum S of
//                          the two points' weighted squared norms (sums in any order, the
//                          conversion, centring and weighting of the points: about 2 (d + 2) u S,
//                          the final additions 4 u S, the rounded points' effect on the exact
//                          difference 4 u S), doubled;
//   value = 2 (d + 4) uT   covers the exact kernel's rounding below the real value (d sums and
//                          three roundings per term: (d + 3) uT) and the limit's own roundings;
//   tiny = 6 d denorm_min of float  covers underflow, an absolute error of at most half the
//                          smallest subnormal per rounded operation of either side.
// These first-order figures hold while (d + 6) u <= 1/64, where second-order terms stay below a
// few percent of them; beyond (d above 262,000) nothing is estimated.
template <class T>
struct Slack {
    explicit Slack(yxSize d) {
        const double u = std::numeric_limits<EstimateValue>::epsilon() / 2;
        const double uT = std::numeric_limits<T>::epsilon() / 2;
        const double n = static_cast<double>(d);
        usable = d > 0 && (n + 6) * u <= 1.0 / 64;
        product = static_cast<T>(4 * (n + 6) * (u + uT));
        value = static_cast<T>(2 * (n + 4) * uT);
        tiny = static_cast<T>(6 * n * std::numeric_limits<EstimateValue>::denorm_min());
        unit = static_cast<T>(u);
    }
    bool usable;
    T product;
    T value;
    T tiny;
    T unit;
};

// Squared norms above this may overflow the expansion (its terms and sums stay below max / 16).
constexpr double kLargestNorm = std::numeric_limits<EstimateValue>::max() / 64.0;

// x in float, to nearest; beyond float's range an infinity of its sign (a conversion that C++
// leaves undefined).
template <class T>
EstimateValue toFloat(T x) {
    using E = EstimateValue;
    if (std::fabs(x) <= static_cast<T>(std::numeric_limits<E>::max())) return static_cast<E>(x);
    if (x != x) return std::numeric_limits<E>::quiet_NaN();
    return x > 0 ? std::numeric_limits<E>::infinity() : -std::numeric_limits<E>::infinity();
}

// x in float, rounded toward -inf (or +inf): a term (a limit) that only loosens the bound.
template <class T>
EstimateValue floatBelow(T x) {
    constexpr EstimateValue inf = std::numeric_limits<EstimateValue>::infinity();
    const EstimateValue f = toFloat(x);
    return static_cast<T>(f) > x ? std::nextafter(f, -inf) : f;
}
template <class T>
EstimateValue floatAbove(T x) {
    constexpr EstimateValue inf = std::numeric_limits<EstimateValue>::infinity();
    const EstimateValue f = toFloat(x);
    return static_cast<T>(f) < x ? std::nextafter(f, inf) : f;
}

// Columns per block of a job that uses estimates: whole panels of the estimates' lanes, and
// about the exact tiles' block.
template <class T>
yxSize estimateColumnBlock(yxSize nDims) {
    const yxSize panel = lanes::maxPanel<EstimateValue>();
    return std::max(panel, columnBlock<T>(nDims) / panel * panel);
}

// The packed X of one call: as large as X and written once, so a large one is asked for in
// huge pages where the system has them (one first-touch fault per 2 MiB rather than per 4 KiB).
template <class T>
class PanelMemory {
public:
    explicit PanelMemory(std::size_t count) {
        constexpr std::size_t kHuge = std::size_t(2) << 20;
        const std::size_t needed = std::max<std::size_t>(count, 1) * sizeof(T);
        const std::size_t align = needed >= 4 * kHuge ? kHuge : 64;
        const std::size_t bytes = (needed + align - 1) / align * align;
        data_ = static_cast<T*>(std::aligned_alloc(align, bytes));
        if (!data_) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
        if (align == kHuge) madvise(data_, bytes, MADV_HUGEPAGE);  // advice only
#endif
    }
    PanelMemory(const PanelMemory&) = delete;
    PanelMemory& operator=(const PanelMemory&) = delete;
    ~PanelMemory() { std::free(data_); }
    T* data() const { return data_; }

private:
    T* data_;
};

// The per-call part of the estimates: the centre and the terms of every X column and query,
// computed once before the job runs (each a pass over the points, in parallel).
template <class M>
class Estimates {
public:
    using T = typename M::Value;
    using E = EstimateValue;

    // Whether the family can bound this call at all.
    static bool usable(const M& m, yxSize d) { return Slack<T>(d).usable && m.estimable(d); }

    // Whether the estimates can pay for their preparation (passes over the points and the
    // scheduler's wake-up): enough pairs, and X longer than the first block, which a heap
    // fills without them.
    static bool worthwhile(yxSize nx, yxSize ny, yxSize d) {
        constexpr double kLeastPairs = 1 << 18;
        return nx > 2 * estimateColumnBlock<T>(d) &&
               static_cast<double>(nx) * ny >= kLeastPairs;
    }

    Estimates(const M& m, const T* x, yxSize nx, const T* y, yxSize ny, yxSize d)
        : metric_(m), slack_(d), d_(d), weights_(d), centre_(d, T(0)),
          panel_(lanes::kPanelVectors * lanes::lanesOf<E>(yx::isa::wide())),
          columnTerms_(roundUp(nx)), queryTerms_(ny),
          panels_(static_cast<std::size_t>(roundUp(nx)) * d) {
        const T* w = m.estimateWeights();
        for (yxSize c = 0; c < d; ++c) weights_[c] = w ? toFloat(w[c]) : E(1);
        if constexpr (M::kEstimateCentred) findCentre(x, nx);
        packPanels(x, nx);
        fillQueryTerms(y, ny);
    }

    // L for the current worst admitted value W: a pair with e >= L has an exact value >= W.
    // A NaN or an infinite W lets any number in, so nothing is skipped; the family's rule
    // takes the numbers.
    E limit(T worst) const {
        if (!(worst < std::numeric_limits<T>::infinity()))
            return std::numeric_limits<E>::infinity();
        return floatAbove(metric_.estimateLimit(worst, slack_));
    }

    // A point's coordinate c as the estimates take it: centred, then in float.
    E coordinate(const T* p, yxSize c) const { return toFloat(p[c] - centre_[c]); }
    const E* weights() const { return weights_.data(); }  // in float; 1 without weights
    // Padded with zeros to whole panels.
    const E* columnTerms() const { return columnTerms_.data(); }
    const E* queryTerms() const { return queryTerms_.data(); }
    // X centred, packed as lanes::packColumns packs a block (panels of the variant's lanes),
    // with zeros for the columns whose term is -inf and beyond the last column. Column block
    // j0 (a whole number of panels) starts at j0 * nDims.
    const E* panels() const { return panels_.data(); }
    yxSize nDims() const { return d_; }

private:
    yxSize roundUp(yxSize n) const { return (n + panel_ - 1) / panel_ * panel_; }

    // Packs X and gives its columns their terms in the same pass.
    void packPanels(const T* x, yxSize nx) {
        const yxSize w = panel_;
        tbb::parallel_for(tbb::blocked_range<yxSize>(0, roundUp(nx) / w, 16),
                          [&](const tbb::blocked_range<yxSize>& r) {
            constexpr std::size_t kMaxLanes = lanes::kMaxBytes * lanes::kPanelVectors / sizeof(E);
            const T* cols[kMaxLanes];
            double norms[kMaxLanes];
            for (yxSize p = r.begin(); p != r.end(); ++p) {
                E* panel = panels_.data() + static_cast<std::size_t>(p) * w * d_;
                for (yxSize l = 0; l < w; ++l) {
                    const yxSize j = p * w + l;
                    cols[l] = j < nx ? x + static_cast<std::size_t>(j) * d_ : nullptr;
                    norms[l] = 0;
                }
                // Row by row, so that every panel line is written whole, once.
                for (yxSize c = 0; c < d_; ++c)
                    for (yxSize l = 0; l < w; ++l) {
                        const E t = cols[l] ? coordinate(cols[l], c) : E(0);
                        panel[static_cast<std::size_t>(c) * w + l] = t;
                        norms[l] += static_cast<double>(weights_[c] * t) * t;
                    }
                for (yxSize l = 0; l < w && p * w + l < nx; ++l) {
                    const E a = termOf(norms[l]);
                    columnTerms_[p * w + l] = a;
                    if (a == -std::numeric_limits<E>::infinity())  // left to the exact kernel
                        for (yxSize c = 0; c < d_; ++c)
                            panel[static_cast<std::size_t>(c) * w + l] = 0;
                }
            }
        });
    }

    // The mean of up to 1024 evenly spread columns, coordinate by coordinate (0 where that is
    // not finite): any centre keeps the bound, one near the data keeps it tight.
    void findCentre(const T* x, yxSize nx) {
        if (nx == 0) return;
        const yxSize samples = std::min<yxSize>(nx, 1024);
        std::vector<double> sum(d_, 0.0);
        for (yxSize s = 0; s < samples; ++s) {
            const T* p = x + static_cast<std::size_t>(s) * (nx / samples) * d_;
            for (yxSize c = 0; c < d_; ++c) sum[c] += static_cast<double>(p[c]);
        }
        for (yxSize c = 0; c < d_; ++c) {
            const double mean = sum[c] / samples;
            const bool fits = std::fabs(mean) <= static_cast<double>(std::numeric_limits<T>::max());
            centre_[c] = fits ? static_cast<T>(mean) : T(0);
        }
    }

    // From the squared norm of a point as the estimates take it (summed in double: any
    // rounding is within the slack), or -inf where the expansion could overflow.
    E termOf(double norm) const {
        return norm <= kLargestNorm ? floatBelow(metric_.estimateTerm(static_cast<T>(norm), slack_))
                                    : -std::numeric_limits<E>::infinity();
    }

    void fillQueryTerms(const T* y, yxSize ny) {
        tbb::parallel_for(tbb::blocked_range<yxSize>(0, ny, 256),
                          [&](const tbb::blocked_range<yxSize>& r) {
            for (yxSize i = r.begin(); i != r.end(); ++i) {
                const T* p = y + static_cast<std::size_t>(i) * d_;
                double norm = 0;
                for (yxSize c = 0; c < d_; ++c) {
                    const E t = coordinate(p, c);
                    norm += static_cast<double>(weights_[c] * t) * t;
                }
                queryTerms_[i] = termOf(norm);
            }
        });
    }

    M metric_;
    Slack<T> slack_;
    yxSize d_;
    std::vector<E> weights_;
    std::vector<T> centre_;
    yxSize panel_;
    std::vector<E> columnTerms_;
    std::vector<E> queryTerms_;
    PanelMemory<E> panels_;  // written once, by packPanels: not initialised before
};

namespace lanes {

// acc += a * b, fused where the variant has it. GCC gets the instruction written out, since an
// intrinsic cannot be called from a function of the baseline target even when it is only ever
// inlined into the wide variant (as this one is); clang, which checks asm operands against that
// target, contracts the expression itself, which it does only where the target can.
template <int Bytes, class V>
[[gnu::always_inline]] inline void mulAdd(V& acc, const V& a, const V& b) {
#if YX_WIDE_FUSED && defined(__clang__)
    if constexpr (Bytes == 32) {
#pragma clang fp contract(fast)
        acc = acc + a * b;
        return;
    }
#elif YX_WIDE_FUSED
    // (Through a copy: an asm operand that is the caller's array element would keep the whole
    // array of accumulators in memory.)
    if constexpr (Bytes == 32) {
        V r = acc;
        if constexpr (sizeof(a[0]) == 8)
            asm("vfmadd231pd %2, %1, %0" : "+x"(r) : "x"(a), "x"(b));
        else
            asm("vfmadd231ps %2, %1, %0" : "+x"(r) : "x"(a), "x"(b));
        acc = r;
        return;
    }
#endif
    acc = acc + a * b;
}

// Queries per register tile: 12 accumulators keep both multiply-add units busy through their
// latency, and with the two column vectors and one query vector they fill the 16 registers.
constexpr int kEstimateQueries = 6;

// Q queries (d coordinates each, at y) against one panel: tile[q * ldt + l] = e of the panel's
// columns, from its column terms a and the queries' terms b; open grows by the number of them
// below the query's limit lim[q]. The whole panel is written: a tile row has room for it.
template <int Q, int Bytes, class T>
[[gnu::always_inline]] inline void estimateRegisterTile(const T* panel, const T* y, yxSize d,
                                                        const T* a, const T* b, const T* lim,
                                                        T alpha, T* tile, std::size_t ldt,
                                                        std::size_t& open) {
    using V = typename VecOf<T, Bytes>::type;
    using Bits = decltype(V{} < V{});
    constexpr int L = Bytes / static_cast<int>(sizeof(T));
    constexpr int W = kPanelVectors * L;
    V acc[Q][kPanelVectors];
    for (int q = 0; q < Q; ++q)
        for (int v = 0; v < kPanelVectors; ++v) acc[q][v] = V{};
    for (yxSize c = 0; c < d; ++c) {
        V xv[kPanelVectors];
        for (int v = 0; v < kPanelVectors; ++v)
            std::memcpy(&xv[v], panel + static_cast<std::size_t>(c) * W + v * L, sizeof(V));
        for (int q = 0; q < Q; ++q) {
            // Broadcast from memory: subtracting +0 changes no value, and compilers fold it.
            const V yv = y[static_cast<std::size_t>(q) * d + c] - V{};
            for (int v = 0; v < kPanelVectors; ++v) mulAdd<Bytes>(acc[q][v], xv[v], yv);
        }
    }
    V av[kPanelVectors], times;
    for (int v = 0; v < kPanelVectors; ++v) std::memcpy(&av[v], a + v * L, sizeof(V));
    splat(times, alpha);
    Bits below = {};
    for (int q = 0; q < Q; ++q) {
        V bv, limit;
        splat(bv, b[q]);
        splat(limit, lim[q]);
        for (int v = 0; v < kPanelVectors; ++v) {
            const V e = (av[v] + bv) - times * acc[q][v];
            below -= e < limit;  // a true lane is -1
            std::memcpy(tile + q * ldt + v * L, &e, sizeof(V));
        }
    }
    for (int l = 0; l < L; ++l) open += static_cast<std::size_t>(below[l]);
}

// The estimates of the nj columns packed at xpack against the nq packed queries; returns how
// many of them are below their query's limit lim[q] (counting the padding lanes of a last,
// partial panel: the count only guides the choice of path).
template <int Bytes, class T>
[[gnu::always_inline]] inline std::size_t estimateBody(const T* xpack, yxSize d, yxSize nj,
                                                       const T* a, const T* ypack, yxSize nq,
                                                       const T* b, const T* lim, T alpha,
                                                       T* tile, std::size_t ldt) {
    constexpr yxSize L = Bytes / sizeof(T);
    constexpr yxSize W = kPanelVectors * L;
    std::size_t open = 0;
    for (yxSize p0 = 0; p0 < nj; p0 += W) {
        const T* panel = xpack + static_cast<std::size_t>(p0) * d;
        yxSize q = 0;
        for (; q + kEstimateQueries <= nq; q += kEstimateQueries)
            estimateRegisterTile<kEstimateQueries, Bytes>(
                panel, ypack + static_cast<std::size_t>(q) * d, d, a + p0, b + q, lim + q,
                alpha, tile + q * ldt + p0, ldt, open);
        for (; q + kTileQueries <= nq; q += kTileQueries)
            estimateRegisterTile<kTileQueries, Bytes>(
                panel, ypack + static_cast<std::size_t>(q) * d, d, a + p0, b + q, lim + q,
                alpha, tile + q * ldt + p0, ldt, open);
        for (; q < nq; ++q)
            estimateRegisterTile<1, Bytes>(panel, ypack + static_cast<std::size_t>(q) * d, d,
                                           a + p0, b + q, lim + q, alpha, tile + q * ldt + p0,
                                           ldt, open);
    }
    return open;
}

template <class T>
std::size_t estimateBase(const T* xpack, yxSize d, yxSize nj, const T* a, const T* ypack,
                         yxSize nq, const T* b, const T* lim, T alpha, T* tile,
                         std::size_t ldt) {
    return estimateBody<yx::isa::kBaseBytes>(xpack, d, nj, a, ypack, nq, b, lim, alpha, tile,
                                             ldt);
}

template <class T>
YX_WIDE_TARGET std::size_t estimateWide(const T* xpack, yxSize d, yxSize nj, const T* a,
                                        const T* ypack, yxSize nq, const T* b, const T* lim,
                                        T alpha, T* tile, std::size_t ldt) {
    return estimateBody<yx::isa::kWideBytes>(xpack, d, nj, a, ypack, nq, b, lim, alpha, tile,
                                             ldt);
}

}  // namespace lanes

// The estimates of one compute call, by tiles of the same geometry as TileEval's: setQueries
// chooses up to `rows` consecutive queries, then each call gives their estimates against one
// block of at most `cols` X columns (a whole number of panels of estimateColumnBlock).
template <class M>
class EstimateEval {
public:
    using T = typename M::Value;
    using E = EstimateValue;

    EstimateEval(const Estimates<M>& e, const T* yData, yxSize rows, yxSize cols)
        : e_(e), y_(yData), d_(e.nDims()), cols_(cols),
          ypack_(static_cast<std::size_t>(rows) * d_),
          tile_(static_cast<std::size_t>(rows) * cols) {}

    // Packs each query's weighted centred coordinates, one after the other (zeros for a query
    // whose term is -inf); the kernel broadcasts each from there, which keeps a group's
    // queries in the first-level cache.
    void setQueries(yxSize i0, yxSize nq) {
        i0_ = i0;
        const E* w = e_.weights();
        const E* b = e_.queryTerms() + i0;
        for (yxSize q = 0; q < nq; ++q) {
            const T* y = y_ + static_cast<std::size_t>(i0 + q) * d_;
            const bool used = b[q] > -std::numeric_limits<E>::infinity();
            for (yxSize c = 0; c < d_; ++c) {
                ypack_[static_cast<std::size_t>(q) * d_ + c] =
                    used ? w[c] * e_.coordinate(y, c) : E(0);
            }
        }
        nq_ = nq;
    }

    // row(q)[jj] = the estimate of X column j0 + jj and query i0 + q, for jj < nj and q < nq;
    // returns about how many are below their query's limit lim[q].
    std::size_t operator()(yxSize j0, yxSize nj, const E* lim) {
        const E alpha = static_cast<E>(M::kEstimateProducts);
        const auto kernel = yx::isa::pick(&lanes::estimateWide<E>, &lanes::estimateBase<E>);
        return kernel(e_.panels() + static_cast<std::size_t>(j0) * d_, d_, nj,
                      e_.columnTerms() + j0, ypack_.data(), nq_, e_.queryTerms() + i0_, lim,
                      alpha, tile_.data(), cols_);
    }

    const E* row(yxSize q) const { return tile_.data() + static_cast<std::size_t>(q) * cols_; }

private:
    const Estimates<M>& e_;
    const T* y_;
    yxSize d_;
    yxSize cols_;
    yxSize i0_ = 0;
    yxSize nq_ = 0;
    std::vector<E> ypack_;
    std::vector<E> tile_;  // rows by cols
};

}}  // namespace quant::proxima
