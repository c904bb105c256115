// libqrblas, the host's BLAS library: the standard routines modules call.
//
// The matrix products (sgemm, dgemm) come from the optimized BLAS the build found: a module calls
// one product for a whole matrix, and that library spreads it over its own thread pool. The
// system build takes the machine's OpenBLAS (Debian's libopenblas); the wheel and the source build
// take scipy-openblas32 from PyPI, shipped inside the package.
//
// The triangular matrix-vector products (strmv, dtrmv) are computed here (trmv.cpp), as the
// reference BLAS's loops. Modules call them once per pair of points, from every scheduler worker
// at once, on vectors of a few dozen elements, where OpenBLAS does badly. Debian's OpenBLAS
// 0.3.21 (pthreads build), measured on 15 cores:
//  - every call takes a work buffer from one process-wide pool under a mutex, so concurrent
//    callers serialise: 15 callers at N = 16 together finish a call every 1.2 us, one caller
//    alone every 0.32 us;
//  - with more than one thread in its pool (one per core by default) every call, N = 2 included,
//    is split over that pool, whose threads then compete with the scheduler's for the cores;
//  - from N = 17 on, the bits of the result depend on that pool's size (OPENBLAS_NUM_THREADS).
// scipy-openblas32 0.3.34 is no better: 10^6 calls at N = 16 (upper, transposed) take 180 ms from
// one caller and 1065 ms from 15 concurrent callers (937 ms with OPENBLAS_NUM_THREADS=1), and at
// N = 64 its bits depend on OPENBLAS_NUM_THREADS. The reference routine is a plain loop with no
// state and no threads: concurrent calls do not interact, nothing oversubscribes the machine, and
// the result depends on nothing but the arguments. Debian's reference BLAS (libblas3) takes 15 ms
// for those 10^6 calls from one caller and 124 ms from 15. The loops here give its bits and its
// speed: timed beside it in one program on 10 cores (10^6 calls at N = 16, upper, transposed, in
// a heavier harness than the figures above), they take 77 ms from one caller where it takes 70,
// and 15 ms from 10 callers where it takes 15. Owning them, rather than opening the reference
// library beside the optimized one, leaves one BLAS to ship and to find at run time, and no
// reference BLAS is needed on the machine (Debian installs whichever BLAS is the system default
// under the reference library's name, libblas.so.3, so that name alone does not find it).
//
// How the products are reached:
//  - scipy-openblas32 prefixes every symbol (scipy_dgemm_), so the products are linked directly
//    (YX_QRBLAS_PREFIX names the prefix);
//  - a system BLAS defines the products under the very names this library exports, which one
//    library cannot both define and call, so that BLAS is opened by its soname
//    (YX_QRBLAS_SONAME) and the products are looked up in it alone (RTLD_LOCAL). It is also
//    linked, so a missing one fails when a module is loaded, as any missing library does, and
//    opening it by soname finds the copy already loaded.
#define YX_BUILDING_QRBLAS
#include "blas/routines.h"

#if defined(YX_QRBLAS_PREFIX)

#define YX_QRBLAS_JOIN2(a, b) a##b
#define YX_QRBLAS_JOIN(a, b) YX_QRBLAS_JOIN2(a, b)
#define YX_QRBLAS_PREFIXED(name) YX_QRBLAS_JOIN(YX_QRBLAS_PREFIX, name)

extern "C" {
void YX_QRBLAS_PREFIXED(sgemm_)(const char*, const char*, const int*, const int*, const int*,
                                const float*, const float*, const int*, const float*, const int*,
                                const float*, float*, const int*, std::size_t, std::size_t);
void YX_QRBLAS_PREFIXED(dgemm_)(const char*, const char*, const int*, const int*, const int*,
                                const double*, const double*, const int*, const double*, const int*,
                                const double*, double*, const int*, std::size_t, std::size_t);
}

namespace {

struct Routines {
    decltype(&sgemm_) sgemm = &YX_QRBLAS_PREFIXED(sgemm_);
    decltype(&dgemm_) dgemm = &YX_QRBLAS_PREFIXED(dgemm_);
};

const Routines& routines() {
    static const Routines linked;
    return linked;
}

}  // namespace

#else

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

template <class Fn>
Fn lookUp(void* handle, const char* name) {
    void* address = dlsym(handle, name);
    if (!address) {
        std::fprintf(stderr, "libqrblas: %s has no %s\n", YX_QRBLAS_SONAME, name);
        std::abort();
    }
    return reinterpret_cast<Fn>(address);
}

struct Routines {
    decltype(&sgemm_) sgemm;
    decltype(&dgemm_) dgemm;

    Routines() {
        void* products = dlopen(YX_QRBLAS_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!products) {
            // Cannot happen once the dependency has loaded; there is no way to report it through
            // the BLAS interface.
            std::fprintf(stderr, "libqrblas: cannot open %s: %s\n", YX_QRBLAS_SONAME, dlerror());
            std::abort();
        }
        sgemm = lookUp<decltype(sgemm)>(products, "sgemm_");
        dgemm = lookUp<decltype(dgemm)>(products, "dgemm_");
    }
};

const Routines& routines() {
    static const Routines loaded;
    return loaded;
}

}  // namespace

#endif

extern "C" {

void sgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const float* alpha, const float* a, const int* lda, const float* b, const int* ldb,
            const float* beta, float* c, const int* ldc, std::size_t la, std::size_t lb) {
    routines().sgemm(transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc, la, lb);
}

void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc, std::size_t la, std::size_t lb) {
    routines().dgemm(transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc, la, lb);
}

}  // extern "C"
