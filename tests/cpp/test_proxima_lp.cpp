// "cit", "min", "che", "ham" and "jac" in the three modes and both precisions, bit for bit
// against a reference written from the arithmetic (one T accumulator or counter per pair fed
// in coordinate order, Minkowski powers in double rounded to T, NaN for a pair that involves a
// column holding a NaN in the comparing families), and fixtures for the rules a shared
// misreading would hide from that reference. Every test leaves no host memory behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "proxima/metrics/lp.h"
#include "proxima/metrics/matching.h"
#include "proxima_testing.h"
#include "support.h"

using yxt::Arr;

namespace {

using namespace proxima_testing;

// A metric code and, for "min", its exponent.
struct Metric {
    const char* code;
    double p = 0;
    bool is(const char* c) const { return std::strcmp(code, c) == 0; }
};

// ---- the reference ----

template <class T>
bool holdsNaN(const T* col, yxSize d) {
    return std::any_of(col, col + d, [](T v) { return std::isnan(v); });
}

template <class T>
T power(T base, T exponent) {
    return static_cast<T>(std::pow(static_cast<double>(base), static_cast<double>(exponent)));
}

template <class T>
T refValue(const Metric& m, const T* x, const T* y, yxSize d) {
    const T nan = std::numeric_limits<T>::quiet_NaN();
    if (m.is("cit") || m.is("min")) {
        T s = 0;
        for (yxSize c = 0; c < d; ++c) {
            const T a = std::fabs(x[c] - y[c]);
            s = s + (m.is("cit") ? a : power(a, T(m.p)));
        }
        return s;
    }
    if (holdsNaN(x, d) || holdsNaN(y, d)) return nan;
    if (m.is("che")) {
        T v = 0;
        for (yxSize c = 0; c < d; ++c)
            if (std::fabs(x[c] - y[c]) > v) v = std::fabs(x[c] - y[c]);
        return v;
    }
    if (m.is("ham")) {
        T count = 0;
        for (yxSize c = 0; c < d; ++c)
            if (x[c] != y[c]) count = count + T(1);
        return count / static_cast<T>(static_cast<double>(d));
    }
    T nonzero = 0, differing = 0;
    for (yxSize c = 0; c < d; ++c)
        if (x[c] != 0 || y[c] != 0) {
            nonzero = nonzero + T(1);
            if (x[c] != y[c]) differing = differing + T(1);
        }
    return d == 0 || nonzero == 0 ? nan : differing / nonzero;
}

// The distance of a pair value, and the bound a radius puts on pair values.
template <class T>
T refDistance(const Metric& m, T v) {
    return m.is("min") ? power(v, T(1) / T(m.p)) : v;
}
template <class T>
T refThreshold(const Metric& m, T radius) {
    return m.is("min") ? power(radius, T(m.p)) : radius;
}

template <class T>
std::vector<T> refAllPairs(const Points<T>& p, const Metric& m) {
    std::vector<T> d(std::size_t(p.nx) * p.ny);
    for (yxSize i = 0; i < p.ny; ++i)
        for (yxSize j = 0; j < p.nx; ++j)
            d[std::size_t(i) * p.nx + j] = refDistance(m, refValue(m, p.xcol(j), p.ycol(i), p.d));
    return d;
}

// Selection on sign * v; D holds the distances of the selected pairs.
template <class T>
void refNearest(const Points<T>& p, const Metric& m, yxSize k, int sign, std::vector<T>& dist,
                std::vector<double>& idx) {
    const T s = static_cast<T>(sign);
    dist.assign(std::size_t(k) * p.ny, 0);
    idx.assign(std::size_t(k) * p.ny, 0);
    for (yxSize i = 0; i < p.ny; ++i) {
        std::vector<Rec<T>> recs;
        for (yxSize j = 0; j < p.nx; ++j)
            recs.push_back({refValue(m, p.xcol(j), p.ycol(i), p.d), j});
        std::sort(recs.begin(), recs.end(), [s](const Rec<T>& a, const Rec<T>& b) {
            return refBefore<T>({s * a.value, a.col}, {s * b.value, b.col});
        });
        for (yxSize r = 0; r < k; ++r) {
            dist[std::size_t(i) * k + r] = refDistance(m, recs[r].value);
            idx[std::size_t(i) * k + r] = recs[r].col + 1.0;
        }
    }
}

// Admission on v, lists ordered by distance.
template <class T>
void refRadius(const Points<T>& p, const Metric& m, T radius, std::vector<std::vector<T>>& dist,
               std::vector<std::vector<double>>& idx) {
    refRadiusLists(
        p.nx, p.ny, refThreshold(m, radius),
        [&](yxSize i, yxSize j) { return refValue(m, p.xcol(j), p.ycol(i), p.d); },
        [&](T v) { return refDistance(m, v); }, dist, idx);
}

// ---- calling the module ----

template <class T>
std::vector<Arr> run(const Points<T>& p, const Metric& m, Mode mode, int nlhs = 2) {
    return callProxima(p, m.code, m.is("min") ? yxt::scalar(m.p) : yxt::empty(), mode, nlhs);
}

// ---- data ----

// Tails of every SIMD width, panel and block, empty sets, d = 0 and sizes the scheduler splits.
const Shape kShapes[] = {{1, 1, 1},    {0, 5, 3},    {3, 0, 4},    {3, 4, 0},     {3, 13, 21},
                         {17, 70, 40}, {8, 257, 67}, {2, 1031, 9}, {5, 600, 130}, {64, 90, 35}};
const Kind kKinds[] = {Kind::Uniform, Kind::Grid, Kind::Binary, Kind::Special};
// Minkowski with exponents above, at and below 1.
const Metric kMetrics[] = {{"cit"}, {"min", 3}, {"min", 1.5}, {"min", 0.5},
                           {"che"}, {"ham"},    {"jac"}};

std::string describe(const Shape& s, Kind kind, const Metric& m) {
    std::ostringstream o;
    o << m.code;
    if (m.is("min")) o << " p=" << m.p;
    o << " d=" << s.d << " nx=" << s.nx << " ny=" << s.ny << " kind=" << int(kind);
    return o.str();
}

// Every test checks that the host has no block or array more, and nothing to reclaim.
template <class T>
class ProximaLp : public NoHostLeftovers {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(ProximaLp, Precisions, PrecisionName);

// Every (shape, data kind, metric) case: check(points, metric, description).
template <class T, class Check>
void forEachCase(const Metric* first, const Metric* last, Check check) {
    unsigned seed = 1;
    for (const Shape& s : kShapes)
        for (Kind kind : kKinds) {
            const Points<T> p = points<T>(s.d, s.nx, s.ny, kind, seed++);
            for (const Metric* m = first; m != last; ++m) check(p, *m, describe(s, kind, *m));
        }
}

template <class T>
void checkAllPairs(const Points<T>& p, const Metric& m, const std::string& what) {
    auto out = run(p, m, Mode{});
    EXPECT_EQ(yxt::dims(out[0].get()), (std::vector<std::uint64_t>{p.nx, p.ny})) << what;
    EXPECT_TRUE(sameBits(yxt::values<T>(out[0].get()), refAllPairs(p, m))) << what;
}

template <class T>
void checkNearest(const Points<T>& p, const Metric& m, const std::string& what) {
    for (double k : {1.0, 3.0, 10.0, -1.0, -4.0, double(p.nx), -double(p.nx) - 7}) {
        if (k == 0) continue;
        const yxSize kk = std::min<yxSize>(yxSize(std::fabs(k)), p.nx);
        std::vector<T> dist;
        std::vector<double> idx;
        refNearest(p, m, kk, k < 0 ? -1 : 1, dist, idx);
        auto out = run(p, m, Mode{k});
        EXPECT_TRUE(sameBits(yxt::values<T>(out[0].get()), dist)) << what << " k=" << k;
        EXPECT_EQ(yxt::values<double>(out[1].get()), idx) << what << " k=" << k;
    }
}

template <class T>
void checkRadius(const Points<T>& p, const Metric& m, const std::string& what) {
    for (double radius : {0.0, 0.5, 1.0, 2.5, 1e30, double(std::numeric_limits<T>::infinity())}) {
        std::vector<std::vector<T>> dist;
        std::vector<std::vector<double>> idx;
        refRadius(p, m, static_cast<T>(radius), dist, idx);
        auto out = run(p, m, Mode{kNone, radius});
        expectRadiusLists(out, p.ny, dist, idx, what + " radius=" + std::to_string(radius));
    }
}

}  // namespace

TYPED_TEST(ProximaLp, AllPairsMatchTheReference) {
    forEachCase<TypeParam>(std::begin(kMetrics), std::end(kMetrics), checkAllPairs<TypeParam>);
}

TYPED_TEST(ProximaLp, NearestKMatchesTheReference) {
    forEachCase<TypeParam>(std::begin(kMetrics), std::end(kMetrics), checkNearest<TypeParam>);
}

TYPED_TEST(ProximaLp, RadiusMatchesTheReference) {
    forEachCase<TypeParam>(std::begin(kMetrics), std::end(kMetrics), checkRadius<TypeParam>);
}

// The exponent is not validated: 1, 2, zero, negative, infinite and NaN exponents all go
// through the power function, in ranking, roots and the radius bound alike.
TYPED_TEST(ProximaLp, EveryExponentGoesThroughThePowerFunction) {
    using T = TypeParam;
    const double inf = std::numeric_limits<double>::infinity();
    const Metric exponents[] = {{"min", 1},  {"min", 2},   {"min", 0},    {"min", -1.5},
                                {"min", 40}, {"min", inf}, {"min", -inf}, {"min", kNone}};
    unsigned seed = 100;
    for (Kind kind : kKinds) {
        const Points<T> p = points<T>(6, 45, 12, kind, seed++);
        for (const Metric& m : exponents) {
            const std::string what = describe(Shape{p.d, p.nx, p.ny}, kind, m);
            checkAllPairs(p, m, what);
            checkNearest(p, m, what);
            checkRadius(p, m, what);
        }
    }
}

// Single-pair fixtures of the comparison rules: +0 equals -0 and counts as zero, infinities
// are numbers, a NaN difference (two equal infinities) poisons the sums but never becomes the
// Chebychev maximum, and Jaccard has no value for two all-zero points.
TYPED_TEST(ProximaLp, PairRules) {
    using T = TypeParam;
    const T inf = std::numeric_limits<T>::infinity(), nan = std::numeric_limits<T>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<T> x, y;
        T cit, che, ham, jac;
    };
    const Case cases[] = {
        {"zero-one", {1, 0, 1, 0}, {1, 1, 0, 0}, 2, 1, T(0.5), T(2) / T(3)},
        {"identical", {3, -1, 2}, {3, -1, 2}, 0, 0, 0, 0},
        {"both all zero", {0, 0, 0}, {0, T(-0.0), 0}, 0, 0, 0, nan},
        {"differ everywhere", {1, 2, 3}, {4, 6, 8}, 12, 5, 1, 1},
        {"zero against two nonzero", {0, 0, 0, 0}, {0, 5, 0, -7}, 12, 7, T(0.5), 1},
        {"signed zeros", {T(-0.0), 1}, {0, 1}, 0, 0, 0, 0},
        {"equal infinities", {inf, 1}, {inf, 3}, nan, 2, T(0.5), T(0.5)},
        {"opposite infinities", {inf, 0}, {-inf, 0}, inf, inf, T(0.5), 1},
        {"infinity against a number", {inf, 2}, {1, 2}, inf, inf, T(0.5), T(0.5)},
        {"a NaN away from the largest difference", {nan, 1, 9}, {0, 1, 0}, nan, nan, nan, nan},
    };
    for (const Case& c : cases) {
        Points<T> p;
        p.d = static_cast<yxSize>(c.x.size());
        p.nx = p.ny = 1;
        p.x = c.x;
        p.y = c.y;
        const std::pair<const char*, T> expected[] = {
            {"cit", c.cit}, {"che", c.che}, {"ham", c.ham}, {"jac", c.jac}};
        for (const auto& [code, value] : expected) {
            auto out = run(p, Metric{code}, Mode{});
            EXPECT_TRUE(sameBits(yxt::values<T>(out[0].get()), {value})) << c.what << " " << code;
        }
    }
}

