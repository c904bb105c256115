// The four drivers, one per family and output count, behind one signature.
//
// Every driver reads X through the call's FiberLayout and WindowShape and writes the moving
// median to out1 and, when it computes two outputs, the median absolute deviation to out2 (a
// one-output driver leaves out2 alone). Both families give the same values on every call.
#pragma once

#include "rollmid/long_median.h"
#include "rollmid/short_median.h"
#include "rollmid/window.h"
#include "yx/array.h"

namespace rollmid {

template <class T>
using Driver = void (*)(const T* data, const FiberLayout& fibers, const WindowShape& w, T* out1,
                        T* out2);

// Which family computes a call: the long family keeps its windows sorted incrementally and pays
// off above these lengths.
inline bool useLongFamily(const WindowShape& w, int nOutputs) {
    return nOutputs >= 2 ? w.K > 15 : w.K > 11;
}

// Drivers by family (short, long) and output count (one, two).
template <class T>
constexpr Driver<T> kDrivers[2][2] = {{&medianShort<T>, &medianMadShort<T>},
                                      {&medianLong<T>, &medianMadLong<T>}};

template <class T>
Driver<T> driverFor(const WindowShape& w, int nOutputs) {
    return kDrivers<T>[useLongFamily(w, nOutputs) ? 1 : 0][nOutputs >= 2 ? 1 : 0];
}

}  // namespace rollmid
