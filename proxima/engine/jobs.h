// Distance jobs: the mode skeletons, each written once, and the bases they derive from.
//
// A job holds the pointers and sizes of one computation and computes one sub-range of queries
// (Y columns) per call of its const operator(); a launcher builds it on its stack and runs it
// with runJob, which lets the task scheduler call copies of it on disjoint sub-ranges (an
// exception from any of them cancels the rest and comes out of runJob on the calling thread).
//
//   AllPairsJob<M>  : DistanceTwo     D(j, i) = stored(v)
//   NearestKJob<M>  : DistanceKNN     heap of (sign * rank(v), j) per query, written as a sorted
//                                     column, then every entry e becomes fromRank(e, sign)
//   RadiusJob<M>    : DistanceRadius  (v, j) appended when v <= threshold(radius); after the
//                                     query's scan every kept value becomes kept(v)
//   CondensedJob<M> : DistanceOnce    each pair of X with itself once: pair (i, j), i < j, at
//                                     row i's place of the condensed triangle = stored(v)
//
// v is the pair value of X column j and Y column i; the skeletons get it from TileEval
// (engine/tiles.h), a block of X columns against a group of queries at a time, and always see
// each query's candidates in increasing column order. Between blocks they look for a stop of
// the call (engine/stop.h) and return at once when there is one, their outputs unfinished: the
// host discards them.
//
// M, the metric family, is one small struct deriving from MetricHooks<T> (engine/metric.h):
// its data members are the family's extra job fields (weights, exponent, matrix, NaN flags),
// and it redefines the hooks in which it differs from the defaults. To add a family:
//   1. metrics/<family>.h: the struct (the pair value as step() with kLanes = true when it is
//      a per-coordinate reduction that SIMD lanes can run, else as pair(); a Scratch type if a
//      compute call needs one; NaNFlagHooks as its base if its kernel compares coordinates
//      instead of doing arithmetic on them), and aliases naming its jobs, e.g.
//          template <class T> using CityBlockDistanceKNN = NearestKJob<CityBlock<T>>;
//   2. entry/codes.h: its Family and one row per code {code, family, argument kind}. A new kind
//      of argument also needs its ArgKind, its value count in argValues, a field of Call and
//      its reading in entry.cpp.
//   3. entry/dispatch.cpp: include the header, build the struct in the family's case and pass
//      it to launch(). Launcher work besides the run (NaN flags by launchWithNaNFlags, memory
//      for a Scratch, translating an exception) wraps that call.
//   4. python/yx: the code's row in the metric table that the command line and the blocked
//      runs read (_rules.py: name, argument, how the distance relates to the pair value, how
//      points are prepared); the metric list of yx.proxima's docstring (_wrappers.py) and of
//      README.md.
//   5. Tests: in the fuzzer, the code among the words of tests/fuzz/fuzz_call.h and make_seeds.py
//      and, in tests/fuzz/fuzz_proxima.cpp, in the code list, the decoding of its argument, the
//      reference values and the memory faults its launch meets; those faults also in
//      tests/cpp/test_limits.cpp; a test of the family against a plain reference
//      (tests/cpp/test_proxima_*.cpp) and against scipy (tests/python/test_proxima_*.py).
// Neither the skeletons nor the launchers change for a new family.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/blocked_range2d.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "proxima/engine/estimate.h"
#include "proxima/engine/exact_pairs.h"
#include "proxima/engine/knn_heap.h"
#include "proxima/engine/knn_seed.h"
#include "proxima/engine/metric.h"
#include "proxima/engine/radius_lists.h"
#include "proxima/engine/record.h"
#include "proxima/engine/shared_bests.h"
#include "proxima/engine/stop.h"
#include "proxima/engine/tiles.h"
#include "yx/array.h"

namespace quant { namespace proxima {

// ---- bases: the fields of each mode ----

template <class T>
class DistanceTwo {
public:
    using Range = tbb::blocked_range2d<unsigned, unsigned>;  // rows: queries, cols: X columns

