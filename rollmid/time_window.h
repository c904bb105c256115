// Moving median and median absolute deviation over windows of a time span: samples at times
// t[0..n-1] (monotone, in one integer unit), and the window of position i holds the samples
// whose time lies within the span of t[i], as pandas' rolling over a datetime index forms it.
//
// The windows are given to the slide as per-position bounds [lo[i], hi[i]) that never move
// back (spanBounds makes them). A window's outputs depend on its own samples alone, so parts
// of a fiber are computed from their first window on, and every worker count gives the same
// bits, signs of zero included.
#pragma once

#include <cstdint>

#include "rollmid/parallel.h"
#include "rollmid/quantile.h"
#include "rollmid/window.h"
#include "yx/array.h"

namespace rollmid {

// Which ends of the span a window includes, pandas' words.
enum class Closed { kRight, kLeft, kBoth, kNeither };
inline constexpr const char* kClosedWords[] = {"right", "left", "both", "neither"};

// The Closed of a word; false for a word that is none of kClosedWords.
bool closedFromWord(const char* word, Closed& closed);

// +1 when t never falls, -1 when it never rises (and falls somewhere), 0 otherwise.
int timeOrder(const std::int64_t* t, yxSize n);

// The window of every position, as pandas forms it for a window of `span` time units: trailing,
// (t - span, t] for kRight, or centred on t. Equal times stay in the order of their positions:
// a trailing window closed at its end ends at its own position. t must be monotone
// (timeOrder != 0) and span non-negative.
void spanBounds(const std::int64_t* t, yxSize n, std::int64_t span, Closed closed, bool center,
                yxSize* lo, yxSize* hi);

// How the windows' values are read: NaN left out (omitnan) or making the window NaN, and the
// fewest values other than NaN a window needs for a result (pandas' min_periods).
struct TimeOptions {
    bool omitnan = true;
    yxSize minPeriods = 1;
};

// Median into out1 and, for nOutputs 2, the median absolute deviation into out2, of the windows
// [lo[i], hi[i]) of every fiber of data (all fibers share the bounds), computed by `workers`
// threads. Outputs lie as the input. Throws std::bad_alloc when scratch memory runs out; a stop
// returns early with the outputs partly written.
template <class T>
void runTimeWindows(const T* data, const FiberLayout& fibers, const yxSize* lo, const yxSize* hi,
                    const TimeOptions& options, int nOutputs, T* out1, T* out2, int workers,
                    const StopCheck& stopped = nullptr);

// The quantiles spec.q of the same windows, ranked and combined by quantile.h's rule: quantile k
// of the element at linear index j goes to out[k * fibers.numel + j]; a window of fewer than
// options.minPeriods values (or, without omitnan, holding a NaN) gives NaN.
template <class T>
void runTimeQuantiles(const T* data, const FiberLayout& fibers, const yxSize* lo, const yxSize* hi,
                      const TimeOptions& options, const QuantileSpec& spec, T* out, int workers,
                      const StopCheck& stopped = nullptr);

extern template void runTimeWindows<float>(const float*, const FiberLayout&, const yxSize*,
                                           const yxSize*, const TimeOptions&, int, float*, float*,
                                           int, const StopCheck&);
extern template void runTimeWindows<double>(const double*, const FiberLayout&, const yxSize*,
                                            const yxSize*, const TimeOptions&, int, double*,
                                            double*, int, const StopCheck&);
extern template void runTimeQuantiles<float>(const float*, const FiberLayout&, const yxSize*,
                                             const yxSize*, const TimeOptions&, const QuantileSpec&,
                                             float*, int, const StopCheck&);
extern template void runTimeQuantiles<double>(const double*, const FiberLayout&, const yxSize*,
                                              const yxSize*, const TimeOptions&,
                                              const QuantileSpec&, double*, int, const StopCheck&);

}  // namespace rollmid
