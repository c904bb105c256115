// Pieces of fibers: outputs of positions [s, e) computed from the input positions [lo, hi)
// alone, bit for bit as a call on whole fibers gives them, signs of zero included.
//
// The short family gathers every window afresh, so a piece needs the positions its windows
// read and nothing more: a window inside the fiber is inside the piece, a window cut at an end
// of the fiber is cut there in the piece too, and the way each position takes (network or
// plain) follows from its own window. The long family sorts a fiber in blocks of K from
// position 0 and keeps equal values (-0 and +0 among them) in the order each block's sort left
// them, so its pieces are widened to whole blocks: each block the windows use then holds the
// same values as in the whole-fiber call and sorts them the same way, and from the piece's
// first block boundary on (where one of the two linked blocks is empty) the slide is the
// whole call's. Its deviation also keeps the run of values closest to the median where earlier
// windows left it among equal values; m - v with m = -0 and v = +0 gives -0, so with a -0 in
// the piece only a piece that starts where the fiber starts is sure to give the same signs.
// Without one every zero difference is +0 whichever run was kept.
//
// A piece holds the same fibers as the whole call, laid out the same way: the short family
// takes neighbouring fibers together, and one of them holding a NaN sends all of them the way
// that handles NaN, which may give a zero median the other sign.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rollmid/drivers.h"
#include "rollmid/window.h"
#include "yx/array.h"

namespace rollmid {

// Whether a piece's input must start at the fiber's start when it holds a -0.
inline bool pieceMayNeedStart(const WindowShape& w, int nOutputs) {
    return nOutputs >= 2 && useLongFamily(w, nOutputs);
}

// The input positions [lo, hi) that outputs [s, e) of a fiber of len need, s <= e <= len
// (subject to pieceNeedsStart).
inline PositionRange pieceInput(yxSize s, yxSize e, yxSize len, const WindowShape& w,
                                int nOutputs) {
    if (s >= e) return {s, s};
    const std::int64_t lo = std::max<std::int64_t>(oldestOf(s, w), 0);
    const std::int64_t hi = std::min<std::int64_t>(newestOf(e - 1, w) + 1, len);
    if (!useLongFamily(w, nOutputs)) return {yxSize(lo), yxSize(hi)};
    const std::int64_t K = w.K;
    return {yxSize(lo / K * K), yxSize(std::min<std::int64_t>((hi + K - 1) / K * K, len))};
}

// Whether an input of these values (a piece's, any layout) must start at the fiber's start.
template <class T>
bool pieceNeedsStart(const T* values, std::uint64_t count, const WindowShape& w, int nOutputs) {
    if (!pieceMayNeedStart(w, nOutputs)) return false;
    int negativeZero = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        negativeZero |= values[i] == 0 && std::signbit(values[i]);
    }
    return negativeZero != 0;
}

// Whether input positions [lo, hi) give outputs [s, e) of a fiber of len as the whole call
// does, before pieceNeedsStart: they hold pieceInput(s, e) and, for the long family, start and
// end at block boundaries (or the fiber's end).
inline bool pieceServes(yxSize lo, yxSize hi, yxSize s, yxSize e, yxSize len, const WindowShape& w,
                        int nOutputs) {
    if (!(s <= e && e <= len && lo <= hi && hi <= len)) return false;
    if (s == e) return true;
    const PositionRange need = pieceInput(s, e, len, w, nOutputs);
    if (lo > need.begin || hi < need.end) return false;
    if (!useLongFamily(w, nOutputs)) return true;
    return lo % w.K == 0 && (hi % w.K == 0 || hi == len);
}

// Outputs of positions [s, e) from a piece: piece holds input positions [lo, lo + in.len) of
// fibers laid out as `in` describes, and out1 (and out2 with two outputs) take positions
// [s, e) in the same layout with e - s positions. The input must serve the outputs
// (pieceServes, pieceNeedsStart).
template <class T>
void computePiece(const T* piece, const FiberLayout& in, yxSize lo, yxSize s, yxSize e,
                  const WindowShape& w, int nOutputs, T* out1, T* out2) {
    if (in.numel == 0 || s >= e) return;
    const Driver<T> driver = driverFor<T>(w, nOutputs);
    T* const o2 = nOutputs >= 2 ? out2 : nullptr;
    if (lo == s && in.len == e - s) {
        driver(piece, in, w, out1, o2);
        return;
    }
    std::vector<T> full1(in.numel);
    std::vector<T> full2(o2 ? in.numel : 0);
    driver(piece, in, w, full1.data(), o2 ? full2.data() : nullptr);
    // Positions are whole rows of `stride` elements in every block of fibers.
    const std::uint64_t rowsIn = in.len;
    const std::uint64_t rowsOut = e - s;
    const std::uint64_t stride = in.stride;
    for (std::uint64_t b = 0; b * rowsIn * stride < in.numel; ++b) {
        const std::uint64_t from = (b * rowsIn + (s - lo)) * stride;
        const std::uint64_t to = b * rowsOut * stride;
        const std::size_t bytes = std::size_t(rowsOut * stride) * sizeof(T);
        std::memcpy(out1 + to, full1.data() + from, bytes);
        if (o2) std::memcpy(o2 + to, full2.data() + from, bytes);
    }
}

}  // namespace rollmid
