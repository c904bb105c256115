// A prepared reference: the points X of nearest-K and radius searches, kept as blocks with all
// that a search needs of them that does not depend on the queries (the estimates' grids of a
// family with estimates, the NaN flags of a family that settles pairs by them), so that many
// searches pay for it once.
//
// A search splits its work into tasks of one query group against one range of X columns of one
// block, so that every core works whatever the number of queries: few queries split X among
// tasks, many split the queries (as the jobs do). Each task keeps its own heaps (or lists);
// merged per query in the record order with global rows, they give exactly the result of one
// heap over the whole of X in column order, which is what the module computes.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "proxima/engine/estimate.h"
#include "proxima/engine/jobs.h"
#include "proxima/engine/knn_heap.h"
#include "proxima/engine/radius_lists.h"
#include "proxima/engine/record.h"
#include "proxima/engine/stop.h"
#include "proxima/entry/nan_flags.h"
#include "yx/array.h"

namespace quant { namespace proxima {

// ---- blocks and ranges ----

// Inside a block every engine size is 32-bit: fewer than 2^31 rows and 2^32 coordinates.
constexpr std::uint64_t kBlockRowLimit = (std::uint64_t(1) << 31) - 1;
constexpr std::uint64_t kBlockElementLimit = (std::uint64_t(1) << 32) - 1;

namespace detail {
inline std::atomic<std::uint64_t> gBlockRows{0};  // a lower row limit (tests), 0: none
inline std::atomic<unsigned> gRanges{0};          // forced ranges per block (tests), 0: chosen
}  // namespace detail

// Lowers the rows per block to `rows` (0 restores the 32-bit limits): tests reach several blocks
// without 2^31 rows.
inline void setReferenceBlockRows(std::uint64_t rows) { detail::gBlockRows.store(rows); }
inline std::uint64_t referenceBlockRowsSetting() { return detail::gBlockRows.load(); }

// New blocks hold at most this many values (512 MiB of float32): a search that prepares
// estimates of its own prepares them one block at a time, so that they never take more than
// about 0.6 times a block of float32, however many points the reference holds (blocks of the
// 32-bit limits, which adopt still takes, would let them reach gigabytes).
constexpr std::uint64_t kBlockValues = std::uint64_t(1) << 27;

// Rows per block of d-dimensional points.
inline yxSize referenceBlockRows(yxSize d) {
    std::uint64_t rows = std::min(kBlockRowLimit, kBlockValues / std::max<yxSize>(d, 1));
    if (const std::uint64_t lowered = detail::gBlockRows.load()) rows = std::min(rows, lowered);
    return static_cast<yxSize>(std::max<std::uint64_t>(rows, 1));
}

// Forces the column ranges per block of every search (0: the search chooses), so that tests see
// the merges whatever the machine's cores.
inline void setReferenceRanges(unsigned ranges) { detail::gRanges.store(ranges); }
inline unsigned referenceRangesSetting() { return detail::gRanges.load(); }

// Prepared parts of a block are kept only while they are at most 0.6 times the float32 size of
// its points (here: 5 times them at most 12 times the coordinates in bytes); beyond (small d,
// where the 12 bytes of per-column terms weigh most) a search of many queries prepares its own.
template <class M>
bool keepsEstimates(yxSize d) {
    return 5 * Estimates<M>::columnBytes(d) <= std::size_t(12) * d;
}

// ---- the reference ----

template <class M>
class Reference {
public:
    using T = typename M::Value;

    // The arrays of one block, borrowed, as blocks() exports them and adopt() takes them.
    struct BlockState {
        const T* x = nullptr;  // d by n
        yxSize n = 0;
        std::uint64_t offset = 0;     // the global row of its first column
        bool estimated = false;       // the estimates' arrays are set
        EstimateArrays<T> estimates;  // Estimates<M>::paddedColumns(n) columns
        const T* nanFlags = nullptr;  // n flags (families with kSettled)
    };

    // metric: the family with everything but the NaN flags; persist: keep the estimates of
    // each block where keepsEstimates allows (the module's one-call references keep none).
    Reference(const M& metric, yxSize d, bool persist = true)
        : metric_(metric), d_(d), persist_(persist) {}

