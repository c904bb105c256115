// The hooks shared by the families whose kernels compare coordinates instead of doing
// arithmetic on them ("che", "ham", "jac"): a NaN would not reach their values by itself, so a
// pair that involves a column holding one is settled from the columns' flags.
#pragma once

#include <algorithm>

#include "proxima/engine/metric.h"
#include "yx/array.h"

namespace quant { namespace proxima {

// Flags from markNaNColumns (entry/nan_flags.h): 0, or a NaN for a column holding one.
template <class T>
struct NaNFlagHooks : MetricHooks<T> {
    static constexpr bool kSettled = true;

    NaNFlagHooks(const T* xFlags, yxSize nx, const T* yFlags, yxSize ny)
        : xNaNFlags(xFlags), yNaNFlags(yFlags), anyFlag(std::any_of(xFlags, xFlags + nx, isFlag) ||
                                                        std::any_of(yFlags, yFlags + ny, isFlag)) {}

    // A flag is 0 or NaN, so "both zero" is the one case in which the coordinates decide; the
    // sum of the two flags is then a NaN, whichever of them is set. Data without any NaN skips
    // the flag reads (the test of anyFlag does not depend on the pair).
    bool settled(yxSize j, yxSize i, T& v) const {
        if (!anyFlag || (xNaNFlags[j] == 0 && yNaNFlags[i] == 0)) return false;
        v = yNaNFlags[i] + xNaNFlags[j];
        return true;
    }

    const T* xNaNFlags;  // nx values
    const T* yNaNFlags;  // ny values
    bool anyFlag;

private:
    static bool isFlag(T f) { return f != 0; }
};

}}  // namespace quant::proxima
