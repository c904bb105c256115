// "mah" in the three modes and both precisions, bit for bit against a reference that makes the
// same BLAS call per pair (x := M^T x on the difference, upper triangle, diagonal as stored) and
// sums the squares in coordinate order; M = identity against "euc"; the out-of-memory report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "proxima/engine/blas.h"
#include "proxima_testing.h"
#include "support.h"

using yxt::Arr;

namespace {

using namespace proxima_testing;

// ---- the reference ----

template <class T>
T refValue(const T* x, const T* y, yxSize d, const std::vector<T>& m) {
    if (d == 0) return 0;
    std::vector<T> s(d);
    for (yxSize c = 0; c < d; ++c) s[c] = x[c] - y[c];
    quant::proxima::blas::upperTransposedTimes(int(d), m.data(), s.data());
    T acc = 0;
    for (yxSize c = 0; c < d; ++c) acc = acc + s[c] * s[c];
    return acc;
}

// v of every pair, query-major: v[i * nx + j].
template <class T>
std::vector<T> refValues(const Points<T>& p, const std::vector<T>& m) {
    std::vector<T> v(std::size_t(p.nx) * p.ny);
    for (yxSize i = 0; i < p.ny; ++i)
        for (yxSize j = 0; j < p.nx; ++j)
            v[std::size_t(i) * p.nx + j] = refValue(p.xcol(j), p.ycol(i), p.d, m);
    return v;
}

template <class T>
std::vector<T> refAllPairs(const std::vector<T>& v) {
    std::vector<T> d(v.size());
    std::transform(v.begin(), v.end(), d.begin(), refRoot<T>);
    return d;
}

template <class T>
void refNearest(const Points<T>& p, const std::vector<T>& v, yxSize k, int sign,
                std::vector<T>& dist, std::vector<double>& idx) {
    refNearestLists(
        p.nx, p.ny, k, sign, [&](yxSize i, yxSize j) { return v[std::size_t(i) * p.nx + j]; },
        refRoot<T>, dist, idx);
}

template <class T>
void refRadius(const Points<T>& p, const std::vector<T>& v, T radius,
               std::vector<std::vector<T>>& dist, std::vector<std::vector<double>>& idx) {
    refRadiusLists(
        p.nx, p.ny, radius * radius,
        [&](yxSize i, yxSize j) { return v[std::size_t(i) * p.nx + j]; }, refRoot<T>, dist, idx);
}

// ---- calling the module ----

template <class T>
std::vector<Arr> run(const Points<T>& p, const char* code, const std::vector<T>& m, Mode mode,
                     int nlhs = 2) {
    return callProxima(p, code, m.empty() ? yxt::empty() : array(m, p.d, p.d), mode, nlhs);
}

// Every output of two calls, bit for bit (cells query by query).
::testing::AssertionResult sameOutputs(const std::vector<Arr>& a, const std::vector<Arr>& b) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "output counts differ";
    for (std::size_t o = 0; o < a.size(); ++o) {
        const bool cells = hostClassId(a[o].get()) == yxCELL_CLASS;
        const std::size_t n = yxGetNumberOfElements(a[o].get());
        if (yxt::dims(a[o].get()) != yxt::dims(b[o].get()))
            return ::testing::AssertionFailure() << "output " << o << ": sizes differ";
        for (std::size_t i = 0; i < (cells ? n : 1); ++i) {
            const yxArray* ea = cells ? yx::host::getCell(a[o].get(), yxSize(i)) : a[o].get();
            const yxArray* eb = cells ? yx::host::getCell(b[o].get(), yxSize(i)) : b[o].get();
            auto r = hostClassId(ea) == yxDOUBLE_CLASS
                         ? sameBits(yxt::values<double>(ea), yxt::values<double>(eb))
                         : sameBits(yxt::values<float>(ea), yxt::values<float>(eb));
            if (!r) return r << " (output " << o << ", element " << i << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

// ---- data ----

// An upper triangle in [-1, 1] with a diagonal in [0.5, 1.5] (Grid data: small integers, so
// that distinct pairs tie); below the diagonal the value `below`.
template <class T>
std::vector<T> upper(yxSize d, Kind kind, unsigned seed, T below) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    std::uniform_int_distribution<int> small(-1, 1);
    std::vector<T> m(std::size_t(d) * d);
    for (yxSize c = 0; c < d; ++c)
        for (yxSize r = 0; r < d; ++r) {
            T& e = m[std::size_t(c) * d + r];
            if (r > c)
                e = below;
            else if (kind == Kind::Grid)
                e = r == c ? T(1) : T(small(g));
            else
                e = r == c ? T(1 + u(g) / 2) : T(u(g));
        }
    return m;
}

template <class T>
std::vector<T> identity(yxSize d, T below) {
    std::vector<T> m(std::size_t(d) * d, below);
    for (yxSize c = 0; c < d; ++c) {
        for (yxSize r = 0; r < c; ++r) m[std::size_t(c) * d + r] = 0;
        m[std::size_t(c) * d + c] = 1;
    }
    return m;
}

// Empty sets, d = 0, a d past the BLAS's blocking (and its thread split), sizes the scheduler
// splits.
const Shape kShapes[] = {{1, 1, 1},   {0, 5, 3},     {3, 0, 4},   {3, 4, 0},
                         {5, 13, 21}, {16, 300, 70}, {70, 40, 9}, {2, 1031, 6}};
const Kind kKinds[] = {Kind::Uniform, Kind::Grid, Kind::Special};

std::string describe(const Shape& s, Kind kind) {
    std::ostringstream o;
    o << "d=" << s.d << " nx=" << s.nx << " ny=" << s.ny << " kind=" << int(kind);
    return o.str();
}

template <class T>
class ProximaMahalanobis : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(ProximaMahalanobis, Precisions, PrecisionName);

// The module's fault injection, off again whatever the test does.
struct FailMallocEx {
    FailMallocEx() { yx::host::setFailMallocEx(true); }
    ~FailMallocEx() { yx::host::setFailMallocEx(false); }
};

}  // namespace

// The module gets M with NaN below the diagonal, the reference the same M with zeros there: the
// lower triangle must never be read.
TYPED_TEST(ProximaMahalanobis, AllModesMatchTheReference) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    unsigned seed = 1;
    for (const Shape& s : kShapes)
        for (Kind kind : kKinds) {
            const std::string what = describe(s, kind);
            const Points<T> p = points<T>(s.d, s.nx, s.ny, kind, seed);
            const std::vector<T> clean = upper<T>(s.d, kind, seed, T(0));
            const std::vector<T> dirty = upper<T>(s.d, kind, seed, nan);
            ++seed;
            const std::vector<T> v = refValues(p, clean);

            auto all = run(p, "mah", dirty, Mode{});
            EXPECT_EQ(yxt::dims(all[0].get()), (std::vector<std::uint64_t>{p.nx, p.ny})) << what;
            EXPECT_TRUE(sameBits(yxt::values<T>(all[0].get()), refAllPairs(v))) << what;

            for (double k : {1.0, 4.0, -1.0, -6.0, double(p.nx) + 3}) {
                const yxSize kk = std::min<yxSize>(yxSize(std::fabs(k)), p.nx);
                std::vector<T> dist;
                std::vector<double> idx;
                refNearest(p, v, kk, k < 0 ? -1 : 1, dist, idx);
                auto out = run(p, "mah", dirty, Mode{k});
                EXPECT_TRUE(sameBits(yxt::values<T>(out[0].get()), dist)) << what << " k=" << k;
                EXPECT_EQ(yxt::values<double>(out[1].get()), idx) << what << " k=" << k;
            }

            for (double radius : {0.0, 0.7, 2.5, double(std::numeric_limits<T>::infinity())}) {
                std::vector<std::vector<T>> dist;
                std::vector<std::vector<double>> idx;
                refRadius(p, v, static_cast<T>(radius), dist, idx);
                auto out = run(p, "mah", dirty, Mode{kNone, radius});
                expectRadiusLists(out, p.ny, dist, idx, what + " radius=" + std::to_string(radius));
            }
        }
}

