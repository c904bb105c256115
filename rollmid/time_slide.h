// The slide of the time-span windows over one stretch of a fiber (time_window.h), on the long
// family's sorted blocks and rank cursors (sorted_block.h, rank_cursor.h).
//
// A SortedBlock only loses values oldest first (block A) or only gains them in arrival order
// (block B), and the window is what the two have linked. The long family cuts a fiber into
// blocks of K; here a window may be anything from empty to wide, so block B is cut where the
// windows need it: when B is loaded at position p, it reaches the end of the last window that
// still starts at or before p. Every later window starts past p, so by the time one needs a
// value of B removed, A is empty and B holds all of its values: B becomes A and the next B is
// loaded from where it ended. No block is longer than the widest window, each value is sorted
// once, and a window that shares nothing with the last one starts both blocks afresh.
//
// Equal values keep no particular order across the blocks, which matters for a zero median of
// a window holding zeros of both signs only. Such a median is formed again as pandas orders
// equal values, by arrival, so the result is the same wherever a stretch starts.
#pragma once

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <utility>

#include "rollmid/long_median.h"
#include "rollmid/quantile.h"
#include "rollmid/time_window.h"
#include "yx/array.h"

namespace rollmid {

// The value at `rank` of the numbers of x[0..n) ordered by value and, among equal ones, by
// position: `sorted` (that rank's value in any order of equal values) unless it is a zero.
template <class T>
T rankInArrivalOrder(const T* x, yxSize n, yxSize rank, T sorted) {
    if (sorted != 0) return sorted;
    yxSize below = 0;
    for (yxSize j = 0; j < n; ++j) below += x[j] < 0;
    for (yxSize j = 0; j < n; ++j) {
        if (x[j] == 0 && below++ == rank) return x[j];
    }
    return sorted;
}

template <class T>
class TimeSlide {
public:
    // Blocks for windows of up to `widest` values.
    explicit TimeSlide(yxSize widest)
        : a_(std::max<yxSize>(widest, 1), false), b_(std::max<yxSize>(widest, 1), false) {}

    // The outputs of positions [s0, s1), written at out1[(i - s0) * outStride] (and out2's).
    // x holds the fiber's positions from `base` on, with every window of the stretch;
    // negativeZero says whether any of them is -0. With `quantile` (one q) out1 gets that
    // quantile instead of the median, and out2 must be null.
    void run(const T* x, yxSize base, const yxSize* lo, const yxSize* hi, yxSize s0, yxSize s1,
             const TimeOptions& options, bool negativeZero, T* out1, T* out2,
             std::uint64_t outStride, const QuantileSpec* quantile = nullptr) {
        x_ = x;
        base_ = base;
        lo_bounds_ = lo;
        hi_bounds_ = hi;
        end_ = s1;
        mad_ = out2 != nullptr;
        // The state the steps change lives in a local, which the compiler keeps in registers:
        // as fields it would be reloaded around every node store, which may alias them.
        Hot h{{}, {}, RankCursor<T>(&a_, &b_), RankCursor<T>(&a_, &b_), RankCursor<T>(&a_, &b_)};
        const yxSize least = std::max<yxSize>(options.minPeriods, 1);
        for (yxSize i = s0; i < s1; ++i) {
            step(h, i, lo[i], hi[i]);
            assert(h.median.cutHolds() && (!mad_ || (h.lo.cutHolds() && h.hi.cutHolds())));
            const yxSize n = h.sa.nonNanCount + h.sb.nonNanCount;
            const bool nanLinked = n != h.sa.count + h.sb.count;
            T m = SortedBlock<T>::nan(), d = m;
            if (n >= least && (options.omitnan || !nanLinked)) {
                m = quantile ? rank(h, rankPick(*quantile->q, quantile->how, n), negativeZero,
                                    lo[i], hi[i])
                             : median(h, n, negativeZero, lo[i], hi[i]);
                // The deviations' ends follow the window only while a result is asked for.
                if (out2) d = windowMad(n, n / 2, h.lo, h.hi, m) + T(0);
            }
            const std::uint64_t at = std::uint64_t(i - s0) * outStride;
            out1[at] = m;
            if (out2) out2[at] = d;
        }
        a_.endSteps(h.sa);
        b_.endSteps(h.sb);
    }

private:
    using Steps = typename SortedBlock<T>::Steps;

