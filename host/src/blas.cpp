// libqrblas, the host's BLAS library: the standard routines modules call, each served by one of
// the BLAS implementations installed on the machine.
//
// The matrix products (sgemm, dgemm) come from the optimized BLAS the build found (OpenBLAS on
// Debian): a module calls one product for a whole matrix, and that library spreads it over its
// own thread pool.
//
// The triangular matrix-vector products (strmv, dtrmv) come from the reference BLAS. Modules call
// them once per pair of points, from every scheduler worker at once, on vectors of a few dozen
// elements. Debian's OpenBLAS 0.3.21 (pthreads build) was measured doing badly there on 15 cores:
//  - every call takes a work buffer from one process-wide pool under a mutex, so concurrent
//    callers serialise: 15 callers at N = 16 together finish a call every 1.2 us, one caller
//    alone every 0.32 us;
//  - with more than one thread in its pool (one per core by default) every call, N = 2 included,
//    is split over that pool, whose threads then compete with the scheduler's for the cores;
//  - from N = 17 on, the bits of the result depend on that pool's size (OPENBLAS_NUM_THREADS).
// The reference routine is a plain loop with no state and no threads: concurrent calls do not
// interact, nothing oversubscribes the machine, and the result depends on nothing but the
// arguments. 10^6 calls at N = 16 from 15 workers take 8 ms, against 120 ms or more for OpenBLAS.
//
// Both libraries define every routine under the same names, so each is opened on its own
// (RTLD_LOCAL) and the routines are looked up in the one that serves them. Both are also linked as
// dependencies of this library, so a missing one fails when a module is loaded, as any missing
// library does, rather than at the first call.
#define YX_BUILDING_QRBLAS
#include "blas/routines.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

void* openLibrary(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Cannot happen once the dependency has loaded; there is no way to report it through the
        // BLAS interface.
        std::fprintf(stderr, "libqrblas: cannot open %s: %s\n", path, dlerror());
        std::abort();
    }
    return handle;
}

template <class Fn>
Fn lookUp(void* handle, const char* path, const char* name) {
    void* address = dlsym(handle, name);
    if (!address) {
        std::fprintf(stderr, "libqrblas: %s has no %s\n", path, name);
        std::abort();
    }
    return reinterpret_cast<Fn>(address);
}

struct Routines {
    decltype(&sgemm_) sgemm;
    decltype(&dgemm_) dgemm;
    decltype(&strmv_) strmv;
    decltype(&dtrmv_) dtrmv;

    Routines() {
        void* products = openLibrary(YX_QRBLAS_PRODUCTS);
        void* triangular = openLibrary(YX_QRBLAS_TRIANGULAR);
        sgemm = lookUp<decltype(sgemm)>(products, YX_QRBLAS_PRODUCTS, "sgemm_");
        dgemm = lookUp<decltype(dgemm)>(products, YX_QRBLAS_PRODUCTS, "dgemm_");
        strmv = lookUp<decltype(strmv)>(triangular, YX_QRBLAS_TRIANGULAR, "strmv_");
        dtrmv = lookUp<decltype(dtrmv)>(triangular, YX_QRBLAS_TRIANGULAR, "dtrmv_");
    }
};

const Routines& routines() {
    static const Routines loaded;
    return loaded;
}

}  // namespace

extern "C" {

void sgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const float* alpha, const float* a, const int* lda, const float* b, const int* ldb,
            const float* beta, float* c, const int* ldc, std::size_t la, std::size_t lb) {
    routines().sgemm(transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc, la, lb);
}

void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b,
            const int* ldb, const double* beta, double* c, const int* ldc, std::size_t la,
            std::size_t lb) {
    routines().dgemm(transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc, la, lb);
}

void strmv_(const char* uplo, const char* trans, const char* diag, const int* n, const float* a,
            const int* lda, float* x, const int* incx, std::size_t lu, std::size_t lt,
            std::size_t ld) {
    routines().strmv(uplo, trans, diag, n, a, lda, x, incx, lu, lt, ld);
}

void dtrmv_(const char* uplo, const char* trans, const char* diag, const int* n,
            const double* a, const int* lda, double* x, const int* incx, std::size_t lu,
            std::size_t lt, std::size_t ld) {
    routines().dtrmv(uplo, trans, diag, n, a, lda, x, incx, lu, lt, ld);
}

}  // extern "C"
