// The moving quantile of one contiguous fiber, in both families of the median.
//
// Short windows (the median's short family) are gathered and ordered afresh: a window inside
// the fiber without a NaN runs through a sorting network (sort_network.h), W windows at once,
// and reads its ranks from the sorted lanes; every other window is gathered into a buffer and
// its ranks selected there (rankValue). Long windows slide through two sorted blocks with a
// rank cursor per quantile (long_median.h), moved to the rank the window's count asks for at
// every step. Which way a window takes follows from the window alone, so a piece of a fiber
// that holds a position's window gives it the same bits as the whole fiber.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "common/isa.h"
#include "rollmid/drivers.h"
#include "rollmid/long_median.h"
#include "rollmid/quantile.h"
#include "rollmid/short_median.h"
#include "rollmid/sort_network.h"
#include "rollmid/window.h"
#include "yx/array.h"

namespace rollmid {

// ---- Short windows: W windows per network pass, every quantile from the same sorted lanes.

template <class T, unsigned K, class V>
ROLLMID_INLINE void quantileLanes(const T* x, const RankPick* picks, int nq, T* o,
                                  std::uint64_t pitch) {
    V v[K];
    loadWindow<K>(v, x, 1);
    sortLanes<K>(v);
    for (int i = 0; i < nq; ++i) {
        V r;
        combineRanks<T>(r, picks[i], v[picks[i].lo], v[picks[i].hi]);
        storeLanes(o + i * pitch, r);
    }
}

template <class T, unsigned K, int VB>
ROLLMID_INLINE void quantileRun(const T* x, yxSize count, const RankPick* picks, int nq, T* o,
                                std::uint64_t pitch) {
    using L = Lanes<T, VB>;
    constexpr yxSize width = yxSize(L::width);
    yxSize j = 0;
    for (; j + width <= count; j += width) {
        quantileLanes<T, K, typename L::V>(x + j, picks, nq, o + j, pitch);
    }
    if constexpr (width > 1) {
        for (; j < count; ++j) quantileLanes<T, K, T>(x + j, picks, nq, o + j, pitch);
    }
}

template <class T, int VB, std::size_t... Ks>
ROLLMID_INLINE void quantileForK(yxSize K, const T* x, yxSize count, const RankPick* picks, int nq,
                                 T* o, std::uint64_t pitch, std::index_sequence<Ks...>) {
    ((K == Ks + 1 ? quantileRun<T, unsigned(Ks + 1), VB>(x, count, picks, nq, o, pitch) : void()),
     ...);
}

template <class T>
using QuantileRunFn = void (*)(yxSize K, const T* x, yxSize count, const RankPick* picks, int nq,
                               T* o, std::uint64_t pitch);

template <class T>
void quantileBase(yxSize K, const T* x, yxSize count, const RankPick* picks, int nq, T* o,
                  std::uint64_t pitch) {
    quantileForK<T, yx::isa::kBaseBytes>(K, x, count, picks, nq, o, pitch,
                                         std::make_index_sequence<kMaxNetworkLength>{});
}

template <class T>
YX_WIDE_TARGET void quantileWide(yxSize K, const T* x, yxSize count, const RankPick* picks, int nq,
                                 T* o, std::uint64_t pitch) {
    quantileForK<T, yx::isa::kWideBytes>(K, x, count, picks, nq, o, pitch,
                                         std::make_index_sequence<kMaxNetworkLength>{});
}

// The quantiles of a gathered window (reorders the buffer).
template <class T>
void bufferQuantiles(T* buf, Gathered g, const QuantileSpec& spec, T* o, std::uint64_t pitch) {
    const yxSize n = g.count();
    for (int i = 0; i < spec.count; ++i) {
        if (n == 0) {
            o[i * pitch] = std::numeric_limits<T>::quiet_NaN();
            continue;
        }
        const RankPick p = rankPick(spec.q[i], spec.how, n);
        const T lo = rankValue(buf, g.values, g.zeros, T(0), p.lo);
        const T hi = p.hi == p.lo ? lo : rankValue(buf, g.values, g.zeros, T(0), p.hi);
        combineRanks<T>(o[i * pitch], p, lo, hi);
    }
}

// ---- Long windows: one cursor per quantile, a few quantiles per slide.

constexpr int kCursorsPerSlide = 4;

// Moves c to the cut below rank p.hi and reads the quantile of a window of N >= 1 numbers.
template <class T>
__attribute__((always_inline)) inline T cursorQuantile(RankCursor<T>& c, const RankPick& p) {
    while (c.taken() < p.hi) c.stepUp();
    while (c.taken() > p.hi) c.stepDown();
    const T hi = c.minUntaken();
    if (p.lo == p.hi) return hi;
    T out;
    combineRanks<T>(out, p, c.maxTaken(), hi);
    return out;
}

// The quantiles of every position of one fiber of `len` contiguous values: quantile i of
// position p goes to out[i * pitch + p]. One object serves every fiber of that length.
template <class T>
class QuantileFiber {
public:
    QuantileFiber(const WindowShape& shape, yxSize len, const QuantileSpec& spec)
        : spec_(spec), len_(len), long_(useLongFamily(shape, 1)),
          w_(long_ ? cutToFiber(shape, len) : shape),
          kernel_(yx::isa::pick(&quantileWide<T>, &quantileBase<T>)), buf_(std::min(w_.K, len)) {
        if (long_ && w_.K > 0) {
            blockA_.emplace_back(w_.K, w_.zeropad);
            blockB_.emplace_back(w_.K, w_.zeropad);
            cursors_.assign(kCursorsPerSlide, RankCursor<T>(&blockA_[0], &blockB_[0]));
        }
        if (w_.K >= 1 && w_.K <= kMaxNetworkLength) {
            for (int i = 0; i < spec.count; ++i)
                picks_.push_back(rankPick(spec.q[i], spec.how, w_.K));
        }
    }

