// Helpers shared by the proxima tests: points and their arrays, the record order of the
// references, bit-for-bit comparison, calling proxima and reading its outputs back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support.h"

namespace proxima_testing {

using yxt::Arr;

inline constexpr double kNone = std::numeric_limits<double>::quiet_NaN();  // K or radius not given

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

// Points drawn by values(n, g) from a generator seeded with seed; every third query repeats the
// reference point (i * step) % nx: exact zeros and radius-0 matches.
template <class T, class Values>
Points<T> randomPoints(yxSize d, yxSize nx, yxSize ny, unsigned seed, yxSize step, Values values) {
    std::mt19937 g(seed);
    Points<T> p;
    p.d = d;
    p.nx = nx;
    p.ny = ny;
    p.x = values(std::size_t(d) * nx, g);
    p.y = values(std::size_t(d) * ny, g);
    for (yxSize i = 0; i < ny && nx > 0; i += 3)
        std::copy_n(p.xcol((i * step) % nx), d, p.y.begin() + std::size_t(i) * d);
    return p;
}

// One of the special values: NaN, both infinities, both zeros, large, tiny and unit values.
template <class T>
T special(std::mt19937& g) {
    const T pool[] = {std::numeric_limits<T>::quiet_NaN(),
                      std::numeric_limits<T>::infinity(),
                      -std::numeric_limits<T>::infinity(),
                      T(-0.0),
                      T(0),
                      T(3e19),
                      T(-2e19),
                      std::numeric_limits<T>::denorm_min(),
                      T(1),
                      T(-1)};
    return pool[std::uniform_int_distribution<int>(0, 9)(g)];
}

// Coordinates of generated points. Uniform: in [-1, 1]. Grid: the integers 0, 1, 2, so that
// distinct pairs tie. Binary: about a third ones, some zeros negative (the matching metrics).
// Special: uniform, with about one value in thirty drawn from special().
enum class Kind { Uniform, Grid, Binary, Special };

template <class T>
std::vector<T> values(std::size_t n, Kind kind, std::mt19937& g) {
    std::uniform_real_distribution<double> u(-1, 1);
    std::uniform_int_distribution<int> small(0, 2), one(0, 29);
    std::vector<T> v(n);
    for (T& e : v) {
        if (kind == Kind::Grid)
            e = T(small(g));
        else if (kind == Kind::Binary)
            e = small(g) == 0 ? T(1) : (one(g) == 0 ? T(-0.0) : T(0));
        else if (kind == Kind::Special && one(g) == 0)
            e = special<T>(g);
        else
            e = T(u(g));
    }
    return v;
}

template <class T>
Points<T> points(yxSize d, yxSize nx, yxSize ny, Kind kind, unsigned seed) {
    return randomPoints<T>(d, nx, ny, seed, 7, [kind](std::size_t n, std::mt19937& g) {
        return values<T>(n, kind, g);
    });
}

struct Shape {
    yxSize d, nx, ny;
};

// ---- the reference ----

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

// Nearest-K: each query's k records ranked on sign * value(i, j), with distance(v) of the
// selected values and the one-based columns, query-major.
template <class T, class Value, class Distance>
void refNearestLists(yxSize nx, yxSize ny, yxSize k, int sign, Value value, Distance distance,
                     std::vector<T>& dist, std::vector<double>& idx) {
    const T s = static_cast<T>(sign);
    dist.assign(std::size_t(k) * ny, 0);
    idx.assign(std::size_t(k) * ny, 0);
    for (yxSize i = 0; i < ny; ++i) {
        std::vector<Rec<T>> recs;
        for (yxSize j = 0; j < nx; ++j) recs.push_back({s * value(i, j), j});
        std::sort(recs.begin(), recs.end(), refBefore<T>);
        for (yxSize r = 0; r < k; ++r) {
            dist[std::size_t(i) * k + r] = distance(s * recs[r].value);
            idx[std::size_t(i) * k + r] = recs[r].col + 1.0;
        }
    }
}

// Radius mode: pair (i, j) is admitted when value(i, j) <= threshold, and each query's list holds
// distance(value) in record order with the one-based columns.
template <class T, class Value, class Distance>
void refRadiusLists(yxSize nx, yxSize ny, T threshold, Value value, Distance distance,
                    std::vector<std::vector<T>>& dist, std::vector<std::vector<double>>& idx) {
    dist.assign(ny, {});
    idx.assign(ny, {});
    for (yxSize i = 0; i < ny; ++i) {
        std::vector<Rec<T>> recs;
        for (yxSize j = 0; j < nx; ++j) {
            const T v = value(i, j);
            if (v <= threshold) recs.push_back({distance(v), j});
        }
        std::sort(recs.begin(), recs.end(), refBefore<T>);
        for (const auto& r : recs) {
            dist[i].push_back(r.value);
            idx[i].push_back(r.col + 1.0);
        }
    }
}

// ---- comparing ----

// Equal bits, except that any NaN matches any NaN (which payload survives an operation on two
// NaN operands is the processor's business, not the metric's).
template <class T>
bool same(T a, T b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof(T)) == 0;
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

// ---- calling the module ----

struct Mode {
    double k = kNone;       // NaN: no K
    double radius = kNone;  // NaN: no radius
};

// proxima(X, Y, code, arg, K, radius) with K and the radius empty where the mode has none.
template <class T>
std::vector<Arr> callProxima(const Points<T>& p, const char* code, const Arr& arg, Mode mode,
                             int nlhs) {
    Arr x = array(p.x, p.d, p.nx), y = array(p.y, p.d, p.ny), c = yxt::text(code);
    Arr k = std::isnan(mode.k) ? yxt::empty() : yxt::scalar(mode.k);
    Arr r = std::isnan(mode.radius) ? yxt::empty() : yxt::scalar(mode.radius);
    return yxt::call("proxima", nlhs, {x.get(), y.get(), c.get(), arg.get(), k.get(), r.get()});
}

template <class T>
std::vector<T> cellValues(const yxArray* cells, yxSize i) {
    const yxArray* row = yx::host::getCell(cells, i);
    EXPECT_NE(row, nullptr);
    if (!row) return {};
    EXPECT_EQ(yxt::dims(row)[0], 1u);
    return yxt::values<T>(row);
}

// Radius-mode outputs against the reference lists of every query: distances bit for bit, then
// the X column numbers.
template <class T>
void expectRadiusLists(const std::vector<Arr>& out, yxSize ny,
                       const std::vector<std::vector<T>>& dist,
                       const std::vector<std::vector<double>>& idx, const std::string& what) {
    ASSERT_EQ(yxt::dims(out[0].get()), (std::vector<std::uint64_t>{1, ny})) << what;
    for (yxSize i = 0; i < ny; ++i) {
        EXPECT_TRUE(sameBits(cellValues<T>(out[0].get(), i), dist[i])) << what << " query " << i;
        EXPECT_EQ(cellValues<double>(out[1].get(), i), idx[i]) << what << " query " << i;
    }
}

// ---- fixtures ----

// Names the typed cases after their precision.
struct PrecisionName {
    template <class T>
    static std::string GetName(int) {
        return sizeof(T) == 8 ? "double" : "float";
    }
};

// A test that leaves no host block or array behind and nothing for the host to reclaim.
class NoHostLeftovers : public ::testing::Test {
protected:
    void SetUp() override { before_ = yxt::counts(); }
    void TearDown() override {
        const auto after = yxt::counts();
        EXPECT_EQ(after.blocks, before_.blocks);
        EXPECT_EQ(after.arrays, before_.arrays);
        EXPECT_EQ(after.reclaimedBlocks, before_.reclaimedBlocks);
        EXPECT_EQ(after.reclaimedArrays, before_.reclaimedArrays);
    }
    yx::host::MemoryCounts before_{};
};

}  // namespace proxima_testing