    DistanceTwo(const T* x, const T* y, yxSize nX, yxSize nY, yxSize d, T* dist)
        : xData(x), yData(y), nx(nX), ny(nY), nDims(d), distOut(dist) {}
    DistanceTwo(const DistanceTwo&) = default;
    DistanceTwo& operator=(const DistanceTwo&) = default;
    virtual void operator()(const Range& r) const = 0;
    virtual ~DistanceTwo() = default;

    const T* xData;
    const T* yData;
    yxSize nx;
    yxSize ny;
    yxSize nDims;
    T* distOut;  // nx by ny
};

template <class T>
class DistanceKNN {
public:
    using Range = tbb::blocked_range<unsigned>;  // queries

    DistanceKNN(const T* x, const T* y, yxSize nX, yxSize nY, yxSize d, yxSize kk, int sgn, T* dist,
                double* idx)
        : xData(x), yData(y), nx(nX), ny(nY), nDims(d), k(kk), sign(sgn), distOut(dist),
          idxOut(idx) {}
    DistanceKNN(const DistanceKNN&) = default;
    DistanceKNN& operator=(const DistanceKNN&) = default;
    virtual void operator()(const Range& r) const = 0;
    virtual ~DistanceKNN() = default;

    const T* xData;
    const T* yData;
    yxSize nx;
    yxSize ny;
    yxSize nDims;
    yxSize k;
    int sign;        // +1: the k smallest, -1: the k largest
    T* distOut;      // k by ny
    double* idxOut;  // k by ny, or null
};

template <class T>
class DistanceRadius {
public:
    using Range = tbb::blocked_range<unsigned>;  // queries

    DistanceRadius(const T* x, const T* y, yxSize nX, yxSize nY, yxSize d, T r,
                   RadiusLists<T>* queryLists)
        : xData(x), yData(y), nx(nX), ny(nY), nDims(d), radius(r), lists(queryLists) {}
    DistanceRadius(const DistanceRadius&) = default;
    DistanceRadius& operator=(const DistanceRadius&) = default;
    virtual void operator()(const Range& r) const = 0;
    virtual ~DistanceRadius() = default;

    const T* xData;
    const T* yData;
    yxSize nx;
    yxSize ny;
    yxSize nDims;
    T radius;
    RadiusLists<T>* lists;  // ny lists, owned by the launcher
};

// X against itself, each pair once: rows 0 .. nRows - 1 of the upper triangle of an nx-point
// all-pairs matrix, row by row (row i holds columns i + 1 .. nx - 1). A block of rows starting at
// row r0 is the triangle of the points from r0 on, so a caller can hand over its rows in pieces.
template <class T>
class DistanceOnce {
public:
    using Range = tbb::blocked_range<unsigned>;  // rows

    DistanceOnce(const T* x, yxSize nX, yxSize rows, yxSize d, T* dist)
        : xData(x), nx(nX), nRows(rows), nDims(d), distOut(dist) {}
    DistanceOnce(const DistanceOnce&) = default;
    DistanceOnce& operator=(const DistanceOnce&) = default;
    virtual void operator()(const Range& r) const = 0;
    virtual ~DistanceOnce() = default;

    // Where row i starts in distOut: the pairs of the rows above it.
    std::size_t rowStart(yxSize i) const {
        const std::size_t r = i;
        return r * nx - r * (r + 1) / 2;
    }

    // The first row of part p of `count`, rows cut where the pairs above them reach p / count of
    // the pairs of all nRows rows: row lengths fall by one a row, so equal row counts would give
    // the first part nearly all the work.
    yxSize partStart(std::size_t p, std::size_t count) const {
        const double share = static_cast<double>(rowStart(nRows)) * static_cast<double>(p) /
                             static_cast<double>(count);
        yxSize lo = 0, hi = nRows;  // the first row whose start reaches the share
        while (lo < hi) {
            const yxSize mid = lo + (hi - lo) / 2;
            if (static_cast<double>(rowStart(mid)) < share)
                lo = mid + 1;
            else
                hi = mid;
        }
        return p >= count ? nRows : lo;
    }