    yxSize nDims() const { return d_; }
    std::uint64_t size() const { return size_; }
    std::size_t blockCount() const { return blocks_.size(); }
    void reset() {
        blocks_.clear();
        size_ = 0;
    }

    // Appends x (d by n, borrowed: kept alive and unchanged by the caller) as blocks within
    // referenceBlockRows, each prepared in parallel; flags: X's NaN flags when the caller has
    // them (families with kSettled; borrowed too).
    void add(const T* x, std::uint64_t n, const T* flags = nullptr) {
        const yxSize rows = referenceBlockRows(d_);
        for (std::uint64_t first = 0; first < n; first += rows) {
            const yxSize nb = static_cast<yxSize>(std::min<std::uint64_t>(rows, n - first));
            auto b = newBlock(x + first * d_, nb);
            if constexpr (M::kSettled) {
                if (flags) {
                    b->nanFlags = Stored<T>(flags + first, nb);
                } else {
                    b->nanFlags = Stored<T>(nb);
                    markInParallel(b->x, nb, b->nanFlags.writable());
                }
                b->anyNaN = anyFlag(b->nanFlags.data(), nb);
            }
            if constexpr (M::kEstimate)
                if (persist_ && keepsEstimates<M>(d_) && Estimates<M>::usable(metric_, d_))
                    b->estimates.emplace(metric_, b->x, nb, d_);
            push(std::move(b));
        }
    }

    // Appends one block whose prepared arrays were exported by blocks() of a reference of the
    // same family and arguments; nothing is prepared. std::invalid_argument when the state does
    // not fit the family.
    void adopt(const BlockState& s) {
        if (s.n == 0) return;
        if (s.n > kBlockRowLimit || std::uint64_t(s.n) * d_ > kBlockElementLimit)
            throw std::invalid_argument("a block holds fewer than 2**31 points and 2**32 values");
        if constexpr (M::kEstimate) {
            if (s.estimated && !Estimates<M>::usable(metric_, d_))
                throw std::invalid_argument("estimates of this metric and argument cannot be used");
        } else if (s.estimated) {
            throw std::invalid_argument("this metric keeps no estimates");
        }
        if (M::kSettled && !s.nanFlags)
            throw std::invalid_argument("the state has no NaN flags, which this metric needs");
        auto b = newBlock(s.x, s.n);
        if constexpr (M::kSettled) {
            b->nanFlags = Stored<T>(s.nanFlags, s.n);
            b->anyNaN = anyFlag(s.nanFlags, s.n);
        }
        if constexpr (M::kEstimate)
            if (s.estimated) b->estimates.emplace(metric_, s.n, d_, s.estimates);
        push(std::move(b));
    }

    BlockState block(std::size_t i) const {
        const Block& b = *blocks_[i];
        BlockState s;
        s.x = b.x;
        s.n = b.n;
        s.offset = b.offset;
        if constexpr (M::kEstimate) {
            s.estimated = b.estimates.has_value();
            if (s.estimated) s.estimates = b.estimates->arrays();
        }
        if constexpr (M::kSettled) s.nanFlags = b.nanFlags.data();
        return s;
    }

    // The k (1 <= k <= size()) smallest (sign +1) or largest (sign -1) of each of the m queries
    // y (d by m): column q of dist (k by m) its distances (the family's fromRank), of rows its
    // 0-based global rows and of oneBased the same plus 1, as doubles (either may be null).
    // yFlags: the queries' NaN flags when the caller has them (families with kSettled). Returns
    // false when the call was stopped (the outputs are then unfinished).
    bool search(const T* y, yxSize m, yxSize k, int sign, T* dist, std::int64_t* rows,
                double* oneBased, const T* yFlags = nullptr) const {
        if (k == 0 || k > size_) throw std::invalid_argument("k must be from 1 to the points");
        if (m == 0) return true;
        const Queries queries(*this, y, m, yFlags);
        // A chunk's partial results, every segment's k records of every query, stay within a
        // budget; a reference of one block and range writes its results directly.
        constexpr std::size_t kPartialRecords = std::size_t(1) << 22;
        for (yxSize i0 = 0, mc = 0; i0 < m; i0 += mc) {
            mc = m - i0;
            Plan plan = planFor(mc, knnGroupOf(mc, k, sign));
            while (plan.segments() > 1 && std::size_t(plan.segments()) * mc * k > kPartialRecords &&
                   mc > plan.group) {
                mc = std::max(plan.group, mc / 2);
                plan = planFor(mc, knnGroupOf(mc, k, sign));
            }
            if (!searchChunk(queries, i0, mc, k, sign, plan, dist, rows, oneBased)) return false;
        }
        return true;
    }

