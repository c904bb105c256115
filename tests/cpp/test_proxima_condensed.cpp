// proxima's each-pair-once mode (CondensedJob): X against itself into the condensed triangle,
// each value the bits of all pairs' (X column j, query i) for i < j, for every shape of the
// triangle's cut into parts and pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "proxima/engine/jobs.h"
#include "proxima/entry/nan_flags.h"
#include "proxima/metrics/coscor.h"
#include "proxima/metrics/euclidean.h"
#include "proxima/metrics/lp.h"

namespace qp = quant::proxima;

namespace {

template <class T>
class ProximaCondensed : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
struct PrecisionName {
    template <class T>
    static std::string GetName(int) {
        return sizeof(T) == 8 ? "double" : "float";
    }
};
TYPED_TEST_SUITE(ProximaCondensed, Precisions, PrecisionName);

template <class T>
std::vector<T> uniformPoints(std::size_t values, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<T> x(values);
    for (T& v : x) v = static_cast<T>(u(g));
    return x;
}

template <class T>
std::uint64_t bits(T v) {
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof v);
    return b;
}

// The pairs i < j of all pairs' n-by-n output (query i's row of X columns), row after row.
template <class M>
std::vector<typename M::Value> upperOfAllPairs(const M& metric, const typename M::Value* x,
                                               yxSize n, yxSize d) {
    using T = typename M::Value;
    std::vector<T> all(std::size_t(n) * n);
    qp::runJob(qp::AllPairsJob<M>(x, x, n, n, d, metric, all.data()));
    std::vector<T> upper;
    for (yxSize i = 0; i < n; ++i)
        for (yxSize j = i + 1; j < n; ++j) upper.push_back(all[std::size_t(i) * n + j]);
    return upper;
}

template <class M>
std::vector<typename M::Value> condensed(const M& metric, const typename M::Value* x, yxSize n,
                                         yxSize rows, yxSize d) {
    std::vector<typename M::Value> out(std::size_t(rows) * n - std::size_t(rows) * (rows + 1) / 2,
                                       std::numeric_limits<typename M::Value>::quiet_NaN());
    qp::runJob(qp::CondensedJob<M>(x, n, rows, d, metric, out.data()));
    return out;
}

template <class T>
void expectSameBits(const std::vector<T>& got, const std::vector<T>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t e = 0; e < got.size(); ++e)
        ASSERT_EQ(bits(got[e]), bits(want[e])) << what << " at " << e;
}

// Sizes around the query group (64) and column blocks, and the tiny ones with no pair or one.
constexpr yxSize kSizes[] = {0, 1, 2, 3, 5, 63, 64, 65, 130, 701};

template <class M>
void checkFamily(const M& metric, yxSize d, unsigned seed, const char* name) {
    using T = typename M::Value;
    for (yxSize n : kSizes) {
        const std::vector<T> x = uniformPoints<T>(std::size_t(n) * d, seed + n);
        const std::vector<T> want = upperOfAllPairs(metric, x.data(), n, d);
        expectSameBits(condensed(metric, x.data(), n, n, d), want,
                       (std::string(name) + " n=" + std::to_string(n)).c_str());
    }
}

}  // namespace

// Every family's values through the same tiles: the plain lanes, a power, the inner products
// (pair by pair here, not a matrix product) and odd dimensions that leave partial lanes.
TYPED_TEST(ProximaCondensed, BitsOfAllPairsAboveTheDiagonal) {
    using T = TypeParam;
    for (yxSize d : {1u, 3u, 17u}) {
        checkFamily(qp::Euclidean<T>(), d, 11, "euclidean");
        checkFamily(qp::CityBlock<T>(), d, 12, "cityblock");
        checkFamily(qp::Minkowski<T>(T(3.5)), d, 13, "minkowski");
        checkFamily(qp::CosCor<T>(), d, 14, "coscor");
    }
}

