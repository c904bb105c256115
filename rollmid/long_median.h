// Long-window rolling median and median absolute deviation.
//
// Both drivers slide the window over each fiber with two SortedBlocks (sorted_block.h) and
// RankCursors through them (rank_cursor.h), one step per newest position as window.h describes:
// step t links the fiber positions t-K+1 .. t that exist, plus the zeros that stand for missing
// positions under zero padding, and its result belongs to the position whose newest is t; the
// steps before position 0's result are evaluated and dropped. Per K steps one block of at most
// K values is sorted; every step costs O(1) on top of that.
//
// The deviation is found without forming the K deviations |x - m|: they fall as x rises towards
// m and grow beyond it, so the floor(N/2)+1 smallest deviations are one run of consecutive
// sorted values around m. Two more cursors, lo and hi, hold the ends of that run; they follow
// the slides like the median cursor and windowMad shifts them only as far as the run moved.
//
// Scratch memory is the two blocks, sized from K and allocated once per call; fibers and blocks
// reuse them. A window without zero fill that is longer than the fiber is cut to it first
// (cutToFiber), so that the blocks are bounded by the data; with zero fill the blocks hold the
// fill's zeros, K of them at a fiber's start.
#pragma once

#include <array>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "rollmid/rank_cursor.h"
#include "rollmid/sorted_block.h"
#include "rollmid/window.h"
#include "yx/array.h"