    // Every point within the radius of each query, per query in column order with global rows
    // (I: a type that holds them), kept values as the family keeps them (not yet sorted).
    template <class I>
    bool rangeSearch(const T* y, yxSize m, T radius,
                     std::vector<std::vector<idxDistProxima<T, I>>>& out,
                     const T* yFlags = nullptr) const {
        out.assign(m, {});
        if (m == 0 || size_ == 0) return true;
        const Queries all(*this, y, m, yFlags);
        const QueryView queries(all, 0, d_);
        const Plan plan = planFor(m, std::min(m, queryGroup(d_)));
        const yxSize S = plan.segments();
        std::vector<RadiusList<T>> lists(static_cast<std::size_t>(S) * m);
        std::atomic<bool> stopped{false};
        runSearchTasks(
            plan, m, true, [&](yxSize s, yxSize i0, yxSize nq, const Transient& transient) {
                const Segment& g = plan.at(s);
                const Block& b = *blocks_[g.block];
                const M metric = metricFor(b, queries);
                const RadiusJob<M> job(b.x, queries.y, b.n, m, d_, radius, metric, nullptr,
                                       transient.of(g.block));
                typename RadiusJob<M>::Scan scan(job, nq);
                if (!job.fill(scan, i0, nq, g.begin, g.end, lists.data() + std::size_t(s) * m + i0))
                    stopped = true;
            });
        if (stopped || stopRequested()) return false;
        tbb::parallel_for(
            tbb::blocked_range<yxSize>(0, m), [&](const tbb::blocked_range<yxSize>& r) {
                for (yxSize q = r.begin(); q != r.end(); ++q) {
                    std::size_t total = 0;
                    for (yxSize s = 0; s < S; ++s) total += lists[std::size_t(s) * m + q].size();
                    auto& list = out[q];
                    if constexpr (std::is_same_v<I, yxSize>) {
                        // One segment of a reference of one block: its list as it is.
                        if (S == 1 && blocks_[plan.at(0).block]->offset == 0) {
                            list.swap(lists[q]);
                            continue;
                        }
                    }
                    list.reserve(total);
                    for (yxSize s = 0; s < S; ++s) {
                        const std::uint64_t offset = blocks_[plan.at(s).block]->offset;
                        auto& part = lists[std::size_t(s) * m + q];
                        for (const auto& rec : part)
                            list.push_back({rec.dist, static_cast<I>(offset + rec.idx)});
                        RadiusList<T>().swap(part);
                    }
                }
            });
        return true;
    }

private:
    struct Block {
        const T* x = nullptr;
        yxSize n = 0;
        std::uint64_t offset = 0;
        std::optional<Estimates<M>> estimates;  // kept, or none
        Stored<T> nanFlags;                     // families with kSettled
        bool anyNaN = false;
    };

    // One range of X columns of one block: the unit of work beside a query group.
    struct Segment {
        std::size_t block;
        yxSize begin, end;
    };

    struct Plan {
        yxSize group = 1;  // queries per task
        std::vector<Segment> list;
        yxSize segments() const { return static_cast<yxSize>(list.size()); }
        const Segment& at(yxSize s) const { return list[s]; }
    };

    // The queries with their NaN flags (families with kSettled): those the caller gives, or
    // their own.
    struct Queries {
        Queries(const Reference& r, const T* yData, yxSize m, const T* given) : y(yData) {
            if constexpr (M::kSettled) {
                if (!given) {
                    own.resize(m);
                    markNaNColumns(m, yData, r.d_, own.data());
                    given = own.data();
                }
                flags = given;
                anyNaN = anyFlag(given, m);
            }
            (void)r;
        }
        Queries(const Queries&) = delete;
        Queries& operator=(const Queries&) = delete;
        const T* y;
        const T* flags = nullptr;
        bool anyNaN = false;
        std::vector<T> own;
    };

