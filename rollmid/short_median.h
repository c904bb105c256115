// Short-window family: every window is gathered and ordered afresh.
//
// Two ways to the same numbers. The plain way gathers a window's values into a small buffer and
// selects its middle values there; it serves every position of every call and is the only way for
// K = 0 and for windows longer than the networks below. The fast way handles the positions whose
// window lies inside the fiber and holds no NaN (where zero fill and NaN omission change nothing):
// it sorts W neighbouring windows at once with a sorting network, one window per vector lane,
// reading the fiber as a contiguous run of values. Strided fibers are first copied, a tile of
// neighbouring fibers and a chunk of positions at a time, into contiguous rows, so every cache
// line of X is read once.
//
// Medians and deviations are formed in T: (a + b) * 0.5 for an even count, |x - m| per value.
// Zeros of the fill are counted, not stored, so the scratch never grows with K beyond the fiber.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/isa.h"
#include "rollmid/sort_network.h"
#include "rollmid/window.h"
#include "yx/array.h"

namespace rollmid {

// What gathering a window left: `values` numbers at the front of the buffer, plus `zeros` zeros of
// the fill. Both are 0 for an empty window and when a NaN was met without NaN omission.
struct Gathered {
    yxSize values;
    yxSize zeros;
    yxSize count() const { return values + zeros; }
};

// Gathers the window wb of a fiber whose position j is fiber[j * stride].
template <class T>
Gathered gatherWindow(const T* fiber, yxSize stride, WindowBounds wb, const WindowShape& w,
                      T* buf) {
    yxSize n = 0;
    for (yxSize i = 0; i < wb.count; ++i) {
        const T x = fiber[fiberOffset(wb.first + i, stride)];
        if (!std::isnan(x)) {
            buf[n++] = x;
        } else if (!w.omitnan) {
            return {0, 0};
        }
    }
    return {n, w.zeropad ? wb.missing : 0};
}

// The r-th smallest (0-based) of buf[0 .. n-1] together with `copies` more values equal to c.
// Reorders buf; the values hold no NaN.
template <class T>
T rankValue(T* buf, yxSize n, yxSize copies, T c, yxSize r) {
    T* const end = buf + n;
    if (copies == 0) {
        std::nth_element(buf, buf + r, end);
        return buf[r];
    }
    T* const below = std::partition(buf, end, [c](T x) { return x < c; });
    T* const upTo = std::partition(below, end, [c](T x) { return !(c < x); });
    const yxSize nBelow = yxSize(below - buf);
    const yxSize nUpTo = yxSize(upTo - buf);
    if (r < nBelow) {
        std::nth_element(buf, buf + r, below);
        return buf[r];
    }
    if (r - nBelow < nUpTo - nBelow + copies) return c;
    T* const target = buf + (r - copies);
    std::nth_element(upTo, target, end);
    return *target;
}

// Median of buf[0 .. n-1] and `copies` values c; NaN for no values at all.
template <class T>
T medianWithCopies(T* buf, yxSize n, yxSize copies, T c) {
    const yxSize total = n + copies;
    if (total == 0) return std::numeric_limits<T>::quiet_NaN();
    const yxSize h = total / 2;
    if (total % 2 == 1) return rankValue(buf, n, copies, c, h);
    const T upper = rankValue(buf, n, copies, c, h);
    const T lower = rankValue(buf, n, copies, c, h - 1);
    return (lower + upper) * T(0.5);
}

// Median of a gathered window; reorders the buffer.
template <class T>
T bufferMedian(T* buf, Gathered g) {
    return medianWithCopies(buf, g.values, g.zeros, T(0));
}

// Median absolute deviation of a gathered window from its median m; overwrites the buffer with
// the deviations. A zero of the fill deviates by |0 - m|.
template <class T>
T bufferMad(T* buf, Gathered g, T m) {
    if (g.count() == 0 || !std::isfinite(m)) return std::numeric_limits<T>::quiet_NaN();
    for (yxSize i = 0; i < g.values; ++i) buf[i] = std::fabs(buf[i] - m);
    return medianWithCopies(buf, g.values, g.zeros, std::fabs(T(0) - m));
}

// Both outputs of position p of a fiber whose position j is fiber[j * stride]; o2 may be null.
template <class T>
void positionShort(const T* fiber, yxSize stride, yxSize len, yxSize p, const WindowShape& w,
                   T* buf, T& o1, T* o2) {
    const Gathered g = gatherWindow(fiber, stride, windowBounds(p, len, w), w, buf);
    const T m = bufferMedian(buf, g);
    o1 = m;
    if (o2) *o2 = bufferMad(buf, g, m);
}

// Every position of one fiber, the plain way; out2 may be null.
template <class T>
void fiberMedianShort(const T* fiber, const FiberLayout& fibers, const WindowShape& w, T* buf,
                      T* out1, T* out2) {
    const yxSize stride = fibers.stride;
    const yxSize len = fibers.len;
    for (yxSize p = 0; p < len; ++p) {
        const std::uint64_t at = fiberOffset(p, stride);
        positionShort(fiber, stride, len, p, w, buf, out1[at], out2 ? out2 + at : nullptr);
    }
}

// ---- The fast way: W windows per network pass ----
//
// A run of windows is described by x and pitch: window j of the run holds x[j + i * pitch] for
// i < K. Along a contiguous fiber pitch is 1 (window j starts one position later); across
// neighbouring strided fibers pitch is the stride (window j belongs to the next fiber). Either
// way the lanes of one vector load are adjacent in memory.

// The outputs of W windows x[l + i * pitch], one per lane l.
template <class T, unsigned K, bool Mad, class V>
ROLLMID_INLINE void windowLanes(const T* x, std::ptrdiff_t pitch, T* o1, T* o2) {
    constexpr unsigned h = K / 2;
    V v[K];
    loadWindow<K>(v, x, pitch);
    sortLanes<K>(v);
    V m;
    sortedMedian<K, T>(m, v);
    storeLanes(o1, m);
    if constexpr (Mad) {
        // Deviations of the sorted values fall towards the median and rise beyond it, so they
        // form two ascending runs: a from v[h-1] down to v[0], b from v[h] up.
        V a[h + 1];
        V b[K - h];
        deviationRuns<K, T>(a, b, v, m);
        V d;
        if constexpr (K % 2 == 1) {
            unionRank<h, K - h, h + 1>(d, a, b);
        } else {
            V lower;
            unionRank<h, K - h, h>(lower, a, b);
            unionRank<h, K - h, h + 1>(d, a, b);
            d = (lower + d) * T(0.5);
        }
        // A median that is not finite has no deviation.
        const V nan = V{} + std::numeric_limits<T>::quiet_NaN();
        d = (m - m == 0) ? d : nan;
        storeLanes(o2, d);
    }
}

// count windows of a run, none of which holds a NaN; outputs o1[j], o2[j].
template <class T, unsigned K, bool Mad, int VB>
ROLLMID_INLINE void runLanes(const T* x, std::ptrdiff_t pitch, yxSize count, T* o1, T* o2) {
    using L = Lanes<T, VB>;
    constexpr yxSize width = yxSize(L::width);
    yxSize j = 0;
    for (; j + width <= count; j += width) {
        windowLanes<T, K, Mad, typename L::V>(x + j, pitch, o1 + j, Mad ? o2 + j : nullptr);
    }
    if constexpr (width > 1) {
        for (; j < count; ++j) {
            windowLanes<T, K, Mad, T>(x + j, pitch, o1 + j, Mad ? o2 + j : nullptr);
        }
    }
}

template <class T, bool Mad, int VB, std::size_t... Ks>
ROLLMID_INLINE void runForK(yxSize K, const T* x, std::ptrdiff_t pitch, yxSize count, T* o1, T* o2,
                            std::index_sequence<Ks...>) {
    ((K == Ks + 1 ? runLanes<T, unsigned(Ks + 1), Mad, VB>(x, pitch, count, o1, o2) : void()), ...);
}

template <class T, bool Mad, int VB>
ROLLMID_INLINE void runAnyK(yxSize K, const T* x, std::ptrdiff_t pitch, yxSize count, T* o1,
                            T* o2) {
    runForK<T, Mad, VB>(K, x, pitch, count, o1, o2, std::make_index_sequence<kMaxNetworkLength>{});
}

template <class T>
using RunFn = void (*)(yxSize K, const T* x, std::ptrdiff_t pitch, yxSize count, T* o1, T* o2);

// The two builds of the kernel (common/isa.h); the job calls the one picked for this CPU.
template <class T, bool Mad>
void runBase(yxSize K, const T* x, std::ptrdiff_t pitch, yxSize count, T* o1, T* o2) {
    runAnyK<T, Mad, yx::isa::kBaseBytes>(K, x, pitch, count, o1, o2);
}

template <class T, bool Mad>
YX_WIDE_TARGET void runWide(yxSize K, const T* x, std::ptrdiff_t pitch, yxSize count, T* o1,
                            T* o2) {
    runAnyK<T, Mad, yx::isa::kWideBytes>(K, x, pitch, count, o1, o2);
}

// One call of the fast way; compute(b, g) fills the outputs of the g neighbouring fibers that
// start at b. Three layouts:
// - contiguous fibers (stride 1): runs along the fiber, a chunk of positions at a time;
// - a few neighbouring strided fibers (stride below kWideStride): copied into contiguous rows,
//   a chunk of positions at a time, computed as above and copied back;
// - many neighbouring fibers: runs across the fibers, one position at a time, over a block of
//   fibers narrow enough that the K rows of a window stay in cache.
// Positions whose window reaches past an end of the fiber or holds a NaN take the plain way.
// The scratch is bounded by the chunk or block, never by the fiber.
template <class T, bool Mad>
class ShortMedianJob {
public:
    static constexpr yxSize kChunk = 1024;              // positions per chunk
    static constexpr yxSize kTile = 64 / sizeof(T);     // strided fibers per tile: a cache line
    static constexpr yxSize kWideStride = 16;           // from here on, runs across fibers
    static constexpr yxSize kBlock = 4096 / sizeof(T);  // fibers per block across

