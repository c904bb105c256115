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

#include "support.h"

using yxt::Arr;

namespace {

template <class T>
Arr array(const std::vector<T>& v, std::uint64_t rows, std::uint64_t cols) {
    if constexpr (sizeof(T) == 8)
        return yxt::doubles(v, {rows, cols});
    else
        return yxt::singles(v, {rows, cols});
}

template <class T>
struct Points {
    yxSize d = 0, nx = 0, ny = 0;
    std::vector<T> x, y;  // d by nx, d by ny
    const T* xcol(yxSize j) const { return x.data() + std::size_t(j) * d; }
    const T* ycol(yxSize i) const { return y.data() + std::size_t(i) * d; }
};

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
T refRoot(T v) {
    return static_cast<T>(std::sqrt(static_cast<double>(v)));
}

template <class T>
struct Rec {
    T value;
    yxSize col;
};

// Numbers ascending, NaN after all numbers, ties by column.
template <class T>
bool refBefore(const Rec<T>& a, const Rec<T>& b) {
    const bool an = std::isnan(a.value), bn = std::isnan(b.value);
    if (an != bn) return bn;
    if (!an && a.value != b.value) return a.value < b.value;
    return a.col < b.col;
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
    const T s = static_cast<T>(sign);
    dist.assign(std::size_t(k) * p.ny, 0);
    idx.assign(std::size_t(k) * p.ny, 0);
    for (yxSize i = 0; i < p.ny; ++i) {
        std::vector<Rec<T>> recs;
        for (yxSize j = 0; j < p.nx; ++j) recs.push_back({s * refValue(p.xcol(j), p.ycol(i), p.d, w), j});
        std::sort(recs.begin(), recs.end(), refBefore<T>);
        for (yxSize r = 0; r < k; ++r) {
            dist[std::size_t(i) * k + r] = refRoot(s * recs[r].value);
            idx[std::size_t(i) * k + r] = recs[r].col + 1.0;
        }
    }
}

template <class T>
void refRadius(const Points<T>& p, const T* w, T radius, std::vector<std::vector<T>>& dist,
               std::vector<std::vector<double>>& idx) {
    const T r2 = radius * radius;
    dist.assign(p.ny, {});
    idx.assign(p.ny, {});
    for (yxSize i = 0; i < p.ny; ++i) {
        std::vector<Rec<T>> recs;
        for (yxSize j = 0; j < p.nx; ++j) {
            const T v = refValue(p.xcol(j), p.ycol(i), p.d, w);
            if (v <= r2) recs.push_back({refRoot(v), j});
        }
        std::sort(recs.begin(), recs.end(), refBefore<T>);
        for (const auto& r : recs) {
            dist[i].push_back(r.value);
            idx[i].push_back(r.col + 1.0);
        }
    }
}

// Equal bits, except that any NaN matches any NaN (which payload survives an operation on two
// NaN operands is the processor's business, not the metric's).
template <class T>
bool same(T a, T b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof(T)) == 0;
}

// ---- calling the module ----

struct Mode {
    double k = std::numeric_limits<double>::quiet_NaN();       // NaN: no K
    double radius = std::numeric_limits<double>::quiet_NaN();  // NaN: no radius
};

template <class T>
std::vector<Arr> run(const Points<T>& p, const char* code,
                     const std::common_type_t<std::vector<T>>* w, Mode m,
                     int nlhs = 2) {
    Arr x = array(p.x, p.d, p.nx), y = array(p.y, p.d, p.ny), c = yxt::text(code);
    Arr arg = w ? array(*w, w->size(), 1) : yxt::empty();
    Arr k = std::isnan(m.k) ? yxt::empty() : yxt::scalar(m.k);
    Arr r = std::isnan(m.radius) ? yxt::empty() : yxt::scalar(m.radius);
    return yxt::call("proxima", nlhs, {x.get(), y.get(), c.get(), arg.get(), k.get(), r.get()});
}

