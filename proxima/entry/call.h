// A decoded call: what the entry point hands to the dispatch.
#pragma once

#include "proxima/entry/codes.h"
#include "yx/array.h"

namespace quant { namespace proxima {

// Condensed: X against itself (y is x), rows 0 .. ny - 1 of the pairs i < j of its nx points
// into dist, row after row; only for a caller in the engine's process, not the module's entry.
// Every family computes it pair by pair, the inner-product family too (no matrix product: its
// values then do not depend on the shape of a product).
enum class Mode { AllPairs, NearestK, Radius, Condensed };

template <class T>
struct Call {
    const T* x = nullptr;  // d by nx
    const T* y = nullptr;  // d by ny
    yxSize nx = 0;
    yxSize ny = 0;
    yxSize d = 0;
    MetricCode metric = kUnknownCode;  // the row of the code
    T exponent = 0;                    // ArgKind::Exponent
    const T* arg = nullptr;  // data of the metric argument (the other kinds); null when empty
    yxSize k = 0;            // nx in all-pairs mode
    int sign = 0;            // +1 smallest, -1 largest, 0 without K
    T radius = -1;
    Mode mode = Mode::AllPairs;
    yxClassID cls = yxDOUBLE_CLASS;  // class of X and of output 1
    T* dist = nullptr;               // numeric modes: output 1
    double* idx = nullptr;           // nearest-K: output 2, or null
    yxArray* distCells = nullptr;    // radius mode: output 1
    yxArray* idxCells = nullptr;     // radius mode: output 2, or null
};

}}  // namespace quant::proxima
