// Window geometry shared by both rolling-median families.
//
// X is column-major. The working dimension has `len` positions; `stride` is the product of the
// sizes before it, so position j of a fiber that starts at linear index b is element
// b + j * stride, and a block of `stride` neighbouring fibers spans stride * len elements. Every
// element belongs to exactly one fiber, and its outputs sit at the same linear index.
//
// The window of position p covers p - nBefore .. p + nAfter (K positions, nBefore = K - 1 - nAfter)
// cut to the positions 0 .. len - 1 that exist; with zero fill every missing position adds a zero.
// Linear offsets are formed in 64 bits: p * stride and b + p * stride may pass 2^31 (and, summed
// naively with a negative shift, wrap) even though every index that is read fits in 32 bits.
#pragma once

#include <algorithm>
#include <cstdint>

#include "yx/array.h"

namespace rollmid {

// K, the alignment and the two options of one call. K = 0 means every window is empty; otherwise
// nAfter < K.
struct WindowShape {
    yxSize K;
    yxSize nAfter;
    yxSize nBefore;
    bool zeropad;
    bool omitnan;

    WindowShape(yxSize k, yxSize after, bool zero, bool omit)
        : K(k), nAfter(k == 0 ? 0 : after), nBefore(k == 0 ? 0 : k - 1 - after), zeropad(zero),
          omitnan(omit) {}
};

// The shape that gives every position of a fiber of len positions the same window as w, with
// K no larger than 2 * len + 1. Without zero fill a window is cut to the fiber, so positions
// more than len before or after the current one are never read; capping nBefore and nAfter at
// len keeps every cut window as it was, and K above len when it was, so a sliding family still
// loads the whole fiber as one block and visits the same windows in the same order (only with
// fewer of the steps that change nothing). Under zero fill every missing position is a value
// of the window, and the shape stands.
inline WindowShape cutToFiber(const WindowShape& w, yxSize len) {
    if (w.zeropad || w.K <= len) return w;
    const yxSize after = std::min(w.nAfter, len);
    return WindowShape(std::min(w.nBefore, len) + after + 1, after, false, w.omitnan);
}

// The ends of the window of position p before it is cut to the fiber: its oldest position
// p - nBefore and its newest p + nAfter. Either may lie outside 0 .. len - 1. (For K = 0 the
// window is empty whatever they say.)
inline std::int64_t oldestOf(std::int64_t p, const WindowShape& w) { return p - w.nBefore; }
inline std::int64_t newestOf(std::int64_t p, const WindowShape& w) { return p + w.nAfter; }

// A range of positions [begin, end).
struct PositionRange {
    yxSize begin;
    yxSize end;
};

// The positions of one window that exist: first .. first + count - 1, and how many of its K
// positions lie beyond an end of the fiber.
struct WindowBounds {
    yxSize first;
    yxSize count;
    yxSize missing;
};

inline WindowBounds windowBounds(yxSize p, yxSize len, const WindowShape& w) {
    if (w.K == 0) return {p, 0, 0};
    const std::int64_t lo = std::max<std::int64_t>(oldestOf(p, w), 0);
    const std::int64_t hi = std::min<std::int64_t>(newestOf(p, w), std::int64_t(len) - 1);
    const yxSize count = yxSize(hi - lo + 1);
    return {yxSize(lo), count, w.K - count};
}

// Positions whose window lies wholly inside the fiber, empty when K > len.
inline PositionRange interiorRange(yxSize len, const WindowShape& w) {
    if (w.K == 0 || w.K > len) return {0, 0};
    return {w.nBefore, len - w.nAfter};
}

// The positions that the windows of p0 .. p1 - 1 read: the oldest of the first window to the
// newest of the last, cut to the fiber.
inline PositionRange readRange(yxSize p0, yxSize p1, yxSize len, const WindowShape& w) {
    return {yxSize(std::max<std::int64_t>(oldestOf(p0, w), 0)),
            yxSize(std::min<std::int64_t>(newestOf(p1, w), len))};
}

// The positions whose windows hold position q, q - nAfter .. q + nBefore, as [first, last + 1)
// before any cut.
struct ReachRange {
    std::int64_t begin;
    std::int64_t end;
};

inline ReachRange reachOf(yxSize q, const WindowShape& w) {
    return {std::int64_t(q) - w.nAfter, std::int64_t(q) + w.nBefore + 1};
}

// The long family slides a window along a fiber by its newest position: step t adds position t
// and so holds the window of the position whose newest is t. Position p's result comes at step
// newestOf(p), the steps before newestOf(0) yield none, and the last result comes at step
// newestOf(len - 1).
inline yxSize stepsBeforeFirstResult(const WindowShape& w) { return yxSize(newestOf(0, w)); }

// Offset of fiber position j from the fiber's start.
inline std::uint64_t fiberOffset(yxSize j, yxSize stride) { return std::uint64_t(j) * stride; }

// How the fibers of the working dimension lie in X: numel elements (and as many of each
// output), fibers of len positions, stride elements between a fiber's neighbouring positions.
// stride is 0 for an empty X, whose leading sizes need not multiply to a 32-bit count.
struct FiberLayout {
    yxSize numel;
    yxSize stride;
    yxSize len;

    yxSize fiberCount() const { return numel == 0 || len == 0 ? 0 : numel / len; }
    // Elements spanned by `stride` neighbouring fibers; at most numel, so 32 bits hold it.
    yxSize span() const { return stride * len; }
    std::uint64_t offset(yxSize j) const { return fiberOffset(j, stride); }
};

// Visits every fiber in groups of up to maxGroup neighbouring fibers: f(b, g) is called for the
// fibers that start at b, b + 1, ..., b + g - 1 (their elements at one position are adjacent in
// memory). Each fiber is visited exactly once; nothing is visited when X is empty.
template <class F>
void forEachFiberGroup(const FiberLayout& fibers, yxSize maxGroup, F&& f) {
    const yxSize numel = fibers.numel;
    const yxSize stride = fibers.stride;
    const yxSize len = fibers.len;
    if (numel == 0 || stride == 0 || len == 0) return;
    const std::uint64_t span = std::uint64_t(stride) * len;
    for (std::uint64_t block = 0; block < numel; block += span) {
        for (yxSize c = 0; c < stride;) {
            const yxSize g = std::min(maxGroup, stride - c);
            f(block + c, g);
            c += g;
        }
    }
}

// Visits every fiber on its own: f(b) for each fiber start b.
template <class F>
void forEachFiber(const FiberLayout& fibers, F&& f) {
    forEachFiberGroup(fibers, 1, [&](std::uint64_t b, yxSize) { f(b); });
}

}  // namespace rollmid
