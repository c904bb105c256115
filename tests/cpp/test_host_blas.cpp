// The host's BLAS library: the triangular product is the reference BLAS's loop, bit for bit at
// every size (so it depends on no thread count), and gives the serial results when called from
// many threads at once; the matrix product is served.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "blas/routines.h"

namespace {

void trmv(int n, const float* a, float* x) {
    const int inc = 1;
    strmv_("U", "T", "N", &n, a, &n, x, &inc, 1, 1, 1);
}
void trmv(int n, const double* a, double* x) {
    const int inc = 1;
    dtrmv_("U", "T", "N", &n, a, &n, x, &inc, 1, 1, 1);
}

// x := A^T x for the upper triangle of A, each element summed from the diagonal upwards, the
// elements overwritten from the last one down.
template <class T>
void referenceLoop(int n, const T* a, T* x) {
    for (int j = n - 1; j >= 0; --j) {
        T t = x[j] * a[j + j * n];
        for (int i = j - 1; i >= 0; --i) t = t + a[i + j * n] * x[i];
        x[j] = t;
    }
}

template <class T>
struct Problem {
    Problem(int size, unsigned seed) : n(size), a(std::size_t(n) * n), x(n) {
        std::mt19937 rng(seed);
        std::normal_distribution<T> normal;
        for (auto& v : a) v = normal(rng);
        for (auto& v : x) v = normal(rng);
    }
    int n;
    std::vector<T> a, x;
};

template <class T>
class HostBlas : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(HostBlas, Types, );

TYPED_TEST(HostBlas, TriangularProductIsTheReferenceLoop) {
    using T = TypeParam;
    for (int n : {1, 2, 3, 16, 17, 31, 64, 65, 200}) {
        Problem<T> p(n, 7u + unsigned(n));
        std::vector<T> got = p.x, want = p.x;
        trmv(n, p.a.data(), got.data());
        referenceLoop(n, p.a.data(), want.data());
        for (int c = 0; c < n; ++c) ASSERT_EQ(got[c], want[c]) << "n = " << n << ", c = " << c;
    }
}

TYPED_TEST(HostBlas, ConcurrentTriangularProductsGiveTheSerialResults) {
    using T = TypeParam;
    Problem<T> p(48, 3u);
    std::vector<T> serial = p.x;
    trmv(p.n, p.a.data(), serial.data());
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int call = 0; call < 2000; ++call) {
                std::vector<T> x = p.x;
                trmv(p.n, p.a.data(), x.data());
                if (x != serial) ++mismatches[t];
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TYPED_TEST(HostBlas, MatrixProductOfSmallIntegersIsExact) {
    using T = TypeParam;
    // C = A^T B with A 3 by 2 and B 3 by 2, column-major.
    const std::vector<T> a = {1, 2, 3, 4, 5, 6}, b = {1, 0, -1, 2, 1, 0};
    std::vector<T> c(4, T(99));
    const int m = 2, n = 2, k = 3;
    const T one = 1, zero = 0;
    if constexpr (sizeof(T) == sizeof(float))
        sgemm_("T", "N", &m, &n, &k, &one, a.data(), &k, b.data(), &k, &zero, c.data(), &m, 1, 1);
    else
        dgemm_("T", "N", &m, &n, &k, &one, a.data(), &k, b.data(), &k, &zero, c.data(), &m, 1, 1);
    EXPECT_EQ(c, (std::vector<T>{-2, -2, 4, 13}));
}

}  // namespace