// A NaN anywhere in a column settles every pair of that column as NaN in the comparing
// families: all pairs stores it, both selections put it last, no radius admits it.
TYPED_TEST(ProximaLp, NaNFlagsSettleWholeColumns) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    Points<T> p;
    p.d = 3;
    p.nx = 4;
    p.ny = 3;
    p.x = {0, 0, 0, 5, nan, 5, 1, 1, 1, 2, 0, 2};  // X column 1 holds a NaN
    p.y = {1, 1, 0, 0, 0, 3, 1, 9, nan};           // Y column 2 holds one
    for (const char* code : {"che", "ham", "jac"}) {
        const Metric m{code};
        auto all = run(p, m, Mode{});
        const std::vector<T> d = yxt::values<T>(all[0].get());
        for (yxSize i = 0; i < p.ny; ++i)
            for (yxSize j = 0; j < p.nx; ++j)
                EXPECT_EQ(std::isnan(d[i * p.nx + j]), j == 1 || i == 2)
                    << code << " j=" << j << " i=" << i;
        for (double k : {4.0, -4.0}) {
            auto knn = run(p, m, Mode{k});
            const std::vector<double> idx = yxt::values<double>(knn[1].get());
            EXPECT_EQ(idx[3], 2.0) << code << " k=" << k;  // query 0: column 2 last
            EXPECT_EQ(std::vector<double>(idx.begin() + 8, idx.end()),
                      (std::vector<double>{1, 2, 3, 4}))
                << code << " k=" << k;  // query 2: all NaN, by column
        }
        auto radius = run(p, m, Mode{kNone, double(std::numeric_limits<T>::infinity())});
        EXPECT_EQ(cellValues<double>(radius[1].get(), 0).size(), 3u) << code;
        EXPECT_EQ(cellValues<double>(radius[1].get(), 2).size(), 0u) << code;
    }
}