    const T* xData;
    yxSize nx;
    yxSize nRows;
    yxSize nDims;
    T* distOut;  // the rows one after the other
};

// ---- the skeletons ----

namespace detail {
// Nearest-K keeps the heaps of a query group alive together; their records stay within a
// fixed budget.
constexpr std::size_t kHeapRecordBudget = std::size_t(1) << 16;

inline yxSize knnGroup(yxSize k) {
    const std::size_t byBudget = kHeapRecordBudget / std::max<yxSize>(k, 1);
    return static_cast<yxSize>(std::clamp<std::size_t>(byBudget, 1, kQueryGroup));
}

// The pair values of the queries set in tiles against X columns jBegin .. jEnd - 1, one column
// block at a time; visit(q, j0, values, nj) receives query q's values of columns j0 .. j0 + nj - 1.
// False when the call was stopped (stop polls after every block) before the last block.
// Out of line: inlined into a skeleton, a pair-by-pair kernel's loop spills around its calls.
template <class M, class Post, class Visit>
[[gnu::noinline]] bool sweepColumns(TileEval<M>& tiles, yxSize jBegin, yxSize jEnd, yxSize nq,
                                    yxSize cols, typename M::Value* tile, const Post& post,
                                    const Visit& visit, StopPoll& stop) {
    for (yxSize j0 = jBegin, nj = 0; j0 < jEnd; j0 += nj) {
        nj = std::min(cols, jEnd - j0);
        tiles(j0, nj, tile, cols, post);
        for (yxSize q = 0; q < nq; ++q) visit(q, j0, tile + static_cast<std::size_t>(q) * cols, nj);
        if (stop(static_cast<std::size_t>(nq) * nj)) return false;
    }
    return true;
}

// Pairs whose estimate is below its query's limit, as a share of a tile, beyond which the exact
// tile costs less than evaluating them one by one.
constexpr std::size_t kExactShare = 16;

// sweepColumns with estimates: a block's estimates first; where few pairs are below their
// query's limit(q), each of them is evaluated exactly (exact(q, columns, n, values): the pairs of
// one query in the block that are below its limit, at once) and passed to one(q, j, v), which
// returns the query's new limit; otherwise the exact tile goes to visit as in sweepColumns.
// Either way a query sees, in column order, every pair that could qualify, with its exact value
// (and perhaps a few more, which one() treats as any other). touch(columns, n) is told the
// block's columns to be evaluated before any of them is, to fetch them. False when the call was
// stopped, as in sweepColumns (a block's work counted as if every pair were exact). jBegin is a
// whole number of the estimates' panels.
template <class M, class Post, class Limit, class Visit, class Touch, class Exact, class One>
bool sweepEstimated(TileEval<M>& tiles, EstimateEval<M>& estimates, yxSize jBegin, yxSize jEnd,
                    yxSize nq, yxSize cols, typename M::Value* tile, const Post& post,
                    const Limit& limit, const Visit& visit, const Touch& touch, const Exact& exact,
                    const One& one, StopPoll& stop) {
    using T = typename M::Value;
    std::vector<yxSize> passing;  // grown as blocks need: most need none
    std::vector<T> values;
    std::size_t first[kQueryGroup + 1];
    // A query's limit changes only where a pair enters, so it is asked for only then.
    EstimateValue limits[kQueryGroup];
    for (yxSize q = 0; q < nq; ++q) limits[q] = limit(q);
    for (yxSize j0 = jBegin, nj = 0; j0 < jEnd; j0 += nj) {
        nj = std::min(cols, jEnd - j0);
        const std::size_t open = estimates(j0, nj, limits);
        if (open * kExactShare > static_cast<std::size_t>(nq) * nj) {
            tiles(j0, nj, tile, cols, post);
            for (yxSize q = 0; q < nq; ++q) {
                visit(q, j0, tile + static_cast<std::size_t>(q) * cols, nj);
                limits[q] = limit(q);
            }
        } else if (open > 0) {
            // Every query's pairs below its limit at the block's start, fetched together (those
            // that a limit lowered meanwhile passes over do not enter either), then evaluated.
            if (values.size() < nj) values.resize(nj);
            std::size_t n = 0;
            for (yxSize q = 0; q < nq; ++q) {
                first[q] = n;
                if (estimates.open(q) == 0) continue;
                if (passing.size() < n + nj) passing.resize(n + nj);
                const EstimateValue* e = estimates.row(q);
                const EstimateValue lim = limits[q];
                for (yxSize j = lanes::findFirst<true>(e, 0, nj, lim); j < nj;
                     j = lanes::findFirst<true>(e, j + 1, nj, lim))
                    passing[n++] = j0 + j;
            }
            first[nq] = n;
            touch(passing.data(), n);
            for (yxSize q = 0; q < nq; ++q) {
                const yxSize* js = passing.data() + first[q];
                const yxSize m = static_cast<yxSize>(first[q + 1] - first[q]);
                if (m == 0) continue;
                exact(q, js, m, values.data());
                EstimateValue& lim = limits[q];
                for (yxSize u = 0; u < m; ++u) lim = one(q, js[u], values[u]);
            }
        }
        if (stop(static_cast<std::size_t>(nq) * nj)) return false;
    }
    return true;
}

}  // namespace detail

template <class M>
class AllPairsJob final : public DistanceTwo<typename M::Value> {
public:
    using T = typename M::Value;
    using Base = DistanceTwo<T>;

