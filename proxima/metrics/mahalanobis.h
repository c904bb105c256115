// Mahalanobis distance ("mah"): the Euclidean length of M^T (x - y), for M the caller's d-by-d
// upper-triangular matrix (column-major; only the upper triangle with the diagonal is read). With
// M M^T = S^-1, for instance M the inverse of S's upper Cholesky factor, it is the Mahalanobis
// distance under the covariance S; preparing M is the caller's business.
#pragma once

#include <cstddef>
#include <new>

#include "proxima/engine/blas.h"
#include "proxima/engine/jobs.h"
#include "proxima/metrics/euclidean.h"
#include "yx/array.h"

namespace quant { namespace proxima {

// The vector for the product, asked of Memory once per compute call and released on every way
// out. Memory::allocate(bytes) gives a block or null, Memory::release(p) takes it back; the
// launcher supplies them, callable from any worker thread. d = 0 needs no vector, so asks for
// none.
template <class T, class Memory>
class MahalanobisScratch {
public:
    explicit MahalanobisScratch(yxSize nDims) {
        if (nDims == 0) return;
        data_ = static_cast<T*>(Memory::allocate(static_cast<std::size_t>(nDims) * sizeof(T)));
        if (!data_) throw std::bad_alloc();
    }
    MahalanobisScratch(const MahalanobisScratch&) = delete;
    MahalanobisScratch& operator=(const MahalanobisScratch&) = delete;
    ~MahalanobisScratch() {
        if (data_) Memory::release(data_);
    }

    T* data() const { return data_; }

private:
    T* data_ = nullptr;
};

// v = the sum of squares of M^T (x - y), the product being the BLAS's; the hooks are the
// Euclidean ones (roots of v, radius squared).
template <class T, class Memory>
struct Mahalanobis : SquaredLengthHooks<T> {
    using Scratch = MahalanobisScratch<T, Memory>;

    explicit Mahalanobis(const T* m) : matrix(m) {}

    // The triangular product: a multiply-add per element of the triangle.
    static std::size_t pairWork(yxSize nDims) {
        return std::size_t(nDims) * (nDims + 1) / 2 + nDims + 1;
    }

    T pair(const T* x, const T* y, yxSize nDims, yxSize, yxSize, Scratch& scratch) const {
        if (nDims == 0) return 0;  // the BLAS would refuse N = LDA = 0
        T* s = scratch.data();
        for (yxSize c = 0; c < nDims; ++c) s[c] = x[c] - y[c];
        blas::upperTransposedTimes(static_cast<int>(nDims), matrix, s);
        // Unrolled by four, still one accumulator fed in coordinate order.
        T acc = 0;
        yxSize c = 0;
        for (; c + 4 <= nDims; c += 4) {
            acc = acc + s[c] * s[c];
            acc = acc + s[c + 1] * s[c + 1];
            acc = acc + s[c + 2] * s[c + 2];
            acc = acc + s[c + 3] * s[c + 3];
        }
        for (; c < nDims; ++c) acc = acc + s[c] * s[c];
        return acc;
    }

    const T* matrix;  // nDims by nDims
};

template <class T, class Memory>
using MahalanobisDistanceTwo = AllPairsJob<Mahalanobis<T, Memory>>;
template <class T, class Memory>
using MahalanobisDistanceKNN = NearestKJob<Mahalanobis<T, Memory>>;
template <class T, class Memory>
using MahalanobisDistanceRadius = RadiusJob<Mahalanobis<T, Memory>>;

}}  // namespace quant::proxima