// d = 0: every distance is 0 for the sums and the maximum (+0 in both selections, ties by
// column, radius 0 admits everything) and NaN for the comparing shares (no radius admits it).
TYPED_TEST(ProximaLp, NoCoordinates) {
    using T = TypeParam;
    Points<T> p;
    p.nx = 4;
    p.ny = 2;
    const std::vector<double> order = {1, 2, 3, 1, 2, 3};
    for (const Metric& m : {Metric{"cit"}, Metric{"min", 3}, Metric{"che"}}) {
        auto all = run(p, m, Mode{});
        EXPECT_TRUE(sameBits(yxt::values<T>(all[0].get()), std::vector<T>(8, T(0)))) << m.code;
        for (double k : {3.0, -3.0}) {
            auto knn = run(p, m, Mode{k});
            EXPECT_EQ(yxt::values<double>(knn[1].get()), order) << m.code << " k=" << k;
            EXPECT_TRUE(sameBits(yxt::values<T>(knn[0].get()), std::vector<T>(6, T(0))))
                << m.code << " k=" << k;
        }
        auto radius = run(p, m, Mode{kNone, 0.0});
        EXPECT_EQ(cellValues<double>(radius[1].get(), 1), (std::vector<double>{1, 2, 3, 4}));
    }
    for (const char* code : {"ham", "jac"}) {
        auto all = run(p, Metric{code}, Mode{});
        for (T v : yxt::values<T>(all[0].get())) EXPECT_TRUE(std::isnan(v)) << code;
        for (double k : {3.0, -3.0}) {
            auto knn = run(p, Metric{code}, Mode{k});
            EXPECT_EQ(yxt::values<double>(knn[1].get()), order) << code << " k=" << k;
        }
        auto radius = run(p, Metric{code}, Mode{kNone, double(std::numeric_limits<T>::infinity())});
        EXPECT_EQ(cellValues<double>(radius[1].get(), 0).size(), 0u) << code;
    }
}

