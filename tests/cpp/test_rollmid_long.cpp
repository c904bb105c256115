// The long-window drivers against a direct evaluation of the window definition: every window
// gathered, filtered and sorted afresh. Typed over float and double, since the even median and
// the deviations are rounded in the element type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "common/isa.h"
#include "rollmid/long_median.h"
#include "rollmid/short_median.h"
#include "support.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// nAfter of the endpoint words.
enum class Mode { Same, Central, Initial, Final };
const Mode kModes[] = {Mode::Same, Mode::Central, Mode::Initial, Mode::Final};

const char* modeName(Mode mode) {
    switch (mode) {
        case Mode::Same:
            return "same";
        case Mode::Central:
            return "central";
        case Mode::Initial:
            return "initial";
        case Mode::Final:
            return "final";
    }
    return "?";
}

yxSize nAfterOf(Mode mode, yxSize K) {
    switch (mode) {
        case Mode::Same:
            return K / 2;
        case Mode::Central:
            return K % 2 == 1 ? K / 2 : K / 2 - 1;
        case Mode::Initial:
            return 0;
        case Mode::Final:
            return K - 1;
    }
    return 0;
}

template <class T>
T medianOfSorted(const std::vector<T>& v) {
    const std::size_t n = v.size();
    if (n == 0) return std::numeric_limits<T>::quiet_NaN();
    if (n % 2 == 1) return v[n / 2];
    return (v[n / 2 - 1] + v[n / 2]) * T(0.5);
}

// Median and median absolute deviation of every position, straight from the definition.
template <class T>
void reference(const std::vector<T>& x, yxSize stride, yxSize len, yxSize K, yxSize nAfter,
               bool zeropad, bool omitnan, std::vector<T>& med, std::vector<T>& mad) {
    const T nan = std::numeric_limits<T>::quiet_NaN();
    med.assign(x.size(), nan);
    mad.assign(x.size(), nan);
    const std::size_t span = std::size_t(stride) * len;
    const long long nBefore = (long long)K - 1 - nAfter;
    std::vector<T> w;
    for (std::size_t c = 0; c < stride; ++c) {
        for (std::size_t b = c; b < x.size(); b += span) {
            for (long long p = 0; p < len; ++p) {
                w.clear();
                bool sawNaN = false;
                for (long long q = p - nBefore; q <= p + (long long)nAfter && K > 0; ++q) {
                    T v = T(0);
                    if (q >= 0 && q < len) {
                        v = x[b + std::size_t(q) * stride];
                    } else if (!zeropad) {
                        continue;
                    }
                    if (std::isnan(v)) {
                        sawNaN = true;
                        continue;
                    }
                    w.push_back(v);
                }
                const std::size_t at = b + std::size_t(p) * stride;
                if (w.empty() || (sawNaN && !omitnan)) continue;
                std::sort(w.begin(), w.end());
                const T m = medianOfSorted(w);
                med[at] = m;
                if (!std::isfinite(m)) continue;
                for (T& v : w) v = std::abs(T(v - m));
                std::sort(w.begin(), w.end());
                mad[at] = medianOfSorted(w);
            }
        }
    }
}

template <class T>
bool same(T a, T b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

template <class T>
::testing::AssertionResult equalValues(const std::vector<T>& got, const std::vector<T>& want) {
    if (got.size() != want.size()) return ::testing::AssertionFailure() << "size differs";
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (!same(got[i], want[i])) {
            return ::testing::AssertionFailure()
                   << "at " << i << ": got " << got[i] << ", want " << want[i];
        }
    }
    return ::testing::AssertionSuccess();
}

struct Call {
    yxSize stride;
    yxSize len;
    yxSize K;
    yxSize nAfter;
    bool zeropad;
    bool omitnan;

    std::string describe() const {
        std::ostringstream s;
        s << "stride " << stride << " len " << len << " K " << K << " nAfter " << nAfter
          << (zeropad ? " zeropad" : "") << (omitnan ? " omitnan" : "");
        return s.str();
    }
};