    AllPairsJob(const T* x, const T* y, yxSize nX, yxSize nY, yxSize d, const M& family, T* dist)
        : Base(x, y, nX, nY, d, dist), metric(family) {}

    void operator()(const typename Base::Range& r) const override {
        TileEval<M> tiles(metric, this->xData, this->yData, this->nDims);
        const yxSize cols = columnBlock<T>(this->nDims);
        const auto store = [this](T v) { return metric.stored(v); };
        StopPoll stop(metric.pairWork(this->nDims));
        // The tiles are the output blocks themselves, so every D element is written once, by
        // the thread that computes it.
        const yxSize group = queryGroup(this->nDims);
        for (yxSize i0 = r.rows().begin(), nq = 0; i0 < r.rows().end(); i0 += nq) {
            nq = std::min(group, r.rows().end() - i0);
            tiles.setQueries(i0, nq);
            for (yxSize j0 = r.cols().begin(), nj = 0; j0 < r.cols().end(); j0 += nj) {
                nj = std::min(cols, r.cols().end() - j0);
                T* block = this->distOut + static_cast<std::size_t>(i0) * this->nx + j0;
                tiles(j0, nj, block, this->nx, store);
                if (stop(static_cast<std::size_t>(nq) * nj)) return;  // D is discarded
            }
        }
    }

    M metric;
};

template <class M>
class NearestKJob final : public DistanceKNN<typename M::Value> {
public:
    using T = typename M::Value;
    using Base = DistanceKNN<T>;

    // With estimates (the k smallest only), pairs that cannot enter a heap are skipped.
    NearestKJob(const T* x, const T* y, yxSize nX, yxSize nY, yxSize d, yxSize kk, int sgn,
                const M& family, T* dist, double* idx, const Estimates<M>* est = nullptr)
        : Base(x, y, nX, nY, d, kk, sgn, dist, idx), metric(family), estimates(est) {}

    // The working memory of one task: the heaps of up to `group` queries, their tiles and
    // estimates.
    struct Scan {
        Scan(const NearestKJob& job, yxSize group)
            : cols(job.estimates ? estimateColumnBlock<T>(job.nDims) : columnBlock<T>(job.nDims)),
              tiles(job.metric, job.xData, job.yData, job.nDims, cols, group),
              tile(static_cast<std::size_t>(group) * cols), stop(job.metric.pairWork(job.nDims)) {
            heaps.reserve(group);
            for (yxSize q = 0; q < group; ++q) heaps.emplace_back(job.k);
            if constexpr (M::kEstimate)
                if (job.estimates) bounds.emplace(*job.estimates, job.yData, group, cols);
        }
        yxSize cols;
        TileEval<M> tiles;
        std::vector<T> tile;
        StopPoll stop;
        std::vector<KNNHeap<T>> heaps;
        std::optional<EstimateEval<M>> bounds;
        std::vector<SeedPicks> picks;  // of a seeded scan (knn_seed.h)
    };

    // Queries per Scan of a sub-range of `queries` queries.
    yxSize group(yxSize queries) const {
        return std::min({queries, detail::knnGroup(this->k), queryGroup(this->nDims)});
    }