// For finite data the identity gives the Euclidean distances exactly, in every mode.
TYPED_TEST(ProximaMahalanobis, IdentityGivesTheEuclideanDistances) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    unsigned seed = 50;
    for (const Shape& s : kShapes)
        for (Kind kind : {Kind::Uniform, Kind::Grid}) {
            const Points<T> p = points<T>(s.d, s.nx, s.ny, kind, seed++);
            const std::vector<T> m = identity<T>(s.d, nan);
            for (Mode mode : {Mode{}, Mode{3}, Mode{-5}, Mode{kNone, 0.9}, Mode{kNone, 0.0}})
                EXPECT_TRUE(sameOutputs(run(p, "mah", m, mode), run(p, "euc", {}, mode)))
                    << describe(s, kind) << " k=" << mode.k << " radius=" << mode.radius;
        }
}

// M full above the diagonal carries every coordinate into the product: a NaN anywhere in a
// column makes every pair of that column NaN, which nearest-K ranks last and radius mode drops.
TYPED_TEST(ProximaMahalanobis, NaNInAnyCoordinate) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const yxSize d = 4;
    for (yxSize c = 0; c < d; ++c) {
        Points<T> p = points<T>(d, 3, 2, Kind::Uniform, 70 + c);
        p.x[std::size_t(1) * d + c] = nan;  // X column 1
        const std::vector<T> m = upper<T>(d, Kind::Uniform, 7, T(0));
        const std::vector<T> all = yxt::values<T>(run(p, "mah", m, Mode{})[0].get());
        for (yxSize i = 0; i < p.ny; ++i)
            for (yxSize j = 0; j < p.nx; ++j)
                EXPECT_EQ(std::isnan(all[std::size_t(i) * p.nx + j]), j == 1) << "c=" << c;
        for (double k : {3.0, -3.0}) {
            const std::vector<double> idx = yxt::values<double>(run(p, "mah", m, Mode{k})[1].get());
            EXPECT_EQ(idx[2], 2.0) << "c=" << c << " k=" << k;
            EXPECT_EQ(idx[5], 2.0) << "c=" << c << " k=" << k;
        }
        auto radius = run(p, "mah", m, Mode{kNone, 1e30});
        for (yxSize i = 0; i < p.ny; ++i) {
            std::vector<double> listed = cellValues<double>(radius[1].get(), i);
            std::sort(listed.begin(), listed.end());
            EXPECT_EQ(listed, (std::vector<double>{1, 3})) << "c=" << c;
        }
    }
}