// Runs both drivers and compares them with the reference.
template <class T>
::testing::AssertionResult matchesReference(const std::vector<T>& x, const Call& c) {
    std::vector<T> wantMed, wantMad;
    reference(x, c.stride, c.len, c.K, c.nAfter, c.zeropad, c.omitnan, wantMed, wantMad);
    const yxSize numel = yxSize(x.size());
    std::vector<T> med(x.size(), T(-1)), med2(x.size(), T(-1)), mad(x.size(), T(-1));
    rollmid::medianLong<T>(x.data(), {numel, c.stride, c.len},
                           {c.K, c.nAfter, c.zeropad, c.omitnan}, med.data(), nullptr);
    rollmid::medianMadLong<T>(x.data(), {numel, c.stride, c.len},
                              {c.K, c.nAfter, c.zeropad, c.omitnan}, med2.data(), mad.data());
    if (auto r = equalValues(med, wantMed); !r) return r << " (median, " << c.describe() << ")";
    if (auto r = equalValues(med2, wantMed); !r) {
        return r << " (median of the two-output driver, " << c.describe() << ")";
    }
    if (auto r = equalValues(mad, wantMad); !r) return r << " (deviation, " << c.describe() << ")";
    return ::testing::AssertionSuccess();
}

// Fiber contents that stress different paths: distinct values, heavy ties, NaN runs longer and
// shorter than a block, infinities, and mixtures of all of them.
enum class Kind { Distinct, Ties, NaNRuns, Infinities, Mixed, Equal, AllNaN };
const Kind kKinds[] = {Kind::Distinct, Kind::Ties,  Kind::NaNRuns, Kind::Infinities,
                       Kind::Mixed,    Kind::Equal, Kind::AllNaN};

template <class T>
std::vector<T> makeData(Kind kind, std::size_t n, yxSize K, std::mt19937& rng) {
    std::normal_distribution<double> normal(0.0, 10.0);
    std::uniform_int_distribution<int> small(-2, 2);
    std::uniform_int_distribution<int> pick(0, 99);
    std::vector<T> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        switch (kind) {
            case Kind::Distinct:
                x[i] = T(normal(rng));
                break;
            case Kind::Ties:
                x[i] = T(small(rng));
                break;
            case Kind::NaNRuns:
                x[i] = T(normal(rng));
                break;
            case Kind::Infinities: {
                const int r = pick(rng);
                x[i] = r < 8 ? T(kInf) : r < 16 ? T(-kInf) : T(normal(rng));
                break;
            }
            case Kind::Mixed: {
                const int r = pick(rng);
                x[i] = r < 10 ? T(kNaN) : r < 15 ? T(kInf) : r < 20 ? T(-kInf) : T(small(rng));
                break;
            }
            case Kind::Equal:
                x[i] = T(2.5);
                break;
            case Kind::AllNaN:
                x[i] = T(kNaN);
                break;
        }
    }
    if (kind == Kind::NaNRuns) {
        // Runs from one value to a little more than a block.
        std::uniform_int_distribution<std::size_t> runLen(1, std::size_t(K) + 3);
        for (std::size_t i = 0; i < n;) {
            if (pick(rng) < 6) {
                const std::size_t end = std::min(n, i + runLen(rng));
                for (; i < end; ++i) x[i] = T(kNaN);
            } else {
                ++i;
            }
        }
    }
    return x;
}

template <class T>
class RollmidLong : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
struct ElementName {
    template <class T>
    static std::string GetName(int) {
        return std::is_same<T, float>::value ? "float" : "double";
    }
};
TYPED_TEST_SUITE(RollmidLong, ElementTypes, ElementName);

