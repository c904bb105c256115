// The triangular matrix-vector products of libqrblas (strmv, dtrmv): the reference BLAS's xTRMV
// loops, in the same order and with the same operations for every uplo/trans/diag case and
// increment, so the results are the reference library's bits (blas.cpp says why the host computes
// these itself). Compiled, like everything else here, without contraction into fused
// multiply-adds, which would change those bits.
#define YX_BUILDING_QRBLAS
#include "blas/routines.h"

#include <cstdio>
#include <cstdlib>

namespace {

bool same(char option, char upper) { return option == upper || option == upper + ('a' - 'A'); }

// x := op(A) x for a triangular A (column-major, leading dimension lda) and the vector x with
// stride incx; a negative stride walks x from its last element, as in the reference routine.
template <class T>
class TriangularProduct {
public:
    TriangularProduct(bool upper, bool transposed, bool unitDiagonal, int n, const T* a, int lda,
                      T* x, int incx)
        : upper_(upper), transposed_(transposed), nonUnit_(!unitDiagonal), n_(n), a_(a), lda_(lda),
          x_(x), incx_(incx) {}

    void compute() const {
        // The first element's offset: for a negative stride, x's storage starts at its last
        // element.
        const long kx = incx_ > 0 ? 0 : -long(n_ - 1) * incx_;
        if (!transposed_) {
            if (upper_)
                upperTimesX(kx);
            else
                lowerTimesX(kx + long(n_ - 1) * incx_);
        } else {
            if (upper_)
                upperTransposedTimesX(kx + long(n_ - 1) * incx_);
            else
                lowerTransposedTimesX(kx);
        }
    }

private:
    T at(long i, long j) const { return a_[i + j * long(lda_)]; }

    // Column by column, left to right; a zero element of x adds nothing (and skips the column, as
    // the reference does, NaNs in it included).
    void upperTimesX(long kx) const {
        long jx = kx;
        for (long j = 0; j < n_; ++j, jx += incx_) {
            if (x_[jx] == T(0)) continue;
            const T temp = x_[jx];
            long ix = kx;
            for (long i = 0; i < j; ++i, ix += incx_) x_[ix] = x_[ix] + temp * at(i, j);
            if (nonUnit_) x_[jx] = x_[jx] * at(j, j);
        }
    }

    // Column by column, right to left, starting from x's last element.
    void lowerTimesX(long kxLast) const {
        long jx = kxLast;
        for (long j = n_ - 1; j >= 0; --j, jx -= incx_) {
            if (x_[jx] == T(0)) continue;
            const T temp = x_[jx];
            long ix = kxLast;
            for (long i = n_ - 1; i > j; --i, ix -= incx_) x_[ix] = x_[ix] + temp * at(i, j);
            if (nonUnit_) x_[jx] = x_[jx] * at(j, j);
        }
    }

    // Each element of x from the last one down: its diagonal term first, then the column upwards.
    void upperTransposedTimesX(long kxLast) const {
        long jx = kxLast;
        for (long j = n_ - 1; j >= 0; --j, jx -= incx_) {
            T temp = x_[jx];
            if (nonUnit_) temp = temp * at(j, j);
            long ix = jx;
            for (long i = j - 1; i >= 0; --i) {
                ix -= incx_;
                temp = temp + at(i, j) * x_[ix];
            }
            x_[jx] = temp;
        }
    }

    // Each element of x from the first one up: its diagonal term first, then the column downwards.
    void lowerTransposedTimesX(long kx) const {
        long jx = kx;
        for (long j = 0; j < n_; ++j, jx += incx_) {
            T temp = x_[jx];
            if (nonUnit_) temp = temp * at(j, j);
            long ix = jx;
            for (long i = j + 1; i < n_; ++i) {
                ix += incx_;
                temp = temp + at(i, j) * x_[ix];
            }
            x_[jx] = temp;
        }
    }

    bool upper_, transposed_, nonUnit_;
    int n_;
    const T* a_;
    int lda_;
    T* x_;
    int incx_;
};

// The reference routine's argument checks, in its order. A bad argument is a caller's error that
// the BLAS interface cannot return; the reference reports it (xerbla) and stops the program.
int badArgument(char uplo, char trans, char diag, int n, int lda, int incx) {
    if (!same(uplo, 'U') && !same(uplo, 'L')) return 1;
    if (!same(trans, 'N') && !same(trans, 'T') && !same(trans, 'C')) return 2;
    if (!same(diag, 'U') && !same(diag, 'N')) return 3;
    if (n < 0) return 4;
    if (lda < (n > 1 ? n : 1)) return 6;
    if (incx == 0) return 8;
    return 0;
}

template <class T>
void trmv(const char* name, const char* uplo, const char* trans, const char* diag, int n,
          const T* a, int lda, T* x, int incx) {
    if (int bad = badArgument(*uplo, *trans, *diag, n, lda, incx)) {
        std::fprintf(stderr, " ** On entry to %s parameter number %2d had an illegal value\n", name,
                     bad);
        std::abort();
    }
    if (n == 0) return;
    TriangularProduct<T>(same(*uplo, 'U'), !same(*trans, 'N'), same(*diag, 'U'), n, a, lda, x, incx)
        .compute();
}

}  // namespace

extern "C" {

void strmv_(const char* uplo, const char* trans, const char* diag, const int* n, const float* a,
            const int* lda, float* x, const int* incx, std::size_t, std::size_t, std::size_t) {
    trmv("STRMV ", uplo, trans, diag, *n, a, *lda, x, *incx);
}

void dtrmv_(const char* uplo, const char* trans, const char* diag, const int* n, const double* a,
            const int* lda, double* x, const int* incx, std::size_t, std::size_t, std::size_t) {
    trmv("DTRMV ", uplo, trans, diag, *n, a, *lda, x, *incx);
}

}  // extern "C"
