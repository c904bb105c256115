// The parts of a moving-quantile call and of the fewest-values rule (quantile_engine.h).
//
// A part is a range of whole fibers or a segment of one fiber. Every fiber is computed on its
// own, so how the fibers are grouped changes no bit; a segment is computed from the piece of
// its fiber that pieces.h says the median's family needs (whole blocks of K for long windows),
// which gives its positions the whole fiber's bits.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "rollmid/pieces.h"
#include "rollmid/quantile_engine.h"
#include "rollmid/quantile_fiber.h"
#include "rollmid/run_each.h"
#include "rollmid/valid_count.h"

namespace rollmid {
namespace {

// Fibers [first, first + count) counted across blocks (fiber i of block b is b * stride + i),
// positions [s, e) of each.
struct Task {
    std::uint64_t first;
    std::uint64_t count;
    yxSize s;
    yxSize e;
};

std::uint64_t fiberStart(const FiberLayout& fibers, std::uint64_t g) {
    return g / fibers.stride * fibers.span() + g % fibers.stride;
}

std::vector<Task> planTasks(const FiberLayout& fibers, const WindowShape& w, int workers,
                            yxSize minPart) {
    const std::uint64_t F = fibers.fiberCount();
    const yxSize len = fibers.len;
    const std::uint64_t want =
        std::min<std::uint64_t>(std::uint64_t(std::max(workers, 1)) * kPartsPerWorker,
                                fibers.numel / std::max<yxSize>(minPart, 1));
    if (F == 0) return {};
    if (want <= 1) return {{0, F, 0, len}};
    std::vector<Task> tasks;
    if (F >= want) {
        for (std::uint64_t i = 0; i < want; ++i) {
            const std::uint64_t a = F * i / want, b = F * (i + 1) / want;
            tasks.push_back({a, b - a, 0, len});
        }
        return tasks;
    }
    // A segment of fewer positions reads too much beside its own.
    const std::uint64_t fit = len / (std::uint64_t(kSegmentWindows) * std::max<yxSize>(w.K, 1));
    const std::uint64_t segments = std::max<std::uint64_t>(std::min((want + F - 1) / F, fit), 1);
    for (std::uint64_t g = 0; g < F; ++g) {
        for (std::uint64_t i = 0; i < segments; ++i) {
            tasks.push_back({g, 1, yxSize(len * i / segments), yxSize(len * (i + 1) / segments)});
        }
    }
    return tasks;
}

constexpr yxSize kFiberBatch = 16;

// One task of a quantile call, with its own scratch.
template <class T>
class QuantileTask {
public:
    QuantileTask(const T* data, const FiberLayout& fibers, const WindowShape& w,
                 const QuantileSpec& spec, yxSize minCount, T* out, const StopCheck& stopped)
        : data_(data), fibers_(fibers), w_(w), spec_(spec), minCount_(minCount), out_(out),
          stopped_(stopped), outs_(spec.count) {}

    void run(const Task& t) {
        if (t.s == 0 && t.e == fibers_.len) {
            wholeFibers(t);
        } else {
            segment(t);
        }
    }

private:
    // Quantiles of a contiguous fiber v of len positions into o (pitch len, or numel in
    // place), then the fewest-values rule on positions [s, e).
    void fiber(QuantileFiber<T>& job, const T* v, yxSize len, T* o, std::uint64_t pitch, yxSize s,
               yxSize e) {
        job.run(v, o, pitch);
        for (int i = 0; i < spec_.count; ++i) outs_[i] = o + i * pitch;
        keepEnoughValues(v, 1, len, 1, w_, minCount_, s, e, outs_.data(), spec_.count, counts_);
    }

    void wholeFibers(const Task& t) {
        const yxSize len = fibers_.len;
        const std::uint64_t stride = fibers_.stride;
        QuantileFiber<T> job(w_, len, spec_);
        if (stride == 1) {
            for (std::uint64_t g = t.first; g < t.first + t.count; ++g) {
                if (stop()) return;
                fiber(job, data_ + g * len, len, out_ + g * len, fibers_.numel, 0, len);
            }
            return;
        }
        // Strided fibers are copied out a few neighbours at a time: the copies stay in cache,
        // and the transposing copies touch each cache line of X once.
        const std::size_t nq = std::size_t(spec_.count);
        in_.resize(std::size_t(kFiberBatch) * len);
        o_.resize(std::size_t(kFiberBatch) * len * nq);
        for (std::uint64_t g = t.first; g < t.first + t.count;) {
            if (stop()) return;
            const std::uint64_t b = fiberStart(fibers_, g);
            const yxSize n = yxSize(
                std::min<std::uint64_t>({kFiberBatch, t.first + t.count - g, stride - g % stride}));
            for (yxSize p = 0; p < len; ++p) {
                const T* row = data_ + b + p * stride;
                for (yxSize f = 0; f < n; ++f) in_[std::size_t(f) * len + p] = row[f];
            }
            for (yxSize f = 0; f < n; ++f) {
                fiber(job, in_.data() + std::size_t(f) * len, len, o_.data() + f * nq * len, len, 0,
                      len);
            }
            for (std::size_t i = 0; i < nq; ++i) {
                T* dst = out_ + i * fibers_.numel + b;
                for (yxSize p = 0; p < len; ++p) {
                    for (yxSize f = 0; f < n; ++f) {
                        dst[p * stride + f] = o_[(f * nq + i) * len + p];
                    }
                }
            }
            g += n;
        }
    }

