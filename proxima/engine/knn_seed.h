// A ceiling for each query of a nearest-K scan with estimates, found before the scan: the K
// columns of a first window with the smallest estimates, evaluated exactly.
//
// A heap that starts empty admits every pair until it is full and then tightens its worst value
// slowly (about K ln(n / K) entries over n columns), so with a large K many blocks of the scan
// pass the estimate filter and are evaluated in full. Any K distinct columns of a query bound its
// K-th value from above: the result lies at or below the K-th of their exact values W, so a
// pair above W (at or above the next number up: a tie with a lower column still enters) cannot
// qualify and is skipped from the first block on. The smallest estimates pick columns that are
// likely near the result, which makes W close to its K-th value.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "proxima/engine/estimate.h"
#include "proxima/engine/exact_pairs.h"
#include "proxima/engine/record.h"
#include "proxima/engine/tiles.h"
#include "yx/array.h"

namespace quant { namespace proxima {

namespace detail {

// From this K on a scan is seeded: below it the heap fills within the first block or two and
// tightens soon enough.
constexpr yxSize kSeedLeast = 16;

// Columns of the seed window per K: its K-th value is then near the 1/32 quantile of a query's
// values, while its second pass of estimates stays a small part of a long range.
constexpr yxSize kSeedWindowPerK = 32;

// The seed window of a scan of K over columns jBegin .. jEnd - 1 in blocks of `cols`, or 0 when
// seeding does not pay: a whole number of blocks, at most a quarter of the range.
inline yxSize seedWindow(yxSize k, yxSize jBegin, yxSize jEnd, yxSize cols) {
    if (k < kSeedLeast) return 0;
    const std::size_t wanted = (std::size_t(k) * kSeedWindowPerK + cols - 1) / cols * cols;
    if (4 * wanted > std::size_t(jEnd - jBegin)) return 0;
    return static_cast<yxSize>(wanted);
}

}  // namespace detail

// The candidates of one query during the seed pass: at most 2K (estimate, column) records, cut
// back to the K smallest whenever full, with the K-th estimate as the bar of later entries.
class SeedPicks {
public:
    using E = EstimateValue;
    struct Pick {
        E e;
        yxSize j;
    };

    void start(yxSize k) {
        k_ = k;
        picks_.clear();
        picks_.reserve(2 * std::size_t(k));
        bar_ = std::numeric_limits<E>::infinity();
    }

    // Offers the estimates e[0 .. n) of columns j0 .. j0 + n - 1. A column without an estimate
    // (-inf: a point off the grids) is left out: its exact value is likely no number.
    void offer(const E* e, yxSize n, yxSize j0) {
        constexpr E low = -std::numeric_limits<E>::infinity();
        for (yxSize j = lanes::findFirst<true>(e, 0, n, bar_); j < n;
             j = lanes::findFirst<true>(e, j + 1, n, bar_)) {
            if (e[j] == low) continue;
            picks_.push_back({e[j], j0 + j});
            if (picks_.size() == 2 * std::size_t(k_)) cut();
        }
    }

    // The columns of the K smallest estimates (fewer when the window had fewer), in any order.
    const std::vector<Pick>& picks() {
        if (picks_.size() > k_) cut();
        return picks_;
    }

private:
    void cut() {
        const auto kth = picks_.begin() + (k_ - 1);
        std::nth_element(picks_.begin(), kth, picks_.end(),
                         [](const Pick& a, const Pick& b) { return a.e < b.e; });
        bar_ = kth->e;
        picks_.resize(k_);
    }

    yxSize k_ = 0;
    std::vector<Pick> picks_;
    E bar_ = 0;
};

// ceiling[q] for the queries set in tiles and estimates (y: the first of them, d by nq): the next
// number above the K-th exact value (ranked by post) of query q's seeds among columns
// j0 .. j0 + window - 1, or +inf when they do not make K numbers. Computes the window's
// estimates block by block (cols columns).
template <class M, class Post>
void seedCeilings(TileEval<M>& tiles, const M& metric, const typename M::Value* x,
                  const typename M::Value* y, yxSize d, EstimateEval<M>& estimates, yxSize j0,
                  yxSize window, yxSize nq, yxSize cols, yxSize k, const Post& post,
                  std::vector<SeedPicks>& picks, typename M::Value* ceiling) {
    using T = typename M::Value;
    using E = EstimateValue;
    constexpr T inf = std::numeric_limits<T>::infinity();
    if (picks.size() < nq) picks.resize(nq);
    for (yxSize q = 0; q < nq; ++q) picks[q].start(k);
    E none[kQueryGroup];
    std::fill_n(none, nq, std::numeric_limits<E>::infinity());
    for (yxSize b0 = j0, nb = 0; b0 < j0 + window; b0 += nb) {
        nb = std::min(cols, j0 + window - b0);
        estimates(b0, nb, none);
        for (yxSize q = 0; q < nq; ++q) picks[q].offer(estimates.row(q), nb, b0);
    }
    std::vector<yxSize> columns;
    std::vector<T> values;
    for (yxSize q = 0; q < nq; ++q) {
        ceiling[q] = inf;
        const auto& chosen = picks[q].picks();
        if (chosen.size() < k) continue;
        columns.clear();
        for (const auto& p : chosen) columns.push_back(p.j);
        values.resize(columns.size());
        exactPairs(tiles, metric, x, y + std::size_t(q) * d, d, q, columns.data(), k, post,
                   values.data());
        // The K-th of K values is their largest; a NaN among them leaves no bound.
        T worst = -inf;
        bool numbers = true;
        for (const T v : values) {
            numbers = numbers && v == v;
            worst = std::max(worst, v);
        }
        if (numbers && worst < inf) ceiling[q] = std::nextafter(worst, inf);
    }
}

}}  // namespace quant::proxima
