// Equality of two host arrays as the tests and fuzzers compare module outputs: same class, dims,
// flags and values bit for bit (cells element by element). Header-only, so the fuzzers, which do
// not link the test support library, share it.
#pragma once

#include <cstddef>
#include <cstring>

#include "yx/array.h"
#include "yx/host.h"

namespace yxt {

inline bool sameArray(const yxArray* a, const yxArray* b) {
    if (!a || !b) return a == b;
    if (hostClassId(a) != hostClassId(b) || hostNumDims(a) != hostNumDims(b)) return false;
    if (std::memcmp(hostDims(a), hostDims(b), hostNumDims(a) * sizeof(yxSize)) != 0) return false;
    if (hostIsComplex(a) != hostIsComplex(b) || hostIsSparse(a) != hostIsSparse(b)) return false;
    const yxSize n = yxGetNumberOfElements(a);
    if (hostClassId(a) == yxCELL_CLASS) {
        for (yxSize i = 0; i < n; ++i)
            if (!sameArray(yx::host::getCell(a, i), yx::host::getCell(b, i))) return false;
        return true;
    }
    const std::size_t bytes = std::size_t(n) * yx::host::elementSize(hostClassId(a));
    if (bytes && std::memcmp(hostData(a), hostData(b), bytes) != 0) return false;
    if (bytes && hostIsComplex(a) &&
        std::memcmp(yx::host::imagData(a), yx::host::imagData(b), bytes) != 0)
        return false;
    return true;
}

}  // namespace yxt
