// The time-span engine against a plain evaluation of each window: its values gathered, NaN left
// out, sorted by value and then by position (pandas' order of equal values, which gives a zero
// median its sign), the median and the deviation read from the sorted run. The bounds against
// the definition of a trailing window. Typed over float and double.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "rollmid/time_window.h"

namespace {

template <class T>
bool sameBits(T a, T b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

template <class T>
void reference(const std::vector<T>& x, yxSize L, yxSize H, const rollmid::TimeOptions& o,
               T& median, T& mad) {
    std::vector<T> v;
    bool nan = false;
    for (yxSize j = L; j < H; ++j) {
        nan |= std::isnan(x[j]);
        if (!std::isnan(x[j])) v.push_back(x[j]);
    }
    median = mad = std::numeric_limits<T>::quiet_NaN();
    const std::size_t n = v.size();
    if (n < std::max<yxSize>(o.minPeriods, 1) || (nan && !o.omitnan)) return;
    std::stable_sort(v.begin(), v.end());
    median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) * T(0.5);
    if (!std::isfinite(median)) return;
    std::vector<T> d;
    for (T y : v) d.push_back(std::fabs(y - median));
    std::sort(d.begin(), d.end());
    mad = n % 2 ? d[n / 2] : (d[n / 2 - 1] + d[n / 2]) * T(0.5);
}

// Small integers (many equal values), zeros of both signs, NaN and infinities.
template <class T>
std::vector<T> data(std::size_t n, std::mt19937& rng) {
    std::uniform_int_distribution<int> pick(0, 19);
    std::vector<T> x(n);
    for (T& v : x) {
        const int k = pick(rng);
        v = k == 0   ? std::numeric_limits<T>::quiet_NaN()
            : k == 1 ? -std::numeric_limits<T>::infinity()
            : k == 2 ? T(-0.0)
            : k == 3 ? T(0.0)
                     : T(k % 7 - 3);
    }
    return x;
}

// Monotone bounds of every kind of step: windows that grow, shrink, jump past the last one,
// stay empty, or cover everything.
std::vector<yxSize> bounds(yxSize n, std::mt19937& rng, std::vector<yxSize>& hi) {
    std::vector<yxSize> lo(n);
    hi.assign(n, 0);
    std::uniform_int_distribution<int> move(0, 9);
    yxSize L = 0, H = 0;
    for (yxSize i = 0; i < n; ++i) {
        const int k = move(rng);
        H = std::min<yxSize>(n, H + (k < 7 ? 1 : k == 7 ? 0 : 25));
        L = k == 9 ? H : std::min<yxSize>(H, L + (k < 5 ? 1 : k < 8 ? 0 : 3));
        lo[i] = L;
        hi[i] = H;
    }
    return lo;
}

template <class T>
class TimeWindows : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TimeWindows, Types);

TYPED_TEST(TimeWindows, EveryWindowAsSorted) {
    using T = TypeParam;
    std::mt19937 rng(5);
    for (int round = 0; round < 30; ++round) {
        const yxSize n = 1 + rng() % 700, fibers = 1 + rng() % 3;
        std::vector<yxSize> hi;
        const std::vector<yxSize> lo = bounds(n, rng, hi);
        const rollmid::TimeOptions o{round % 3 != 0, yxSize(round % 4)};
        // Fibers interleaved (stride = fibers), as column-major data along its second dimension.
        std::vector<std::vector<T>> x;
        std::vector<T> all(std::size_t(n) * fibers);
        for (yxSize f = 0; f < fibers; ++f) {
            x.push_back(data<T>(n, rng));
            for (yxSize j = 0; j < n; ++j) all[j * fibers + f] = x[f][j];
        }
        const rollmid::FiberLayout layout{n * fibers, fibers, n};
        std::vector<T> med(all.size()), mad(all.size()), med3(all.size()), mad3(all.size());
        rollmid::runTimeWindows(all.data(), layout, lo.data(), hi.data(), o, 2, med.data(),
                                mad.data(), 1);
        for (yxSize f = 0; f < fibers; ++f) {
            for (yxSize i = 0; i < n; ++i) {
                T m, d;
                reference(x[f], lo[i], hi[i], o, m, d);
                const std::size_t at = std::size_t(i) * fibers + f;
                ASSERT_TRUE(sameBits(med[at], m)) << "round " << round << " fiber " << f << " at "
                                                  << i << ": " << med[at] << " for " << m;
                ASSERT_TRUE(sameBits(mad[at], d)) << "round " << round << " fiber " << f << " at "
                                                  << i << ": " << mad[at] << " for " << d;
            }
        }
        // The median alone is the same; so is any count of workers on parts this small.
        rollmid::runTimeWindows<T>(all.data(), layout, lo.data(), hi.data(), o, 1, med3.data(),
                                   nullptr, 3);
        ASSERT_EQ(std::memcmp(med.data(), med3.data(), med.size() * sizeof(T)), 0);
    }
}

