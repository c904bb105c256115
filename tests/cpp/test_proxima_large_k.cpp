// Nearest-K with a large K: the buffered heap, and a reference's scans that start from seeded
// ceilings, must keep exactly the records of a full sort in the record order (ties by lower
// column, NaN last), whatever the ties, magnitudes, K and ranges.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "proxima/engine/knn_heap.h"
#include "proxima/engine/knn_seed.h"
#include "proxima/engine/reference.h"
#include "proxima/metrics/coscor.h"
#include "proxima/metrics/euclidean.h"
#include "proxima_testing.h"

namespace qp = quant::proxima;
using proxima_testing::Kind;
using proxima_testing::sameBits;

namespace {

template <class T>
class ProximaLargeK : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(ProximaLargeK, Precisions, proxima_testing::PrecisionName);

struct Ranges {
    explicit Ranges(unsigned r) { qp::setReferenceRanges(r); }
    ~Ranges() { qp::setReferenceRanges(0); }
};

// Offers in column order, by single pushes and by vector offers, against a full sort: values
// from a pool of four (many ties), NaN among them, with K on both sides of the buffer's start,
// near and at n.
TYPED_TEST(ProximaLargeK, HeapKeepsTheLeastRecordsOfAFullSort) {
    using T = TypeParam;
    using Rec = qp::idxDistProxima<T>;
    const yxSize n = 300;
    std::mt19937 g(3);
    const T pool[] = {T(1), T(2), T(-0.0), std::numeric_limits<T>::quiet_NaN()};
    std::vector<T> v(n);
    for (T& x : v) x = pool[std::uniform_int_distribution<int>(0, 3)(g)];
    std::vector<Rec> all;
    for (yxSize j = 0; j < n; ++j) all.push_back({v[j], j});
    std::sort(all.begin(), all.end());
    for (const yxSize k : {1u, 2u, 15u, 16u, 17u, 100u, n - 1, n}) {
        for (const bool byOffer : {false, true}) {
            qp::KNNHeap<T> heap(k);
            heap.push({T(5), 0});  // a first query's records, cleared
            heap.clear();
            if (byOffer) {
                for (yxSize j0 = 0; j0 < n; j0 += 37)
                    heap.offer(v.data() + j0, std::min(37u, n - j0), j0);
            } else {
                for (yxSize j = 0; j < n; ++j) heap.push({v[j], j});
            }
            heap.sort();
            const auto& got = heap.items();
            ASSERT_EQ(got.size(), k);
            for (yxSize e = 0; e < k; ++e) {
                ASSERT_TRUE(proxima_testing::same(got[e].dist, all[e].dist)) << k << " " << e;
                ASSERT_EQ(got[e].idx, all[e].idx) << "k " << k << " entry " << e;
            }
        }
    }
}

template <class T>
T squaredDistance(const T* x, const T* y, yxSize d) {
    T acc = 0;
    for (yxSize c = 0; c < d; ++c) {
        const T diff = x[c] - y[c];
        acc = acc + diff * diff;
    }
    return acc;
}

// A reference long enough that scans of K from 16 on are seeded (also over two ranges), d = 40
// (kept estimates), 70 queries (two groups, a third of them points of X: exact zeros): its
// searches against a full sort of every pair and against the module's call. Grid points tie
// at every value, so a ceiling must let in the ties of columns below its seeds'; special ones
// bring huge, tiny, infinite and NaN coordinates; clustered ones make the ceilings tight.
TYPED_TEST(ProximaLargeK, SeededSearchesKeepEveryQualifyingPair) {
    using T = TypeParam;
    const yxSize d = 40, nx = 6000, ny = 70;
    using M = qp::Euclidean<T>;
    const yxSize cols = qp::estimateColumnBlock<T>(d);
    ASSERT_GT(qp::detail::seedWindow(16, 0, nx / 2, cols), 0u);  // the case is seeded
    for (const int variant : {0, 1, 2, 3}) {
        const Kind kind = variant == 0 ? Kind::Uniform : variant == 2 ? Kind::Special : Kind::Grid;
        auto p = proxima_testing::points<T>(d, nx, ny, kind, 29);
        if (variant == 3) {
            // The columns after the first 500 moved far off: each query's nearest lie in the
            // seed window, so its ceiling is near its K-th value, with ties at that value.
            for (std::size_t e = std::size_t(d) * 500; e < p.x.size(); ++e) p.x[e] += 8;
        }
        qp::Reference<M> ref(M(), d);
        ref.add(p.x.data(), p.nx);
        for (const yxSize k : {1u, 2u, 16u, 40u, nx - 1, nx}) {
            std::vector<T> want;
            std::vector<double> wantIdx;
            proxima_testing::refNearestLists(
                nx, ny, k, 1,
                [&](yxSize i, yxSize j) { return squaredDistance(p.xcol(j), p.ycol(i), d); },
                proxima_testing::refRoot<T>, want, wantIdx);
            const std::string what =
                "variant " + std::to_string(variant) + " k " + std::to_string(k);
            if (k == 40) {
                const auto out = proxima_testing::callProxima(
                    p, "euc", yxt::empty(), {double(k), proxima_testing::kNone}, 2);
                EXPECT_TRUE(sameBits(yxt::values<T>(out[0].get()), want)) << what << " module";
                EXPECT_EQ(yxt::values<double>(out[1].get()), wantIdx) << what << " module";
            }
            for (const unsigned ranges : {1u, 2u}) {
                const Ranges forced(ranges);
                std::vector<T> got(want.size());
                std::vector<double> gotIdx(want.size());
                ASSERT_TRUE(ref.search(p.y.data(), ny, k, 1, got.data(), nullptr, gotIdx.data()));
                EXPECT_TRUE(sameBits(got, want)) << what << " ranges " << ranges;
                EXPECT_EQ(gotIdx, wantIdx) << what << " ranges " << ranges;
            }
        }
    }
}

// The cosine family seeds its scans too: against the direct path (every pair evaluated), on
// points whose values tie.
TYPED_TEST(ProximaLargeK, SeededCosineEqualsTheDirectPath) {
    using T = TypeParam;
    using M = qp::CosCor<T>;
    const yxSize d = 40, nx = 6000, ny = 65, k = 40;
    const auto p = proxima_testing::points<T>(d, nx, ny, Kind::Grid, 31);
    std::vector<T> want(std::size_t(k) * ny), got(want.size());
    std::vector<double> wantIdx(want.size()), gotIdx(want.size());
    const qp::NearestKJob<M> job(p.x.data(), p.y.data(), nx, ny, d, k, 1, M(), want.data(),
                                 wantIdx.data());
    job(tbb::blocked_range<unsigned>(0, ny));
    ASSERT_GT(qp::detail::seedWindow(k, 0, nx, qp::estimateColumnBlock<T>(d)), 0u);
    const Ranges forced(1);
    qp::Reference<M> ref(M(), d);
    ref.add(p.x.data(), nx);
    ASSERT_TRUE(ref.search(p.y.data(), ny, k, 1, got.data(), nullptr, gotIdx.data()));
    EXPECT_TRUE(sameBits(got, want));
    EXPECT_EQ(gotIdx, wantIdx);
}

}  // namespace
