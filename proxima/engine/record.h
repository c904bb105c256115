// The ranked record of the nearest-K and radius modes: one candidate X column of one query.
#pragma once

#include "yx/array.h"

namespace quant { namespace proxima {

// I: yxSize for a column of one X, a 64-bit row for results merged over several.
template <class T, class I = yxSize>
struct idxDistProxima {
    T dist;  // ranking value (nearest-K) or distance (radius)
    I idx;   // 0-based X column

    // Ascending distance, every NaN after every number; equal numbers (-0 == +0) and two NaN
    // go by ascending column. A query's records have distinct columns, so this is a strict
    // total order on them and every correct sort gives the same sequence.
    bool operator<(const idxDistProxima& b) const {
        const bool bothNaN = dist != dist && b.dist != b.dist;
        if (dist == b.dist || bothNaN) return idx < b.idx;
        return dist < b.dist || b.dist != b.dist;
    }
};

}}  // namespace quant::proxima
