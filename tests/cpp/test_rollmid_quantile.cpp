// rollmid's moving quantile against a plain sort of each window: every interpolation, several
// quantiles at once, both families, every endpoint, fill and NaN rule, and the fewest-values
// rule; and the same bits for every worker count and cut of the call (parts made small with
// minPart, so that small arrays are cut as large ones are).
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

#include "rollmid/endpoints.h"
#include "rollmid/quantile.h"
#include "rollmid/quantile_engine.h"

namespace {

using rollmid::FiberLayout;
using rollmid::Interpolation;
using rollmid::RankPick;
using rollmid::WindowShape;

// A pick turns q and n into 0-based ranks of the sorted window around the index q * (n - 1). For q
// 0.5 and n 4 the index is 1.5, so linear blends ranks 1 and 2. Lower and higher take one side of
// the fraction: q 0.1 gives 0.3, hence rank 0 or rank 1.
TEST(RollmidQuantile, RankPicksArePandas) {
    struct Case {
        double q;
        yxSize n;
        Interpolation how;
        yxSize lo, hi;
        RankPick::How combine;
    };
    const Case cases[] = {
        {0.5, 1, Interpolation::kLinear, 0, 0, RankPick::kOne},
        {0.5, 3, Interpolation::kLinear, 1, 1, RankPick::kOne},  // whole idx: no interpolation
        {0.5, 4, Interpolation::kLinear, 1, 2, RankPick::kLinear},
        {0.5, 4, Interpolation::kMidpoint, 1, 2, RankPick::kMidpoint},
        {0.1, 4, Interpolation::kLower, 0, 0, RankPick::kOne},
        {0.1, 4, Interpolation::kHigher, 1, 1, RankPick::kOne},
        {1.0, 7, Interpolation::kHigher, 6, 6, RankPick::kOne},
        {0.0, 7, Interpolation::kLower, 0, 0, RankPick::kOne},
        // nearest: a fraction of one half goes to the even rank.
        {0.5, 2, Interpolation::kNearest, 0, 0, RankPick::kOne},
        {0.5, 4, Interpolation::kNearest, 2, 2, RankPick::kOne},
        {0.25, 3, Interpolation::kNearest, 0, 0, RankPick::kOne},
        {0.75, 3, Interpolation::kNearest, 2, 2, RankPick::kOne},
        {0.4, 4, Interpolation::kNearest, 1, 1, RankPick::kOne},
        {0.6, 4, Interpolation::kNearest, 2, 2, RankPick::kOne},
    };
    for (const Case& c : cases) {
        const RankPick p = rollmid::rankPick(c.q, c.how, c.n);
        EXPECT_EQ(p.lo, c.lo) << c.q << " " << c.n << " " << int(c.how);
        EXPECT_EQ(p.hi, c.hi) << c.q << " " << c.n << " " << int(c.how);
        EXPECT_EQ(p.how, c.combine) << c.q << " " << c.n << " " << int(c.how);
    }
    // interpolationOf writes its second argument, so how is read only after the call has returned
    // true. Case matters in the names: Linear with a capital is refused.
    Interpolation how;
    EXPECT_TRUE(rollmid::interpolationOf("nearest", how) && how == Interpolation::kNearest);
    EXPECT_FALSE(rollmid::interpolationOf("Linear", how));
}

struct Layout {
    yxSize stride;
    yxSize len;
    yxSize outer;
    // Position p of a fiber lies p * stride elements after its start, and blocks of stride * len
    // elements follow one another. {5, 80, 3} thus has 1200 elements in 15 fibers, five of them
    // interleaved in each block.
    FiberLayout fibers() const { return {stride * len * outer, stride, len}; }
};

const Layout kLayouts[] = {{1, 700, 1}, {1, 90, 6}, {5, 80, 3}, {40, 30, 2}, {200, 6, 1}};
// 0 gives windows without values, and 100 is longer than every fiber here except the one of 700
// positions.
const yxSize kWindows[] = {0, 1, 2, 4, 9, 12, 16, 31, 100};
const char* const kEndpoints[] = {"same", "central", "initial", "final"};
// 0.37 stands after 1.0, so results must follow the order of this list and not the order of the
// ranks.
const double kQs[] = {0.0, 0.1, 0.25, 0.5, 0.9, 1.0, 0.37};

// Small integers (many ties, -0 beside +0), both infinities, sparse NaN and a NaN run.
template <class T>
std::vector<T> signal(const Layout& l, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 2.0);
    std::vector<T> x(l.fibers().numel);
    for (T& v : x) v = T(std::round(normal(rng)));
    const T nan = std::numeric_limits<T>::quiet_NaN();
    for (T& v : x) {
        if (rng() % 15 == 0) v = nan;
    }
    x[rng() % x.size()] = std::numeric_limits<T>::infinity();
    x[rng() % x.size()] = -std::numeric_limits<T>::infinity();
    // Steps by stride so that the run goes along a fiber and not across its neighbours. Up to 20
    // NaN in a row can fill a whole window, which leaves it empty when NaN values are dropped.
    for (std::size_t at = rng() % x.size(), p = 0; p < 20 && at + p * l.stride < x.size(); ++p)
        x[at + p * l.stride] = nan;
    return x;
}