    ShortMedianJob(const T* data, const FiberLayout& fibers, const WindowShape& w, T* out1, T* out2)
        : data_(data), stride_(fibers.stride), len_(fibers.len), w_(w), out1_(out1), out2_(out2),
          kernel_(yx::isa::pick(&runWide<T, Mad>, &runBase<T, Mad>)),
          buf_(std::min(w.K, fibers.len)) {
        const yxSize len = len_;
        const yxSize chunk = std::min(len, kChunk);
        if (stride_ >= kWideStride) {
            rowHasNaN_.resize(w.K);
        } else {
            nans_.reserve(std::size_t(chunk) + w.K);
        }
        if (stride_ > 1 && stride_ < kWideStride) {
            rowCap_ = yxSize(std::min<std::uint64_t>(len, std::uint64_t(kChunk) + w.K - 1));
            tileIn_.resize(std::size_t(kTile) * rowCap_);
            tileOut1_.resize(std::size_t(kTile) * chunk);
            if (Mad) tileOut2_.resize(std::size_t(kTile) * chunk);
        }
    }

    yxSize groupSize() const { return stride_ == 1 ? 1 : stride_ < kWideStride ? kTile : kBlock; }

    void compute(std::uint64_t b, yxSize g) {
        if (stride_ >= kWideStride) {
            acrossFibers(b, g);
            return;
        }
        for (yxSize p0 = 0; p0 < len_; p0 += std::min(kChunk, len_ - p0)) {
            const yxSize p1 = p0 + std::min(kChunk, len_ - p0);
            if (stride_ == 1) {
                chunk(data_ + b, 0, p0, p1, out1_ + b + p0, Mad ? out2_ + b + p0 : nullptr);
            } else {
                tiledChunk(b, g, p0, p1);
            }
        }
    }

private:
    // Position by position over g neighbouring fibers. A window of rows runs through the kernel
    // when it lies inside the fibers and none of its K rows (the g values of one position)
    // holds a NaN; rowHasNaN_ remembers the rows of the current window, row j at j % K.
    void acrossFibers(std::uint64_t b, yxSize g) {
        const PositionRange in = interiorRange(len_, w_);
        auto scanRow = [&](yxSize j) {
            const T* row = data_ + b + fiberOffset(j, stride_);
            int any = 0;
            for (yxSize f = 0; f < g; ++f) any |= std::isnan(row[f]);
            rowHasNaN_[j % w_.K] = any != 0;
            nanRows_ += any != 0;
        };
        std::fill(rowHasNaN_.begin(), rowHasNaN_.end(), false);
        nanRows_ = 0;
        // The rows of position 0's window that come before its newest one.
        const yxSize ahead = yxSize(std::min<std::int64_t>(newestOf(0, w_), len_));
        for (yxSize j = 0; j < ahead; ++j) scanRow(j);
        for (yxSize p = 0; p < len_; ++p) {
            // The row that leaves shares its slot with the row that enters.
            const std::int64_t leaving = oldestOf(p, w_) - 1;
            if (leaving >= 0) nanRows_ -= rowHasNaN_[yxSize(leaving) % w_.K];
            const std::int64_t entering = newestOf(p, w_);
            if (entering < len_) scanRow(yxSize(entering));
            const std::uint64_t at = b + fiberOffset(p, stride_);
            if (p >= in.begin && p < in.end && nanRows_ == 0) {
                kernel_(w_.K, data_ + b + fiberOffset(yxSize(oldestOf(p, w_)), stride_), stride_, g,
                        out1_ + at, Mad ? out2_ + at : nullptr);
                continue;
            }
            for (yxSize f = 0; f < g; ++f) {
                positionShort(data_ + b + f, stride_, len_, p, w_, buf_.data(), out1_[at + f],
                              Mad ? out2_ + at + f : nullptr);
            }
        }
    }

