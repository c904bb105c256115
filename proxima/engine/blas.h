// The two typed calls proxima makes of the host's BLAS routines (the standard Fortran interface:
// every argument by address, options as single characters). The host's BLAS library serves the
// triangular product from the reference BLAS, whose routine is safe to call from every scheduler
// worker at once and runs no threads of its own, and the matrix product from an optimized BLAS,
// which may use threads of its own (host/src/blas.cpp has the measurements behind that split).
#pragma once

#include "blas/routines.h"

namespace quant { namespace proxima { namespace blas {

// x = A^T x for A the n-by-n upper triangle (diagonal as stored, leading dimension n) at a;
// n >= 1.
inline void upperTransposedTimes(int n, const float* a, float* x) {
    const int inc = 1;
    strmv_("U", "T", "N", &n, a, &n, x, &inc, 1, 1, 1);
}
inline void upperTransposedTimes(int n, const double* a, double* x) {
    const int inc = 1;
    dtrmv_("U", "T", "N", &n, a, &n, x, &inc, 1, 1, 1);
}

// C = A^T B for A k by m (leading dimension k), B k by n (leading dimension k) and C m by n
// (leading dimension m); m, n, k >= 1.
inline void transposedTimes(int m, int n, int k, const float* a, const float* b, float* c) {
    const float one = 1, zero = 0;
    sgemm_("T", "N", &m, &n, &k, &one, a, &k, b, &k, &zero, c, &m, 1, 1);
}
inline void transposedTimes(int m, int n, int k, const double* a, const double* b, double* c) {
    const double one = 1, zero = 0;
    dgemm_("T", "N", &m, &n, &k, &one, a, &k, b, &k, &zero, c, &m, 1, 1);
}

}}}  // namespace quant::proxima::blas