// The quantile of position p of the fiber at data[b], by sorting its window.
template <class T>
T sorted(const std::vector<T>& x, std::uint64_t b, const Layout& l, yxSize p, const WindowShape& w,
         double q, Interpolation how, yxSize minCount) {
    const T nan = std::numeric_limits<T>::quiet_NaN();
    std::vector<T> v;
    bool sawNaN = false;
    // wb.count positions from wb.first lie inside the fiber, and wb.missing fall outside it. Only
    // the gathering and sorting are independent here: the bounds, rankPick and combineRanks are
    // the library's own, and RankPicksArePandas pins the ranks.
    const rollmid::WindowBounds wb = rollmid::windowBounds(p, l.len, w);
    for (yxSize j = wb.first; j < wb.first + wb.count; ++j) {
        const T value = x[b + std::uint64_t(j) * l.stride];
        if (std::isnan(value)) {
            sawNaN = true;
        } else {
            v.push_back(value);
        }
    }
    // Zeros join after the NaN values are dropped, and they count towards minCount as data values
    // do.
    if (w.zeropad) v.insert(v.end(), wb.missing, T(0));
    // The check for an empty window is needed beside the minimum, because minCount may be 0 and
    // the ranks below need at least one value.
    if (v.empty() || v.size() < minCount || (sawNaN && !w.omitnan)) return nan;
    std::sort(v.begin(), v.end());
    // Ranks are taken over the values left, not over K: an interior window of 9 that lost two NaN
    // values is ranked with n 7.
    const RankPick pick = rollmid::rankPick(q, how, yxSize(v.size()));
    T out;
    rollmid::combineRanks<T>(out, pick, v[pick.lo], v[pick.hi]);
    return out;
}

WindowShape shapeOf(yxSize K, const char* endpoint, bool zeropad, bool omitnan) {
    yxSize after = 0;
    EXPECT_TRUE(rollmid::endpointAfter(endpoint, K, after));
    return WindowShape(K, after, zeropad, omitnan);
}

