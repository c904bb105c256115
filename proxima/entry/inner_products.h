// All pairs of the inner-product family: D = X^T Y by one BLAS product, then every element turned
// into its distance. No job: the product brings its own blocking and threads.
#pragma once

#include <algorithm>
#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "proxima/engine/blas.h"
#include "proxima/entry/call.h"
#include "proxima/metrics/coscor.h"

namespace quant { namespace proxima {

template <class T>
void launchInnerProductsAllPairs(const Call<T>& c) {
    const std::size_t n = static_cast<std::size_t>(c.nx) * c.ny;
    if (n == 0) return;
    // No coordinates: every product is 0 and every distance 1; the BLAS would refuse K = LDA = 0.
    if (c.d == 0) {
        std::fill(c.dist, c.dist + n, T(1));
        return;
    }
    // The entry keeps nx * ny below 2^31, so nx and ny fit the BLAS's int; d is a row count of X.
    blas::transposedTimes(static_cast<int>(c.nx), static_cast<int>(c.ny), static_cast<int>(c.d),
                          c.x, c.y, c.dist);
    // Elementwise, so splitting it changes no value; a large D is worth several cores.
    T* dist = c.dist;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, std::size_t(1) << 15),
                      [dist](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t e = r.begin(); e != r.end(); ++e)
                              dist[e] = innerProductDistance(dist[e]);
                      });
}

}}  // namespace quant::proxima
