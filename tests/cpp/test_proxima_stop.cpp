// proxima's jobs on their own, where one task body does a long scan: a stop that comes while a
// body runs ends it within a bounded amount of work, in every mode and on both paths; and
// without coordinates nearest-K and radius evaluate one pair per query and give what the full
// scan gives.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <tbb/task_group.h>

#include "proxima/engine/jobs.h"
#include "proxima/metrics/coscor.h"
#include "proxima/metrics/euclidean.h"
#include "proxima/metrics/lp.h"
#include "proxima/metrics/mahalanobis.h"
#include "proxima/metrics/matching.h"
#include "proxima_testing.h"

namespace qp = quant::proxima;
using proxima_testing::Points;

namespace {

template <class T>
class ProximaStop : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(ProximaStop, Precisions, proxima_testing::PrecisionName);

struct Malloc {
    static void* allocate(std::size_t bytes) { return std::malloc(bytes); }
    static void release(void* p) { std::free(p); }
};

// Runs one body of job over the whole range on this thread, under a task group context that is
// cancelled as the body begins: what a body sees of a stop of the host's call while it runs.
template <class Job, class Range>
void runCancelled(const Job& job, const Range& range) {
    tbb::task_group_context context;
    tbb::task_group group(context);
    group.run_and_wait([&] {
        context.cancel_group_execution();
        job(range);
    });
}

template <class T>
std::size_t countNot(const std::vector<T>& v, std::size_t stride, T sentinel) {
    std::size_t n = 0;
    for (std::size_t e = 0; e < v.size(); e += stride) n += v[e] != sentinel;
    return n;
}

// A body cancelled at its start leaves at least three quarters of its range undone in each
// mode (a body that only looks between tasks does all of it). The points are far more work than
// the scans do between two looks at the context (kStopWork); every third query repeats an X
// column, so a radius of 0 admits a pair for each of those that a body finishes.
template <class M>
void expectEveryModeStops(const M& metric, const std::string& name) {
    using T = typename M::Value;
    const Points<T> p =
        proxima_testing::points<T>(8, 2048, 2048, proxima_testing::Kind::Uniform, 3);
    const std::size_t pairs = std::size_t(p.nx) * p.ny;
    std::optional<qp::Estimates<M>> estimates;
    std::vector<const qp::Estimates<M>*> paths = {nullptr};  // direct, then estimated if any
    if constexpr (M::kEstimate) paths.push_back(&estimates.emplace(metric, p.x.data(), p.nx, p.d));
    const T unset = T(-1);  // no distance of these families
    const typename qp::DistanceKNN<T>::Range queries(0, p.ny);

    std::vector<T> dist(pairs, unset);
    runCancelled(qp::AllPairsJob<M>(p.x.data(), p.y.data(), p.nx, p.ny, p.d, metric, dist.data()),
                 typename qp::DistanceTwo<T>::Range(0, p.ny, 1, 0, p.nx, 1));
    EXPECT_LT(countNot(dist, 1, unset), pairs / 4) << name << " all pairs";

    for (const qp::Estimates<M>* e : paths) {
        const std::string path = name + (e ? " estimated" : " direct");
        for (int sign : {1, -1}) {
            if (e && sign < 0) continue;  // the estimates serve the k smallest only
            const yxSize k = 3;
            std::vector<T> nearest(std::size_t(k) * p.ny, unset);
            std::vector<double> idx(nearest.size());
            runCancelled(qp::NearestKJob<M>(p.x.data(), p.y.data(), p.nx, p.ny, p.d, k, sign,
                                            metric, nearest.data(), idx.data(), e),
                         queries);
            EXPECT_LT(countNot(nearest, k, unset), p.ny / 4) << path << " nearest, sign " << sign;
        }
        qp::RadiusLists<T> lists(p.ny);
        runCancelled(
            qp::RadiusJob<M>(p.x.data(), p.y.data(), p.nx, p.ny, p.d, T(0), metric, &lists, e),
            queries);
        std::size_t admitted = 0;
        for (const auto& list : lists) admitted += !list.empty();
        EXPECT_LT(admitted, p.ny / 3 / 4) << path << " radius";
    }
}

// A family of no particular distance that counts the pairs it evaluates.
template <class T>
struct Counting : qp::MetricHooks<T> {
    explicit Counting(std::atomic<std::size_t>* counter) : count(counter) {}
    T pair(const T*, const T*, yxSize, yxSize, yxSize, qp::NoScratch&) const {
        count->fetch_add(1, std::memory_order_relaxed);
        return T(2);
    }
    std::atomic<std::size_t>* count;
};

template <class T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

constexpr yxSize kFewX = 23, kFewY = 9;

// Without coordinates, runJob (which then evaluates one pair per query) against the job's own
// body over every query (the full scan), bit for bit (NaN included), for nearest-K of both signs
// and k up to nx, and radii that admit every pair of a family or none.
template <class M>
void expectNoCoordinatesAsScanned(const M& metric, const std::string& name) {
    using T = typename M::Value;
    const std::vector<T> none(1);  // no coordinates to read
    const T* x = none.data();
    const typename qp::DistanceKNN<T>::Range all(0, kFewY);
    for (int sign : {1, -1})
        for (yxSize k : {yxSize(1), yxSize(4), kFewX}) {
            std::vector<T> fast(std::size_t(k) * kFewY), full(fast.size());
            std::vector<double> fastIdx(fast.size()), fullIdx(fast.size());
            qp::runJob(qp::NearestKJob<M>(x, x, kFewX, kFewY, 0, k, sign, metric, fast.data(),
                                          fastIdx.data()));
            qp::NearestKJob<M>(x, x, kFewX, kFewY, 0, k, sign, metric, full.data(),
                               fullIdx.data())(all);
            EXPECT_TRUE(sameBits(fast, full)) << name << " k " << sign * int(k);
            EXPECT_EQ(fastIdx, fullIdx) << name << " k " << sign * int(k);
        }
    for (T radius : {T(0), T(0.5), T(2)}) {
        qp::RadiusLists<T> fast(kFewY), full(kFewY);
        qp::runJob(qp::RadiusJob<M>(x, x, kFewX, kFewY, 0, radius, metric, &fast));
        qp::RadiusJob<M>(x, x, kFewX, kFewY, 0, radius, metric, &full)(all);
        for (yxSize i = 0; i < kFewY; ++i) {
            std::vector<T> fastDist, fullDist;
            std::vector<yxSize> fastCols, fullCols;
            for (const auto& r : fast[i]) fastDist.push_back(r.dist), fastCols.push_back(r.idx);
            for (const auto& r : full[i]) fullDist.push_back(r.dist), fullCols.push_back(r.idx);
            EXPECT_TRUE(sameBits(fastDist, fullDist)) << name << " radius " << radius;
            EXPECT_EQ(fastCols, fullCols) << name << " radius " << radius;
        }
    }
}

}  // namespace

