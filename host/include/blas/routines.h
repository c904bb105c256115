// The standard BLAS routines the host's BLAS library (libqrblas) offers to modules, in the
// Fortran interface: every argument by address, options as single characters. The trailing
// std::size_t parameters are the hidden lengths of the CHARACTER arguments that gfortran passes;
// a C-built BLAS ignores them, a Fortran-built one may read them.
#pragma once

#include <cstddef>

#if defined(YX_BUILDING_QRBLAS)
#define QRBLAS_API __attribute__((visibility("default")))
#else
#define QRBLAS_API
#endif

extern "C" {
QRBLAS_API void sgemm_(const char* transa, const char* transb, const int* m, const int* n,
                       const int* k, const float* alpha, const float* a, const int* lda,
                       const float* b, const int* ldb, const float* beta, float* c, const int* ldc,
                       std::size_t, std::size_t);
QRBLAS_API void dgemm_(const char* transa, const char* transb, const int* m, const int* n,
                       const int* k, const double* alpha, const double* a, const int* lda,
                       const double* b, const int* ldb, const double* beta, double* c,
                       const int* ldc, std::size_t, std::size_t);
QRBLAS_API void strmv_(const char* uplo, const char* trans, const char* diag, const int* n,
                       const float* a, const int* lda, float* x, const int* incx, std::size_t,
                       std::size_t, std::size_t);
QRBLAS_API void dtrmv_(const char* uplo, const char* trans, const char* diag, const int* n,
                       const double* a, const int* lda, double* x, const int* incx, std::size_t,
                       std::size_t, std::size_t);
}