    void operator()(const typename Base::Range& r) const override {
        Scan s(*this, group(static_cast<yxSize>(r.size())));
        const yxSize g = static_cast<yxSize>(s.heaps.size());
        for (yxSize i0 = r.begin(), nq = 0; i0 < r.end(); i0 += nq) {
            nq = std::min(g, r.end() - i0);
            if (!fill(s, i0, nq, 0, this->nx)) return;  // stopped: the outputs are discarded
            for (yxSize q = 0; q < nq; ++q)
                writeKNNColumn(s.heaps[q], this->k, i0 + q, this->distOut, this->idxOut);
        }
        fromRanks(r);
    }

    // Heaps 0 .. nq - 1 of s get the ranked records of queries i0 .. i0 + nq - 1 among X columns
    // jBegin .. jEnd - 1 (jBegin a whole number of panels of the estimates); false when the call
    // was stopped.
    //
    // shared (tasks over other columns of the same queries, with estimates): the k best values
    // of query i0 + q among every task's pairs (SharedBests), to which this one hands in each
    // pair it evaluates; pairs above its bound (at or above the next number up: at an equal
    // value a lower column wins) are skipped.
    bool fill(Scan& s, yxSize i0, yxSize nq, yxSize jBegin, yxSize jEnd,
              SharedBests<T>* shared = nullptr) const {
        auto& heaps = s.heaps;
        for (yxSize q = 0; q < nq; ++q) heaps[q].clear();
        s.tiles.setQueries(i0, nq);
        const auto ranked = rankedBySign();
        const auto offer = [&heaps](yxSize q, yxSize j0, const T* v, yxSize nj) {
            heaps[q].offer(v, nj, j0);
        };
        if constexpr (M::kEstimate) {
            if (s.bounds) {
                constexpr T inf = std::numeric_limits<T>::infinity();
                // With a large K the scan starts from each query's seeded ceiling.
                T ceiling[kQueryGroup];
                std::fill_n(ceiling, nq, inf);
                s.bounds->setQueries(i0, nq);
                if (const yxSize window = detail::seedWindow(this->k, jBegin, jEnd, s.cols))
                    seedCeilings(s.tiles, metric, this->xData,
                                 this->yData + static_cast<std::size_t>(i0) * this->nDims,
                                 this->nDims, *s.bounds, jBegin, window, nq, s.cols, this->k,
                                 ranked, s.picks, ceiling);
                const auto limit = [this, &heaps, shared, i0, &ceiling](yxSize q) {
                    T worst = heaps[q].full() ? heaps[q].worst() : inf;
                    if (!(worst <= ceiling[q])) worst = ceiling[q];
                    if (shared) {
                        const T above = std::nextafter(shared->bound(i0 + q), inf);
                        if (!(worst <= above)) worst = above;
                    }
                    return estimates->limit(worst);
                };
                const auto push = [&heaps, &limit, shared, i0](yxSize q, yxSize j, T v) {
                    heaps[q].push({v, j});
                    if (shared) shared->offer(i0 + q, v);
                    return limit(q);
                };
                // Every value of an exact tile goes to the shared bests too: its pairs are this
                // task's own, each evaluated once.
                const auto offerShared = [&heaps, shared, i0](yxSize q, yxSize j0, const T* v,
                                                              yxSize nj) {
                    heaps[q].offer(v, nj, j0);
                    if (shared)
                        for (yxSize j = 0; j < nj; ++j) shared->offer(i0 + q, v[j]);
                };
                const T* y = this->yData + static_cast<std::size_t>(i0) * this->nDims;
                const auto exact = [&](yxSize q, const yxSize* cols, yxSize n, T* out) {
                    exactPairs(s.tiles, metric, this->xData, y + std::size_t(q) * this->nDims,
                               this->nDims, q, cols, n, ranked, out);
                };
                const auto touch = [this](const yxSize* cols, yxSize n) {
                    prefetchColumns(this->xData, this->nDims, cols, n);
                };
                return detail::sweepEstimated(s.tiles, *s.bounds, jBegin, jEnd, nq, s.cols,
                                              s.tile.data(), ranked, limit, offerShared, touch,
                                              exact, push, s.stop);
            }
        }
        return detail::sweepColumns(s.tiles, jBegin, jEnd, nq, s.cols, s.tile.data(), ranked, offer,
                                    s.stop);
    }