    void segment(const Task& t) {
        const std::uint64_t stride = fibers_.stride;
        const std::uint64_t b = fiberStart(fibers_, t.first);
        const PositionRange in = pieceInput(t.s, t.e, fibers_.len, w_, 1);
        const yxSize n = in.end - in.begin;
        const T* piece = data_ + b + in.begin * stride;
        if (stride != 1) {
            in_.resize(n);
            for (yxSize p = 0; p < n; ++p) in_[p] = piece[p * stride];
            piece = in_.data();
        }
        o_.resize(std::size_t(n) * spec_.count);
        QuantileFiber<T> job(w_, n, spec_);
        fiber(job, piece, n, o_.data(), n, t.s - in.begin, t.e - in.begin);
        for (int i = 0; i < spec_.count; ++i) {
            T* dst = out_ + i * std::uint64_t(fibers_.numel) + b;
            const T* src = o_.data() + std::size_t(i) * n;
            for (yxSize p = t.s; p < t.e; ++p) dst[p * stride] = src[p - in.begin];
        }
    }

    // Asked between fibers: a task of long fibers runs for long.
    bool stop() const { return stopped_ && stopped_(); }

    const T* data_;
    FiberLayout fibers_;
    WindowShape w_;
    QuantileSpec spec_;
    yxSize minCount_;
    T* out_;
    const StopCheck& stopped_;
    std::vector<T*> outs_;
    std::vector<yxSize> counts_;
    std::vector<T> in_;
    std::vector<T> o_;
};

}  // namespace

template <class T>
void runQuantiles(const T* data, const FiberLayout& fibers, const WindowShape& w,
                  const QuantileSpec& spec, yxSize minCount, T* out, int workers, yxSize minPart,
                  const StopCheck& stopped) {
    if (fibers.numel == 0 || spec.count == 0) return;
    runEach(planTasks(fibers, w, workers, minPart), workers, stopped, [&](const Task& t) {
        QuantileTask<T>(data, fibers, w, spec, minCount, out, stopped).run(t);
    });
}

// Neighbouring strided fibers are counted together, a row of this many at a time.
constexpr std::uint64_t kCountGroup = 256;

template <class T>
void keepEnough(const T* data, const FiberLayout& fibers, const WindowShape& w, yxSize minCount,
                T* const* outs, int nOutputs, int workers, yxSize minPart,
                const StopCheck& stopped) {
    if (fibers.numel == 0 || minCount == 0) return;
    const std::uint64_t stride = fibers.stride;
    runEach(planTasks(fibers, w, workers, minPart), workers, stopped, [&](const Task& t) {
        std::vector<yxSize> counts;
        std::vector<T*> at(nOutputs);
        for (std::uint64_t g = t.first; g < t.first + t.count;) {
            if (stopped && stopped()) return;
            const std::uint64_t b = fiberStart(fibers, g);
            const std::uint64_t n =
                std::min({kCountGroup, t.first + t.count - g, stride - g % stride});
            for (int i = 0; i < nOutputs; ++i) at[i] = outs[i] + b;
            keepEnoughValues(data + b, fibers.stride, fibers.len, yxSize(n), w, minCount, t.s, t.e,
                             at.data(), nOutputs, counts);
            g += n;
        }
    });
}

template void runQuantiles<float>(const float*, const FiberLayout&, const WindowShape&,
                                  const QuantileSpec&, yxSize, float*, int, yxSize,
                                  const StopCheck&);
template void runQuantiles<double>(const double*, const FiberLayout&, const WindowShape&,
                                   const QuantileSpec&, yxSize, double*, int, yxSize,
                                   const StopCheck&);
template void keepEnough<float>(const float*, const FiberLayout&, const WindowShape&, yxSize,
                                float* const*, int, int, yxSize, const StopCheck&);
template void keepEnough<double>(const double*, const FiberLayout&, const WindowShape&, yxSize,
                                 double* const*, int, int, yxSize, const StopCheck&);

}  // namespace rollmid