// One fiber of lengths around the block boundaries (shorter than K, one block, one block and
// one value, two blocks, ...), every endpoint word and option, every kind of content. Short
// windows are included: the drivers are only called for long ones, but their bookkeeping is
// most crowded there.
TYPED_TEST(RollmidLong, MatchesWindowDefinition) {
    using T = TypeParam;
    std::mt19937 rng(12345);
    for (yxSize K : {1u, 2u, 3u, 4u, 5u, 12u, 13u, 16u, 17u, 24u, 33u}) {
        const std::vector<yxSize> lens{1,         5,     K - 1,     K,        K + 1,
                                       2 * K - 1, 2 * K, 2 * K + 1, 3 * K + 7};
        for (yxSize len : lens) {
            if (len == 0) continue;
            for (Kind kind : kKinds) {
                const std::vector<T> x = makeData<T>(kind, len, K, rng);
                for (Mode mode : kModes) {
                    for (int flags = 0; flags < 4; ++flags) {
                        const Call c{
                            1, len, K, nAfterOf(mode, K), (flags & 1) != 0, (flags & 2) != 0};
                        ASSERT_TRUE(matchesReference(x, c))
                            << modeName(mode) << ", kind " << int(kind);
                    }
                }
            }
        }
    }
}

// Several fibers in each layout: along the first dimension of a matrix (consecutive fiber
// starts), along a middle dimension (stride > 1 and several starts per column offset), and
// along the last one. The blocks and cursors are reused across fibers, so a leftover from one
// fiber would show in the next.
TYPED_TEST(RollmidLong, SeveralFibers) {
    using T = TypeParam;
    std::mt19937 rng(777);
    struct Layout {
        yxSize stride;
        yxSize len;
        yxSize numel;
    };
    const Layout layouts[] = {{1, 37, 37 * 6}, {3, 37, 3 * 37 * 2}, {74, 3, 74 * 3}, {5, 1, 5}};
    for (const Layout& g : layouts) {
        for (Kind kind : {Kind::Distinct, Kind::Mixed, Kind::NaNRuns}) {
            const std::vector<T> x = makeData<T>(kind, g.numel, 16, rng);
            for (yxSize K : {12u, 16u, 19u, 40u}) {
                for (Mode mode : kModes) {
                    for (int flags = 0; flags < 4; ++flags) {
                        const Call c{g.stride,         g.len,           K, nAfterOf(mode, K),
                                     (flags & 1) != 0, (flags & 2) != 0};
                        ASSERT_TRUE(matchesReference(x, c)) << modeName(mode);
                    }
                }
            }
        }
    }
}

// The two families on the same calls, from the switch-over lengths up: either may run a call,
// and the values must not depend on which one did.
TYPED_TEST(RollmidLong, AgreesWithShortFamily) {
    using T = TypeParam;
    std::mt19937 rng(2024);
    const yxSize stride = 3, len = 50, numel = stride * len * 2;
    for (Kind kind : {Kind::Distinct, Kind::Mixed, Kind::NaNRuns, Kind::Ties}) {
        const std::vector<T> x = makeData<T>(kind, numel, 16, rng);
        for (yxSize K : {12u, 13u, 15u, 16u, 17u, 20u, 31u, 32u, 33u, 62u, 63u, 64u}) {
            for (Mode mode : kModes) {
                for (int flags = 0; flags < 4; ++flags) {
                    const yxSize nAfter = nAfterOf(mode, K);
                    const bool zp = (flags & 1) != 0, on = (flags & 2) != 0;
                    std::vector<T> lm(numel), sm(numel), lm2(numel), sm2(numel), ld(numel),
                        sd(numel);
                    rollmid::medianLong<T>(x.data(), {numel, stride, len}, {K, nAfter, zp, on},
                                           lm.data(), nullptr);
                    rollmid::medianShort<T>(x.data(), {numel, stride, len}, {K, nAfter, zp, on},
                                            sm.data(), nullptr);
                    rollmid::medianMadLong<T>(x.data(), {numel, stride, len}, {K, nAfter, zp, on},
                                              lm2.data(), ld.data());
                    rollmid::medianMadShort<T>(x.data(), {numel, stride, len}, {K, nAfter, zp, on},
                                               sm2.data(), sd.data());
                    const Call c{stride, len, K, nAfter, zp, on};
                    ASSERT_TRUE(equalValues(lm, sm)) << "median, " << c.describe();
                    ASSERT_TRUE(equalValues(lm2, sm2)) << "two outputs, " << c.describe();
                    ASSERT_TRUE(equalValues(ld, sd)) << "deviation, " << c.describe();
                }
            }
        }
    }
}