    // Queries first .. of a search, as the tasks see them.
    struct QueryView {
        QueryView(const Queries& q, yxSize first, yxSize d)
            : y(q.y + std::size_t(first) * d), flags(q.flags ? q.flags + first : nullptr),
              anyNaN(q.anyNaN) {}
        const T* y;
        const T* flags;
        bool anyNaN;
    };

    // The estimates of each block for one search, which only a selection of the smallest (or a
    // radius) can use: those the block keeps, or, by the rule of one-call searches, the search's
    // own when they can pay for themselves and the memory is there.
    // `only` limits the search's own estimates to one block: a search that makes them goes
    // block by block, so that they never take more memory than one block's.
    struct Transient {
        static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
        Transient(const Reference& r, yxSize m, bool selects, std::size_t only = kAll)
            : kept(r.blocks_.size()), made(r.blocks_.size()) {
            for (std::size_t i = 0; i < r.blocks_.size(); ++i) {
                const Block& b = *r.blocks_[i];
                if constexpr (M::kEstimate) {
                    if (!selects) {
                        // Bounds from below skip nothing among the largest.
                    } else if (b.estimates) {
                        kept[i] = &*b.estimates;
                    } else if ((only == kAll || only == i) && r.makesEstimates(b, m)) {
                        try {
                            made[i] = std::make_unique<Estimates<M>>(r.metric_, b.x, b.n, r.d_);
                            kept[i] = made[i].get();
                        } catch (const std::bad_alloc&) {
                        }
                    }
                }
            }
        }
        const Estimates<M>* of(std::size_t block) const { return kept[block]; }
        std::vector<const Estimates<M>*> kept;
        std::vector<std::unique_ptr<Estimates<M>>> made;
    };

    // Whether a search of m queries would prepare estimates of its own for block b.
    bool makesEstimates(const Block& b, yxSize m) const {
        if constexpr (M::kEstimate)
            return !b.estimates && Estimates<M>::worthwhile(b.n, m, d_) &&
                   Estimates<M>::usable(metric_, d_);
        (void)b;
        (void)m;
        return false;
    }
    bool makesEstimates(yxSize m) const {
        return blocks_.size() > 1 &&
               std::any_of(blocks_.begin(), blocks_.end(),
                           [&](const auto& b) { return makesEstimates(*b, m); });
    }

    // task(segment, i0, nq, transient) for every query group and segment: all segments at
    // once, or one block's after another where the search prepares estimates of its own.
    template <class Task>
    void runSearchTasks(const Plan& plan, yxSize m, bool selects, const Task& task) const {
        if (!selects || !makesEstimates(m)) {
            const Transient transient(*this, m, selects);
            runTasks(plan, m, 0, plan.segments(),
                     [&](yxSize s, yxSize i0, yxSize nq) { task(s, i0, nq, transient); });
            return;
        }
        for (yxSize s0 = 0, s1 = 0; s0 < plan.segments(); s0 = s1) {
            const std::size_t block = plan.at(s0).block;
            while (s1 < plan.segments() && plan.at(s1).block == block) ++s1;
            const Transient transient(*this, m, selects, block);
            runTasks(plan, m, s0, s1,
                     [&](yxSize s, yxSize i0, yxSize nq) { task(s, i0, nq, transient); });
            if (stopRequested()) return;
        }
    }

    std::unique_ptr<Block> newBlock(const T* x, yxSize n) const {
        auto b = std::make_unique<Block>();
        b->x = x;
        b->n = n;
        b->offset = size_;
        return b;
    }
    void push(std::unique_ptr<Block> b) {
        size_ += b->n;
        blocks_.push_back(std::move(b));
    }

