// The fewest-values rule of a rolling call (pandas' min_periods): a position whose window holds
// fewer than minCount values gives NaN in every output. A NaN is no value, a zero of the fill is
// one (it stands for a position of the window), so under zero fill only NaNs can make a window
// short. The rule is applied after the outputs are formed, to the positions just computed, so
// that the values read are still in cache.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/isa.h"
#include "rollmid/window.h"
#include "yx/array.h"

namespace rollmid {

// Whether x[0 .. n-1] or y[0 .. n-1] holds a NaN; the wide build vectorises the test (the
// baseline's comparisons stay scalar).
template <class T>
inline bool anyNaN2(const T* x, const T* y, yxSize n) {
    int any = 0;
    for (yxSize i = 0; i < n; ++i) any |= (x[i] != x[i]) | (y[i] != y[i]);
    return any != 0;
}

template <class T>
bool anyNaNBase(const T* x, const T* y, yxSize n) {
    return anyNaN2(x, y, n);
}

template <class T>
YX_WIDE_TARGET bool anyNaNWide(const T* x, const T* y, yxSize n) {
    return anyNaN2(x, y, n);
}

// Sets positions [p0, p1) of the g neighbouring fibers that start at data[0] (fiber f at
// data[f], position j at data[j * stride]) to NaN in each output where the window holds fewer
// than minCount values; outs[i] is output i laid out as the data. counts is scratch. minCount
// 0 changes nothing.
template <class T>
void keepEnoughValues(const T* data, yxSize stride, yxSize len, yxSize g, const WindowShape& w,
                      yxSize minCount, yxSize p0, yxSize p1, T* const* outs, int nOutputs,
                      std::vector<yxSize>& counts) {
    if (minCount == 0 || p0 >= p1) return;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    auto row = [&](std::int64_t j) { return data + fiberOffset(yxSize(j), stride); };
    counts.assign(g, 0);
    auto add = [&](std::int64_t j, yxSize sign) {
        if (j < 0 || j >= std::int64_t(len)) return;
        const T* r = row(j);
        for (yxSize f = 0; f < g; ++f) counts[f] += sign * yxSize(!std::isnan(r[f]));
    };
    if (w.K > 0) {
        const WindowBounds first = windowBounds(p0, len, w);
        for (yxSize j = first.first; j < first.first + first.count; ++j) add(j, 1);
    }
    auto mark = [&](yxSize p, yxSize f) {
        const std::uint64_t at = fiberOffset(p, stride) + f;
        for (int i = 0; i < nOutputs; ++i) outs[i][at] = nan;
    };
    // Positions whose step keeps the window inside the fiber (nothing to cut, no fill) slide
    // without tests; the others take the general step.
    const PositionRange in = interiorRange(len, w);
    const yxSize a = std::clamp<yxSize>(in.begin + 1, p0 + 1, std::max(p1, p0 + 1));
    const yxSize b = std::clamp<yxSize>(in.end, a, std::max(p1, a));
    auto general = [&](yxSize p) {
        if (p > p0 && w.K > 0) {
            add(oldestOf(p, w) - 1, yxSize(-1));
            add(newestOf(p, w), 1);
        }
        const yxSize fill = w.zeropad ? windowBounds(p, len, w).missing : 0;
        for (yxSize f = 0; f < g; ++f) {
            if (counts[f] + fill < minCount) mark(p, f);
        }
    };
    yxSize p = p0;
    for (; p < std::min(a, p1); ++p) general(p);
    if (g == 1 && stride == 1) {
        // Along a contiguous fiber, runs with no NaN entering or leaving keep the count, which
        // a vectorised test finds for a whole run at once.
        constexpr yxSize kRun = 256;
        const auto anyNaN = yx::isa::pick(&anyNaNWide<T>, &anyNaNBase<T>);
        yxSize c = counts[0];
        while (p < b) {
            const yxSize n = std::min(kRun, b - p);
            const T* enter = row(newestOf(p, w));
            const T* leave = row(oldestOf(p, w) - 1);
            const bool any = anyNaN(enter, leave, n);
            for (yxSize i = 0; i < n; ++i) {
                if (any) {
                    c += yxSize(!std::isnan(enter[i])) - yxSize(!std::isnan(leave[i]));
                } else if (c >= minCount) {
                    break;
                }
                if (c < minCount) mark(p + i, 0);
            }
            p += n;
        }
        counts[0] = c;
    } else {
        for (; p < b; ++p) {
            const T* enter = row(newestOf(p, w));
            const T* leave = row(oldestOf(p, w) - 1);
            for (yxSize f = 0; f < g; ++f) {
                counts[f] += yxSize(!std::isnan(enter[f])) - yxSize(!std::isnan(leave[f]));
                if (counts[f] < minCount) mark(p, f);
            }
        }
    }
    for (; p < p1; ++p) general(p);
}

}  // namespace rollmid
