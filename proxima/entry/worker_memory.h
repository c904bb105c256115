// The host memory that any thread may ask for: the scratch vectors of compute calls, which run
// on scheduler workers.
#pragma once

#include <cstddef>

#include "yx/array.h"

namespace quant { namespace proxima {

// Not a type of one file on purpose: as one (in an anonymous namespace) it lets GCC compile the
// float Mahalanobis jobs otherwise, and where two NaNs of opposite sign meet in a sum that gives
// the other one's sign (x86 keeps the first operand's NaN).
struct WorkerMemory {
    static void* allocate(std::size_t bytes) { return yxMallocEx(bytes); }
    static void release(void* p) { yxFreeEx(p); }
};

}}  // namespace quant::proxima