// Long windows over many blocks, with ties so that equal values straddle blocks.
TYPED_TEST(RollmidLong, LongWindowsOverManyBlocks) {
    using T = TypeParam;
    std::mt19937 rng(99);
    for (yxSize K : {300u, 301u}) {
        for (Kind kind : {Kind::Distinct, Kind::Ties, Kind::NaNRuns}) {
            const std::vector<T> x = makeData<T>(kind, 2000, 40, rng);
            for (Mode mode : {Mode::Same, Mode::Final}) {
                for (int flags = 0; flags < 4; ++flags) {
                    const Call c{1, 2000, K, nAfterOf(mode, K), (flags & 1) != 0, (flags & 2) != 0};
                    ASSERT_TRUE(matchesReference(x, c)) << modeName(mode);
                }
            }
        }
    }
}

// The block sort on its own: sizes around the leaf limit and the merge widths, patterns that
// give long runs to the merges, heavy ties, signed zeros and infinities, and both lane widths.
TYPED_TEST(RollmidLong, BlockSortOrdersEveryPattern) {
    using T = TypeParam;
    using Item = rollmid::detail::SortItem<T>;
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> digit(0, 9);
    std::normal_distribution<double> normal;
    std::vector<rollmid::detail::RankLeafFn<T>> kernels{&rollmid::detail::rankLeafBase<T>};
    if (yx::isa::wide()) kernels.push_back(&rollmid::detail::rankLeafWide<T>);
    for (yxSize n : {0u, 1u, 2u, 31u, 32u, 33u, 64u, 65u, 100u, 1000u, 5000u}) {
        for (int pattern = 0; pattern < 8; ++pattern) {
            std::vector<T> v(n);
            for (yxSize i = 0; i < n; ++i) {
                switch (pattern) {
                    case 0:
                        v[i] = T(normal(rng));
                        break;
                    case 1:
                        v[i] = T(i);
                        break;  // ascending
                    case 2:
                        v[i] = T(n - i);
                        break;  // descending
                    case 3:
                        v[i] = T(1.5);
                        break;  // all equal
                    case 4:
                        v[i] = T(digit(rng) < 5 ? -1 : 1);
                        break;  // two values
                    case 5:
                        v[i] = T(std::min(i, n - i));
                        break;  // organ pipe
                    case 6:
                        v[i] = T(digit(rng));
                        break;  // many ties
                    case 7: {   // zeros, infinities
                        const T special[] = {T(0), -T(0), T(kInf), -T(kInf), T(-2), T(3)};
                        v[i] = special[digit(rng) % 6];
                        break;
                    }
                }
            }
            // Sorted through an index array that is not the identity, as the blocks do.
            std::vector<yxSize> idx(n);
            for (yxSize i = 0; i < n; ++i) idx[i] = n - 1 - i;
            for (std::size_t wide = 0; wide < kernels.size(); ++wide) {
                std::vector<Item> out(n), spare(n);
                rollmid::detail::sortByValue(v.data(), idx.data(), n, out.data(), spare.data(),
                                             kernels[wide]);
                std::vector<bool> seen(n, false);
                for (yxSize k = 0; k < n; ++k) {
                    ASSERT_LT(out[k].arrival, n);
                    ASSERT_FALSE(seen[out[k].arrival]) << "arrival index twice";
                    seen[out[k].arrival] = true;
                    const T value = rollmid::detail::keyValue<T>(out[k].key);
                    ASSERT_EQ(std::signbit(value), std::signbit(v[out[k].arrival]));
                    ASSERT_EQ(value, v[out[k].arrival]);
                    if (k > 0) {
                        ASSERT_LE(rollmid::detail::keyValue<T>(out[k - 1].key), value)
                            << "n " << n << " pattern " << pattern << " wide " << wide;
                    }
                }
            }
        }
    }
}