// The largest selection negates values for the heap and back: a distance 0 comes out as +0.
TYPED_TEST(ProximaLp, LargestSelectionGivesPositiveZero) {
    using T = TypeParam;
    Points<T> p;
    p.d = 2;
    p.nx = 3;
    p.ny = 1;
    p.x = {1, 0, 3, 2, 1, 0};  // columns 0 and 2 equal the query
    p.y = {1, 0};
    for (const Metric& m : kMetrics) {
        auto out = run(p, m, Mode{-3});
        const std::vector<T> d = yxt::values<T>(out[0].get());
        EXPECT_EQ(yxt::values<double>(out[1].get()), (std::vector<double>{2, 1, 3})) << m.code;
        EXPECT_TRUE(sameBits(std::vector<T>(d.begin() + 1, d.end()), {T(0), T(0)})) << m.code;
    }
}

// One accumulator of type T: 1 + eps/2 + eps/2 stays 1, where any wider sum would not.
TYPED_TEST(ProximaLp, SumsAccumulateInThePrecisionOfTheData) {
    using T = TypeParam;
    const T half = std::numeric_limits<T>::epsilon() / 2;
    Points<T> p;
    p.d = 3;
    p.nx = p.ny = 1;
    p.x = {1, half, half};
    p.y = {0, 0, 0};
    for (const Metric& m : {Metric{"cit"}, Metric{"min", 1}}) {
        auto out = run(p, m, Mode{});
        EXPECT_TRUE(sameBits(yxt::values<T>(out[0].get()), {T(1)})) << m.code;
    }
}

