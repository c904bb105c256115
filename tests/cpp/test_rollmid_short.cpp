// The short-window drivers against a direct evaluation of the window definition, and the sorting
// networks they rest on. Typed over float and double: the even median and the deviations are
// rounded in the element type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "rollmid/short_median.h"

namespace {

// Every window gathered position by position, zeros added, NaN rule applied, sorted and read.
template <class T>
struct Reference {
    // Both vectors are indexed like the input: entry e belongs to the window placed at element e.
    std::vector<T> median;
    std::vector<T> mad;
};

// Takes its own copy, because sorting must not disturb the caller's values. The input must be free
// of NaN, which std::sort cannot order. An even count adds the middle pair in T before halving:
// {1, 2, 5, 8} gives (2 + 5) * 0.5 = 3.5. That sum can overflow, and opposite infinities give NaN;
// both are part of the definition.
template <class T>
T sortedMiddle(std::vector<T> v) {
    if (v.empty()) return std::numeric_limits<T>::quiet_NaN();
    std::sort(v.begin(), v.end());
    const std::size_t h = v.size() / 2;
    if (v.size() % 2 == 1) return v[h];
    return (v[h - 1] + v[h]) * T(0.5);
}

template <class T>
Reference<T> reference(const std::vector<T>& x, yxSize stride, yxSize len, yxSize K, yxSize nAfter,
                       bool zeropad, bool omitnan) {
    Reference<T> r{std::vector<T>(x.size()), std::vector<T>(x.size())};
    // Signed arithmetic lets a window start before the fiber. With K 0 this is -1, but the loop
    // over k then never runs and the window stays empty.
    const std::int64_t nBefore = std::int64_t(K) - 1 - std::int64_t(nAfter);
    for (std::size_t e = 0; e < x.size(); ++e) {
        // Recovers the position and the fiber start from the flat index. With stride 3 and len 50,
        // element 160 has p = 53 % 50 = 3 and start 160 - 9 = 151, the second fiber of the second
        // block.
        const std::size_t p = (e / stride) % len;
        const std::size_t start = e - p * stride;
        std::vector<T> values;
        bool sawNaN = false;
        for (std::int64_t k = 0; k < std::int64_t(K); ++k) {
            const std::int64_t pos = std::int64_t(p) - nBefore + k;
            T v;
            if (pos >= 0 && pos < std::int64_t(len)) {
                v = x[start + std::size_t(pos) * stride];
            } else if (zeropad) {
                v = 0;
            } else {
                // Without zero fill an outside position adds nothing, so windows at the edges are
                // shorter and may change between odd and even counts.
                continue;
            }
            if (std::isnan(v)) {
                sawNaN = true;
                if (omitnan) continue;
            }
            values.push_back(v);
        }
        const T nan = std::numeric_limits<T>::quiet_NaN();
        // Must come before any sorting: without omitnan the NaN values were pushed into values as
        // well.
        if (sawNaN && !omitnan) {
            r.median[e] = r.mad[e] = nan;
            continue;
        }
        const T m = sortedMiddle(values);
        r.median[e] = m;
        // An infinite median would meet an equal infinity in the window, and Inf - Inf is NaN,
        // which must not reach the sort. With a finite median, infinite values are fine: {Inf, 1,
        // 2} has median 2 and deviations {Inf, 1, 0}, so the result is 1.
        if (values.empty() || !std::isfinite(m)) {
            r.mad[e] = nan;
            continue;
        }
        // The values are replaced in place, so the deviations have the same count as the window,
        // added zeros included. fabs never yields -0, so a zero deviation is always +0.
        for (T& v : values) v = std::fabs(v - m);
        r.mad[e] = sortedMiddle(values);
    }
    return r;
}

// Equal values, NaN with NaN; the sign of a zero median is free.
template <class T>
bool sameValue(T a, T b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

// Gives the number of window positions after p for a window length; the other K - 1 - nAfter lie
// before it.
struct Mode {
    const char* name;
    yxSize (*nAfter)(yxSize K);
};
// For K 4, same puts 1 position before and 2 after, central 2 before and 1 after; for odd K the
// two agree. With initial the window ends at p, with final it starts there. Call these only with K
// of at least 1, since central and final subtract from a value that is 0 at K 0.
const Mode kModes[] = {
    {"same", [](yxSize K) { return K / 2; }},
    {"central", [](yxSize K) { return K % 2 == 1 ? K / 2 : K / 2 - 1; }},
    {"initial", [](yxSize) { return yxSize(0); }},
    {"final", [](yxSize K) { return K - 1; }},
};

struct Layout {
    yxSize stride;
    yxSize len;
    yxSize blocks;  // fibers of stride * len elements, one after another
};
// Single positions, short and long contiguous fibers (past one chunk of positions), a few
// strided fibers (copied through tiles), many strided fibers (computed across fibers, in one or
// several blocks), several blocks of fibers one after another.
const Layout kLayouts[] = {{1, 1, 3},   {1, 7, 2},  {1, 1100, 2}, {3, 50, 2}, {2, 1030, 1},
                           {20, 40, 1}, {17, 3, 2}, {1100, 9, 1}, {16, 25, 1}};

enum class Fill { Ties, NaNs, Infinities };

// Multiples of 0.75 from -4.5 to 4.5 are exact in float and double, and only 13 values exist, so
// ties are frequent. About one element in ten becomes NaN, or one in ten each of the two
// infinities, depending on fill.
template <class T>
std::vector<T> makeData(std::size_t n, Fill fill, std::mt19937& rng) {
    std::uniform_int_distribution<int> small(-6, 6);
    std::uniform_int_distribution<int> pick(0, 9);
    std::vector<T> x(n);
    for (T& v : x) {
        v = T(small(rng)) * T(0.75);
        // One draw decides both infinities, so an element can get only one of them. It is taken
        // for every fill, which keeps the number of draws per element the same.
        const int r = pick(rng);
        if (fill == Fill::NaNs && r == 0) v = std::numeric_limits<T>::quiet_NaN();
        if (fill == Fill::Infinities && r == 0) v = std::numeric_limits<T>::infinity();
        if (fill == Fill::Infinities && r == 1) v = -std::numeric_limits<T>::infinity();
    }
    return x;
}

template <class T>
class ShortDrivers : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
// Ends the test names in float or double in place of googletest's running index.
struct ElementTypeName {
    template <class T>
    static std::string GetName(int) {
        return sizeof(T) == 4 ? "float" : "double";
    }
};
TYPED_TEST_SUITE(ShortDrivers, ElementTypes, ElementTypeName);

// Every K up to beyond the networks, every endpoint word and option pair, over layouts and data
// with ties, NaN values and infinities; both drivers.
TYPED_TEST(ShortDrivers, MatchReferenceEverywhere) {
    using T = TypeParam;
    // One generator feeds every data set in turn, so adding or reordering layouts or fills changes
    // the data of those that follow.
    std::mt19937 rng(7);
    for (const Layout& lay : kLayouts) {
        for (Fill fill : {Fill::Ties, Fill::NaNs, Fill::Infinities}) {
            const yxSize numel = lay.stride * lay.len * lay.blocks;
            const std::vector<T> x = makeData<T>(numel, fill, rng);
            for (yxSize K = 0; K <= 19; ++K) {
                for (const Mode& mode : kModes) {
                    // The mode functions must not be called with K 0; an empty window has nothing
                    // after p.
                    const yxSize nAfter = K == 0 ? 0 : mode.nAfter(K);
                    for (int opt = 0; opt < 4; ++opt) {
                        const bool zeropad = opt & 1, omitnan = opt & 2;
                        const Reference<T> ref =
                            reference(x, lay.stride, lay.len, K, nAfter, zeropad, omitnan);
                        // -99 cannot be a median or deviation of this data, so an element that a
                        // driver leaves unwritten shows up as a mismatch.
                        std::vector<T> m1(numel, T(-99)), m2(numel, T(-99)), s2(numel, T(-99));
                        rollmid::medianShort<T>(x.data(), {numel, lay.stride, lay.len},
                                                {K, nAfter, zeropad, omitnan}, m1.data(), nullptr);
                        rollmid::medianMadShort<T>(x.data(), {numel, lay.stride, lay.len},
                                                   {K, nAfter, zeropad, omitnan}, m2.data(),
                                                   s2.data());
                        for (yxSize e = 0; e < numel; ++e) {
                            // The two drivers must agree with the reference on the median, where
                            // the sign of zero is free. For the deviation the sign bit must match
                            // as well: a zero has to be +0, and a NaN has to carry the sign of
                            // quiet_NaN.
                            const bool ok = sameValue(m1[e], ref.median[e]) &&
                                            sameValue(m2[e], ref.median[e]) &&
                                            sameValue(s2[e], ref.mad[e]) &&
                                            std::signbit(s2[e]) == std::signbit(ref.mad[e]);
                            if (!ok) {
                                // FAIL leaves the test at the first mismatch, as one fault could
                                // otherwise repeat over thousands of settings and elements.
                                FAIL()
                                    << "stride " << lay.stride << " len " << lay.len << " K " << K
                                    << " " << mode.name << " zeropad " << zeropad << " omitnan "
                                    << omitnan << " fill " << int(fill) << " element " << e
                                    << ": median " << m1[e] << "/" << m2[e] << " mad " << s2[e]
                                    << ", expected " << ref.median[e] << " " << ref.mad[e];
                            }
                        }
                    }
                }
            }
        }
    }
}

// Fixed windows of one fiber (stride 1) with known outputs.
struct FixedCase {
    // Inputs and results are written as double and converted to the element type by the test;
    // median and mad have one entry per element of x.
    const char* what;
    std::vector<double> x;
    yxSize K;
    yxSize nAfter;
    bool zeropad;
    bool omitnan;
    std::vector<double> median;
    std::vector<double> mad;  // empty: not checked
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// In the worked example position 0 sees {1, 5}: median 3, deviations {2, 2}, so 2. Position 2 sees
// {5, 2, 8}: median 5, deviations {0, 3, 3}, so 3. Positions 3 to 5 touch the NaN; with omitnan,
// position 4 keeps {8, 3} and gives 5.5. In the K 4 initial case with zeros, position 1 sees {0,
// 0, 5, 6}, hence 2.5. With K 7 over three values, four of the seven entries are zeros, so median
// and deviation are both 0.
const FixedCase kFixed[] = {
    {"worked example",
     {1, 5, 2, 8, kNaN, 3},
     3,
     1,
     false,
     false,
     {3, 2, 5, kNaN, kNaN, kNaN},
     {2, 1, 3, kNaN, kNaN, kNaN}},
    {"worked example, omitnan", {1, 5, 2, 8, kNaN, 3}, 3, 1, false, true, {3, 2, 5, 5, 5.5, 3}, {}},
    {"worked example, zeropad",
     {1, 5, 2, 8, kNaN, 3},
     3,
     1,
     true,
     false,
     {1, 2, 5, kNaN, kNaN, kNaN},
     {}},
    {"worked example, both", {1, 5, 2, 8, kNaN, 3}, 3, 1, true, true, {1, 2, 5, 5, 5.5, 1.5}, {}},
    {"initial", {1, 5, 2, 8}, 3, 0, false, false, {1, 3, 2, 5}, {}},
    {"final", {1, 5, 2, 8}, 3, 2, false, false, {2, 5, 5, 8}, {}},
    {"K 2 with NaN", {1, 3, kNaN, 7}, 2, 1, false, false, {2, kNaN, kNaN, 7}, {}},
    {"K 2 with NaN, omitnan", {1, 3, kNaN, 7}, 2, 1, false, true, {2, 3, 7, 7}, {}},
    {"K 4 initial zeropad", {5, 6, 7, 8, 9}, 4, 0, true, false, {0, 2.5, 5.5, 6.5, 7.5}, {}},
    {"deviation with an outlier",
     {1, 2, 3, 4, 100},
     5,
     2,
     false,
     false,
     {2, 2.5, 3, 3.5, 4},
     {1, 1, 1, 1, 1}},
    {"infinite even median", {5, kInf}, 2, 1, false, false, {kInf, kInf}, {kNaN, kNaN}},
    {"opposite infinities", {-kInf, kInf}, 2, 1, false, false, {kNaN, kInf}, {kNaN, kNaN}},
    {"odd window with one infinity",
     {kInf, 1, 2},
     3,
     1,
     false,
     false,
     {kInf, 2, 1.5},
     {kNaN, 1, 0.5}},
    {"only NaN, omitnan",
     {kNaN, kNaN, kNaN},
     3,
     1,
     false,
     true,
     {kNaN, kNaN, kNaN},
     {kNaN, kNaN, kNaN}},
    {"only NaN, omitnan, zeropad",
     {kNaN, kNaN, kNaN},
     3,
     1,
     true,
     true,
     {0, kNaN, 0},
     {0, kNaN, 0}},
    {"K 1", {4, kNaN, -kInf, 2}, 1, 0, false, false, {4, kNaN, -kInf, 2}, {0, kNaN, kNaN, 0}},
    {"K 0", {4, 1}, 0, 0, true, true, {kNaN, kNaN}, {kNaN, kNaN}},
    {"K beyond len", {3, 1, 2}, 7, 3, false, false, {2, 2, 2}, {1, 1, 1}},
    {"K beyond len, zeropad", {3, 1, 2}, 7, 3, true, false, {0, 0, 0}, {0, 0, 0}},
};

TYPED_TEST(ShortDrivers, FixedWindows) {
    using T = TypeParam;
    for (const FixedCase& c : kFixed) {
        const std::vector<T> x(c.x.begin(), c.x.end());
        const yxSize n = yxSize(x.size());
        std::vector<T> m(n), m2(n), s(n);
        // The whole array is a single contiguous fiber, so the element count and the fiber length
        // are both n.
        rollmid::medianShort<T>(x.data(), {n, 1, n}, {c.K, c.nAfter, c.zeropad, c.omitnan},
                                m.data(), nullptr);
        rollmid::medianMadShort<T>(x.data(), {n, 1, n}, {c.K, c.nAfter, c.zeropad, c.omitnan},
                                   m2.data(), s.data());
        for (yxSize i = 0; i < n; ++i) {
            EXPECT_TRUE(sameValue(m[i], T(c.median[i]))) << c.what << " at " << i << ": " << m[i];
            EXPECT_TRUE(sameValue(m2[i], T(c.median[i]))) << c.what << " at " << i;
            if (!c.mad.empty()) {
                EXPECT_TRUE(sameValue(s[i], T(c.mad[i]))) << c.what << " at " << i << ": " << s[i];
            }
        }
    }
}

// A single-element fiber with two zeros of fill: 0 for any finite value, NaN for NaN.
TYPED_TEST(ShortDrivers, SinglePositionWithZeroFill) {
    using T = TypeParam;
    // The layout {4, 4, 1} makes four interleaved fibers of one position each, so neighbours in
    // memory must not enter a window. The first window is {0, 5, 0}: median 0, deviations {0, 5,
    // 0}, again 0. NaN is not omitted, so the third fiber gives NaN despite its zeros.
    const std::vector<T> x = {5, -5, std::numeric_limits<T>::quiet_NaN(), 7};
    std::vector<T> m(4), s(4);
    rollmid::medianMadShort<T>(x.data(), {4, 4, 1}, {3, 1, true, false}, m.data(), s.data());
    for (int i = 0; i < 4; ++i) {
        const T want = i == 2 ? std::numeric_limits<T>::quiet_NaN() : T(0);
        EXPECT_TRUE(sameValue(m[i], want)) << i;
        EXPECT_TRUE(sameValue(s[i], want)) << i;
    }
}

// The middle pair of an even window is summed in T: 3e38 + 3e38 overflows in single precision.
TYPED_TEST(ShortDrivers, EvenMedianSumsInElementType) {
    using T = TypeParam;
    // Long enough that interior positions go through the vector kernel, too.
    const std::vector<T> x(40, T(3e38));
    std::vector<T> m(40), m2(40), s(40);
    rollmid::medianShort<T>(x.data(), {40, 1, 40}, {4, 2, false, false}, m.data(), nullptr);
    rollmid::medianMadShort<T>(x.data(), {40, 1, 40}, {4, 2, false, false}, m2.data(), s.data());
    const bool single = sizeof(T) == 4;
    for (yxSize i = 0; i < 40; ++i) {
        // Windows p-1 .. p+2: three values at the first position, two at the last.
        const bool even =
            rollmid::windowBounds(i, 40, rollmid::WindowShape(4, 2, false, false)).count % 2 == 0;
        // In float, 6e38 exceeds the largest finite value of about 3.4e38, and halving the
        // infinity does not bring it back. Positions 0 and 38 have three values and read the
        // middle one without a sum, so they stay at 3e38; in double nothing overflows.
        const T want = single && even ? std::numeric_limits<T>::infinity() : T(3e38);
        EXPECT_EQ(m[i], want) << i;
        EXPECT_EQ(m2[i], want) << i;
        // An infinite median has no defined deviation; elsewhere all values equal the median, so
        // the deviation is exactly 0.
        if (single && even) {
            EXPECT_TRUE(std::isnan(s[i])) << i;
        } else {
            EXPECT_EQ(s[i], T(0)) << i;
        }
    }
}

// Deviations of values near the largest finite one may overflow to +Inf in T; the deviation
// still follows the definition.
TYPED_TEST(ShortDrivers, DeviationsNearTheLargestValue) {
    using T = TypeParam;
    // Half of the largest finite value: b + b and b - (-b) both land exactly on that largest
    // value, the last results that are still finite.
    const T b = std::numeric_limits<T>::max() / T(2);
    const std::vector<T> x = {-b, 0, b, -b, -b, b, b, -b, b, b, -b, 0};
    const yxSize n = yxSize(x.size());
    for (yxSize K = 2; K <= 6; ++K) {
        std::vector<T> m(n), s(n);
        rollmid::medianMadShort<T>(x.data(), {n, 1, n}, {K, K / 2, false, false}, m.data(),
                                   s.data());
        const Reference<T> ref = reference(x, 1, n, K, K / 2, false, false);
        for (yxSize i = 0; i < n; ++i) {
            EXPECT_TRUE(sameValue(m[i], ref.median[i])) << "K " << K << " at " << i;
            EXPECT_TRUE(sameValue(s[i], ref.mad[i])) << "K " << K << " at " << i << ": " << s[i];
        }
        // The window {-b, 0, b}: median 0, deviations {b, 0, b}.
        if (K == 3) {
            EXPECT_EQ(s[1], b);
        }
    }
}

// The derived ranges of the window geometry against the windows themselves: the windows that
// hold a position, the positions a run of windows reads, the windows wholly inside the fiber.
TEST(WindowGeometry, RangesAgreeWithWindowBounds) {
    // K runs up to 11, past each of these lengths, so fibers that no window fits into are covered
    // as well.
    for (yxSize len : {1u, 4u, 9u}) {
        for (yxSize K = 1; K <= 11; ++K) {
            // With nAfter below K the window placed at p includes p itself, so it holds at least
            // one position of the fiber.
            for (yxSize nAfter = 0; nAfter < K; ++nAfter) {
                const rollmid::WindowShape w(K, nAfter, false, false);
                // A half-open range of the positions whose windows miss nothing. With len 4, K 3
                // and nAfter 1 these are positions 1 and 2. When no window fits, no p may fall in
                // the range.
                const rollmid::PositionRange in = rollmid::interiorRange(len, w);
                for (yxSize p = 0; p < len; ++p) {
                    const rollmid::WindowBounds wb = rollmid::windowBounds(p, len, w);
                    EXPECT_EQ(p >= in.begin && p < in.end, wb.missing == 0) << K << " " << p;
                    for (yxSize q = 0; q < len; ++q) {
                        // The inverse question: which p have a window that holds q. reachOf is not
                        // given the fiber length, and only positions inside the fiber are compared
                        // here.
                        const rollmid::ReachRange r = rollmid::reachOf(q, w);
                        const bool holds = q >= wb.first && q < wb.first + wb.count;
                        EXPECT_EQ(holds, p >= r.begin && p < r.end) << K << " " << p << " " << q;
                    }
                    // Both ends of a window move forward with p or stay, so the run from p up to
                    // but not including p1 reads from the start of its first window to the end of
                    // its last one. The range must match this exactly, neither wider nor narrower.
                    for (yxSize p1 = p + 1; p1 <= len; ++p1) {
                        const rollmid::WindowBounds last = rollmid::windowBounds(p1 - 1, len, w);
                        const rollmid::PositionRange read = rollmid::readRange(p, p1, len, w);
                        EXPECT_EQ(read.begin, wb.first) << K << " " << p;
                        EXPECT_EQ(read.end, last.first + last.count) << K << " " << p1;
                    }
                }
            }
        }
    }
}

// sortLanes needs its length as a template argument, so a run-time loop cannot vary it. The fold
// calls check once for each length from 1 to the size of the sequence, passing the length as a
// type.
template <class F, std::size_t... I>
void checkAllLengths(F&& check, std::index_sequence<I...>) {
    (check(std::integral_constant<unsigned, unsigned(I + 1)>{}), ...);
}

// Each network sorts every 0/1 input (and so every input) of its length.
TEST(SortNetworks, SortAllZeroOneInputs) {
    constexpr unsigned maxN = rollmid::kMaxNetworkLength;
    // A network compares and swaps at fixed places whatever the values are, which is why the 2^N
    // inputs of zeros and ones are enough to prove it for every input of length N.
    auto check = [](auto lengthTag) {
        constexpr unsigned N = decltype(lengthTag)::value;
        for (std::uint32_t bits = 0; bits < (1u << N); ++bits) {
            int v[N];
            for (unsigned i = 0; i < N; ++i) v[i] = (bits >> i) & 1;
            rollmid::sortLanes<N>(v);
            if (!std::is_sorted(v, v + N)) {
                // One failing input settles this length; the return ends only this call, so the
                // other lengths are still tested.
                ADD_FAILURE() << "network " << N << " fails on " << bits;
                return;
            }
        }
    };
    checkAllLengths(check, std::make_index_sequence<maxN>{});
}

// The rank of the union of two ascending runs, against merging them.
TEST(SortNetworks, UnionRankOfTwoRuns) {
    std::mt19937 rng(3);
    // Only six different values, so ties within and between the two runs are common.
    std::uniform_int_distribution<int> d(0, 5);
    for (int trial = 0; trial < 200; ++trial) {
        double a[5], b[4];
        for (double& v : a) v = d(rng);
        for (double& v : b) v = d(rng);
        std::sort(a, a + 4);  // a[4] is padding, unused
        std::sort(b, b + 4);
        std::vector<double> all(a, a + 4);
        all.insert(all.end(), b, b + 4);
        std::sort(all.begin(), all.end());
        double r3, r4, r1, r8;
        // The third template argument counts ranks from 1, so rank 1 is all[0] and rank 8 is
        // all[7]. Both runs must already be ascending. Ranks 1 and 8 test the ends of the union, 3
        // and 4 its interior.
        rollmid::unionRank<4, 4, 1>(r1, a, b);
        rollmid::unionRank<4, 4, 3>(r3, a, b);
        rollmid::unionRank<4, 4, 4>(r4, a, b);
        rollmid::unionRank<4, 4, 8>(r8, a, b);
        EXPECT_EQ(r1, all[0]);
        EXPECT_EQ(r3, all[2]);
        EXPECT_EQ(r4, all[3]);
        EXPECT_EQ(r8, all[7]);
    }
}

}  // namespace