// A prepared block (loaded, sorted, linked, unlinked) leaves every node with its neighbours
// among the values that arrived before it, so that relinking in arrival order restores the
// list. Counts on both sides of the one-word bit scan (list positions 0 .. count+1 in 64 bits)
// and with and without zero pads.
TYPED_TEST(RollmidLong, PreparedBlockKeepsNeighboursAmongEarlierArrivals) {
    using T = TypeParam;
    std::mt19937 rng(17);
    for (yxSize count : {1u, 30u, 61u, 62u, 63u, 64u, 100u}) {
        for (Kind kind : {Kind::Distinct, Kind::Mixed, Kind::Ties}) {
            for (bool zeroPad : {false, true}) {
                // With zero pads the block is one value larger than what is loaded.
                const yxSize K = zeroPad ? count + 1 : 100;
                const std::vector<T> x = makeData<T>(kind, count, 8, rng);
                rollmid::SortedBlock<T> block(K, zeroPad);
                std::uint64_t offset = 0;
                block.load(x.data(), 1, count, offset);
                if (zeroPad) block.padZeros();
                block.sortAndPlace();
                block.linkAll();
                block.unlinkAll();
                const yxSize n = block.count(), tail = block.tail();
                ASSERT_EQ(tail, n + 1);
                EXPECT_EQ(block.nodes()[block.head].next, tail);
                EXPECT_EQ(block.nodes()[tail].prev, block.head);
                for (yxSize a = 0; a < n; ++a) {
                    const yxSize s = block.listPosition(a);
                    yxSize below = block.head, above = tail;
                    for (yxSize e = 0; e < a; ++e) {
                        const yxSize t = block.listPosition(e);
                        if (t < s) below = std::max(below, t);
                        if (t > s) above = std::min(above, t);
                    }
                    ASSERT_EQ(block.nodes()[s].prev, below)
                        << "count " << count << ", arrival " << a;
                    ASSERT_EQ(block.nodes()[s].next, above)
                        << "count " << count << ", arrival " << a;
                }
            }
        }
    }
}

// Hand-worked windows, with the expected values written out.
struct Fixed {
    const char* what;
    yxSize K;
    Mode mode;
    bool zeropad;
    bool omitnan;
    std::vector<double> x;
    std::vector<double> med;
    std::vector<double> mad;
};