template <class T>
::testing::AssertionResult sameBits(const std::vector<T>& got, const std::vector<T>& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " values, expected " << want.size();
    for (std::size_t n = 0; n < got.size(); ++n)
        if (!same(got[n], want[n]))
            return ::testing::AssertionFailure()
                   << "element " << n << ": " << got[n] << ", expected " << want[n];
    return ::testing::AssertionSuccess();
}

template <class T>
std::vector<T> cellValues(const yxArray* cells, yxSize i) {
    const yxArray* row = yx::host::getCell(cells, i);
    EXPECT_NE(row, nullptr);
    if (!row) return {};
    EXPECT_EQ(yxt::dims(row)[0], 1u);
    return yxt::values<T>(row);
}

// ---- data ----

enum class Kind { Uniform, Grid, Special };

template <class T>
T special(std::mt19937& g) {
    const T pool[] = {std::numeric_limits<T>::quiet_NaN(), std::numeric_limits<T>::infinity(),
                      -std::numeric_limits<T>::infinity(), T(-0.0), T(0), T(3e19), T(-2e19),
                      std::numeric_limits<T>::denorm_min(), T(1), T(-1)};
    return pool[std::uniform_int_distribution<int>(0, 9)(g)];
}

template <class T>
std::vector<T> values(std::size_t n, Kind kind, std::mt19937& g) {
    std::uniform_real_distribution<double> u(-1, 1);
    std::uniform_int_distribution<int> small(0, 2), one(0, 29);
    std::vector<T> v(n);
    for (T& e : v) {
        if (kind == Kind::Grid)
            e = T(small(g));
        else if (kind == Kind::Special && one(g) == 0)
            e = special<T>(g);
        else
            e = T(u(g));
    }
    return v;
}

template <class T>
Points<T> points(yxSize d, yxSize nx, yxSize ny, Kind kind, unsigned seed) {
    std::mt19937 g(seed);
    Points<T> p;
    p.d = d;
    p.nx = nx;
    p.ny = ny;
    p.x = values<T>(std::size_t(d) * nx, kind, g);
    p.y = values<T>(std::size_t(d) * ny, kind, g);
    // Some queries repeat a reference point: exact zeros and radius-0 matches.
    for (yxSize i = 0; i < ny && nx > 0; i += 3)
        std::copy_n(p.xcol((i * 7) % nx), d, p.y.begin() + std::size_t(i) * d);
    return p;
}

struct Shape {
    yxSize d, nx, ny;
};

// Tails of every SIMD width and block, empty sets, d = 0, sizes that the scheduler splits, and
// points long enough that queries are packed one at a time.
const Shape kShapes[] = {{1, 1, 1},     {0, 5, 3},   {3, 0, 4},   {3, 4, 0},
                         {3, 13, 21},   {17, 70, 40}, {8, 257, 67}, {2, 1031, 9},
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
// Names the typed cases after their precision.
struct PrecisionName {
    template <class T>
    static std::string GetName(int) {
        return sizeof(T) == 8 ? "double" : "float";
    }
};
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
    forEachCase<T>([](const Points<T>& p, const char* code, const std::vector<T>* w,
                      const std::string& what) {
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
            ASSERT_EQ(yxt::dims(out[0].get()), (std::vector<std::uint64_t>{1, p.ny})) << what;
            for (yxSize i = 0; i < p.ny; ++i) {
                EXPECT_TRUE(sameBits(cellValues<T>(out[0].get(), i), dist[i]))
                    << what << " radius=" << radius << " query " << i;
                EXPECT_EQ(cellValues<double>(out[1].get(), i), idx[i])
                    << what << " radius=" << radius << " query " << i;
            }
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
                EXPECT_TRUE(sameBits(cellValues<T>(one[0].get(), i), cellValues<T>(two[0].get(), i)));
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
    auto infinite = run(p, "euc", nullptr, Mode{std::numeric_limits<double>::quiet_NaN(), double(inf)});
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
