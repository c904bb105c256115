// proxima's engine pieces on their own: the record order, the SIMD tile entries of every
// instruction set against the plain loop, and the NaN column flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "proxima/engine/record.h"
#include "proxima/engine/tiles.h"
#include "proxima/entry/nan_flags.h"
#include "proxima/metrics/euclidean.h"

namespace qp = quant::proxima;

namespace {

// The fixture holds no state. It exists so that each typed test runs once with double and once
// with float as TypeParam.
template <class T>
class ProximaEngine : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
// Names the typed cases after their precision.
struct PrecisionName {
    template <class T>
    static std::string GetName(int) {
        return sizeof(T) == 8 ? "double" : "float";
    }
};
TYPED_TEST_SUITE(ProximaEngine, Precisions, PrecisionName);

// Copies the value into a zeroed 64-bit integer, so the bytes a float does not fill are always 0.
// Comparing these integers tells -0 from +0 and one NaN pattern from another, which == on T cannot
// do.
template <class T>
std::uint64_t bits(T v) {
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof v);
    return b;
}

}  // namespace

TYPED_TEST(ProximaEngine, RecordOrder) {
    using T = TypeParam;
    using R = qp::idxDistProxima<T>;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T inf = std::numeric_limits<T>::infinity();
    // Each record is {distance, index} and before is the expected a < b. Most pairs stand in both
    // directions, so an order that holds both ways at once is caught. Equal distances fall back to
    // the index: {1, 3} precedes {1, 4}. The two zeros count as equal, so {0, 2} precedes {-0, 5},
    // and NaN stands after +Inf.
    struct Case {
        R a, b;
        bool before;
    };
    const Case cases[] = {
        {{1, 9}, {2, 0}, true},       {{2, 0}, {1, 9}, false},     {{1, 3}, {1, 4}, true},
        {{1, 4}, {1, 3}, false},      {{1, 4}, {1, 4}, false},     {{T(-0.0), 5}, {0, 2}, false},
        {{0, 2}, {T(-0.0), 5}, true}, {{inf, 7}, {nan, 0}, true},  {{nan, 0}, {inf, 7}, false},
        {{nan, 1}, {nan, 2}, true},   {{nan, 2}, {nan, 1}, false}, {{-inf, 3}, {-1, 0}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.a < c.b, c.before)
            << c.a.dist << "/" << c.a.idx << " vs " << c.b.dist << "/" << c.b.idx;
}

// Every instruction-set entry gives the plain coordinate-ordered loop's value for every pair,
// whatever the number of queries and columns (lane and column tails included).
TYPED_TEST(ProximaEngine, LaneTilesEqualThePlainLoop) {
    using T = TypeParam;
    std::mt19937 g(5);
    std::uniform_real_distribution<double> u(-3, 3);
    const yxSize d = 19, nx = 37, ny = 11;
    std::vector<T> x(d * nx), y(d * ny), w(d);
    for (T& v : x) v = T(u(g));
    for (T& v : y) v = T(u(g));
    for (T& v : w) v = T(u(g));
    // Column 0 holds a NaN at coordinate 5, so its value is NaN for every query. Query 4 holds an
    // Inf at coordinate 2, which takes part only when nq is at least 5.
    x[5] = std::numeric_limits<T>::quiet_NaN();
    y[d * 4 + 2] = std::numeric_limits<T>::infinity();

    const qp::SEuclidean<T> metric(w.data());
    // Sums in T, with each term grouped as (diff * diff) * w. Another grouping, or a wider
    // accumulator, would round differently and break the comparison of bits below.
    const auto plain = [&](yxSize j, yxSize i) {
        T acc = 0;
        for (yxSize c = 0; c < d; ++c) {
            const T diff = x[j * d + c] - y[i * d + c];
            acc = acc + (diff * diff) * w[c];
        }
        return qp::root(acc);
    };
    // The root is handed to the entries as their last step. Its closure type is a template
    // argument of every entry, so the one lambda gives them all the same signature and lets them
    // share the Entry pointer type.
    const auto post = [](T v) { return qp::root(v); };
    using Entry = void (*)(const qp::SEuclidean<T>&, const T*, yxSize, yxSize, T*, const T*, yxSize,
                           T*, std::size_t, const decltype(post)&);
    struct Isa {
        Entry entry;
        bool wide;
    };
    std::vector<Isa> isas = {{&qp::lanes::tileBase<qp::SEuclidean<T>, decltype(post)>, false}};
    // The wide entries join the list only when the processor reports support, because executing
    // instructions it lacks would stop the test program.
    if (yx::isa::wide())
        isas.push_back({&qp::lanes::tileWide<qp::SEuclidean<T>, decltype(post)>, true});
    for (const Isa& isa : isas)
        for (yxSize nq : {1u, 3u, 4u, 5u, 11u})
            for (yxSize nj : {1u, 7u, 8u, 9u, 16u, 17u, 37u}) {
                const yxSize L = qp::lanes::lanesOf<T>(isa.wide);
                // Packing space is sized for the largest case: one extra panel of columns for x,
                // and L values for every coordinate of every query for y.
                std::vector<T> xpack((nx + qp::lanes::maxPanel<T>()) * d), ypack(nq * d * L);
                qp::lanes::packQueries(y.data(), d, nq, L, ypack.data());
                // Each row gets two spare cells, and the whole tile is filled with -7. With nj = 7
                // a row is 9 cells long and cells 7 and 8 must still hold -7 afterwards, which
                // shows a vector store running past the last column.
                const std::size_t ldt = nj + 2;
                std::vector<T> tile(nq * ldt, T(-7));
                isa.entry(metric, x.data(), d, nj, xpack.data(), ypack.data(), nq, tile.data(), ldt,
                          post);
                for (yxSize q = 0; q < nq; ++q)
                    for (yxSize j = 0; j < ldt; ++j) {
                        const T got = tile[q * ldt + j];
                        if (j >= nj) {
                            EXPECT_EQ(got, T(-7)) << "wrote outside the tile";
                            continue;
                        }
                        const T want = plain(j, q);
                        // Where the plain loop gives NaN, any NaN is accepted, since its sign and
                        // payload may depend on the order of operands. Every other value must
                        // match in all its bits.
                        EXPECT_TRUE(std::isnan(want) ? std::isnan(got) : bits(got) == bits(want))
                            << "wide=" << isa.wide << " nq=" << nq << " nj=" << nj << " q=" << q
                            << " j=" << j;
                    }
            }
}

// The candidate scans of both instruction sets find the first passing value from any start,
// wherever it stands in a block, and never a NaN.
TYPED_TEST(ProximaEngine, CandidateScansFindTheFirstPassingValue) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    // The values are placed so that strictness and length both matter. From 0 with limit 2, the
    // strict scan passes over v[17] = 2 and stops at 40, while the other stops at 17. With n = 40
    // the value at 40 is out of reach, so limit 1 must return n.
    std::vector<T> v(70, T(5));
    v[3] = nan;
    v[17] = T(2);
    v[40] = T(1);
    v[41] = nan;
    v[69] = T(1);
    using Find = yxSize (*)(const T*, yxSize, yxSize, T);
    struct Scan {
        Find find;
        bool strict;
    };
    std::vector<Scan> scans = {{&qp::lanes::findBase<true, T>, true},
                               {&qp::lanes::findBase<false, T>, false}};
    if (yx::isa::wide()) {
        scans.push_back({&qp::lanes::findWide<true, T>, true});
        scans.push_back({&qp::lanes::findWide<false, T>, false});
    }
    for (const Scan& scan : scans)
        for (T limit : {T(0), T(1), T(2), T(5), nan})
            for (yxSize n : {70u, 69u, 40u, 16u})
                for (yxSize from : {0u, 3u, 17u, 18u, 41u, 69u, 70u}) {
                    // A start beyond n is not a valid call. A start equal to n is kept: nothing is
                    // left to look at and the answer must be n.
                    if (from > n) continue;
                    // The plain scan to compare with. Comparisons with NaN are false, so NaN
                    // elements are stepped over, and a NaN limit passes nothing and gives n.
                    yxSize want = from;
                    while (want < n && !(scan.strict ? v[want] < limit : v[want] <= limit)) ++want;
                    EXPECT_EQ(scan.find(v.data(), from, n, limit), want)
                        << "strict=" << scan.strict << " limit=" << limit << " from=" << from
                        << " n=" << n;
                }
}

