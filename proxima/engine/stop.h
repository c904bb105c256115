// Seeing a stop of the host's call inside a long scan.
//
// The host stops a call by cancelling the task group context its parallel loops run under
// (yx::host::CallStop); the scheduler then skips the tasks not yet started, but a task already
// running goes on until it returns, and one task may scan the whole of X for many queries. So
// the scans look at their context themselves, once per kStopWork of work done: often enough
// that a stop is seen within milliseconds on the slowest kernels, seldom enough that a look
// (one library call, a relaxed load) costs nothing beside the work between two of them.
#pragma once

#include <cstddef>

#include <tbb/task.h>
#include <tbb/task_group.h>

namespace quant { namespace proxima {

// Units of work between two looks: pair coordinates of the plain kernels (a fraction of a
// nanosecond each in SIMD lanes, tens of nanoseconds for a power function).
constexpr std::size_t kStopWork = std::size_t(1) << 21;

// Whether the task group context this thread runs under has been cancelled; false outside any
// task.
inline bool stopRequested() {
    tbb::task_group_context* context = tbb::task::current_context();
    return context && context->is_group_execution_cancelled();
}

// A scan's looks at its context, made on the thread that runs the scan (its context is its
// task's, which a cancellation of the call's context reaches). Nothing but two counters: the
// scans' hot loops keep them in registers.
class StopPoll {
public:
    // unit: the work of one step (of one pair, say: its family's pairWork).
    explicit StopPoll(std::size_t unit) : unit_(unit) {}

    // Whether the call has been stopped, given the steps done since the last call; looks only
    // once kStopWork has been done since the last look.
    bool operator()(std::size_t steps) {
        done_ += steps * unit_;
        if (done_ < kStopWork) return false;
        done_ = 0;
        return stopRequested();
    }

private:
    std::size_t unit_;
    std::size_t done_ = 0;
};

}}  // namespace quant::proxima
