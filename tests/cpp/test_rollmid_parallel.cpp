// rollmid's parallel driver and pieces of fibers against the serial driver: the same bits, signs
// of zero and NaN included, for every worker count, window, endpoint, fill, NaN pattern and
// layout, in both precisions. Parts are made small (minPart) so that small arrays are cut in
// every way a large one is; the worker counts are the parts' and do not depend on the cores.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "rollmid/drivers.h"
#include "rollmid/endpoints.h"
#include "rollmid/parallel.h"
#include "rollmid/pieces.h"

namespace {

using rollmid::FiberLayout;
using rollmid::WindowShape;

// X of outer blocks of `stride` interleaved fibers of len positions.
struct Layout {
    yxSize stride;
    yxSize len;
    yxSize outer;
    FiberLayout fibers() const { return {stride * len * outer, stride, len}; }
};

// The working dimension alone, first, in the middle (interleaved fibers, a few and many) and
// last (one block of many fibers, a few long ones); the windows below reach past some of these
// lengths.
const Layout kLayouts[] = {{1, 3000, 1}, {1, 300, 10}, {5, 120, 4}, {40, 60, 2},
                           {600, 6, 1},  {64, 48, 1},  {3, 1500, 1}};
const yxSize kWindows[] = {0, 1, 2, 5, 12, 16, 31, 100};
const char* const kEndpoints[] = {"same", "central", "initial", "final"};
const int kWorkers[] = {1, 2, 3, 7};
constexpr yxSize kSmallParts = 16;

enum class NaNs { None, Sparse, Runs, Fiber };

// Small integers: many equal values, -0 beside +0 (rounded small negatives), both infinities,
// and NaN in one of the patterns.
template <class T>
std::vector<T> signal(const Layout& l, NaNs nans, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.5);
    std::vector<T> x(l.fibers().numel);
    for (T& v : x) v = T(std::round(normal(rng)));
    if (x.size() > 10) {
        x[rng() % x.size()] = std::numeric_limits<T>::infinity();
        x[rng() % x.size()] = -std::numeric_limits<T>::infinity();
    }
    const T nan = std::numeric_limits<T>::quiet_NaN();
    switch (nans) {
        case NaNs::None:
            break;
        case NaNs::Sparse:
            for (T& v : x)
                if (rng() % 20 == 0) v = nan;
            break;
        case NaNs::Runs:  // runs of 40 positions along a fiber here and there
            for (std::size_t at = rng() % 97; at < x.size(); at += 500 + rng() % 300) {
                for (std::uint64_t p = 0; p < 40 && at + p * l.stride < x.size(); ++p)
                    x[at + p * l.stride] = nan;
            }
            break;
        case NaNs::Fiber:  // the first fiber NaN throughout
            for (yxSize p = 0; p < l.len; ++p) x[std::size_t(p) * l.stride] = nan;
            break;
    }
    return x;
}

template <class T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Outputs start as a NaN with a payload no driver writes, so a position left out shows.
template <class T>
std::vector<T> unwritten(std::size_t n) {
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    const Bits pattern = sizeof(T) == 8 ? Bits(0x7ff4deadbeef0001ull) : Bits(0x7fa0dea1u);
    T v;
    std::memcpy(&v, &pattern, sizeof v);
    return std::vector<T>(n, v);
}

struct Outputs {
    template <class T>
    static void serial(const std::vector<T>& x, const FiberLayout& f, const WindowShape& w,
                       int nOut, std::vector<T>& o1, std::vector<T>& o2) {
        o1 = unwritten<T>(x.size());
        o2 = unwritten<T>(x.size());
        rollmid::driverFor<T>(w, nOut)(x.data(), f, w, o1.data(), nOut >= 2 ? o2.data() : nullptr);
    }
};

WindowShape shapeOf(yxSize K, const char* endpoint, bool zeropad, bool omitnan) {
    yxSize after = 0;
    EXPECT_TRUE(rollmid::endpointAfter(endpoint, K, after));
    return WindowShape(K, after, zeropad, omitnan);
}

template <class T>
class RollmidParallel : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(RollmidParallel, Types);