// Single precision: each power is the double power rounded to float (not a float product or
// powf), and the root's exponent is the float quotient 1/p (not the double one). Columns
// (a, a) against the origin, so that the root does not land on a itself; the fixture holds
// columns that tell each of these apart.
TEST(ProximaLpFloat, MinkowskiPowersAreDoublePowersRoundedToFloat) {
    const float p = 3, inv = 1.0f / p;
    Points<float> pts;
    pts.d = 2;
    pts.ny = 1;
    pts.y = {0, 0};
    std::vector<float> wanted;
    int byProduct = 0, byPowf = 0, byDoubleInverse = 0;
    for (int n = 0; n < 4000; ++n) {
        const float a = 1.0f + float(n) * 0x1p-13f;
        pts.x.insert(pts.x.end(), {a, a});
        const float v = power(a, p) + power(a, p);
        wanted.push_back(power(v, inv));
        byProduct += power(a * a * a + a * a * a, inv) != wanted.back();
        byPowf += power(std::pow(a, p) + std::pow(a, p), inv) != wanted.back();
        byDoubleInverse += float(std::pow(double(v), 1.0 / 3)) != wanted.back();
    }
    pts.nx = static_cast<yxSize>(wanted.size());
    ASSERT_GT(byProduct, 0);
    ASSERT_GT(byPowf, 0);
    ASSERT_GT(byDoubleInverse, 0);
    auto out = run(pts, Metric{"min", 3}, Mode{});
    EXPECT_TRUE(sameBits(yxt::values<float>(out[0].get()), wanted));
}

