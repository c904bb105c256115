// The parts of a time-span call (time_window.h): whole fibers, or stretches of the positions of
// one fiber when there are fewer fibers than parts. Each part slides from its own first window
// (time_slide.h), on a contiguous copy of what it reads when the fiber is strided.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "rollmid/run_each.h"
#include "rollmid/time_slide.h"
#include "rollmid/time_window.h"

namespace rollmid {
namespace {

// Fibers [fiberBegin, fiberEnd), positions [begin, end) of each.
struct TimePart {
    // A part holds either several fibers over all their positions (0 to len) or a single fiber
    // over some of them.
    yxSize fiberBegin, fiberEnd, begin, end;
};

// Needs at least one fiber, because the split into segments divides by the fiber count; runParts
// returns before calling it when there is none.
std::vector<TimePart> planTimeParts(const FiberLayout& fibers, int workers) {
    const yxSize count = fibers.fiberCount();
    const yxSize len = fibers.len;
    // One worker gets a single part. The count is also capped by the data, so that parts average
    // at least kMinPart elements, but never falls below one.
    const yxSize want = std::min<yxSize>(yxSize(workers > 1 ? workers * kPartsPerWorker : 1),
                                         std::max<yxSize>(fibers.numel / kMinPart, 1));
    std::vector<TimePart> plan;
    // Neighbouring parts share a boundary, so they neither overlap nor leave a gap: 10 items in 4
    // parts are cut at 0, 2, 5, 7, 10. The product is formed in 64 bits because total * i may pass
    // 32.
    auto cut = [](yxSize total, yxSize parts, yxSize i) {
        return yxSize(std::uint64_t(total) * i / parts);
    };
    if (count >= want) {
        for (yxSize p = 0; p < want; ++p)
            plan.push_back({cut(count, want, p), cut(count, want, p + 1), 0, len});
        return plan;
    }
    // At least 1 here, since count < want. Rounding down may give fewer parts than wanted: 3
    // fibers and want 8 make 2 segments each, 6 parts.
    const yxSize segments = want / count;
    for (yxSize f = 0; f < count; ++f) {
        for (yxSize p = 0; p < segments; ++p)
            plan.push_back({f, f + 1, cut(len, segments, p), cut(len, segments, p + 1)});
    }
    return plan;
}

// With spec, its quantiles go to out1 (quantile k at k * numel) and out2 is null. A stop is
// asked before each fiber, so that one long part (a single worker's) ends soon too.
template <class T>
void runPart(const T* data, const FiberLayout& fibers, const yxSize* lo, const yxSize* hi,
             const TimeOptions& options, const QuantileSpec* spec, T* out1, T* out2,
             const TimePart& part, const StopCheck& stopped) {
    // The reads of lo[part.begin] and hi[part.end - 1] need at least one position.
    if (part.begin >= part.end) return;
    // As the bounds never move back, the first window's lo and the last window's hi enclose all
    // that the part reads, which may reach outside [begin, end).
    const yxSize first = lo[part.begin];
    const yxSize last = hi[part.end - 1];
    yxSize widest = 0;
    for (yxSize i = part.begin; i < part.end; ++i) widest = std::max(widest, hi[i] - lo[i]);
    TimeSlide<T> slide(widest);
    const std::uint64_t stride = fibers.stride;
    std::vector<T> copy(stride == 1 ? 0 : last - first);
    for (yxSize f = part.fiberBegin; f < part.fiberEnd; ++f) {
        if (stopped && stopped()) return;
        // With stride 3 and len 4, fiber 7 is column 1 of block 2 and starts at 2 * 12 + 1 = 25.
        const std::uint64_t start =
            std::uint64_t(f / stride) * fibers.span() + f % stride;  // the fiber's position 0
        // x[0] is position first of the fiber, not position 0, while lo and hi still count from
        // the fiber's start; so first is handed to the slide too.
        const T* x = data + start + first * stride;
        if (stride != 1) {
            for (yxSize j = 0; j < last - first; ++j) copy[j] = x[j * stride];
            x = copy.data();
        }
        // -0.0 == 0 holds, so only the sign bit tells the zeros apart.
        bool negativeZero = false;
        for (yxSize j = 0; j < last - first; ++j) negativeZero |= x[j] == 0 && std::signbit(x[j]);
        // Results start at part.begin, not at first: with stride 3, start 25 and begin 2, at is
        // 31.
        const std::uint64_t at = start + std::uint64_t(part.begin) * stride;
        if (!spec) {
            slide.run(x, first, lo, hi, part.begin, part.end, options, negativeZero, out1 + at,
                      out2 ? out2 + at : nullptr, stride);
            continue;
        }
        // Each quantile is a slide of its own over the same x, so a strided fiber is copied once
        // however many are asked.
        for (int k = 0; k < spec->count; ++k) {
            const QuantileSpec one{spec->q + k, 1, spec->how};
            slide.run(x, first, lo, hi, part.begin, part.end, options, negativeZero,
                      out1 + std::uint64_t(k) * fibers.numel + at, nullptr, stride, &one);
        }
    }
}

template <class T>
void runParts(const T* data, const FiberLayout& fibers, const yxSize* lo, const yxSize* hi,
              const TimeOptions& options, const QuantileSpec* spec, T* out1, T* out2, int workers,
              const StopCheck& stopped) {
    if (fibers.fiberCount() == 0) return;
    const std::vector<TimePart> plan = planTimeParts(fibers, workers);
    // Parts cover disjoint positions and keep their scratch to themselves, so they write the
    // shared outputs without locks.
    runEach(plan, workers, stopped, [&](const TimePart& part) {
        runPart(data, fibers, lo, hi, options, spec, out1, out2, part, stopped);
    });
}

}  // namespace

template <class T>
void runTimeWindows(const T* data, const FiberLayout& fibers, const yxSize* lo, const yxSize* hi,
                    const TimeOptions& options, int nOutputs, T* out1, T* out2, int workers,
                    const StopCheck& stopped) {
    runParts(data, fibers, lo, hi, options, nullptr, out1, nOutputs >= 2 ? out2 : nullptr, workers,
             stopped);
}

template <class T>
void runTimeQuantiles(const T* data, const FiberLayout& fibers, const yxSize* lo, const yxSize* hi,
                      const TimeOptions& options, const QuantileSpec& spec, T* out, int workers,
                      const StopCheck& stopped) {
    if (spec.count == 0) return;
    // The cast lets T be deduced from this argument; a bare nullptr would not match T*.
    runParts(data, fibers, lo, hi, options, &spec, out, static_cast<T*>(nullptr), workers, stopped);
}

// These match the extern templates of the header; another element type needs an entry in both
// places.
template void runTimeWindows<float>(const float*, const FiberLayout&, const yxSize*, const yxSize*,
                                    const TimeOptions&, int, float*, float*, int, const StopCheck&);
template void runTimeWindows<double>(const double*, const FiberLayout&, const yxSize*,
                                     const yxSize*, const TimeOptions&, int, double*, double*, int,
                                     const StopCheck&);
template void runTimeQuantiles<float>(const float*, const FiberLayout&, const yxSize*,
                                      const yxSize*, const TimeOptions&, const QuantileSpec&,
                                      float*, int, const StopCheck&);
template void runTimeQuantiles<double>(const double*, const FiberLayout&, const yxSize*,
                                       const yxSize*, const TimeOptions&, const QuantileSpec&,
                                       double*, int, const StopCheck&);

}  // namespace rollmid