const std::vector<Fixed>& fixedCases() {
    const double n = kNaN;
    static const std::vector<Fixed> cases{
        {"K 12 over 5 values: every window is the whole fiber",
         12,
         Mode::Same,
         false,
         false,
         {4, 1, 9, 2, 7},
         {4, 4, 4, 4, 4},
         {3, 3, 3, 3, 3}},
        {"K 12 over 5 values with zeros: 7 zeros in every window",
         12,
         Mode::Same,
         true,
         false,
         {4, 1, 9, 2, 7},
         {0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0}},
        {"initial, K 13: the first window is the first value",
         13,
         Mode::Initial,
         false,
         false,
         {5, 3, 8},
         {5, 4, 5},
         {0, 1, 2}},
        {"initial, K 13, zeros: the first value and 12 zeros",
         13,
         Mode::Initial,
         true,
         false,
         {5, 3, 8},
         {0, 0, 0},
         {0, 0, 0}},
        {"1..16 in every window: median 8.5, deviation 4",
         31,
         Mode::Same,
         false,
         false,
         {16, 1, 15, 2, 14, 3, 13, 4, 12, 5, 11, 6, 10, 7, 9, 8},
         std::vector<double>(16, 8.5),
         std::vector<double>(16, 4)},
        {"15 zeros and 1000",
         31,
         Mode::Same,
         false,
         false,
         {0, 0, 0, 0, 0, 0, 0, 1000, 0, 0, 0, 0, 0, 0, 0, 0},
         std::vector<double>(16, 0),
         std::vector<double>(16, 0)},
        {"equal values", 16, Mode::Central, false, false, std::vector<double>(40, -3.25),
         std::vector<double>(40, -3.25), std::vector<double>(40, 0)},
        {"one number among NaN values, omitted",
         16,
         Mode::Same,
         false,
         true,
         {n, n, 7, n, n},
         {7, 7, 7, 7, 7},
         {0, 0, 0, 0, 0}},
        {"one infinity among NaN values, omitted",
         16,
         Mode::Same,
         false,
         true,
         {n, kInf, n},
         {kInf, kInf, kInf},
         {n, n, n}},
        {"infinite median",
         16,
         Mode::Same,
         false,
         true,
         {1, kInf, n, 2, kInf},
         {kInf, kInf, kInf, kInf, kInf},
         {n, n, n, n, n}},
        {"-Inf and +Inf in the middle",
         16,
         Mode::Same,
         false,
         false,
         {-kInf, kInf},
         {n, n},
         {n, n}},
        {"Inf, 1, 2: finite median",
         16,
         Mode::Same,
         false,
         false,
         {kInf, 1, 2},
         {2, 2, 2},
         {1, 1, 1}},
        {"K 16 over 3 values with zeros",
         16,
         Mode::Same,
         true,
         false,
         {5, -5, 3},
         {0, 0, 0},
         {0, 0, 0}},
        {"NaN values only", 16, Mode::Same, false, false, {n, n, n}, {n, n, n}, {n, n, n}},
        {"NaN values only, omitted", 16, Mode::Same, false, true, {n, n, n}, {n, n, n}, {n, n, n}},
        {"NaN values only, omitted, zeros remain",
         16,
         Mode::Same,
         true,
         true,
         {n, n, n},
         {0, 0, 0},
         {0, 0, 0}},
        {"worked example",
         3,
         Mode::Same,
         false,
         false,
         {1, 5, 2, 8, n, 3},
         {3, 2, 5, n, n, n},
         {2, 1, 3, n, n, n}},
        {"worked example, omitnan",
         3,
         Mode::Same,
         false,
         true,
         {1, 5, 2, 8, n, 3},
         {3, 2, 5, 5, 5.5, 3},
         {2, 1, 3, 3, 2.5, 0}},
        {"worked example, zeropad",
         3,
         Mode::Same,
         true,
         false,
         {1, 5, 2, 8, n, 3},
         {1, 2, 5, n, n, n},
         {1, 1, 3, n, n, n}},
        {"worked example, zeropad and omitnan",
         3,
         Mode::Same,
         true,
         true,
         {1, 5, 2, 8, n, 3},
         {1, 2, 5, 5, 5.5, 1.5},
         {1, 1, 3, 3, 2.5, 1.5}},
        {"worked example, initial",
         3,
         Mode::Initial,
         false,
         false,
         {1, 5, 2, 8},
         {1, 3, 2, 5},
         {0, 2, 1, 3}},
        {"worked example, final",
         3,
         Mode::Final,
         false,
         false,
         {1, 5, 2, 8},
         {2, 5, 5, 8},
         {1, 3, 3, 0}},
    };
    return cases;
}

template <class T>
std::vector<T> as(const std::vector<double>& v) {
    return std::vector<T>(v.begin(), v.end());
}