// The radius bound is radius^p in T, formed like the terms: a point exactly at the radius is in,
// the next float beyond it is out.
TYPED_TEST(ProximaLp, MinkowskiRadiusBoundIsThePowerOfTheRadius) {
    using T = TypeParam;
    const T r = T(0.7);
    Points<T> p;
    p.d = 1;
    p.nx = 2;
    p.ny = 1;
    p.x = {r, std::nextafter(r, T(1))};
    p.y = {0};
    ASSERT_NE(power(p.x[0], T(3)), power(p.x[1], T(3)));
    auto out = run(p, Metric{"min", 3}, Mode{kNone, double(r)});
    EXPECT_EQ(cellValues<double>(out[1].get(), 0), (std::vector<double>{1}));
}

// Jaccard counts in T: in single precision both counters stop at 2^24, so with 2^24 + 2
// coordinates, all nonzero and 2^23 + 2 of them differing, the share is (2^23 + 2) / 2^24.
TEST(ProximaLpFloat, JaccardCountersAreFloatCounters) {
    const std::size_t d = (std::size_t(1) << 24) + 2;
    std::vector<float> x(d, 1.0f), y(d, 2.0f);
    std::fill_n(y.begin(), std::size_t(1) << 23, 1.0f);  // the first 2^23 coordinates equal
    Arr ax(yx::host::wrapArray(yxSINGLE_CLASS, {d, 1}, x.data()));
    Arr ay(yx::host::wrapArray(yxSINGLE_CLASS, {d, 1}, y.data()));
    Arr code = yxt::text("jac"), none = yxt::empty();
    auto out = yxt::call("proxima", 1,
                         {ax.get(), ay.get(), code.get(), none.get(), none.get(), none.get()});
    EXPECT_EQ(yxt::values<float>(out[0].get()), (std::vector<float>{(0x1p23f + 2) / 0x1p24f}));
}

// The flag arrays come from host memory, X's first: when either cannot be had the call fails
// with the host's error and nothing stays allocated, in every mode.
TYPED_TEST(ProximaLp, FlagAllocationFailureLeavesNothingBehind) {
    using T = TypeParam;
    const Points<T> p = points<T>(3, 5, 7, Kind::Grid, 7);
    for (const char* code : {"che", "ham", "jac"})
        for (Mode m : {Mode{}, Mode{2}, Mode{kNone, 1.0}})
            for (long long after : {0, 1}) {
                yx::host::setFailCallocAfter(after);
                try {
                    run(p, Metric{code}, m);
                    ADD_FAILURE() << code << ": no error";
                } catch (const yx::host::Error& e) {
                    EXPECT_EQ(e.identifier(), "yx:host:OutOfMemory") << code;
                    const std::size_t bytes = (after == 0 ? p.nx : p.ny) * sizeof(T);
                    EXPECT_NE(e.message().find(" " + std::to_string(bytes) + " bytes"),
                              std::string::npos)
                        << code << ": " << e.message();
                }
                yx::host::setFailCallocAfter(-1);
            }
}