// A family whose pairs are settled by NaN flags: the flags of X serve as both sides'.
TYPED_TEST(ProximaCondensed, NaNFlaggedPairs) {
    using T = TypeParam;
    const yxSize n = 150, d = 4;
    std::vector<T> x = uniformPoints<T>(std::size_t(n) * d, 21);
    for (yxSize j : {0u, 7u, 64u, 149u})
        x[std::size_t(j) * d + 1] = std::numeric_limits<T>::quiet_NaN();
    const qp::NaNFlags<T> flags(x.data(), n, x.data(), n, d);
    const qp::Chebychev<T> metric(flags.x(), n, flags.y(), n);
    const std::vector<T> got = condensed(metric, x.data(), n, n, d);
    expectSameBits(got, upperOfAllPairs(metric, x.data(), n, d), "chebyshev");
    EXPECT_TRUE(std::isnan(got[0]));  // pair (0, 1): point 0 holds a NaN
}

// No coordinates: every pair has the value of two empty points.
TYPED_TEST(ProximaCondensed, NoCoordinates) {
    using T = TypeParam;
    const std::vector<T> none;
    const std::vector<T> got = condensed(qp::Euclidean<T>(), none.data(), 70, 70, 0);
    ASSERT_EQ(got.size(), 70u * 69 / 2);
    for (T v : got) ASSERT_EQ(v, T(0));
}

// A caller may hand the rows over in pieces: rows r0 .. r1 - 1 are the first rows of the
// triangle of the points from r0 on, written where those rows start.
TYPED_TEST(ProximaCondensed, RowsInPieces) {
    using T = TypeParam;
    const yxSize n = 300, d = 5;
    const std::vector<T> x = uniformPoints<T>(std::size_t(n) * d, 31);
    const qp::Euclidean<T> metric;
    const std::vector<T> whole = condensed(metric, x.data(), n, n, d);
    std::vector<T> pieces(whole.size(), std::numeric_limits<T>::quiet_NaN());
    std::size_t at = 0;
    for (yxSize r0 : {0u, 1u, 66u, 67u, 200u, 299u}) {
        static const yxSize ends[] = {1, 66, 67, 200, 299, 300};
        const yxSize r1 =
            *std::find_if(std::begin(ends), std::end(ends), [r0](yxSize e) { return e > r0; });
        const std::vector<T> part =
            condensed(metric, x.data() + std::size_t(r0) * d, n - r0, r1 - r0, d);
        std::copy(part.begin(), part.end(), pieces.begin() + at);
        at += part.size();
    }
    EXPECT_EQ(at, whole.size());
    expectSameBits(pieces, whole, "pieces");
}

// The parts cover the rows once, in order, and hold nearly equal numbers of pairs: each within
// one row's pairs of the average.
TEST(ProximaCondensedParts, EqualPairCounts) {
    const std::vector<double> none;
    for (yxSize n : {2u, 3u, 100u, 1001u, 40000u}) {
        for (std::size_t parts :
             {std::size_t(1), std::size_t(3), std::size_t(7), std::size_t(64)}) {
            qp::CondensedJob<qp::Euclidean<double>> job(none.data(), n, n, 0,
                                                        qp::Euclidean<double>(), nullptr);
            ASSERT_EQ(job.partStart(0, parts), 0u);
            ASSERT_EQ(job.partStart(parts, parts), n);
            const double average = double(job.rowStart(n)) / double(parts);
            for (std::size_t p = 0; p < parts; ++p) {
                const yxSize a = job.partStart(p, parts), b = job.partStart(p + 1, parts);
                ASSERT_LE(a, b);
                const double pairs = double(job.rowStart(b) - job.rowStart(a));
                EXPECT_LE(std::abs(pairs - average), double(n)) << n << " " << parts << " " << p;
            }
        }
    }
}

// The same bits on one thread as on several: the cut into parts depends on the threads, a
// value never does.
TYPED_TEST(ProximaCondensed, ThreadsChangeNoValue) {
    using T = TypeParam;
    const yxSize n = 500, d = 9;
    const std::vector<T> x = uniformPoints<T>(std::size_t(n) * d, 41);
    std::vector<T> one, three;
    tbb::task_arena(1).execute([&] { one = condensed(qp::CityBlock<T>(), x.data(), n, n, d); });
    tbb::task_arena(3).execute([&] { three = condensed(qp::CityBlock<T>(), x.data(), n, n, d); });
    expectSameBits(one, three, "threads");
}