    void run(const T* v, T* out, std::uint64_t pitch) {
        if (len_ == 0) return;
        if (w_.K == 0) {
            for (int i = 0; i < spec_.count; ++i) fillNaN(len_, out + i * pitch);
        } else if (long_) {
            for (int i = 0; i < spec_.count; i += kCursorsPerSlide) {
                slideSome(v, i, std::min(kCursorsPerSlide, spec_.count - i), out, pitch);
            }
        } else {
            shortFiber(v, out, pitch);
        }
    }

private:
    void slideSome(const T* v, int first, int n, T* out, std::uint64_t pitch) {
        switch (n) {
            case 1:
                slide<1>(v, first, out, pitch);
                break;
            case 2:
                slide<2>(v, first, out, pitch);
                break;
            case 3:
                slide<3>(v, first, out, pitch);
                break;
            default:
                slide<4>(v, first, out, pitch);
                break;
        }
    }

    template <std::size_t n>
    void slide(const T* v, int first, T* out, std::uint64_t pitch) {
        std::array<RankCursor<T>*, n> cursors;
        for (std::size_t i = 0; i < n; ++i) cursors[i] = &cursors_[i];
        const bool omitnan = w_.omitnan;
        const double* q = spec_.q + first;
        const Interpolation how = spec_.how;
        T* o = out + first * pitch;
        // Most windows hold K numbers: their picks are made once.
        const yxSize K = w_.K;
        std::array<RankPick, n> full;
        for (std::size_t i = 0; i < n; ++i) full[i] = rankPick(q[i], how, K);
        slideFiber(v, FiberLayout{len_, 1, len_}, w_, blockA_[0], blockB_[0], cursors,
                   [&](auto& c, yxSize N, bool nanLinked, bool write, std::uint64_t at) {
                       for (std::size_t i = 0; i < n; ++i) {
                           // The cursors follow every step, written or not.
                           T r = SortedBlock<T>::nan();
                           if (N == K) {
                               r = cursorQuantile(c[i], full[i]);
                           } else if (N > 0) {
                               r = cursorQuantile(c[i], rankPick(q[i], how, N));
                           }
                           if (!omitnan && nanLinked) r = SortedBlock<T>::nan();
                           if (write) o[i * pitch + at] = r;
                       }
                   });
    }

    // Interior windows without a NaN through the kernel, the rest gathered, as the median's
    // chunks do it.
    void shortFiber(const T* v, T* out, std::uint64_t pitch) {
        nans_.clear();
        for (yxSize j = 0; j < len_; ++j) {
            if (std::isnan(v[j])) nans_.push_back(j);
        }
        const PositionRange in = interiorRange(len_, w_);
        const yxSize lo = picks_.empty() ? len_ : std::min(in.begin, len_);
        const yxSize hi = picks_.empty() ? len_ : std::max(in.end, lo);
        plainRange(v, 0, lo, out, pitch);
        std::int64_t p = lo;
        for (const yxSize q : nans_) {
            const ReachRange reach = reachOf(q, w_);
            const std::int64_t from = std::max<std::int64_t>(reach.begin, p);
            const std::int64_t to = std::min<std::int64_t>(reach.end, hi);
            if (from >= std::int64_t(hi)) break;
            if (to <= from) continue;
            fastRange(v, yxSize(p), yxSize(from), out, pitch);
            plainRange(v, yxSize(from), yxSize(to), out, pitch);
            p = to;
        }
        fastRange(v, yxSize(p), hi, out, pitch);
        plainRange(v, hi, len_, out, pitch);
    }

    void fastRange(const T* v, yxSize a, yxSize e, T* out, std::uint64_t pitch) const {
        if (a >= e) return;
        kernel_(w_.K, v + oldestOf(a, w_), e - a, picks_.data(), spec_.count, out + a, pitch);
    }

    void plainRange(const T* v, yxSize a, yxSize e, T* out, std::uint64_t pitch) {
        for (yxSize p = a; p < e; ++p) {
            const Gathered g = gatherWindow(v, 1, windowBounds(p, len_, w_), w_, buf_.data());
            bufferQuantiles(buf_.data(), g, spec_, out + p, pitch);
        }
    }

    QuantileSpec spec_;
    yxSize len_;
    bool long_;
    WindowShape w_;
    QuantileRunFn<T> kernel_;
    std::vector<T> buf_;
    std::vector<RankPick> picks_;
    std::vector<yxSize> nans_;
    std::vector<SortedBlock<T>> blockA_;
    std::vector<SortedBlock<T>> blockB_;
    std::vector<RankCursor<T>> cursors_;
};

}  // namespace rollmid