namespace {

namespace qp = quant::proxima;

// Folds the coordinates of L pairs (lane l: x[l * d ..], y[l * d ..]) through a family's step
// in vectors of Bytes, and returns each lane's finished value.
template <int Bytes, class M, class T>
std::vector<T> laneValues(const M& m, const std::vector<T>& x, const std::vector<T>& y, yxSize d) {
    using V = typename qp::lanes::VecOf<T, Bytes>::type;
    constexpr yxSize L = Bytes / sizeof(T);
    V acc{};
    for (yxSize c = 0; c < d; ++c) {
        V xv, yv;
        for (yxSize l = 0; l < L; ++l) {
            xv[l] = x[l * d + c];
            yv[l] = y[l * d + c];
        }
        m.step(acc, xv, yv, c);
    }
    std::vector<T> out;
    for (yxSize l = 0; l < L; ++l) out.push_back(m.finish(acc[l]));
    return out;
}

// What a lane family's step folds a pair to, before any NaN flag: NaN coordinates take part
// like any other (a NaN difference is never the maximum, and it differs).
template <class T>
T laneRule(const Metric& m, const T* x, const T* y, yxSize d) {
    T v = 0;
    for (yxSize c = 0; c < d; ++c) {
        const T a = std::fabs(x[c] - y[c]);
        if (m.is("cit"))
            v = v + a;
        else if (m.is("che"))
            v = a > v ? a : v;
        else if (x[c] != y[c])
            v = v + T(1);
    }
    return m.is("ham") ? v / static_cast<T>(static_cast<double>(d)) : v;
}

template <int Bytes, class T>
void checkLaneSteps(const std::vector<T>& x, const std::vector<T>& y, yxSize d) {
    constexpr yxSize L = Bytes / sizeof(T);
    const T flags[L] = {};
    const std::pair<Metric, std::vector<T>> families[] = {
        {Metric{"cit"}, laneValues<Bytes>(qp::CityBlock<T>(), x, y, d)},
        {Metric{"che"}, laneValues<Bytes>(qp::Chebychev<T>(flags, L, flags, L), x, y, d)},
        {Metric{"ham"}, laneValues<Bytes>(qp::Hamming<T>(flags, L, flags, L, d), x, y, d)},
    };
    for (const auto& [m, got] : families)
        for (yxSize l = 0; l < L; ++l) {
            const T want = laneRule(m, x.data() + l * d, y.data() + l * d, d);
            EXPECT_TRUE(same(got[l], want)) << m.code << " bytes=" << Bytes << " lane " << l << ": "
                                            << got[l] << ", expected " << want;
        }
}

}  // namespace

// The steps of the lane families at both vector widths equal the scalar rules lane by lane
// (the engine runs whichever width the processor has; this covers the other one too).
TYPED_TEST(ProximaLp, LaneStepsAtEveryWidthEqualTheScalarRule) {
    using T = TypeParam;
    std::mt19937 g(11);
    for (Kind kind : {Kind::Uniform, Kind::Grid, Kind::Special})
        for (yxSize d : {0u, 1u, 7u, 40u}) {
            const std::size_t n = std::size_t(32 / sizeof(T)) * d;
            const std::vector<T> x = values<T>(n, kind, g), y = values<T>(n, kind, g);
            checkLaneSteps<16>(x, y, d);
            checkLaneSteps<32>(x, y, d);
        }
}

// Both instruction-set entries of the Jaccard counts give the plain counts, tails included.
TYPED_TEST(ProximaLp, JaccardCountsAtEveryWidthEqualThePlainCounts) {
    using T = TypeParam;
    std::mt19937 g(12);
    for (Kind kind : {Kind::Grid, Kind::Binary, Kind::Special})
        for (yxSize d = 0; d < 40; ++d) {
            const std::vector<T> x = values<T>(d, kind, g), y = values<T>(d, kind, g);
            std::uint32_t nonzero = 0, differing = 0;
            for (yxSize c = 0; c < d; ++c) {
                nonzero += x[c] != 0 || y[c] != 0;
                differing += x[c] != y[c];
            }
            using Entry = void (*)(const T*, const T*, yxSize, std::uint32_t&, std::uint32_t&);
            std::vector<Entry> entries = {&qp::jaccardCountsBase<T>};
            if (yx::isa::wide()) entries.push_back(&qp::jaccardCountsWide<T>);
            for (Entry entry : entries) {
                std::uint32_t n = 7, f = 7;
                entry(x.data(), y.data(), d, n, f);
                EXPECT_EQ(n, nonzero) << "d=" << d;
                EXPECT_EQ(f, differing) << "d=" << d;
            }
        }
}