    struct Hot {
        Steps sa, sb;
        RankCursor<T> median, lo, hi;
        bool started = false;
        // The window linked now, [loPos, hiPos), and block B's positions [bStart, bEnd).
        yxSize loPos = 0, hiPos = 0, bStart = 0, bEnd = 0;
    };

    // Makes the linked values those of window [L, H).
    void step(Hot& h, yxSize i, yxSize L, yxSize H) {
        if (!h.started || L > h.hiPos || (L == h.hiPos && h.hiPos > h.bStart)) {
            restart(h, i, L);
        } else {
            for (; h.loPos < L; ++h.loPos) {
                if (h.sa.count == 0) swapBlocks(h, i);
                const yxSize s = h.sa.removeOldest();
                h.median.onRemove(s);
                if (mad_) {
                    h.lo.onRemove(s);
                    h.hi.onRemove(s);
                }
            }
        }
        assert(H <= h.bEnd);
        for (; h.hiPos < H; ++h.hiPos) {
            const yxSize s = h.sb.addNext();
            h.median.onAdd(s);
            if (mad_) {
                h.lo.onAdd(s);
                h.hi.onAdd(s);
            }
        }
    }

    // The end of block B loaded at p for the windows from step i on.
    yxSize blockEnd(yxSize i, yxSize p) const {
        yxSize e = p;
        for (yxSize j = i; j < end_ && lo_bounds_[j] <= p; ++j) e = hi_bounds_[j];
        return e;
    }

    void loadB(Hot& h, yxSize i, yxSize p) {
        h.bStart = p;
        h.bEnd = blockEnd(i, p);
        std::uint64_t offset = 0;
        b_.prepareNext(x_ + (p - base_), 1, h.bEnd - p, offset);
        h.sb = b_.steps();
    }

    void restart(Hot& h, yxSize i, yxSize L) {
        h.started = true;
        a_.reset();
        h.sa = a_.steps();
        h.median.init();
        h.lo.init();
        h.hi.init();
        h.loPos = h.hiPos = L;
        loadB(h, i, L);
    }

    // A is empty and B full: B becomes A, the next B starts where it ended.
    void swapBlocks(Hot& h, yxSize i) {
        assert(h.hiPos == h.bEnd);
        a_.endSteps(h.sa);
        b_.endSteps(h.sb);
        std::swap(a_, b_);
        h.median.swapSides();
        h.lo.swapSides();
        h.hi.swapSides();
        h.sa = a_.steps();
        loadB(h, i, h.bEnd);
    }

    T median(Hot& h, yxSize n, bool negativeZero, yxSize L, yxSize H) {
        const yxSize target = n / 2;
        while (h.median.taken() < target) h.median.stepUp();
        while (h.median.taken() > target) h.median.stepDown();
        const T* window = x_ + (L - base_);
        T upper = h.median.minUntaken();
        if (n % 2 == 1) {
            if (negativeZero) upper = rankInArrivalOrder(window, H - L, target, upper);
            return upper;
        }
        T lower = h.median.maxTaken();
        // A zero beside a number other than zero leaves no sign in the sum.
        if (negativeZero && lower == 0 && upper == 0) {
            upper = rankInArrivalOrder(window, H - L, target, upper);
            lower = rankInArrivalOrder(window, H - L, target - 1, lower);
        }
        return (lower + upper) * T(0.5);
    }

    // The quantile of pick p, its ranks' zeros ordered by arrival as the median's are.
    T rank(Hot& h, const RankPick& p, bool negativeZero, yxSize L, yxSize H) {
        while (h.median.taken() < p.hi) h.median.stepUp();
        while (h.median.taken() > p.hi) h.median.stepDown();
        const T* window = x_ + (L - base_);
        T upper = h.median.minUntaken();
        if (negativeZero) upper = rankInArrivalOrder(window, H - L, p.hi, upper);
        T lower = upper;
        if (p.lo != p.hi) {
            lower = h.median.maxTaken();
            if (negativeZero) lower = rankInArrivalOrder(window, H - L, p.lo, lower);
        }
        T out;
        combineRanks<T>(out, p, lower, upper);
        return out;
    }

    SortedBlock<T> a_, b_;
    const T* x_ = nullptr;
    yxSize base_ = 0;
    const yxSize* lo_bounds_ = nullptr;
    const yxSize* hi_bounds_ = nullptr;
    yxSize end_ = 0;
    bool mad_ = false;  // whether the deviation's cursors follow the window
};

}  // namespace rollmid