    // Copies the positions v0 .. v1-1 that the windows of p0 .. p1-1 read, of g strided fibers,
    // into rows, computes each row and writes the results back in X's layout.
    void tiledChunk(std::uint64_t b, yxSize g, yxSize p0, yxSize p1) {
        const PositionRange read = readRange(p0, p1, len_, w_);
        const yxSize v0 = read.begin;
        const yxSize v1 = read.end;
        for (yxSize j = v0; j < v1; ++j) {
            const T* src = data_ + b + fiberOffset(j, stride_);
            for (yxSize f = 0; f < g; ++f) tileIn_[std::size_t(f) * rowCap_ + (j - v0)] = src[f];
        }
        const yxSize n = p1 - p0;
        for (yxSize f = 0; f < g; ++f) {
            chunk(&tileIn_[std::size_t(f) * rowCap_], v0, p0, p1, &tileOut1_[std::size_t(f) * n],
                  Mad ? &tileOut2_[std::size_t(f) * n] : nullptr);
        }
        scatter(tileOut1_, out1_, b, g, p0, p1);
        if (Mad) scatter(tileOut2_, out2_, b, g, p0, p1);
    }

    void scatter(const std::vector<T>& tile, T* out, std::uint64_t b, yxSize g, yxSize p0,
                 yxSize p1) const {
        const yxSize n = p1 - p0;
        for (yxSize p = p0; p < p1; ++p) {
            T* dst = out + b + fiberOffset(p, stride_);
            for (yxSize f = 0; f < g; ++f) dst[f] = tile[std::size_t(f) * n + (p - p0)];
        }
    }