TYPED_TEST(RollmidLong, HandWorkedWindows) {
    using T = TypeParam;
    for (const Fixed& f : fixedCases()) {
        SCOPED_TRACE(f.what);
        const std::vector<T> x = as<T>(f.x);
        const yxSize len = yxSize(x.size());
        const yxSize nAfter = nAfterOf(f.mode, f.K);
        std::vector<T> med(len), med2(len), mad(len);
        rollmid::medianLong<T>(x.data(), {len, 1, len}, {f.K, nAfter, f.zeropad, f.omitnan},
                               med.data(), nullptr);
        rollmid::medianMadLong<T>(x.data(), {len, 1, len}, {f.K, nAfter, f.zeropad, f.omitnan},
                                  med2.data(), mad.data());
        EXPECT_TRUE(equalValues(med, as<T>(f.med)));
        EXPECT_TRUE(equalValues(med2, as<T>(f.med)));
        EXPECT_TRUE(equalValues(mad, as<T>(f.mad)));
    }
}

// K 12, "final", 30 values 0..29: position p covers p..min(p+11, 29).
TYPED_TEST(RollmidLong, FinalWindowsShrinkAtTheEnd) {
    using T = TypeParam;
    std::vector<T> x(30);
    for (int i = 0; i < 30; ++i) x[std::size_t(i)] = T(i);
    std::vector<T> med(30);
    rollmid::medianLong<T>(x.data(), {30, 1, 30}, {12, 11, false, false}, med.data(), nullptr);
    EXPECT_EQ(med[0], T(5.5));    // 0..11
    EXPECT_EQ(med[18], T(23.5));  // 18..29, the last full window
    EXPECT_EQ(med[19], T(24));    // 19..29
    EXPECT_EQ(med[28], T(28.5));  // 28, 29
    EXPECT_EQ(med[29], T(29));    // 29 alone
}

// A single NaN makes exactly the windows that hold it NaN; with "omitnan" none of them.
TYPED_TEST(RollmidLong, NaNReachesExactlyItsWindows) {
    using T = TypeParam;
    const yxSize len = 60, at = 25;
    std::mt19937 rng(5);
    std::vector<T> x = makeData<T>(Kind::Distinct, len, 12, rng);
    x[at] = T(kNaN);
    for (Mode mode : kModes) {
        SCOPED_TRACE(modeName(mode));
        const yxSize K = 12, nAfter = nAfterOf(mode, K), nBefore = K - 1 - nAfter;
        std::vector<T> med(len), mad(len);
        rollmid::medianMadLong<T>(x.data(), {len, 1, len}, {K, nAfter, false, false}, med.data(),
                                  mad.data());
        for (yxSize p = 0; p < len; ++p) {
            const bool holds = p + nAfter >= at && p <= at + nBefore;
            EXPECT_EQ(std::isnan(med[p]), holds) << p;
            EXPECT_EQ(std::isnan(mad[p]), holds) << p;
        }
        rollmid::medianMadLong<T>(x.data(), {len, 1, len}, {K, nAfter, false, true}, med.data(),
                                  mad.data());
        for (yxSize p = 0; p < len; ++p) {
            EXPECT_FALSE(std::isnan(med[p])) << p;
            EXPECT_FALSE(std::isnan(mad[p])) << p;
        }
    }
}

// The even median is formed in the element type: two middle values of 3e38 overflow in single
// precision only.
TYPED_TEST(RollmidLong, EvenMedianIsRoundedInElementType) {
    using T = TypeParam;
    const std::vector<T> x(2, T(3e38));
    std::vector<T> med(2), mad(2);
    rollmid::medianMadLong<T>(x.data(), {2, 1, 2}, {16, 8, false, false}, med.data(), mad.data());
    if (std::is_same<T, float>::value) {
        EXPECT_EQ(med[0], std::numeric_limits<T>::infinity());
        EXPECT_TRUE(std::isnan(mad[0]));
    } else {
        EXPECT_EQ(med[0], T(3e38));
        EXPECT_EQ(mad[0], T(0));
    }
}