TYPED_TEST(RollmidParallel, EveryWorkerCountGivesTheSerialBits) {
    using T = TypeParam;
    const NaNs kNaNs[] = {NaNs::None, NaNs::Sparse, NaNs::Runs, NaNs::Fiber};
    unsigned seed = 1;
    for (const Layout& l : kLayouts) {
        const FiberLayout f = l.fibers();
        for (const NaNs nans : kNaNs) {
            const std::vector<T> x = signal<T>(l, nans, seed++);
            for (const yxSize K : kWindows) {
                for (const char* endpoint : kEndpoints) {
                    for (int fill = 0; fill < 4; ++fill) {
                        const WindowShape w = shapeOf(K, endpoint, fill & 1, fill & 2);
                        for (int nOut = 1; nOut <= 2; ++nOut) {
                            std::vector<T> want1, want2;
                            Outputs::serial(x, f, w, nOut, want1, want2);
                            for (const int workers : kWorkers) {
                                std::vector<T> got1 = unwritten<T>(x.size());
                                std::vector<T> got2 = unwritten<T>(x.size());
                                rollmid::runParallel(x.data(), f, w, nOut, got1.data(), got2.data(),
                                                     workers, kSmallParts);
                                std::ostringstream what;
                                what << "layout " << l.stride << "x" << l.len << "x" << l.outer
                                     << " nans " << int(nans) << " K " << K << " " << endpoint
                                     << " zeropad " << (fill & 1) << " omitnan " << (fill & 2)
                                     << " outputs " << nOut << " workers " << workers;
                                ASSERT_TRUE(sameBits(got1, want1)) << what.str();
                                ASSERT_TRUE(sameBits(got2, want2)) << what.str();
                            }
                        }
                    }
                }
            }
        }
    }
}

// The deviation's -0 rule: long-family signals of -0 and +0 only (and +-1), where a piece that
// does not start at the fiber's start gives some zero deviations the other sign.
template <class T>
std::vector<T> zeros(unsigned seed, bool withOnes, yxSize n) {
    std::mt19937 rng(seed);
    const T values[] = {T(-0.0), T(0.0), T(1), T(-1)};
    std::vector<T> x(n);
    for (T& v : x) v = values[rng() % (withOnes ? 4 : 2)];
    return x;
}

TYPED_TEST(RollmidParallel, NegativeZeroDeviationsNeedTheFiberFromItsStart) {
    using T = TypeParam;
    const yxSize n = 4000;
    const FiberLayout f{n, 1, n};
    const WindowShape w(33, 16, false, false);
    bool someSignDiffers = false;
    for (unsigned seed = 0; seed < 6; ++seed) {
        for (const bool withOnes : {false, true}) {
            const std::vector<T> x = zeros<T>(seed, withOnes, n);
            std::vector<T> want1, want2;
            Outputs::serial(x, f, w, 2, want1, want2);
            for (const int workers : {2, 7}) {
                std::vector<T> got1(n), got2(n);
                rollmid::runParallel(x.data(), f, w, 2, got1.data(), got2.data(), workers,
                                     kSmallParts);
                ASSERT_TRUE(sameBits(got1, want1) && sameBits(got2, want2)) << seed;
            }
            // The same pieces from their reach alone.
            std::vector<T> got2 = want2;
            for (yxSize s = 0; s < n; s += 500) {
                const rollmid::PositionRange in = rollmid::pieceInput(s, s + 500, n, w, 2);
                std::vector<T> o1(500), o2(500);
                rollmid::computePiece(x.data() + in.begin,
                                      FiberLayout{in.end - in.begin, 1, in.end - in.begin},
                                      in.begin, s, s + 500, w, 2, o1.data(), o2.data());
                std::memcpy(got2.data() + s, o2.data(), sizeof(T) * 500);
            }
            someSignDiffers |= !sameBits(got2, want2);
        }
    }
    EXPECT_TRUE(someSignDiffers);
}

// Positions [lo, hi) of every fiber of X, in X's layout.
template <class T>
std::vector<T> positions(const std::vector<T>& x, const Layout& l, yxSize lo, yxSize hi) {
    std::vector<T> piece;
    for (yxSize b = 0; b < l.outer; ++b) {
        const auto first = x.begin() + std::ptrdiff_t((std::size_t(b) * l.len + lo) * l.stride);
        piece.insert(piece.end(), first, first + std::ptrdiff_t(std::size_t(hi - lo) * l.stride));
    }
    return piece;
}

