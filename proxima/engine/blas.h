// The BLAS routines proxima calls, through the standard Fortran interface (every argument by
// address, options as single characters), and the two typed calls made of them.
//
// Calling the triangular product from many scheduler workers at once, as the Mahalanobis jobs
// do. What the BLAS in use (Debian's OpenBLAS 0.3.21, pthreads build) was seen to do on 15
// cores:
//  - It is safe: 15 workers calling dtrmv_ at once on their own vectors get results equal bit
//    for bit to serial calls.
//  - There is no small-size cut-off: whenever the library's own thread pool has more than one
//    thread (by default one per core), every trmv call, N = 2 included, is split over that pool.
//    From one thread that costs 0.39 us a call at N = 16 against 0.32 us single-threaded, and
//    6.0 against 1.2 us at N = 48; from every worker at once the pool's threads and the
//    scheduler's compete for the cores (twice as many threads as cores, all busy).
//  - Every call takes a work buffer from one process-wide pool under a mutex, whatever the
//    thread count, so concurrent calls serialise there: 15 callers at N = 16 together finish a
//    call every 1.2 us, one caller alone every 0.32 us.
//  - From N = 17 on, the bits of the result depend on the pool's thread count (the work is
//    split by it), which OPENBLAS_NUM_THREADS sets; they do not depend on who calls or how many
//    call at once.
//  - ThreadSanitizer reports races inside the library between its pool's threads, which hand
//    work over through plain memory flags it cannot see; with a pool of one thread there are
//    none.
// The module leaves the library's thread count alone: it is process-wide, shared with every
// other user of the library in the process and with the gemm below, which wants the pool, so
// changing it would change other code's speed and, for N > 16, its bits. A process that runs
// mostly "mah" does better started with OPENBLAS_NUM_THREADS=1.
#pragma once

#include <cstddef>

extern "C" {
// The trailing std::size_t parameters are the hidden lengths of the CHARACTER arguments that
// gfortran passes; a C-built BLAS ignores them, a Fortran-built one may read them.
void sgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const float* alpha, const float* a, const int* lda, const float* b, const int* ldb,
            const float* beta, float* c, const int* ldc, std::size_t, std::size_t);
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b,
            const int* ldb, const double* beta, double* c, const int* ldc, std::size_t,
            std::size_t);
void strmv_(const char* uplo, const char* trans, const char* diag, const int* n, const float* a,
            const int* lda, float* x, const int* incx, std::size_t, std::size_t, std::size_t);
void dtrmv_(const char* uplo, const char* trans, const char* diag, const int* n,
            const double* a, const int* lda, double* x, const int* incx, std::size_t,
            std::size_t, std::size_t);
}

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