    // What operator() gives when there are no coordinates, in time linear in the output: every
    // pair of a query then has one value, so its k nearest and its k farthest alike are its
    // first k columns (equal values go by column).
    void firstColumns(const typename Base::Range& r) const {
        if (this->nx == 0) return;  // k = 0
        TileEval<M> tiles(metric, this->xData, this->yData, this->nDims);
        const auto ranked = rankedBySign();
        StopPoll stop(1);
        for (yxSize i = r.begin(); i < r.end(); ++i) {
            T value;
            tiles.setQueries(i, 1);
            tiles(0, 1, &value, 1, ranked);
            const std::size_t col = static_cast<std::size_t>(i) * this->k;
            std::fill_n(this->distOut + col, this->k, value);
            if (this->idxOut)
                for (yxSize e = 0; e < this->k; ++e)
                    this->idxOut[col + e] = static_cast<double>(e + 1u);
            if (stop(this->k)) return;
        }
        fromRanks(r);
    }

    M metric;
    const Estimates<M>* estimates;  // null: every pair evaluated

private:
    // The heaps hold sign * rank(v): the k smallest of them are the k wanted.
    auto rankedBySign() const {
        const T sgn = static_cast<T>(this->sign);
        return [this, sgn](T v) { return sgn * metric.rank(v); };
    }

    // The sub-range's columns, ranking values so far, as distances.
    void fromRanks(const typename Base::Range& r) const {
        const T sgn = static_cast<T>(this->sign);
        T* first = this->distOut + static_cast<std::size_t>(r.begin()) * this->k;
        T* last = this->distOut + static_cast<std::size_t>(r.end()) * this->k;
        for (T* e = first; e != last; ++e) *e = metric.fromRank(*e, sgn);
    }
};

template <class M>
class RadiusJob final : public DistanceRadius<typename M::Value> {
public:
    using T = typename M::Value;
    using Base = DistanceRadius<T>;

    RadiusJob(const T* x, const T* y, yxSize nX, yxSize nY, yxSize d, T r, const M& family,
              RadiusLists<T>* queryLists, const Estimates<M>* est = nullptr)
        : Base(x, y, nX, nY, d, r, queryLists), metric(family), estimates(est) {}

    // The working memory of one task: tiles and estimates of up to `group` queries.
    struct Scan {
        Scan(const RadiusJob& job, yxSize group)
            : cols(job.estimates ? estimateColumnBlock<T>(job.nDims) : columnBlock<T>(job.nDims)),
              tiles(job.metric, job.xData, job.yData, job.nDims, cols),
              tile(static_cast<std::size_t>(group) * cols), stop(job.metric.pairWork(job.nDims)),
              limit(job.metric.threshold(job.radius)) {
            if constexpr (M::kEstimate) {
                if (job.estimates) {
                    bounds.emplace(*job.estimates, job.yData, group, cols);
                    // A skipped pair must lie beyond the limit: at or above the next number up.
                    constexpr T inf = std::numeric_limits<T>::infinity();
                    boundLimit = job.estimates->limit(std::nextafter(limit, inf));
                }
            }
        }
        yxSize cols;
        TileEval<M> tiles;
        std::vector<T> tile;
        StopPoll stop;
        T limit;
        std::optional<EstimateEval<M>> bounds;
        EstimateValue boundLimit = 0;
    };

    yxSize group(yxSize queries) const { return std::min(queries, queryGroup(this->nDims)); }

    void operator()(const typename Base::Range& r) const override {
        Scan s(*this, group(static_cast<yxSize>(r.size())));
        const yxSize g = group(static_cast<yxSize>(r.size()));
        for (yxSize i0 = r.begin(), nq = 0; i0 < r.end(); i0 += nq) {
            nq = std::min(g, r.end() - i0);
            // stopped: the lists are discarded
            if (!fill(s, i0, nq, 0, this->nx, this->lists->data() + i0)) return;
        }
    }