    static bool anyFlag(const T* flags, yxSize n) {
        return std::any_of(flags, flags + n, [](T f) { return f != 0; });
    }
    void markInParallel(const T* x, yxSize n, T* flags) const {
        tbb::parallel_for(
            tbb::blocked_range<yxSize>(0, n, 4096), [&](const tbb::blocked_range<yxSize>& r) {
                markNaNColumns(static_cast<yxSize>(r.size()), x + std::size_t(r.begin()) * d_, d_,
                               flags + r.begin());
            });
    }

    M metricFor(const Block& b, const QueryView& q) const {
        M m = metric_;
        if constexpr (M::kSettled) {
            m.xNaNFlags = b.nanFlags.data();
            m.yNaNFlags = q.flags;
            m.anyFlag = b.anyNaN || q.anyNaN;
        }
        (void)b;
        (void)q;
        return m;
    }

    // With every block's estimates kept, a task's queries pass over each panel of its range
    // while it is in the first-level cache, so the more of them the fewer passes over X from
    // memory; their exact tiles (the first block, dense places) are few.
    yxSize knnGroupOf(yxSize m, yxSize k, int sign) const {
        bool estimated = false;
        if constexpr (M::kEstimate)
            estimated = sign > 0 && !blocks_.empty() &&
                        std::all_of(blocks_.begin(), blocks_.end(),
                                    [](const auto& b) { return b->estimates.has_value(); });
        return std::min({m, detail::knnGroup(k), estimated ? kQueryGroup : queryGroup(d_)});
    }

    // Ranges of a block of n columns for `groups` query groups over `blocks` blocks: one while
    // the query groups give every thread several tasks; otherwise enough for that, each at
    // least kRangeColumns long. Range bounds are whole panels of the estimates.
    yxSize rangesOf(yxSize n, yxSize groups) const {
        const yxSize most = std::max<yxSize>(1, (n + lanes::kQuantPanel - 1) / lanes::kQuantPanel);
        if (const unsigned forced = detail::gRanges.load()) return std::min<yxSize>(forced, most);
        // The host's thread cap (a global_control) bounds the arena's threads.
        const std::size_t threads = std::min<std::size_t>(
            std::max(1, tbb::this_task_arena::max_concurrency()),
            std::max<std::size_t>(1, tbb::global_control::active_value(
                                         tbb::global_control::max_allowed_parallelism)));
        const std::size_t wanted = 2 * threads;
        const std::size_t have = std::size_t(groups) * blocks_.size();
        if (have >= wanted) return 1;
        // About 256 KiB of points per range: a task's setup is paid many times over.
        const std::size_t bytes = std::size_t(std::max<yxSize>(d_, 1)) * sizeof(T);
        const std::size_t least = std::max<std::size_t>(kQueryGroup, (256u << 10) / bytes);
        const std::size_t ranges =
            std::min((wanted + have - 1) / have, std::max<std::size_t>(1, n / least));
        return static_cast<yxSize>(std::min<std::size_t>(ranges, most));
    }

    Plan planFor(yxSize m, yxSize group) const {
        Plan p;
        p.group = std::max<yxSize>(group, 1);
        const yxSize groups = (m + p.group - 1) / p.group;
        for (std::size_t b = 0; b < blocks_.size(); ++b) {
            const yxSize n = blocks_[b]->n;
            const yxSize R = rangesOf(n, groups);
            const std::uint64_t w = lanes::kQuantPanel;
            for (yxSize r = 0; r < R; ++r) {
                const auto bound = [&](yxSize i) -> yxSize {
                    if (i == R) return n;
                    return static_cast<yxSize>(std::uint64_t(n) * i / R / w * w);
                };
                if (bound(r) < bound(r + 1)) p.list.push_back({b, bound(r), bound(r + 1)});
            }
        }
        return p;
    }

