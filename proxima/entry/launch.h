// Launchers: one job of family M in the call's mode, built on the stack and run in parallel.
#pragma once

#include "proxima/engine/jobs.h"
#include "proxima/engine/reference.h"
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

// The call's X as a reference of one search: its estimates, where the search can use them, are
// prepared by the search itself; the NaN flags of a family that has them are the launcher's.
template <class M>
Reference<M> referenceOf(const Call<typename M::Value>& c, const M& metric) {
    Reference<M> x(metric, c.d, false);
    if constexpr (M::kSettled)
        x.add(c.x, c.nx, metric.xNaNFlags);
    else
        x.add(c.x, c.nx);
    return x;
}

template <class M>
const typename M::Value* queryFlags(const M& metric) {
    if constexpr (M::kSettled) return metric.yNaNFlags;
    (void)metric;
    return nullptr;
}

// Every list is alive until the cells are written, in query order, on the calling thread.
template <class M>
void launchRadius(const Call<typename M::Value>& c, const M& metric) {
    using T = typename M::Value;
    RadiusLists<T> lists;
    if (c.d == 0) {  // every pair of a query has one value: linear in the output
        lists.resize(c.ny);
        const RadiusJob<M> job(c.x, c.y, c.nx, c.ny, c.d, c.radius, metric, &lists);
        runJob(job);
    } else {
        referenceOf(c, metric).rangeSearch(c.y, c.ny, c.radius, lists, queryFlags(metric));
    }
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
            if (c.d == 0 || c.k == 0) {  // linear in the output (k = 0: no X)
                const NearestKJob<M> job(c.x, c.y, c.nx, c.ny, c.d, c.k, c.sign, metric, c.dist,
                                         c.idx);
                runJob(job);
                return;
            }
            referenceOf(c, metric).search(c.y, c.ny, c.k, c.sign, c.dist, nullptr, c.idx,
                                          queryFlags(metric));
            return;
        }
        case Mode::Radius:
            launchRadius(c, metric);
            return;
        case Mode::Condensed: {
            const CondensedJob<M> job(c.x, c.nx, c.ny, c.d, metric, c.dist);
            runJob(job);
            return;
        }
    }
}

}}  // namespace quant::proxima
