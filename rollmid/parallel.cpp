// The parts of a parallel rollmid call and the driver calls that compute them (parallel.h).
#include "rollmid/parallel.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "rollmid/drivers.h"
#include "rollmid/pieces.h"

namespace rollmid {
namespace {

// Part i of `count` things cut into `parts`.
yxSize spanStart(yxSize count, yxSize parts, yxSize i) {
    // The product is formed in 64 bits before the division. Consecutive starts tile the range
    // without gap or overlap: 10 things in 3 parts start at 0, 3 and 6, and i = parts gives 10,
    // the end.
    return yxSize(std::uint64_t(count) * i / parts);
}

// Blocks lie one after another in memory, so a run of them is itself a valid layout with the same
// stride and length, and the ordinary driver computes it in place.
template <class T>
void runBlocks(const T* data, const FiberLayout& fibers, const WindowShape& w, int nOutputs,
               T* out1, T* out2, const Part& part) {
    const std::uint64_t first = std::uint64_t(part.begin) * fibers.span();
    const FiberLayout some{(part.end - part.begin) * fibers.span(), fibers.stride, fibers.len};
    driverFor<T>(w, nOutputs)(data + first, some, w, out1 + first, out2 ? out2 + first : nullptr);
}

// Computes positions [begin, end) of every fiber in one block, reading whatever neighbouring
// positions pieceInput adds for the windows at the edges.
template <class T>
void runSegment(const T* data, const FiberLayout& fibers, const WindowShape& w, int nOutputs,
                T* out1, T* out2, const Part& part) {
    const std::uint64_t stride = fibers.stride;
    const std::uint64_t block = std::uint64_t(part.block) * fibers.span();
    PositionRange in = pieceInput(part.begin, part.end, fibers.len, w, nOutputs);
    // This test reads the input values themselves, so the range can grow back to the fiber's start
    // only once the data is known.
    if (in.begin > 0 && pieceNeedsStart(data + block + in.begin * stride,
                                        (in.end - in.begin) * stride, w, nOutputs)) {
        in.begin = 0;
    }
    const yxSize rows = in.end - in.begin;
    const FiberLayout piece{yxSize(rows * stride), yxSize(stride), rows};
    // The output pointer stands at the part's first position, while the input pointer stands at
    // in.begin, which may come earlier.
    const std::uint64_t at = block + part.begin * stride;
    computePiece(data + block + in.begin * stride, piece, in.begin, part.begin, part.end, w,
                 nOutputs, out1 + at, out2 ? out2 + at : nullptr);
}

// Fibers [begin, end) of every block, each copied out on its own row, through the long family.
// They go a few at a time: the copies of kFiberBatch fibers stay in the second-level cache, and
// the transposing copy writes to that many rows only.
constexpr yxSize kFiberBatch = 16;

template <class T>
void runFibers(const T* data, const FiberLayout& fibers, const WindowShape& w, int nOutputs,
               T* out1, T* out2, const Part& part) {
    const yxSize len = fibers.len;
    const std::uint64_t stride = fibers.stride;
    const yxSize most = std::min(kFiberBatch, part.end - part.begin);
    std::vector<T> in(std::size_t(most) * len);
    std::vector<T> o1(in.size());
    // Stays empty for a one-output call; a null out2 is the flag for that throughout.
    std::vector<T> o2(out2 ? in.size() : 0);
    const Driver<T> driver = driverFor<T>(w, nOutputs);
    for (std::uint64_t block = 0; block < fibers.numel; block += fibers.span()) {
        for (yxSize b = part.begin; b < part.end; b += most) {
            const yxSize g = std::min(most, part.end - b);
            const std::uint64_t first = block + b;
            // Positions run outside and fibers inside, so each pass reads neighbouring elements.
            // With len 5, position 3 of fiber 2 lands at index 13.
            for (yxSize p = 0; p < len; ++p) {
                const T* row = data + first + p * stride;
                for (yxSize f = 0; f < g; ++f) in[std::size_t(f) * len + p] = row[f];
            }
            driver(in.data(), FiberLayout{g * len, 1, len}, w, o1.data(),
                   out2 ? o2.data() : nullptr);
            // The inverse copy touches only this part's fibers, so parts running at the same time
            // never write the same element.
            for (yxSize p = 0; p < len; ++p) {
                const std::uint64_t row = first + p * stride;
                for (yxSize f = 0; f < g; ++f) {
                    out1[row + f] = o1[std::size_t(f) * len + p];
                    if (out2) out2[row + f] = o2[std::size_t(f) * len + p];
                }
            }
        }
    }
}

}  // namespace

// Prefers whole blocks, then segments along the fibers, and takes groups of fibers only when
// segments would be too short for the long family.
std::vector<Part> planParts(const FiberLayout& fibers, const WindowShape& w, int nOutputs,
                            int parts, yxSize minPart) {
    const yxSize inner = fibers.stride;
    const yxSize len = fibers.len;
    const yxSize outer = fibers.fiberCount() == 0 ? 0 : fibers.numel / fibers.span();
    // Keeps at least minPart elements per part on average: 1000 elements with minPart 300 give at
    // most 3 parts. A result of 0 or 1 means one part holding everything.
    const yxSize want =
        std::min<yxSize>(yxSize(std::max(parts, 1)), fibers.numel / std::max<yxSize>(minPart, 1));
    if (want <= 1) return {{Part::kBlocks, 0, outer, 0}};
    std::vector<Part> plan;
    auto cut = [&](Part::Kind kind, yxSize count, yxSize n, yxSize block) {
        for (yxSize i = 0; i < n; ++i) {
            plan.push_back({kind, spanStart(count, n, i), spanStart(count, n, i + 1), block});
        }
    };
    if (outer >= want) {
        cut(Part::kBlocks, outer, want, 0);
        return plan;
    }
    // A segment of fewer positions reads too much beside its own.
    const std::uint64_t shortest = std::uint64_t(kSegmentWindows) * std::max<yxSize>(w.K, 1);
    // Here 1 <= outer < want, so this is at least 1. Rounding down may give fewer parts than
    // wanted: 8 over 3 blocks makes 2 segments each, 6 in all.
    const yxSize segments = want / outer;
    if (len / segments >= shortest || inner == 1 || !useLongFamily(w, nOutputs)) {
        // When even one segment is below the shortest length, fit is 0 and is raised to 1, leaving
        // each block whole.
        const yxSize fit = yxSize(std::min<std::uint64_t>(segments, len / shortest));
        for (yxSize b = 0; b < outer; ++b) cut(Part::kSegment, len, std::max<yxSize>(fit, 1), b);
        return plan;
    }
    // Each of these parts spans all blocks, and the cap at inner keeps every part non-empty.
    cut(Part::kFibers, inner, std::min(want, inner), 0);
    return plan;
}

template <class T>
void runParallel(const T* data, const FiberLayout& fibers, const WindowShape& w, int nOutputs,
                 T* out1, T* out2, int workers, yxSize minPart, const StopCheck& stopped) {
    if (fibers.numel == 0) return;
    // The part functions decide by this pointer alone whether to write deviations, so it must be
    // null for one output.
    T* const o2 = nOutputs >= 2 ? out2 : nullptr;
    const std::vector<Part> plan =
        planParts(fibers, w, nOutputs, workers > 1 ? workers * kPartsPerWorker : 1, minPart);
    // Parts share only the input and write disjoint outputs, so their order does not affect the
    // result.
    runEach(plan, workers, stopped, [&](const Part& part) {
        switch (part.kind) {
            case Part::kBlocks:
                runBlocks(data, fibers, w, nOutputs, out1, o2, part);
                break;
            case Part::kSegment:
                runSegment(data, fibers, w, nOutputs, out1, o2, part);
                break;
            case Part::kFibers:
                runFibers(data, fibers, w, nOutputs, out1, o2, part);
                break;
        }
    });
}

// The template's body is visible only here, so other sources can link just these two element
// types.
template void runParallel<float>(const float*, const FiberLayout&, const WindowShape&, int, float*,
                                 float*, int, yxSize, const StopCheck&);
template void runParallel<double>(const double*, const FiberLayout&, const WindowShape&, int,
                                  double*, double*, int, yxSize, const StopCheck&);

}  // namespace rollmid
