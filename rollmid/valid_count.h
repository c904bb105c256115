// The fewest-values rule of a rolling call (pandas' min_periods): a position whose window holds
// fewer than minCount values gives NaN in every output. A NaN is no value, a zero of the fill is
// one (it stands for a position of the window), so under zero fill only NaNs can make a window
// short. The rule is applied after the outputs are formed, to the positions just computed, so
// that the values read are still in cache.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "rollmid/window.h"
#include "yx/array.h"

namespace rollmid {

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
    for (yxSize p = p0; p < p1; ++p) {
        if (p > p0 && w.K > 0) {
            add(oldestOf(p, w) - 1, yxSize(-1));
            add(newestOf(p, w), 1);
        }
        const yxSize fill = w.zeropad ? windowBounds(p, len, w).missing : 0;
        const std::uint64_t at = fiberOffset(p, stride);
        for (yxSize f = 0; f < g; ++f) {
            if (counts[f] + fill >= minCount) continue;
            for (int i = 0; i < nOutputs; ++i) outs[i][at + f] = nan;
        }
    }
}

}  // namespace rollmid