// Each window sorted with equal values in arrival order, its ranks picked and combined by the
// quantile rule; a stop asked for at once leaves the outputs as they were.
TYPED_TEST(TimeWindows, QuantilesAreTheRanksOfTheSortedWindow) {
    using T = TypeParam;
    std::mt19937 rng(17);
    const std::vector<double> qs{0.0, 0.3, 0.5, 0.75, 1.0};
    for (int round = 0; round < 20; ++round) {
        const yxSize n = 1 + rng() % 500;
        std::vector<yxSize> hi;
        const std::vector<yxSize> lo = bounds(n, rng, hi);
        const rollmid::TimeOptions o{round % 3 != 0, yxSize(round % 4)};
        const std::vector<T> x = data<T>(n, rng);
        const rollmid::FiberLayout layout{n, 1, n};
        const auto how = rollmid::Interpolation(round % 5);
        const rollmid::QuantileSpec spec{qs.data(), int(qs.size()), how};
        std::vector<T> out(qs.size() * n);
        rollmid::runTimeQuantiles(x.data(), layout, lo.data(), hi.data(), o, spec, out.data(),
                                  1 + round % 3);
        for (yxSize i = 0; i < n; ++i) {
            std::vector<T> v;
            bool nan = false;
            for (yxSize j = lo[i]; j < hi[i]; ++j) {
                nan |= std::isnan(x[j]);
                if (!std::isnan(x[j])) v.push_back(x[j]);
            }
            std::stable_sort(v.begin(), v.end());
            const bool none = v.size() < std::max<yxSize>(o.minPeriods, 1) || (nan && !o.omitnan);
            for (std::size_t k = 0; k < qs.size(); ++k) {
                T want = std::numeric_limits<T>::quiet_NaN();
                if (!none) {
                    const rollmid::RankPick p = rollmid::rankPick(qs[k], how, yxSize(v.size()));
                    rollmid::combineRanks<T>(want, p, v[p.lo], v[p.hi]);
                }
                const T got = out[k * n + i];
                ASSERT_TRUE(sameBits(got, want)) << "round " << round << " q " << qs[k] << " at "
                                                 << i << ": " << got << " for " << want;
            }
        }
        std::vector<T> untouched(out.size(), T(7));
        rollmid::runTimeQuantiles(x.data(), layout, lo.data(), hi.data(), o, spec, untouched.data(),
                                  1, [] { return true; });
        ASSERT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](T v) { return v == 7; }));
    }
}

TYPED_TEST(TimeWindows, StretchesGiveTheWholeFibersBits) {
    using T = TypeParam;
    std::mt19937 rng(11);
    const yxSize n = 200000;  // several parts of rollmid::kMinPart
    std::vector<yxSize> hi;
    const std::vector<yxSize> lo = bounds(n, rng, hi);
    const std::vector<T> x = data<T>(n, rng);
    const rollmid::FiberLayout layout{n, 1, n};
    std::vector<T> med1(n), mad1(n);
    rollmid::runTimeWindows(x.data(), layout, lo.data(), hi.data(), {}, 2, med1.data(), mad1.data(),
                            1);
    for (int workers : {2, 3, 5}) {
        std::vector<T> med(n), mad(n);
        rollmid::runTimeWindows(x.data(), layout, lo.data(), hi.data(), {}, 2, med.data(),
                                mad.data(), workers);
        EXPECT_EQ(std::memcmp(med.data(), med1.data(), n * sizeof(T)), 0) << workers;
        EXPECT_EQ(std::memcmp(mad.data(), mad1.data(), n * sizeof(T)), 0) << workers;
    }
}

TEST(TimeBounds, TrailingWindowsAsDefined) {
    // Times with repeats: a window closed at its end ends at its own position, one open there
    // at the first of its time; its start is the first time within the span.
    std::mt19937 rng(3);
    std::vector<std::int64_t> t(500);
    std::int64_t now = -40;
    for (std::int64_t& v : t) v = now += rng() % 4;
    const yxSize n = yxSize(t.size());
    for (std::int64_t span : {0, 1, 5, 1000}) {
        for (int c = 0; c < 4; ++c) {
            const rollmid::Closed closed = rollmid::Closed(c);
            const bool leftClosed =
                closed == rollmid::Closed::kLeft || closed == rollmid::Closed::kBoth;
            const bool rightClosed =
                closed == rollmid::Closed::kRight || closed == rollmid::Closed::kBoth;
            std::vector<yxSize> lo(n), hi(n);
            rollmid::spanBounds(t.data(), n, span, closed, false, lo.data(), hi.data());
            for (yxSize i = 0; i < n; ++i) {
                yxSize L = i, H = i + 1;
                for (yxSize j = 0; j < i; ++j) {
                    if (t[j] > t[i] - span || (leftClosed && t[j] == t[i] - span)) {
                        L = j;
                        break;
                    }
                }
                if (!rightClosed)
                    H = yxSize(std::lower_bound(t.begin(), t.end(), t[i]) - t.begin());
                if (i == 0) H = rightClosed ? 1 : 0;
                H = std::max(H, L);
                ASSERT_EQ(lo[i], L) << span << " " << rollmid::kClosedWords[c] << " " << i;
                ASSERT_EQ(hi[i], H) << span << " " << rollmid::kClosedWords[c] << " " << i;
            }
        }
    }
    EXPECT_EQ(rollmid::timeOrder(t.data(), n), 1);
    std::reverse(t.begin(), t.end());
    EXPECT_EQ(rollmid::timeOrder(t.data(), n), -1);
    std::swap(t[0], t[n / 2]);
    EXPECT_EQ(rollmid::timeOrder(t.data(), n), 0);
}

}  // namespace