TYPED_TEST(RollmidLong, EmptyWindowsAndEmptyData) {
    using T = TypeParam;
    const std::vector<T> x{1, 2, 3};
    std::vector<T> med(3, T(7)), mad(3, T(7));
    rollmid::medianMadLong<T>(x.data(), {3, 1, 3}, {0, 0, true, false}, med.data(), mad.data());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(std::isnan(med[std::size_t(i)]));
        EXPECT_TRUE(std::isnan(mad[std::size_t(i)]));
    }
    // No element, so nothing is written, whatever the geometry says.
    rollmid::medianLong<T>(nullptr, {0, 0, 5}, {12, 6, false, false}, nullptr, nullptr);
    rollmid::medianMadLong<T>(nullptr, {0, 3, 0}, {16, 8, true, true}, nullptr, nullptr);
}

// Cutting a shape to the fiber keeps every position's window (and, under zero fill, the
// shape itself), keeps K above len where it was, and bounds K by the fiber.
TEST(RollmidWindow, CutToFiberKeepsEveryWindow) {
    for (yxSize len = 1; len <= 9; ++len) {
        for (yxSize K = 1; K <= 3 * len + 4; ++K) {
            for (yxSize after = 0; after < K; ++after) {
                for (bool zeropad : {false, true}) {
                    const rollmid::WindowShape w(K, after, zeropad, false);
                    const rollmid::WindowShape cut = rollmid::cutToFiber(w, len);
                    const std::string what =
                        std::to_string(len) + " " + std::to_string(K) + " " + std::to_string(after);
                    if (zeropad || K <= len) {
                        EXPECT_TRUE(cut.K == K && cut.nAfter == after) << what;
                        continue;
                    }
                    EXPECT_GT(cut.K, len) << what;
                    EXPECT_LE(cut.K, 2 * len + 1) << what;
                    for (yxSize p = 0; p < len; ++p) {
                        const rollmid::WindowBounds a = rollmid::windowBounds(p, len, w);
                        const rollmid::WindowBounds b = rollmid::windowBounds(p, len, cut);
                        EXPECT_TRUE(a.first == b.first && a.count == b.count) << what << " " << p;
                    }
                }
            }
        }
    }
}

// A window longer than the fiber without zero fill reads at most the whole fiber, and the
// blocks are sized from the fiber: a length near 2^32 costs the scratch of a short one and
// gives the values of the cut windows. With zero fill the blocks hold the fill's zeros; the
// largest K cannot index its list positions and fails in the allocation.
TYPED_TEST(RollmidLong, HugeWindowIsCutToTheFiber) {
    using T = TypeParam;
    const std::vector<T> x{4, 1, 9, 2, 7};
    std::vector<T> med(5), mad(5);
    EXPECT_THROW(rollmid::medianLong<T>(x.data(), {5, 1, 5}, {4294967295u, 0, true, false},
                                        med.data(), nullptr),
                 std::bad_alloc);
    struct Expected {
        bool last;  // nAfter = K - 1 ("final"), else 0 ("initial")
        std::vector<T> med;
        std::vector<T> mad;
    };
    const Expected expected[] = {{false, {4, 2.5, 4, 3, 4}, {0, 1.5, 3, 1.5, 3}},
                                 {true, {4, 4.5, 7, 4.5, 7}, {3, 3, 2, 2.5, 0}}};
    for (yxSize K : {4294967295u, 4294967294u, 4000000000u, 6u}) {
        for (const Expected& e : expected) {
            const rollmid::WindowShape w(K, e.last ? K - 1 : 0, false, false);
            rollmid::medianMadLong<T>(x.data(), {5, 1, 5}, w, med.data(), mad.data());
            EXPECT_TRUE(equalValues(med, e.med)) << K << " " << e.last;
            EXPECT_TRUE(equalValues(mad, e.mad)) << K << " " << e.last;
            std::vector<T> one(5);
            rollmid::medianLong<T>(x.data(), {5, 1, 5}, w, one.data(), nullptr);
            EXPECT_TRUE(equalValues(one, e.med)) << K << " " << e.last;
        }
    }
}

}  // namespace
