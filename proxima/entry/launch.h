// Launchers: one job of family M in the call's mode, built on the stack and run in parallel.
#pragma once

#include "proxima/engine/jobs.h"
#include "proxima/entry/call.h"

namespace quant { namespace proxima {

// Every list is alive until the cells are written, in query order, on the calling thread.
template <class M>
void launchRadius(const Call<typename M::Value>& c, const M& metric) {
    using T = typename M::Value;
    RadiusLists<T> lists(c.ny);
    const RadiusJob<M> job(c.x, c.y, c.nx, c.ny, c.d, c.radius, metric, &lists);
    runJob(job);
    for (yxSize i = 0; i < c.ny; ++i) writeRadiusCells(lists[i], i, c.cls, c.distCells, c.idxCells);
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
            const NearestKJob<M> job(c.x, c.y, c.nx, c.ny, c.d, c.k, c.sign, metric, c.dist, c.idx);
            runJob(job);
            return;
        }
        case Mode::Radius:
            launchRadius(c, metric);
            return;
    }
}

}}  // namespace quant::proxima
