// The host's triangular products against the system's reference BLAS, bit for bit: every
// uplo/trans/diag case, strides 1, 2 and -1, sizes 0 to 70. The fixture leaves NaN wherever the
// routine must not read (the other triangle, a unit diagonal, the rows past n, the gaps between
// strided elements) and puts zeros in x, which the reference skips over. Skipped where the
// reference library is not installed (Debian: libblas3).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "blas/routines.h"

namespace {

template <class T>
using Trmv = void (*)(const char*, const char*, const char*, const int*, const T*, const int*, T*,
                      const int*, std::size_t, std::size_t, std::size_t);

void* referenceBlas() {
    static void* handle = [] {
        for (const char* path : {"/usr/lib/x86_64-linux-gnu/blas/libblas.so.3",
                                 "/usr/lib64/blas/libblas.so.3", "/usr/lib/blas/libblas.so.3"}) {
            // Local, so its routines do not take the place of the host's in this process.
            if (void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL)) return h;
        }
        return static_cast<void*>(nullptr);
    }();
    return handle;
}

template <class T>
Trmv<T> reference() {
    return reinterpret_cast<Trmv<T>>(
        dlsym(referenceBlas(), sizeof(T) == sizeof(float) ? "strmv_" : "dtrmv_"));
}

template <class T>
Trmv<T> host() {
    if constexpr (sizeof(T) == sizeof(float))
        return &strmv_;
    else
        return &dtrmv_;
}

struct Case {
    char uplo, trans, diag;
    int incx;
};

std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (char uplo : {'U', 'L'})
        for (char trans : {'N', 'T', 'C'})
            for (char diag : {'N', 'U'})
                for (int incx : {1, 2, -1}) cases.push_back({uplo, trans, diag, incx});
    return cases;
}

// A (n by n in an lda = n + 2 column-major array) with normal entries in its triangle and NaN
// everywhere else the routine must not read; x with stride |incx|, some elements zero, NaN in
// the gaps.
template <class T>
struct Problem {
    Problem(const Case& c, int size, std::mt19937& rng)
        : n(size), lda(size + 2), a(std::size_t(lda) * std::max(n, 1), nan()),
          x(std::size_t(std::max(1, (n - 1) * std::abs(c.incx) + 1)), nan()) {
        std::normal_distribution<T> normal;
        std::uniform_int_distribution<int> pick(0, 7);
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const bool inTriangle = c.uplo == 'U' ? i <= j : i >= j;
                if (inTriangle && !(i == j && c.diag == 'U'))
                    a[i + std::size_t(j) * lda] = normal(rng);
            }
        for (int k = 0; k < n; ++k)
            x[std::size_t(k) * std::abs(c.incx)] = pick(rng) == 0 ? T(0) : normal(rng);
    }
    static T nan() { return std::numeric_limits<T>::quiet_NaN(); }

    int n, lda;
    std::vector<T> a, x;
};

std::string describe(const Case& c, int n) {
    return std::string("uplo ") + c.uplo + ", trans " + c.trans + ", diag " + c.diag + ", incx " +
           std::to_string(c.incx) + ", n " + std::to_string(n);
}

template <class T>
class HostTrmvReference : public ::testing::Test {
protected:
    void SetUp() override {
        if (!referenceBlas()) GTEST_SKIP() << "the reference BLAS (libblas3) is not installed";
    }
};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(HostTrmvReference, Types, );

TYPED_TEST(HostTrmvReference, EveryCaseGivesTheReferenceBits) {
    using T = TypeParam;
    const Trmv<T> want = reference<T>(), got = host<T>();
    ASSERT_NE(want, nullptr);
    std::mt19937 rng(2024);
    for (const Case& c : allCases())
        for (int n = 0; n <= 70; ++n) {
            Problem<T> p(c, n, rng);
            std::vector<T> mine = p.x, theirs = p.x;
            got(&c.uplo, &c.trans, &c.diag, &n, p.a.data(), &p.lda, mine.data(), &c.incx, 1, 1, 1);
            want(&c.uplo, &c.trans, &c.diag, &n, p.a.data(), &p.lda, theirs.data(), &c.incx, 1, 1,
                 1);
            ASSERT_EQ(std::memcmp(mine.data(), theirs.data(), mine.size() * sizeof(T)), 0)
                << describe(c, n);
        }
}

// A bad argument stops the program with the reference's message naming its position.
TEST(HostTrmvArguments, BadArgumentStopsNamingIt) {
    double a[4] = {1, 2, 3, 4}, x[2] = {1, 1};
    int n = 2, lda = 2, one = 1, zero = 0, small = 1;
    EXPECT_DEATH(dtrmv_("X", "N", "N", &n, a, &lda, x, &one, 1, 1, 1), "parameter number  1");
    EXPECT_DEATH(dtrmv_("U", "X", "N", &n, a, &lda, x, &one, 1, 1, 1), "parameter number  2");
    EXPECT_DEATH(dtrmv_("U", "N", "X", &n, a, &lda, x, &one, 1, 1, 1), "parameter number  3");
    EXPECT_DEATH(dtrmv_("U", "N", "N", &n, a, &small, x, &one, 1, 1, 1), "parameter number  6");
    EXPECT_DEATH(dtrmv_("U", "N", "N", &n, a, &lda, x, &zero, 1, 1, 1), "parameter number  8");
}

}  // namespace