TYPED_TEST(ProximaStop, NoCoordinatesGiveWhatTheFullScanGives) {
    using T = TypeParam;
    const std::vector<T> xFlags(kFewX, T(0)), yFlags(kFewY, T(0));  // no NaN anywhere
    const T* fx = xFlags.data();
    const T* fy = yFlags.data();
    expectNoCoordinatesAsScanned(qp::Euclidean<T>(), "euc");
    expectNoCoordinatesAsScanned(qp::SEuclidean<T>(nullptr), "seu");
    expectNoCoordinatesAsScanned(qp::CityBlock<T>(), "cit");
    expectNoCoordinatesAsScanned(qp::Minkowski<T>(T(3)), "min");
    expectNoCoordinatesAsScanned(qp::Chebychev<T>(fx, kFewX, fy, kFewY), "che");
    expectNoCoordinatesAsScanned(qp::Hamming<T>(fx, kFewX, fy, kFewY, 0), "ham");  // NaN
    expectNoCoordinatesAsScanned(qp::Jaccard<T>(fx, kFewX, fy, kFewY), "jac");     // NaN
    expectNoCoordinatesAsScanned(qp::CosCor<T>(), "cos");                          // 1
    expectNoCoordinatesAsScanned(qp::Mahalanobis<T, Malloc>(nullptr), "mah");
}

TYPED_TEST(ProximaStop, ABodyStoppedWhileItRunsReturnsEarlyInEveryMode) {
    using T = TypeParam;
    const std::vector<T> matrix = [] {  // upper triangular, every element of the triangle set
        std::vector<T> m(8 * 8, T(0));
        for (int j = 0; j < 8; ++j)
            for (int i = 0; i <= j; ++i) m[std::size_t(j) * 8 + i] = T(1) / T(1 + i + j);
        return m;
    }();
    expectEveryModeStops(qp::Euclidean<T>(), "euc");
    expectEveryModeStops(qp::Minkowski<T>(T(1.5)), "min");
    expectEveryModeStops(qp::Mahalanobis<T, Malloc>(matrix.data()), "mah");
}

TYPED_TEST(ProximaStop, NoCoordinatesTakeOnePairPerQuery) {
    using T = TypeParam;
    const yxSize nx = 300, ny = 200;
    std::vector<T> none(1);
    std::atomic<std::size_t> count{0};
    const Counting<T> metric(&count);
    for (int sign : {1, -1}) {
        std::vector<T> dist(std::size_t(5) * ny);
        std::vector<double> idx(dist.size());
        qp::runJob(qp::NearestKJob<Counting<T>>(none.data(), none.data(), nx, ny, 0, 5, sign,
                                                metric, dist.data(), idx.data()));
        EXPECT_EQ(count.exchange(0), ny) << "sign " << sign;
    }
    qp::RadiusLists<T> lists(ny);
    qp::runJob(
        qp::RadiusJob<Counting<T>>(none.data(), none.data(), nx, ny, 0, T(3), metric, &lists));
    EXPECT_EQ(count.exchange(0), ny);
    EXPECT_EQ(lists[7].size(), nx);
}