// A failed scratch request, in every mode, ends the call with the scratch size in bytes and
// leaves nothing behind.
TYPED_TEST(ProximaMahalanobis, OutOfMemoryReportsTheScratchSize) {
    using T = TypeParam;
    const yxSize d = 1000;
    const Points<T> p = points<T>(d, 3, 2, Kind::Uniform, 90);
    const std::vector<T> m = identity<T>(d, T(0));
    const std::string bytes = std::to_string(d * sizeof(T)) + " bytes";
    for (Mode mode : {Mode{}, Mode{2}, Mode{-2}, Mode{kNone, 1.0}}) {
        for (int nlhs : {1, 2}) {
            const auto before = yxt::counts();
            try {
                FailMallocEx fail;
                run(p, "mah", m, mode, nlhs);
                ADD_FAILURE() << "no error, k=" << mode.k << " radius=" << mode.radius;
            } catch (const yx::host::Error& e) {
                EXPECT_EQ(e.identifier(), "quant:proxima:MemoryLessThanXBytes");
                EXPECT_NE(e.message().find(" " + bytes), std::string::npos) << e.message();
            }
            const auto after = yxt::counts();
            EXPECT_EQ(after.blocks, before.blocks);
            EXPECT_EQ(after.arrays, before.arrays);
            EXPECT_EQ(after.reclaimedBlocks, before.reclaimedBlocks);
            EXPECT_EQ(after.reclaimedArrays, before.reclaimedArrays);
        }
    }
    // Once memory is back the same call works.
    EXPECT_EQ(yxt::values<T>(run(p, "mah", m, Mode{})[0].get()).size(), 6u);
}

// d = 0: no scratch is asked for (so the fault injection cannot fail it) and every distance is
// 0; the metric argument may then be empty.
TYPED_TEST(ProximaMahalanobis, NoCoordinates) {
    using T = TypeParam;
    Points<T> p;
    p.nx = 4;
    p.ny = 2;
    FailMallocEx fail;
    EXPECT_TRUE(
        sameBits(yxt::values<T>(run(p, "mah", {}, Mode{})[0].get()), std::vector<T>(8, T(0))));
    for (double k : {3.0, -3.0}) {
        auto out = run(p, "mah", {}, Mode{k});
        EXPECT_TRUE(sameBits(yxt::values<T>(out[0].get()), std::vector<T>(6, T(0))));
        EXPECT_EQ(yxt::values<double>(out[1].get()), (std::vector<double>{1, 2, 3, 1, 2, 3}));
    }
    auto out = run(p, "mah", {}, Mode{kNone, 0.0});
    EXPECT_EQ(cellValues<double>(out[1].get(), 1), (std::vector<double>{1, 2, 3, 4}));
}
