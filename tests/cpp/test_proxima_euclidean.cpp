// "euc" and "seu" in the three modes and both precisions, bit for bit against a reference
// written from the arithmetic: one accumulator per pair fed in coordinate order, the root of
// the widened value, candidates ranked on sign * v with NaN last and ties by column.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "proxima_testing.h"
#include "support.h"

using yxt::Arr;

namespace {

using namespace proxima_testing;

// ---- the reference ----

template <class T>
T refValue(const T* x, const T* y, yxSize d, const T* w) {
    T acc = 0;
    for (yxSize c = 0; c < d; ++c) {
        const T diff = x[c] - y[c];
        T term = diff * diff;
        if (w) term = term * w[c];
        acc = acc + term;
    }
    return acc;
}

template <class T>
std::vector<T> refAllPairs(const Points<T>& p, const T* w) {
    std::vector<T> d(std::size_t(p.nx) * p.ny);
    for (yxSize i = 0; i < p.ny; ++i)
        for (yxSize j = 0; j < p.nx; ++j)
            d[std::size_t(i) * p.nx + j] = refRoot(refValue(p.xcol(j), p.ycol(i), p.d, w));
    return d;
}

template <class T>
void refNearest(const Points<T>& p, const T* w, yxSize k, int sign, std::vector<T>& dist,
                std::vector<double>& idx) {
    refNearestLists(
        p.nx, p.ny, k, sign,
        [&](yxSize i, yxSize j) { return refValue(p.xcol(j), p.ycol(i), p.d, w); }, refRoot<T>,
        dist, idx);
}

template <class T>
void refRadius(const Points<T>& p, const T* w, T radius, std::vector<std::vector<T>>& dist,
               std::vector<std::vector<double>>& idx) {
    refRadiusLists(
        p.nx, p.ny, radius * radius,
        [&](yxSize i, yxSize j) { return refValue(p.xcol(j), p.ycol(i), p.d, w); }, refRoot<T>,
        dist, idx);
}

// ---- calling the module ----

template <class T>
std::vector<Arr> run(const Points<T>& p, const char* code,
                     const std::common_type_t<std::vector<T>>* w, Mode m, int nlhs = 2) {
    return callProxima(p, code, w ? array(*w, w->size(), 1) : yxt::empty(), m, nlhs);
}

// ---- data ----

// Tails of every SIMD width and block, empty sets, d = 0, sizes that the scheduler splits, and
// points long enough that queries are packed one at a time.
const Shape kShapes[] = {{1, 1, 1},     {0, 5, 3},    {3, 0, 4},     {3, 4, 0},
                         {3, 13, 21},   {17, 70, 40}, {8, 257, 67},  {2, 1031, 9},
                         {5, 600, 130}, {40, 33, 35}, {17000, 9, 21}};
const Kind kKinds[] = {Kind::Uniform, Kind::Grid, Kind::Special};

std::string describe(const Shape& s, Kind kind, const char* code) {
    std::ostringstream o;
    o << code << " d=" << s.d << " nx=" << s.nx << " ny=" << s.ny << " kind=" << int(kind);
    return o.str();
}

// Weights for "seu": positive, with a zero and, for special data, a negative weight and a NaN.
template <class T>
std::vector<T> weights(yxSize d, Kind kind) {
    std::vector<T> w(d);
    for (yxSize c = 0; c < d; ++c) w[c] = T(0.25) * T(c % 5) + T(0.5);
    if (d > 2) w[1] = 0;
    if (kind == Kind::Special && d > 4) {
        w[3] = T(-0.75);
        w[4] = std::numeric_limits<T>::quiet_NaN();
    }
    return w;
}

template <class T>
class ProximaEuclidean : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(ProximaEuclidean, Precisions, PrecisionName);

// Every (shape, data kind, family) case in one mode: calls check(points, code, weights) with
// weights null for "euc".
template <class T, class Check>
void forEachCase(Check check) {
    unsigned seed = 1;
    for (const Shape& s : kShapes)
        for (Kind kind : kKinds) {
            const Points<T> p = points<T>(s.d, s.nx, s.ny, kind, seed++);
            const std::vector<T> w = weights<T>(s.d, kind);
            check(p, "euc", nullptr, describe(s, kind, "euc"));
            check(p, "seu", &w, describe(s, kind, "seu"));
        }
}

}  // namespace

TYPED_TEST(ProximaEuclidean, AllPairsMatchTheReference) {
    using T = TypeParam;
    forEachCase<T>([](const Points<T>& p, const char* code, const std::vector<T>* w,
                      const std::string& what) {
        auto out = run(p, code, w, Mode{});
        EXPECT_EQ(yxt::dims(out[0].get()), (std::vector<std::uint64_t>{p.nx, p.ny})) << what;
        EXPECT_TRUE(sameBits(yxt::values<T>(out[0].get()), refAllPairs(p, w ? w->data() : nullptr)))
            << what;
    });
}