// Plain == lets +0 equal -0, since sorting leaves the two in no fixed order.
template <class T>
bool sameValue(T a, T b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

template <class T>
class RollmidQuantileTyped : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(RollmidQuantileTyped, Types);

// Every position against the sorted window, and every worker count against one.
TYPED_TEST(RollmidQuantileTyped, RanksAreThoseOfASortedWindowForEveryCut) {
    using T = TypeParam;
    const int nq = int(std::size(kQs));
    unsigned seed = 1;
    for (const Layout& l : kLayouts) {
        const std::vector<T> x = signal<T>(l, seed++);
        const FiberLayout f = l.fibers();
        for (const yxSize K : kWindows) {
            for (const char* endpoint : kEndpoints) {
                for (int fill = 0; fill < 4; ++fill) {
                    // Bit 0 of fill is zeropad and bit 1 is omitnan, so the loop covers all four
                    // pairs.
                    const WindowShape w = shapeOf(K, endpoint, fill & 1, fill & 2);
                    // The rule varies with K and fill instead of having its own loop: K 4 uses
                    // rules 4, 0, 1 and 2 for the four fills.
                    const Interpolation how = Interpolation((K + fill) % 5);
                    // Ranges from 0 to 3. seed has already been advanced by the call of signal, so
                    // the first layout sees 2 here and K 4 gives a minimum of 2.
                    const yxSize minCount = yxSize((K + seed) % 4);
                    const rollmid::QuantileSpec spec{kQs, nq, how};
                    // Holds one block of numel results for each quantile, in the order of kQs:
                    // quantile i of element e is at i * numel + e.
                    std::vector<T> one(std::size_t(f.numel) * nq);
                    rollmid::runQuantiles(x.data(), f, w, spec, minCount, one.data(), 1);
                    std::ostringstream what;
                    what << "stride=" << l.stride << " len=" << l.len << " K=" << K << " "
                         << endpoint << " fill=" << fill << " how=" << int(how);
                    int bad = 0;
                    for (std::uint64_t b = 0; b < f.numel && bad < 3; ++b) {
                        // b is a fiber start when its position index is 0.
                        if (b % (std::uint64_t(l.stride) * l.len) >= l.stride) continue;
                        for (yxSize p = 0; p < l.len; ++p) {
                            for (int i = 0; i < nq; ++i) {
                                const T want = sorted(x, b, l, p, w, kQs[i], how, minCount);
                                const T got = one[i * std::uint64_t(f.numel) + b +
                                                  std::uint64_t(p) * l.stride];
                                if (!sameValue(got, want) && bad++ < 3) {
                                    ADD_FAILURE()
                                        << what.str() << " fiber " << b << " p=" << p
                                        << " q=" << kQs[i] << ": " << got << " vs " << want;
                                }
                            }
                        }
                    }
                    for (const int workers : {2, 3, 7}) {
                        std::vector<T> many(one.size());
                        rollmid::runQuantiles(x.data(), f, w, spec, minCount, many.data(), workers,
                                              16);
                        // Compared as bytes, unlike the check against the sort: even the sign of a
                        // zero and the bits of a NaN must not depend on how the work was divided.
                        EXPECT_EQ(std::memcmp(many.data(), one.data(), one.size() * sizeof(T)), 0)
                            << what.str() << " workers=" << workers;
                    }
                }
            }
        }
    }
}

// The fewest-values rule alone sets exactly the short windows to NaN, for every cut.
TYPED_TEST(RollmidQuantileTyped, KeepEnoughSetsTheShortWindowsToNaN) {
    using T = TypeParam;
    unsigned seed = 50;
    for (const Layout& l : kLayouts) {
        const std::vector<T> x = signal<T>(l, seed++);
        const FiberLayout f = l.fibers();
        for (const yxSize K : {yxSize(1), yxSize(3), yxSize(8), yxSize(40)}) {
            for (const bool zeropad : {false, true}) {
                const WindowShape w = shapeOf(K, "central", zeropad, true);
                // Just over half of K: 2 for K 3, 21 for K 40. Fibers of 6 positions cannot reach
                // 21 unless zeros are added, so there every output becomes NaN.
                const yxSize least = K / 2 + 1;
                for (const int workers : {1, 3}) {
                    // The arrays start from ordinary numbers, so a NaN found afterwards was put
                    // there by keepEnough. Two of them show that the rule reaches each output of a
                    // call.
                    std::vector<T> o1(f.numel, T(7)), o2(f.numel, T(8));
                    T* outs[] = {o1.data(), o2.data()};
                    rollmid::keepEnough(x.data(), f, w, least, outs, 2, workers, 16);
                    for (std::uint64_t b = 0; b < f.numel; ++b) {
                        if (b % (std::uint64_t(l.stride) * l.len) >= l.stride) continue;
                        for (yxSize p = 0; p < l.len; ++p) {
                            const std::uint64_t at = b + std::uint64_t(p) * l.stride;
                            // The sorted window of quantile 0 is NaN exactly when it is short.
                            const bool shortWindow = std::isnan(
                                sorted(x, b, l, p, w, 0.0, Interpolation::kLower, least));
                            // Quantile 0 with kLower reads one rank and mixes no pair, so
                            // infinities in the window cannot produce a NaN of their own.
                            ASSERT_EQ(std::isnan(o1[at]), shortWindow)
                                << "stride=" << l.stride << " K=" << K << " p=" << p;
                            ASSERT_EQ(std::isnan(o2[at]), shortWindow);
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