    // Appends to out[q] the kept records of query i0 + q among X columns jBegin .. jEnd - 1
    // (jBegin a whole number of panels of the estimates), for q < nq, in column order; false
    // when the call was stopped.
    bool fill(Scan& s, yxSize i0, yxSize nq, yxSize jBegin, yxSize jEnd, RadiusList<T>* out) const {
        const T limit = s.limit;
        std::size_t before[kQueryGroup];
        for (yxSize q = 0; q < nq; ++q) before[q] = out[q].size();
        const auto admit = [out, limit](yxSize q, yxSize j0, const T* v, yxSize nj) {
            appendAdmitted(out[q], v, nj, j0, limit);
        };
        const auto same = [](T v) { return v; };
        s.tiles.setQueries(i0, nq);
        bool swept = true;
        bool estimated = false;
        if constexpr (M::kEstimate) {
            if (s.bounds) {
                const EstimateValue boundLimit = s.boundLimit;
                const auto fixed = [boundLimit](yxSize) { return boundLimit; };
                const auto admitOne = [out, limit, boundLimit](yxSize q, yxSize j, T v) {
                    if (v <= limit) out[q].push_back({v, j});
                    return boundLimit;
                };
                const T* y = this->yData + static_cast<std::size_t>(i0) * this->nDims;
                const auto exact = [&](yxSize q, const yxSize* cols, yxSize n, T* values) {
                    exactPairs(s.tiles, metric, this->xData, y + std::size_t(q) * this->nDims,
                               this->nDims, q, cols, n, same, values);
                };
                s.bounds->setQueries(i0, nq);
                const auto touch = [this](const yxSize* cols, yxSize n) {
                    prefetchColumns(this->xData, this->nDims, cols, n);
                };
                swept = detail::sweepEstimated(s.tiles, *s.bounds, jBegin, jEnd, nq, s.cols,
                                               s.tile.data(), same, fixed, admit, touch, exact,
                                               admitOne, s.stop);
                estimated = true;
            }
        }
        if (!estimated)
            swept = detail::sweepColumns(s.tiles, jBegin, jEnd, nq, s.cols, s.tile.data(), same,
                                         admit, s.stop);
        if (!swept) return false;
        for (yxSize q = 0; q < nq; ++q)
            for (auto rec = out[q].begin() + before[q]; rec != out[q].end(); ++rec)
                rec->dist = metric.kept(rec->dist);
        return true;
    }

    // What operator() gives when there are no coordinates, in time linear in the output: every
    // pair of a query then has one value, so a query admits every column or none.
    void allOrNone(const typename Base::Range& r) const {
        if (this->nx == 0) return;
        TileEval<M> tiles(metric, this->xData, this->yData, this->nDims);
        const T limit = metric.threshold(this->radius);
        StopPoll stop(1);
        for (yxSize i = r.begin(); i < r.end(); ++i) {
            T v;
            tiles.setQueries(i, 1);
            tiles(0, 1, &v, 1, [](T value) { return value; });
            RadiusList<T>& list = (*this->lists)[i];
            if (v <= limit) {  // never a NaN
                const T kept = metric.kept(v);
                list.resize(this->nx);
                for (yxSize j = 0; j < this->nx; ++j) list[j] = {kept, j};
            }
            if (stop(list.size() + 1)) return;
        }
    }

    M metric;
    const Estimates<M>* estimates;  // null: every pair evaluated
};

template <class M>
class CondensedJob final : public DistanceOnce<typename M::Value> {
public:
    using T = typename M::Value;
    using Base = DistanceOnce<T>;

    CondensedJob(const T* x, yxSize nX, yxSize rows, yxSize d, const M& family, T* dist)
        : Base(x, nX, rows, d, dist), metric(family) {}

    void operator()(const typename Base::Range& r) const override { rows(r.begin(), r.end()); }

