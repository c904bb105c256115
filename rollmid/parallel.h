// rollmid's drivers on several threads: the same outputs as driverFor(w, nOutputs) on the
// calling thread, bit for bit and signs of zero included, for every worker count.
//
// A call is cut into parts, each an ordinary driver call on what its windows read:
// - blocks of whole `stride` fibers (the fibers that lie interleaved in memory), which no
//   driver looks across;
// - segments of the positions of one such block, as pieces (pieces.h) with their own input
//   range; all the block's fibers stay together, so the short family forms the groups of
//   neighbouring fibers its whole call forms;
// - for the long family only, which computes every fiber on its own, some of the fibers of
//   every block, copied out one fiber after another.
// Parts run on oneTBB within the host's thread cap.
#pragma once

#include <functional>
#include <vector>

#include "rollmid/run_each.h"
#include "rollmid/window.h"
#include "yx/array.h"

namespace rollmid {

// A part of fewer elements costs more in hand-offs than it saves.
constexpr yxSize kMinPart = yxSize(1) << 16;
// Parts per worker: several, so that a worker slowed down (by other processes on its core)
// leaves its later parts to the others.
constexpr int kPartsPerWorker = 4;
// A segment spans at least this many windows: its input adds up to about three windows to it
// (the window itself, widened to whole blocks of K at both ends).
constexpr yxSize kSegmentWindows = 8;

// One part: blocks [begin, end) (kBlocks), positions [begin, end) of every fiber of `block`
// (kSegment), or fibers [begin, end) of every block, counted from 0 to stride - 1 (kFibers).
struct Part {
    enum Kind { kBlocks, kSegment, kFibers };
    Kind kind;
    yxSize begin;
    yxSize end;
    yxSize block;
};

// The parts of a call: at most `parts` of them and numel / minPart, each of about the same size.
std::vector<Part> planParts(const FiberLayout& fibers, const WindowShape& w, int nOutputs,
                            int parts, yxSize minPart = kMinPart);

// What driverFor<T>(w, nOutputs) writes, computed by `workers` threads: 1 runs the driver on
// the calling thread, more cut the call into kPartsPerWorker parts per worker (however many
// cores there are; the host's thread cap bounds the threads that take them). Scratch memory
// is the parts' own; an allocation failure throws std::bad_alloc, and a stop returns early,
// with the outputs partly written.
template <class T>
void runParallel(const T* data, const FiberLayout& fibers, const WindowShape& w, int nOutputs,
                 T* out1, T* out2, int workers, yxSize minPart = kMinPart,
                 const StopCheck& stopped = nullptr);

extern template void runParallel<float>(const float*, const FiberLayout&, const WindowShape&, int,
                                        float*, float*, int, yxSize, const StopCheck&);
extern template void runParallel<double>(const double*, const FiberLayout&, const WindowShape&, int,
                                         double*, double*, int, yxSize, const StopCheck&);

}  // namespace rollmid