// Any piece [s, e) from the input pieceInput (and pieceNeedsStart) names, and from wider inputs
// that pieceServes accepts, gives the whole call's outputs of those positions.
TYPED_TEST(RollmidParallel, PiecesGiveTheWholeFibersOutputs) {
    using T = TypeParam;
    std::mt19937 rng(11);
    for (const Layout& l : {Layout{1, 2000, 1}, Layout{3, 500, 2}, Layout{40, 200, 1}}) {
        const FiberLayout f = l.fibers();
        const std::vector<T> x = signal<T>(l, NaNs::Sparse, 5);
        for (const yxSize K :
             {yxSize(0), yxSize(1), yxSize(4), yxSize(12), yxSize(17), yxSize(64), yxSize(3000)}) {
            for (const char* endpoint : kEndpoints) {
                const WindowShape w = shapeOf(K, endpoint, rng() % 2, rng() % 2);
                for (int nOut = 1; nOut <= 2; ++nOut) {
                    std::vector<T> want1, want2;
                    Outputs::serial(x, f, w, nOut, want1, want2);
                    for (int trial = 0; trial < 6; ++trial) {
                        yxSize s = rng() % (l.len + 1), e = rng() % (l.len + 1);
                        if (s > e) std::swap(s, e);
                        rollmid::PositionRange in = rollmid::pieceInput(s, e, l.len, w, nOut);
                        if (trial % 2) in = {0, l.len};  // wider: the whole fiber
                        ASSERT_TRUE(rollmid::pieceServes(in.begin, in.end, s, e, l.len, w, nOut));
                        // The piece: positions [lo, hi) of every fiber, in X's layout.
                        const std::vector<T> piece = positions(x, l, in.begin, in.end);
                        if (in.begin > 0 &&
                            rollmid::pieceNeedsStart(piece.data(), piece.size(), w, nOut))
                            continue;  // the fallback to position 0 is the other trials' case
                        const std::size_t outN = std::size_t(e - s) * l.stride * l.outer;
                        std::vector<T> o1 = unwritten<T>(outN), o2 = unwritten<T>(outN);
                        const yxSize rows = in.end - in.begin;
                        rollmid::computePiece(
                            piece.data(), FiberLayout{rows * l.stride * l.outer, l.stride, rows},
                            in.begin, s, e, w, nOut, o1.data(), o2.data());
                        std::ostringstream what;
                        what << "K " << K << " " << endpoint << " [" << s << ", " << e << ")";
                        EXPECT_TRUE(sameBits(o1, positions(want1, l, s, e))) << what.str();
                        if (nOut == 2) {
                            EXPECT_TRUE(sameBits(o2, positions(want2, l, s, e))) << what.str();
                        }
                    }
                }
            }
        }
    }
}

TEST(RollmidPieces, LongFamilyInputsAreWholeBlocksOfK) {
    const WindowShape w(12, 6, false, false);  // the median's long family: 5 before, 6 after
    const rollmid::PositionRange in = rollmid::pieceInput(30, 40, 100, w, 1);
    EXPECT_EQ(in.begin, 24u);  // 25 down to a block start
    EXPECT_EQ(in.end, 48u);    // 46 up to one
    EXPECT_FALSE(rollmid::pieceServes(25, 48, 30, 40, 100, w, 1));
    EXPECT_TRUE(rollmid::pieceServes(12, 100, 30, 40, 100, w, 1));
    const WindowShape shortW(5, 2, false, false);
    const rollmid::PositionRange s = rollmid::pieceInput(30, 40, 100, shortW, 1);
    EXPECT_EQ(s.begin, 28u);
    EXPECT_EQ(s.end, 42u);
    const double negativeZero[] = {1.0, -0.0};
    EXPECT_TRUE(rollmid::pieceNeedsStart(negativeZero, 2, WindowShape(16, 8, false, false), 2));
    EXPECT_FALSE(rollmid::pieceNeedsStart(negativeZero, 2, WindowShape(16, 8, false, false), 1));
}

// The parts come from the worker count alone: a machine with fewer cores cuts the same way.
TEST(RollmidParts, EveryWorkerCountCutsTheCall) {
    const WindowShape shortW(5, 2, false, false);
    const WindowShape longW(31, 15, false, false);
    for (const Layout& l : {Layout{1, 3000, 1}, Layout{1, 300, 10}, Layout{64, 48, 1}}) {
        for (const int workers : {2, 3, 7}) {
            const int parts = workers * rollmid::kPartsPerWorker;
            for (const WindowShape& w : {shortW, longW}) {
                if (l.stride > 1 && w.K == shortW.K) continue;  // too short to cut into segments
                const auto plan = rollmid::planParts(l.fibers(), w, 1, parts, kSmallParts);
                EXPECT_GT(plan.size(), 1u) << l.stride << "x" << l.len << " K " << w.K;
                EXPECT_LE(plan.size(), std::size_t(parts));
            }
        }
    }
}

TEST(RollmidParts, AStopSkipsThePartsNotYetStarted) {
    const Layout l{1, 3000, 1};
    const std::vector<double> x = signal<double>(l, NaNs::None, 3);
    std::vector<double> out = unwritten<double>(x.size());
    std::atomic<int> asked{0};
    rollmid::runParallel(x.data(), l.fibers(), WindowShape(31, 15, false, false), 1, out.data(),
                         static_cast<double*>(nullptr), 2, kSmallParts,
                         [&] { return ++asked > 2; });
    EXPECT_EQ(asked.load(), 2 * rollmid::kPartsPerWorker);
    const std::vector<double> none = unwritten<double>(1);
    std::size_t left = 0;
    for (const double& v : out) left += std::memcmp(&v, &none[0], sizeof v) == 0;
    EXPECT_GT(left, 0u);
    EXPECT_LT(left, out.size());
}

}  // namespace
