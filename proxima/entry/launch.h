// Launchers: one job of family M in the call's mode, built on the stack and run in parallel.
#pragma once

#include <new>
#include <optional>
#include <utility>

#include "proxima/engine/jobs.h"
#include "proxima/entry/call.h"
#include "yx/array.h"

namespace quant { namespace proxima {

// Stores the sorted list of query i as 1-by-n rows into cell i of c.distCells (class c.cls) and,
// when c.idxCells is given, of c.idxCells (1-based X columns as doubles). Calling thread only.
template <class T>
void writeRadiusCells(const RadiusList<T>& list, yxSize i, const Call<T>& c) {
    const yxSize n = static_cast<yxSize>(list.size());
    yxArray* distRow = yxCreateNumericMatrix(1, n, c.cls, yxREAL);
    T* dist = static_cast<T*>(hostData(distRow));
    if (c.idxCells) {
        yxArray* idxRow = yxCreateNumericMatrix(1, n, yxDOUBLE_CLASS, yxREAL);
        double* idx = static_cast<double*>(hostData(idxRow));
        for (yxSize r = 0; r < n; ++r) {
            idx[r] = static_cast<double>(list[r].idx + 1u);
            dist[r] = list[r].dist;
        }
        yxSetCell(c.idxCells, i, idxRow);
    } else {
        for (yxSize r = 0; r < n; ++r) dist[r] = list[r].dist;
    }
    yxSetCell(c.distCells, i, distRow);
}

// The estimates of a call that can skip pairs (engine/estimate.h), or none.
template <class M>
std::optional<Estimates<M>> estimatesFor(const Call<typename M::Value>& c, const M& metric) {
    if constexpr (M::kEstimate) {
        const bool selects = c.mode == Mode::Radius || (c.mode == Mode::NearestK && c.sign > 0);
        // The estimates hold a packed copy of X; without the memory for it the call still runs,
        // evaluating every pair.
        if (selects && Estimates<M>::worthwhile(c.nx, c.ny, c.d) &&
            Estimates<M>::usable(metric, c.d)) {
            try {
                return std::optional<Estimates<M>>(std::in_place, metric, c.x, c.nx, c.d);
            } catch (const std::bad_alloc&) {
            }
        }
    }
    return std::nullopt;
}

template <class M>
const Estimates<M>* pointerTo(const std::optional<Estimates<M>>& e) {
    return e ? &*e : nullptr;
}

// Every list is alive until the cells are written, in query order, on the calling thread.
template <class M>
void launchRadius(const Call<typename M::Value>& c, const M& metric) {
    using T = typename M::Value;
    RadiusLists<T> lists(c.ny);
    const auto estimates = estimatesFor(c, metric);
    const RadiusJob<M> job(c.x, c.y, c.nx, c.ny, c.d, c.radius, metric, &lists,
                           pointerTo(estimates));
    runJob(job);
    // A stopped call's lists are cut short and its outputs discarded: the cells would be a
    // waste of time, which for lists of many records is long.
    if (stopRequested()) return;
    StopPoll stop(1);
    for (yxSize i = 0; i < c.ny; ++i) {
        sortRadiusList(lists[i]);
        writeRadiusCells(lists[i], i, c);
        if (stop(lists[i].size() + 1)) return;
    }
}

template <class M>
void launch(const Call<typename M::Value>& c, const M& metric) {
    switch (c.mode) {
        case Mode::AllPairs: {
            const AllPairsJob<M> job(c.x, c.y, c.nx, c.ny, c.d, metric, c.dist);
            runJob(job);
            return;
        }
        case Mode::NearestK: {
            const auto estimates = estimatesFor(c, metric);
            const NearestKJob<M> job(c.x, c.y, c.nx, c.ny, c.d, c.k, c.sign, metric, c.dist, c.idx,
                                     pointerTo(estimates));
            runJob(job);
            return;
        }
        case Mode::Radius:
            launchRadius(c, metric);
            return;
    }
}

}}  // namespace quant::proxima