    // task(segment, i0, nq) for every query group of m queries and every segment from s0 to
    // s1, in parallel.
    template <class Task>
    void runTasks(const Plan& plan, yxSize m, yxSize s0, yxSize s1, const Task& task) const {
        const std::size_t S = s1 - s0;
        const std::size_t groups = (m + plan.group - 1) / plan.group;
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, groups * S, 1),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t t = r.begin(); t != r.end(); ++t) {
                                  const yxSize g = static_cast<yxSize>(t / S);
                                  const yxSize i0 = g * plan.group;
                                  task(static_cast<yxSize>(s0 + t % S), i0,
                                       std::min(plan.group, m - i0));
                              }
                          });
    }

    bool searchChunk(const Queries& all, yxSize first, yxSize m, yxSize k, int sign,
                     const Plan& plan, T* dist, std::int64_t* rows, double* oneBased) const {
        using Local = idxDistProxima<T>;
        const QueryView queries(all, first, d_);
        const T* y = queries.y;
        const yxSize S = plan.segments();
        const T sgn = static_cast<T>(sign);
        const std::size_t out0 = std::size_t(first) * k;
        // Several segments: each task's sorted records, then the merge.
        std::vector<Local> partial;
        std::vector<yxSize> counts;
        if (S > 1) {
            partial.resize(std::size_t(S) * m * k);
            counts.assign(std::size_t(S) * m, 0);
        }
        // The segments of a query share the best values of all their pairs (NearestKJob::fill).
        std::optional<SharedBests<T>> shared;
        if (S > 1) shared.emplace(m, k);
        std::atomic<bool> stopped{false};
        runSearchTasks(
            plan, m, sign > 0, [&](yxSize s, yxSize i0, yxSize nq, const Transient& transient) {
                const Segment& g = plan.at(s);
                const Block& b = *blocks_[g.block];
                const M metric = metricFor(b, queries);
                const NearestKJob<M> job(b.x, y, b.n, m, d_, k, sign, metric, nullptr, nullptr,
                                         transient.of(g.block));
                typename NearestKJob<M>::Scan scan(job, nq);
                if (!job.fill(scan, i0, nq, g.begin, g.end, shared ? &*shared : nullptr)) {
                    stopped = true;
                    return;
                }
                for (yxSize q = 0; q < nq; ++q) {
                    KNNHeap<T>& heap = scan.heaps[q];
                    heap.sort();
                    const auto& items = heap.items();
                    if (S == 1) {
                        const std::size_t col = out0 + std::size_t(i0 + q) * k;
                        for (yxSize e = 0; e < k; ++e)
                            write(col + e, items[e].dist, b.offset + items[e].idx, sgn, metric,
                                  dist, rows, oneBased);
                    } else {
                        const std::size_t slot = std::size_t(s) * m + i0 + q;
                        std::copy(items.begin(), items.end(), partial.begin() + slot * k);
                        counts[slot] = static_cast<yxSize>(items.size());
                    }
                }
            });
        if (stopped || stopRequested()) return false;
        if (S == 1) return true;
        tbb::parallel_for(
            tbb::blocked_range<yxSize>(0, m), [&](const tbb::blocked_range<yxSize>& r) {
                std::vector<idxDistProxima<T, std::uint64_t>> merged;
                for (yxSize q = r.begin(); q != r.end(); ++q) {
                    merged.clear();
                    for (yxSize s = 0; s < S; ++s) {
                        const std::size_t slot = std::size_t(s) * m + q;
                        const std::uint64_t offset = blocks_[plan.at(s).block]->offset;
                        for (yxSize e = 0; e < counts[slot]; ++e) {
                            const Local& rec = partial[slot * k + e];
                            merged.push_back({rec.dist, offset + rec.idx});
                        }
                    }
                    std::partial_sort(merged.begin(), merged.begin() + k, merged.end());
                    const std::size_t col = out0 + std::size_t(q) * k;
                    for (yxSize e = 0; e < k; ++e)
                        write(col + e, merged[e].dist, merged[e].idx, sgn, metric_, dist, rows,
                              oneBased);
                }
            });
        return true;
    }

    static void write(std::size_t at, T ranked, std::uint64_t row, T sgn, const M& metric, T* dist,
                      std::int64_t* rows, double* oneBased) {
        dist[at] = metric.fromRank(ranked, sgn);
        if (rows) rows[at] = static_cast<std::int64_t>(row);
        if (oneBased) oneBased[at] = static_cast<double>(row + 1u);
    }

    M metric_;
    yxSize d_;
    bool persist_;
    std::uint64_t size_ = 0;
    std::vector<std::unique_ptr<Block>> blocks_;
};

}}  // namespace quant::proxima