    // Positions p0 .. p1-1 of one fiber whose values at positions v0 .. are vals[0 ..]
    // (contiguous); the outputs go to o1[p - p0] and o2[p - p0].
    void chunk(const T* vals, yxSize v0, yxSize p0, yxSize p1, T* o1, T* o2) {
        // Only positions whose windows meet p0 .. p1-1 matter.
        const PositionRange read = readRange(p0, p1, len_, w_);
        const yxSize j0 = std::max(v0, read.begin);
        const yxSize j1 = read.end;
        int anyNaN = 0;
        for (yxSize j = j0; j < j1; ++j) anyNaN |= std::isnan(vals[j - v0]);
        nans_.clear();
        if (anyNaN) {
            for (yxSize j = j0; j < j1; ++j) {
                if (std::isnan(vals[j - v0])) nans_.push_back(j);
            }
        }
        // Interior positions run through the kernel except those whose window holds a NaN.
        const PositionRange in = interiorRange(len_, w_);
        const yxSize lo = std::clamp(in.begin, p0, p1);
        const yxSize hi = std::clamp(in.end, lo, p1);
        plainRange(vals, v0, p0, lo, p0, o1, o2);
        std::int64_t p = lo;
        for (const yxSize q : nans_) {
            const ReachRange reach = reachOf(q, w_);
            const std::int64_t from = std::max<std::int64_t>(reach.begin, p);
            const std::int64_t to = std::min<std::int64_t>(reach.end, hi);
            if (from >= hi) break;
            if (to <= from) continue;
            fastRange(vals, v0, yxSize(p), yxSize(from), p0, o1, o2);
            plainRange(vals, v0, yxSize(from), yxSize(to), p0, o1, o2);
            p = to;
        }
        fastRange(vals, v0, yxSize(p), hi, p0, o1, o2);
        plainRange(vals, v0, hi, p1, p0, o1, o2);
    }

