// rollmid's moving quantile and the fewest-values rule, on several threads, for host programs
// (the Python front, the tests). Every fiber is computed on its own, whole or in pieces that
// hold its windows, so the outputs are the same bits for every worker count and every cut.
#pragma once

#include "rollmid/parallel.h"
#include "rollmid/quantile.h"
#include "rollmid/window.h"
#include "yx/array.h"

namespace rollmid {

// The quantiles spec.q of every window of X along its fibers: quantile i of the element at
// linear index j goes to out[i * fibers.numel + j]. A window holding fewer than minCount
// values gives NaN (valid_count.h; 0: no such rule). `workers` as for runParallel; parts of
// fewer than minPart elements are not cut. `stopped` is asked before each part and each run of
// fibers; a stop returns early with the outputs partly written.
template <class T>
void runQuantiles(const T* data, const FiberLayout& fibers, const WindowShape& w,
                  const QuantileSpec& spec, yxSize minCount, T* out, int workers,
                  yxSize minPart = kMinPart, const StopCheck& stopped = nullptr);

// The fewest-values rule alone, applied to nOutputs outputs at out[i * pitch ...] of a call
// already made (the median and its deviation).
template <class T>
void keepEnough(const T* data, const FiberLayout& fibers, const WindowShape& w, yxSize minCount,
                T* const* outs, int nOutputs, int workers, yxSize minPart = kMinPart,
                const StopCheck& stopped = nullptr);

extern template void runQuantiles<float>(const float*, const FiberLayout&, const WindowShape&,
                                         const QuantileSpec&, yxSize, float*, int, yxSize,
                                         const StopCheck&);
extern template void runQuantiles<double>(const double*, const FiberLayout&, const WindowShape&,
                                          const QuantileSpec&, yxSize, double*, int, yxSize,
                                          const StopCheck&);
extern template void keepEnough<float>(const float*, const FiberLayout&, const WindowShape&, yxSize,
                                       float* const*, int, int, yxSize, const StopCheck&);
extern template void keepEnough<double>(const double*, const FiberLayout&, const WindowShape&,
                                        yxSize, double* const*, int, int, yxSize, const StopCheck&);

}  // namespace rollmid