TYPED_TEST(ProximaEngine, NaNFlagsMarkExactlyTheColumnsHoldingNaN) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T inf = std::numeric_limits<T>::infinity();
    // The flag is one exact bit pattern for each precision, so a check with isnan would accept too
    // much. The "negative NaN" case makes sure that the pattern does not depend on the sign of the
    // NaN found.
    const std::uint64_t flagBits = sizeof(T) == 8 ? 0xFFF8000000000000ull : 0xFFC00000ull;
    // data holds n columns of d coordinates, one column after another, and flagged has one entry
    // per column. With d = 2, a NaN at position 3 belongs to column 3 / 2 = 1, the middle one of
    // three.
    struct Case {
        const char* what;
        yxSize d, n;
        std::vector<T> data;
        std::vector<bool> flagged;
    };
    const std::vector<Case> cases = {
        {"no NaN", 2, 3, {1, inf, -inf, 0, T(-0.0), 5}, {false, false, false}},
        {"NaN in the middle column", 2, 3, {1, 2, 3, nan, 5, 6}, {false, true, false}},
        {"NaN first and last", 3, 2, {nan, 0, 0, 0, 0, nan}, {true, true}},
        {"negative NaN", 1, 2, {0, -nan}, {false, true}},
        {"no coordinates", 0, 3, {}, {false, false, false}},
        {"no columns", 4, 0, {}, {}},
    };
    for (const Case& c : cases) {
        // The 9s reveal a flag that was never written: a column without NaN must get exactly +0,
        // even when it has no coordinates. With n = 0 there is nothing to compare, and the case
        // only makes the call.
        std::vector<T> flags(c.n, T(9));
        qp::markNaNColumns(c.n, c.data.data(), c.d, flags.data());
        for (yxSize j = 0; j < c.n; ++j)
            EXPECT_EQ(bits(flags[j]), c.flagged[j] ? flagBits : bits(T(0))) << c.what << " " << j;
    }
}