namespace rollmid {

template <class T, std::size_t n, std::size_t... i>
std::array<RankCursor<T>, n> copyCursors(const std::array<RankCursor<T>*, n>& c,
                                         std::index_sequence<i...>) {
    return {*c[i]...};
}

// Walks the steps of one fiber. After every step the cursors are in step with the blocks, and
// evaluate(cursors, N, nanLinked, write, offset) is called with them, the number N of linked
// numbers, whether a NaN value is linked, and where (and whether) this step's result goes.
template <class T, std::size_t nCursors, class Evaluate>
void slideFiber(const T* fiber, const FiberLayout& fibers, const WindowShape& w,
                SortedBlock<T>& blockA, SortedBlock<T>& blockB,
                const std::array<RankCursor<T>*, nCursors>& cursors, Evaluate&& evaluate) {
    // Locals: the node stores of the steps could alias fields read through references.
    const yxSize stride = fibers.stride;
    const yxSize span = fibers.span();
    const yxSize len = fibers.len;
    const yxSize K = w.K;
    blockA.reset();
    for (RankCursor<T>* c : cursors) c->init();
    std::uint64_t loadOffset = 0;
    std::uint64_t outOffset = 0;
    yxSize written = 0;
    yxSize skip = stepsBeforeFirstResult(w);
    while (written < len) {
        blockB.prepareNext(fiber, stride, span, loadOffset);
        assert(blockB.placementHolds() && blockB.listHolds());

        // The steps work on copies, which the compiler keeps in registers; the node stores would
        // otherwise force every cursor field through memory.
        std::array<RankCursor<T>, nCursors> local =
            copyCursors(cursors, std::make_index_sequence<nCursors>{});
        // Every cursor of a driver is made over these two blocks (see bind).
        for (RankCursor<T>& c : local) c.bind(&blockA, &blockB);
        typename SortedBlock<T>::Steps a = blockA.steps();
        typename SortedBlock<T>::Steps b = blockB.steps();
        for (yxSize k = 0; k < K && written < len; ++k) {
            if (a.count > 0) {
                const yxSize s = a.removeOldest();
                for (RankCursor<T>& c : local) c.onRemove(s);
            }
            if (b.count < b.limit) {
                const yxSize s = b.addNext();
                for (RankCursor<T>& c : local) c.onAdd(s);
            }
            const yxSize N = a.nonNanCount + b.nonNanCount;
            const bool nanLinked = N != a.count + b.count;
            if (skip > 0) {
                --skip;
                evaluate(local, N, nanLinked, false, outOffset);
            } else {
                evaluate(local, N, nanLinked, true, outOffset);
                outOffset += stride;
                ++written;
            }
#ifndef NDEBUG
            for (const RankCursor<T>& c : local) assert(c.cutHolds());
#endif
        }
        blockA.endSteps(a);
        blockB.endSteps(b);
#ifndef NDEBUG
        assert(blockA.listHolds() && blockB.listHolds());
        for (const RankCursor<T>& c : local) assert(c.takenCounted());
#endif
        for (std::size_t i = 0; i < nCursors; ++i) *cursors[i] = local[i];
        // The block just filled becomes the previous one; the emptied one is reloaded next.
        std::swap(blockA, blockB);
        for (RankCursor<T>* c : cursors) c->swapSides();
    }
}

template <class T>
void fiberMedianLong(const T* fiber, const FiberLayout& fibers, const WindowShape& w,
                     SortedBlock<T>& blockA, SortedBlock<T>& blockB, RankCursor<T>& cursor,
                     T* out1) {
    const bool omitnan = w.omitnan;
    const std::array<RankCursor<T>*, 1> cursors{&cursor};
    slideFiber(fiber, fibers, w, blockA, blockB, cursors,
               [&](auto& c, yxSize N, bool nanLinked, bool write, std::uint64_t offset) {
                   T m = c[0].query(N, N / 2);
                   if (!omitnan && nanLinked) m = SortedBlock<T>::nan();
                   if (write) out1[offset] = m;
               });
}

template <class T>
void fillNaN(yxSize numel, T* out) {
    for (yxSize i = 0; i < numel; ++i) out[i] = std::numeric_limits<T>::quiet_NaN();
}

// The long-family drivers, with the signature of the short ones: the moving median into out1
// and, for medianMadLong, the median absolute deviation into out2 (unused by medianLong).
template <class T>
void medianLong(const T* data, const FiberLayout& fibers, const WindowShape& shape, T* out1, T*) {
    if (fibers.numel == 0) return;
    const WindowShape w = cutToFiber(shape, fibers.len);
    if (w.K == 0) {
        fillNaN(fibers.numel, out1);
        return;
    }
    SortedBlock<T> blockA(w.K, w.zeropad);
    SortedBlock<T> blockB(w.K, w.zeropad);
    RankCursor<T> cursor(&blockA, &blockB);
    forEachFiber(fibers, [&](std::uint64_t b) {
        fiberMedianLong(data + b, fibers, w, blockA, blockB, cursor, out1 + b);
    });
}

// The median absolute deviation of the window whose median is m, with b = floor(N/2): moves lo
// and hi (at sorted indices L and H) onto the run of b+1 values closest to m and reads the
// result from the run's ends. Differences are formed in T, comparisons are strict.
template <class T>
__attribute__((always_inline)) inline T windowMad(yxSize N, yxSize b, RankCursor<T>& lo,
                                                  RankCursor<T>& hi, T m) {
    // The finiteness test is inline: a call out to the host here would make the compiler keep
    // the cursors in memory across it at every step.
    if (N == 0 || !std::isfinite(m)) return SortedBlock<T>::nan();
    if (N == 1) return T(0);

    while (hi.taken() > N) hi.stepDown();
    while (lo.taken() < 1) lo.stepUp();
    // The values at L and H live in locals: every move returns the new one, so no condition
    // below reloads them through the cursors.
    T vL = lo.maxTaken();
    T vH = hi.maxTaken();
    // Give the run b+1 values, dropping or adding at the end farther from m.
    while (hi.taken() < lo.taken() + b) {
        if (hi.taken() == N || (lo.taken() > 1 && vH - m > m - vL)) {
            vL = lo.stepDown();
        } else {
            vH = hi.stepUp();
        }
    }
    while (hi.taken() > lo.taken() + b) {
        if (lo.taken() == 1 || vH - m > m - vL) {
            vH = hi.stepDown();
        } else {
            vL = lo.stepUp();
        }
    }
    // Shift the run while the value just outside is strictly closer to m than the opposite end;
    // that value becomes the new end. At most one direction can apply: a value below closer
    // than the top means the bottom is closer than the value above, and after a shift down that
    // still holds, so the upward test is needed only where the downward one failed.
    if (lo.taken() > 1 && lo.closerBelow(vH - m, m)) {
        do {
            vL = lo.stepDown();
            vH = hi.stepDown();
        } while (lo.taken() > 1 && lo.closerBelow(vH - m, m));
    } else {
        while (hi.taken() < N && hi.closerAbove(m - vL, m)) {
            vH = hi.stepUp();
            vL = lo.stepUp();
        }
    }

    const T dLo = m - vL;
    const T dHi = vH - m;
    if (N % 2 == 1) return dLo > dHi ? dLo : dHi;
    if (dHi > dLo) {
        const T underTop = hi.secondTaken() - m;
        const T e = dLo > underTop ? dLo : underTop;
        return (dHi + e) * T(0.5);
    }
    const T overBottom = m - lo.minUntaken();
    const T e = overBottom > dHi ? overBottom : dHi;
    return (dLo + e) * T(0.5);
}

template <class T>
void fiberMedianMadLong(const T* fiber, const FiberLayout& fibers, const WindowShape& w,
                        SortedBlock<T>& blockA, SortedBlock<T>& blockB, RankCursor<T>& median,
                        RankCursor<T>& lo, RankCursor<T>& hi, T* out1, T* out2) {
    const bool omitnan = w.omitnan;
    const std::array<RankCursor<T>*, 3> cursors{&median, &lo, &hi};
    slideFiber(fiber, fibers, w, blockA, blockB, cursors,
               // Inlined so that the cursor copies of slideFiber stay local to the loop.
               [&](auto& c, yxSize N, bool nanLinked, bool write, std::uint64_t offset)
                   __attribute__((always_inline)) {
                       // windowMad runs at every step, so that lo and hi keep following the window.
                       T m = c[0].query(N, N / 2);
                       T d = windowMad(N, N / 2, c[1], c[2], m);
                       if (!omitnan && nanLinked) m = d = SortedBlock<T>::nan();
                       if (write) {
                           out1[offset] = m;
                           out2[offset] = d;
                       }
                   });
}

template <class T>
void medianMadLong(const T* data, const FiberLayout& fibers, const WindowShape& shape, T* out1,
                   T* out2) {
    if (fibers.numel == 0) return;
    const WindowShape w = cutToFiber(shape, fibers.len);
    if (w.K == 0) {
        fillNaN(fibers.numel, out1);
        fillNaN(fibers.numel, out2);
        return;
    }
    SortedBlock<T> blockA(w.K, w.zeropad);
    SortedBlock<T> blockB(w.K, w.zeropad);
    RankCursor<T> median(&blockA, &blockB);
    RankCursor<T> lo(&blockA, &blockB);
    RankCursor<T> hi(&blockA, &blockB);
    forEachFiber(fibers, [&](std::uint64_t b) {
        fiberMedianMadLong(data + b, fibers, w, blockA, blockB, median, lo, hi, out1 + b, out2 + b);
    });
}

}  // namespace rollmid