TYPED_TEST(ProximaEuclidean, NearestKMatchesTheReference) {
    using T = TypeParam;
    forEachCase<T>(
        [](const Points<T>& p, const char* code, const std::vector<T>* w, const std::string& what) {
            for (double k : {1.0, 3.0, 10.0, -1.0, -4.0, double(p.nx), -double(p.nx) - 7}) {
                if (k == 0) continue;
                const yxSize kk = std::min<yxSize>(yxSize(std::fabs(k)), p.nx);
                std::vector<T> dist;
                std::vector<double> idx;
                refNearest(p, w ? w->data() : nullptr, kk, k < 0 ? -1 : 1, dist, idx);
                auto out = run(p, code, w, Mode{k});
                EXPECT_TRUE(sameBits(yxt::values<T>(out[0].get()), dist)) << what << " k=" << k;
                EXPECT_EQ(yxt::values<double>(out[1].get()), idx) << what << " k=" << k;
            }
        });
}

TYPED_TEST(ProximaEuclidean, RadiusMatchesTheReference) {
    using T = TypeParam;
    forEachCase<T>([](const Points<T>& p, const char* code, const std::vector<T>* w,
                      const std::string& what) {
        for (double radius : {0.0, 0.8, 1.5, 1e30, double(std::numeric_limits<T>::infinity())}) {
            std::vector<std::vector<T>> dist;
            std::vector<std::vector<double>> idx;
            refRadius(p, w ? w->data() : nullptr, static_cast<T>(radius), dist, idx);
            auto out = run(p, code, w, Mode{std::numeric_limits<double>::quiet_NaN(), radius});
            expectRadiusLists(out, p.ny, dist, idx, what + " radius=" + std::to_string(radius));
        }
    });
}

// With one output only D is written, and it is the same D.
TYPED_TEST(ProximaEuclidean, OneOutputGivesTheSameDistances) {
    using T = TypeParam;
    const Points<T> p = points<T>(4, 50, 20, Kind::Grid, 99);
    for (Mode m : {Mode{-5}, Mode{std::numeric_limits<double>::quiet_NaN(), 1.0}}) {
        auto two = run(p, "euc", nullptr, m, 2);
        auto one = run(p, "euc", nullptr, m, 1);
        ASSERT_EQ(one.size(), 1u);
        if (hostClassId(one[0].get()) == yxCELL_CLASS) {
            for (yxSize i = 0; i < p.ny; ++i)
                EXPECT_TRUE(
                    sameBits(cellValues<T>(one[0].get(), i), cellValues<T>(two[0].get(), i)));
        } else {
            EXPECT_TRUE(sameBits(yxt::values<T>(one[0].get()), yxt::values<T>(two[0].get())));
        }
    }
}

// Hand-made fixtures for the rules a shared misreading could hide from the reference.
TYPED_TEST(ProximaEuclidean, TiesAndNaNInTheSelection) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    // Distances from the query at 0 (d = 1): 2, 1, NaN, 2, 1, 2, NaN.
    Points<T> p;
    p.d = 1;
    p.nx = 7;
    p.ny = 1;
    p.x = {2, -1, nan, -2, 1, 2, nan};
    p.y = {0};
    struct Case {
        double k;
        std::vector<double> idx;
        std::vector<T> dist;
    };
    const Case cases[] = {
        {1, {2}, {1}},
        {3, {2, 5, 1}, {1, 1, 2}},
        {-2, {1, 4}, {2, 2}},
        {-4, {1, 4, 6, 2}, {2, 2, 2, 1}},
        {6, {2, 5, 1, 4, 6, 3}, {1, 1, 2, 2, 2, nan}},
        {-7, {1, 4, 6, 2, 5, 3, 7}, {2, 2, 2, 1, 1, nan, nan}},
    };
    for (const Case& c : cases) {
        auto out = run(p, "euc", nullptr, Mode{c.k});
        EXPECT_EQ(yxt::values<double>(out[1].get()), c.idx) << "k=" << c.k;
        EXPECT_TRUE(sameBits(yxt::values<T>(out[0].get()), c.dist)) << "k=" << c.k;
    }
    // Radius: ascending, equal distances by column, NaN never admitted.
    auto out = run(p, "euc", nullptr, Mode{std::numeric_limits<double>::quiet_NaN(), 5.0});
    EXPECT_EQ(cellValues<double>(out[1].get(), 0), (std::vector<double>{2, 5, 1, 4, 6}));
}