    void fastRange(const T* vals, yxSize v0, yxSize a, yxSize e, yxSize p0, T* o1, T* o2) const {
        if (a >= e) return;
        kernel_(w_.K, vals + (oldestOf(a, w_) - v0), 1, e - a, o1 + (a - p0),
                Mad ? o2 + (a - p0) : nullptr);
    }

    void plainRange(const T* vals, yxSize v0, yxSize a, yxSize e, yxSize p0, T* o1, T* o2) {
        for (yxSize p = a; p < e; ++p) {
            WindowBounds wb = windowBounds(p, len_, w_);
            wb.first -= v0;
            const Gathered g = gatherWindow(vals, 1, wb, w_, buf_.data());
            const T m = bufferMedian(buf_.data(), g);
            o1[p - p0] = m;
            if (Mad) o2[p - p0] = bufferMad(buf_.data(), g, m);
        }
    }

    const T* data_;
    yxSize stride_;
    yxSize len_;
    WindowShape w_;
    T* out1_;
    T* out2_;
    RunFn<T> kernel_;
    std::vector<T> buf_;
    std::vector<yxSize> nans_;
    std::vector<bool> rowHasNaN_;
    yxSize nanRows_ = 0;
    yxSize rowCap_ = 0;
    std::vector<T> tileIn_;
    std::vector<T> tileOut1_;
    std::vector<T> tileOut2_;
};

// The short-family drivers: the moving median into out1 and, with Mad, the median absolute
// deviation from it into out2 (unused without Mad).
template <class T, bool Mad>
void runShort(const T* data, const FiberLayout& fibers, const WindowShape& w, T* out1, T* out2) {
    if (fibers.numel == 0) return;
    if (w.K == 0 || w.K > kMaxNetworkLength) {
        std::vector<T> buf(std::min(w.K, fibers.len));
        forEachFiber(fibers, [&](std::uint64_t b) {
            fiberMedianShort(data + b, fibers, w, buf.data(), out1 + b, Mad ? out2 + b : nullptr);
        });
        return;
    }
    ShortMedianJob<T, Mad> job(data, fibers, w, out1, out2);
    forEachFiberGroup(fibers, job.groupSize(),
                      [&](std::uint64_t b, yxSize g) { job.compute(b, g); });
}

template <class T>
void medianShort(const T* data, const FiberLayout& fibers, const WindowShape& w, T* out1, T*) {
    runShort<T, false>(data, fibers, w, out1, nullptr);
}

template <class T>
void medianMadShort(const T* data, const FiberLayout& fibers, const WindowShape& w, T* out1,
                    T* out2) {
    runShort<T, true>(data, fibers, w, out1, out2);
}

}  // namespace rollmid