    // Rows iBegin .. iEnd - 1. X is its own queries, a group of rows at a time; the tiles are
    // those of all pairs (same values), from the group's first pair on, and each row keeps the
    // part right of the diagonal.
    void rows(yxSize iBegin, yxSize iEnd) const {
        if (iBegin >= iEnd) return;
        const yxSize points = this->nx;
        TileEval<M> tiles(metric, this->xData, this->xData, this->nDims);
        const yxSize cols = columnBlock<T>(this->nDims);
        const yxSize group = std::min(queryGroup(this->nDims), iEnd - iBegin);
        std::vector<T> tile(static_cast<std::size_t>(group) * cols);
        const auto store = [this](T v) { return metric.stored(v); };
        StopPoll stop(metric.pairWork(this->nDims));
        for (yxSize i0 = iBegin, nq = 0; i0 < iEnd; i0 += nq) {
            nq = std::min(group, iEnd - i0);
            tiles.setQueries(i0, nq);
            for (yxSize j0 = i0 + 1, nj = 0; j0 < points; j0 += nj) {
                nj = std::min(cols, points - j0);
                tiles(j0, nj, tile.data(), cols, store);
                for (yxSize q = 0; q < nq; ++q) {
                    const yxSize i = i0 + q;
                    const yxSize first = std::max(j0, i + 1);
                    if (first >= j0 + nj) continue;
                    const T* values = tile.data() + static_cast<std::size_t>(q) * cols;
                    std::copy(values + (first - j0), values + nj,
                              this->distOut + this->rowStart(i) + (first - i - 1));
                }
                if (stop(static_cast<std::size_t>(nq) * nj)) return;  // discarded
            }
        }
    }

    M metric;
};

// ---- running a job ----

namespace detail {

// Smallest all-pairs tiles worth a task: packing a tile's queries costs about as much as
// 4 of its X columns (the lanes of a vector), and packing a block of X about as much as one
// of its queries, so tiles are kept wide and a good part of a query group tall.
constexpr unsigned kTileRowGrain = 32;
constexpr unsigned kTileColGrain = 256;

// Queries per task in the modes where every task passes over the whole of X: enough for that
// pass (and packing X for it) to serve a query group, few enough for several tasks per thread.
// With grain 1 the partitioner cuts down to single queries, each streaming all of X.
inline unsigned queryGrain(yxSize ny) {
    const int threads = std::max(1, tbb::this_task_arena::max_concurrency());
    return std::clamp<yxSize>(ny / (4 * static_cast<yxSize>(threads)), 1, kQueryGroup);
}

}  // namespace detail

template <class M>
void runJob(const AllPairsJob<M>& job) {
    using Range = typename AllPairsJob<M>::Range;
    tbb::parallel_for(Range(0, job.ny, detail::kTileRowGrain, 0, job.nx, detail::kTileColGrain),
                      job, tbb::auto_partitioner());
}

// Parts of equal pair counts, a few per thread and each worth an all-pairs task's tile, one
// task each.
template <class M>
void runJob(const CondensedJob<M>& job) {
    const std::size_t pairs = job.rowStart(job.nRows);
    if (pairs == 0) return;
    const std::size_t threads = std::max(1, tbb::this_task_arena::max_concurrency());
    const std::size_t most = std::min<std::size_t>(4 * threads, job.nRows);
    const std::size_t parts = std::clamp<std::size_t>(
        pairs / (std::size_t(detail::kTileRowGrain) * detail::kTileColGrain), 1, most);
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, parts, 1),
        [&job, parts](const tbb::blocked_range<std::size_t>& r) {
            job.rows(job.partStart(r.begin(), parts), job.partStart(r.end(), parts));
        },
        tbb::simple_partitioner());
}

template <class M>
void runJob(const NearestKJob<M>& job) {
    const tbb::blocked_range<unsigned> queries(0, job.ny, detail::queryGrain(job.ny));
    if (job.nDims == 0)
        tbb::parallel_for(
            queries, [&job](const auto& r) { job.firstColumns(r); }, tbb::auto_partitioner());
    else
        tbb::parallel_for(queries, job, tbb::auto_partitioner());
}

template <class M>
void runJob(const RadiusJob<M>& job) {
    const tbb::blocked_range<unsigned> queries(0, job.ny, detail::queryGrain(job.ny));
    if (job.nDims == 0)
        tbb::parallel_for(
            queries, [&job](const auto& r) { job.allOrNone(r); }, tbb::auto_partitioner());
    else
        tbb::parallel_for(queries, job, tbb::auto_partitioner());
}

}}  // namespace quant::proxima