// v1 < v2 with equal roots: nearest-K keeps the order of v, radius mode orders by column.
TYPED_TEST(ProximaEuclidean, TiesCreatedByTheRoot) {
    using T = TypeParam;
    const T eps = std::numeric_limits<T>::epsilon();
    Points<T> p;
    p.d = 2;
    p.nx = 2;
    p.ny = 1;
    p.x = {1, 1, 1, 0};  // v = 1 + eps and v = 1 with weights (1, eps)
    p.y = {0, 0};
    const std::vector<T> w = {1, eps};
    ASSERT_EQ(refRoot(T(1) + eps), T(1));
    auto knn = run(p, "seu", &w, Mode{2});
    EXPECT_EQ(yxt::values<double>(knn[1].get()), (std::vector<double>{2, 1}));
    EXPECT_EQ(yxt::values<T>(knn[0].get()), (std::vector<T>{1, 1}));
    auto radius = run(p, "seu", &w, Mode{std::numeric_limits<double>::quiet_NaN(), 2.0});
    EXPECT_EQ(cellValues<double>(radius[1].get(), 0), (std::vector<double>{1, 2}));
}

// No scaling: a square that overflows T is +Inf; a radius whose square overflows admits it.
TYPED_TEST(ProximaEuclidean, OverflowAndInfiniteValues) {
    using T = TypeParam;
    const T inf = std::numeric_limits<T>::infinity();
    Points<T> p;
    p.d = 1;
    p.nx = 4;
    p.ny = 1;
    p.x = {T(3e19), inf, -inf, T(1)};
    p.y = {T(0)};
    auto all = run(p, "euc", nullptr, Mode{});
    const std::vector<T> d = yxt::values<T>(all[0].get());
    EXPECT_TRUE(sameBits(d, (std::vector<T>{refRoot(T(3e19) * T(3e19)), inf, inf, T(1)})));
    EXPECT_EQ(std::isinf(d[0]), sizeof(T) == 4);
    // A finite radius never admits +Inf; 1e20 admits it exactly when its square overflows T.
    auto finite = run(p, "euc", nullptr, Mode{std::numeric_limits<double>::quiet_NaN(), 1e20});
    EXPECT_EQ(cellValues<double>(finite[1].get(), 0).size(), sizeof(T) == 4 ? 4u : 2u);
    auto infinite =
        run(p, "euc", nullptr, Mode{std::numeric_limits<double>::quiet_NaN(), double(inf)});
    EXPECT_EQ(cellValues<double>(infinite[1].get(), 0), (std::vector<double>{4, 1, 2, 3}));
}

// A negative weight can make v negative: all pairs stores NaN, nearest-K ranks on the negative v
// and writes NaN, radius mode admits it and lists it after every number.
TYPED_TEST(ProximaEuclidean, NegativeWeightedSums) {
    using T = TypeParam;
    Points<T> p;
    p.d = 2;
    p.nx = 3;
    p.ny = 1;
    p.x = {0, 2, 1, 0, 0, 0};  // v = -4, 1, 0 with weights (1, -1)
    p.y = {0, 0};
    const std::vector<T> w = {1, -1};
    auto all = run(p, "seu", &w, Mode{});
    const std::vector<T> d = yxt::values<T>(all[0].get());
    EXPECT_TRUE(std::isnan(d[0]));
    EXPECT_EQ(d[1], T(1));
    EXPECT_EQ(d[2], T(0));
    auto knn = run(p, "seu", &w, Mode{2});
    EXPECT_EQ(yxt::values<double>(knn[1].get()), (std::vector<double>{1, 3}));
    EXPECT_TRUE(std::isnan(yxt::values<T>(knn[0].get())[0]));
    auto radius = run(p, "seu", &w, Mode{std::numeric_limits<double>::quiet_NaN(), 0.5});
    EXPECT_EQ(cellValues<double>(radius[1].get(), 0), (std::vector<double>{3, 1}));
}

// d = 0: every pair is at distance 0; the largest selection gives +0 too.
TYPED_TEST(ProximaEuclidean, NoCoordinates) {
    using T = TypeParam;
    Points<T> p;
    p.nx = 5;
    p.ny = 2;
    for (double k : {3.0, -3.0}) {
        auto out = run(p, "euc", nullptr, Mode{k});
        EXPECT_EQ(yxt::values<double>(out[1].get()), (std::vector<double>{1, 2, 3, 1, 2, 3}));
        EXPECT_TRUE(sameBits(yxt::values<T>(out[0].get()), std::vector<T>(6, T(0))));
    }
    auto out = run(p, "euc", nullptr, Mode{std::numeric_limits<double>::quiet_NaN(), 0.0});
    EXPECT_EQ(cellValues<double>(out[1].get(), 1), (std::vector<double>{1, 2, 3, 4, 5}));
}
