// Nearest-K and radius with estimates skip pairs; with no estimates they evaluate every pair.
// The two must give the same bits on data made to break a careless bound: exact and near ties,
// duplicated points, huge, tiny and subnormal magnitudes, a large common offset, NaN and Inf
// coordinates, d from 1 to 4096 and K from 1 to nx.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "proxima/engine/jobs.h"
#include "proxima/metrics/coscor.h"
#include "proxima/metrics/euclidean.h"
#include "proxima_testing.h"

namespace qp = quant::proxima;

namespace {

// Only carries the precision into the typed tests; the data and the jobs are built by the helpers
// below.
template <class T>
class ProximaEstimate : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(ProximaEstimate, Precisions, proxima_testing::PrecisionName);

using proxima_testing::sameBits;

// HalfSteps: positive values halfway between multiples of 2^-12 that round down to even
// multiples, so that a point's rounding to its grid errs the same way in every coordinate and
// the estimates' bound is nearly reached.
enum class Kind { Uniform, Ties, NearTies, Offset, Tiny, Huge, Special, Unit, HalfSteps };

// d by n coordinates of one kind; queries get some copies of reference points.
template <class T>
std::vector<T> coordinates(Kind kind, yxSize d, yxSize n, std::mt19937& g) {
    std::uniform_real_distribution<double> u(0, 1);
    std::uniform_int_distribution<int> small(0, 2), rare(0, 40);
    const T inf = std::numeric_limits<T>::infinity();
    // The offset is large against the spread of 1/64 added to it. Near 3000 the spacing of floats
    // is 2^-12, so float coordinates take only about 64 different values and most of their digits
    // are common to all points.
    const T offset = sizeof(T) == 8 ? T(1e8) : T(3e3);
    std::vector<T> v(std::size_t(d) * n);
    for (T& e : v) {
        switch (kind) {
            case Kind::Uniform:
                e = T(u(g));
                break;
            case Kind::Ties:
                e = T(small(g));
                break;
            // Values a few ulps apart: distances that differ in their last bits.
            case Kind::NearTies:
                // A draw of 0 steps from 1 towards 0 and gives the value just below 1. Draws of 1
                // and 2 step towards 2 and 4, and both give the value just above 1.
                e = std::nextafter(T(1), T(2 * small(g)));
                break;
            case Kind::Offset:
                e = offset + T(u(g)) / 64;
                break;
            case Kind::Tiny:
                // The products are taken from left to right: the first rounds to 0 or to the
                // smallest subnormal, so a coordinate is 0 or 1000 times that subnormal. Squares
                // of such values underflow to 0 in T.
                e = T(u(g)) * std::numeric_limits<T>::denorm_min() * T(1000);
                break;
            // Squared norms about the largest that the estimates trust: some above, some below.
            case Kind::Huge:
                // A coordinate is at most 2 * sqrt(max / 64 / d), so d squares add up to at most
                // about max / 16. The norms are huge but do not overflow.
                e = T(2 * u(g) * std::sqrt(double(std::numeric_limits<T>::max()) / 64 / d));
                break;
            case Kind::Special: {
                const T pool[] = {std::numeric_limits<T>::quiet_NaN(),
                                  inf,
                                  -inf,
                                  T(-0.0),
                                  std::numeric_limits<T>::max(),
                                  std::numeric_limits<T>::min()};
                // One coordinate in 41, on average, comes from the pool. small(g) * 2 picks one of
                // three pairs and the low bit of another draw picks within it, so indexes 0 to 5
                // are all reachable.
                e = rare(g) == 0 ? pool[small(g) * 2 + (rare(g) & 1)] : T(u(g));
                break;
            }
            case Kind::Unit:
                e = T(u(g) - 0.5);
                break;
            case Kind::HalfSteps:
                // With floor(u * 1024) = 3 the value is 6.5 / 4096, halfway between 6 and 7 steps,
                // and the even neighbour is the lower one. Values stay below 0.5 and are exact in
                // float as well.
                e = T((2 * std::floor(u(g) * 1024) + 0.5) / 4096);
                break;
        }
    }
    // The length is summed in double so that rounding in T does not disturb it. A point of length
    // 0 is left unchanged instead of being divided by 0.
    if (kind == Kind::Unit) {  // scaled to unit length, as the cosine family's points come
        for (yxSize j = 0; j < n; ++j) {
            T* p = v.data() + std::size_t(j) * d;
            double s = 0;
            for (yxSize c = 0; c < d; ++c) s += double(p[c]) * p[c];
            for (yxSize c = 0; c < d; ++c) p[c] = s > 0 ? T(p[c] / std::sqrt(s)) : p[c];
        }
    }
    return v;
}

// Points are stored one after another, d coordinates each: x holds the nx reference points and y
// the ny queries.
template <class T>
struct Case {
    yxSize d, nx, ny;
    std::vector<T> x, y;
};

// Draws x and then y from one generator; a braced list is evaluated from left to right, so a seed
// always gives the same case. The copies are made afterwards, over the drawn coordinates.
template <class T>
Case<T> makeCase(Kind kind, yxSize d, yxSize nx, yxSize ny, unsigned seed) {
    std::mt19937 g(seed);
    Case<T> c{d, nx, ny, coordinates<T>(kind, d, nx, g), coordinates<T>(kind, d, ny, g)};
    for (yxSize i = 0; i < ny; i += 3)  // exact duplicates of reference points
        std::copy_n(c.x.begin() + std::size_t((i * 7) % nx) * d, d,
                    c.y.begin() + std::size_t(i) * d);
    // Column 1 repeats column 0, column 6 repeats column 5, and so on. Each such pair is equally
    // far from every query, so only the column number can order it, and skipping the wrong one of
    // the two changes the indexes.
    for (yxSize j = 1; j < nx; j += 5)  // duplicated reference points: equal values, by column
        std::copy_n(c.x.begin() + std::size_t(j - 1) * d, d, c.x.begin() + std::size_t(j) * d);
    return c;
}

// Nearest-K outputs with and without estimates; false when the call has none to offer.
template <class M>
bool expectSameNearest(const M& m, const Case<typename M::Value>& c, yxSize k,
                       const std::string& what) {
    using T = typename M::Value;
    // Callers assert this result for nearest-K. If the estimates became unusable for a case, the
    // test would fail instead of passing with nothing compared.
    if (!qp::Estimates<M>::usable(m, c.d)) return false;
    const qp::Estimates<M> est(m, c.x.data(), c.nx, c.d);
    std::vector<T> dist[2];
    std::vector<double> idx[2];
    // Pass 0 runs the job with a null estimates pointer, pass 1 with the estimates; all else is
    // the same. Both outputs start at -7, so a slot that only one pass writes shows up as a
    // difference.
    for (int pruned = 0; pruned < 2; ++pruned) {
        dist[pruned].assign(std::size_t(k) * c.ny, T(-7));
        idx[pruned].assign(std::size_t(k) * c.ny, -7.0);
        const qp::NearestKJob<M> job(c.x.data(), c.y.data(), c.nx, c.ny, c.d, k, 1, m,
                                     dist[pruned].data(), idx[pruned].data(),
                                     pruned ? &est : nullptr);
        qp::runJob(job);
    }
    EXPECT_TRUE(sameBits(dist[1], dist[0])) << what << " k=" << k;
    EXPECT_EQ(idx[1], idx[0]) << what << " k=" << k;
    return true;
}

// The radius counterpart of expectSameNearest. The number of results is not known beforehand, so
// each pass collects one list per query.
template <class M>
bool expectSameRadius(const M& m, const Case<typename M::Value>& c, typename M::Value radius,
                      const std::string& what) {
    using T = typename M::Value;
    if (!qp::Estimates<M>::usable(m, c.d)) return false;
    const qp::Estimates<M> est(m, c.x.data(), c.nx, c.d);
    qp::RadiusLists<T> lists[2] = {qp::RadiusLists<T>(c.ny), qp::RadiusLists<T>(c.ny)};
    for (int pruned = 0; pruned < 2; ++pruned) {
        const qp::RadiusJob<M> job(c.x.data(), c.y.data(), c.nx, c.ny, c.d, radius, m,
                                   &lists[pruned], pruned ? &est : nullptr);
        qp::runJob(job);
    }
    for (yxSize i = 0; i < c.ny; ++i) {
        std::vector<T> dist[2];
        std::vector<yxSize> idx[2];
        for (int pruned = 0; pruned < 2; ++pruned) {
            // Sorting both lists first makes the comparison depend on which pairs were admitted
            // and on their values, not on the order in which a pass found them.
            qp::sortRadiusList(lists[pruned][i]);
            for (const auto& r : lists[pruned][i]) {
                dist[pruned].push_back(r.dist);
                idx[pruned].push_back(r.idx);
            }
        }
        EXPECT_TRUE(sameBits(dist[1], dist[0])) << what << " radius=" << radius << " query " << i;
        EXPECT_EQ(idx[1], idx[0]) << what << " radius=" << radius << " query " << i;
    }
    return true;
}

using proxima_testing::Shape;
// Each shape is {d, nx, ny}. The number of points falls as d grows, from 3000 columns at d = 1 to
// 40 at d = 4096, which keeps the work within bounds.
const Shape kShapes[] = {
    {1, 3000, 40}, {3, 2500, 70}, {16, 1500, 67}, {130, 600, 30}, {4096, 40, 9}};
// Unit is left out here; the inner product test, whose family expects points of unit length, names
// it itself.
const Kind kKinds[] = {Kind::Uniform, Kind::Ties, Kind::NearTies, Kind::Offset,
                       Kind::Tiny,    Kind::Huge, Kind::Special,  Kind::HalfSteps};

// The kind appears as its position in the enum, counted from 0: kind=1 is Ties and kind=6 is
// Special.
std::string describe(const Shape& s, Kind kind) {
    return "d=" + std::to_string(s.d) + " nx=" + std::to_string(s.nx) +
           " kind=" + std::to_string(static_cast<int>(kind));
}

}  // namespace

TYPED_TEST(ProximaEstimate, EuclideanNearestAndRadiusEqualTheDirectPath) {
    using T = TypeParam;
    unsigned seed = 1;
    for (const Shape& s : kShapes)
        for (Kind kind : kKinds) {
            // Every shape and kind gets its own seed, so no two cases share their draws, yet each
            // run repeats the same data.
            const auto c = makeCase<T>(kind, s.d, s.nx, s.ny, seed++);
            const std::string what = "euc " + describe(s, kind);
            // k = 1 gives the tightest limit and so the most skipping. k = nx is the other
            // extreme: every column belongs to the result and none may be lost.
            for (yxSize k : {yxSize(1), yxSize(5), s.nx / 3, s.nx})
                EXPECT_TRUE(expectSameNearest(qp::Euclidean<T>(), c, k, what)) << what;
            // Squared-length scales of the data: a radius admitting few, and many, pairs.
            const T scale = kind == Kind::Huge   ? std::sqrt(std::numeric_limits<T>::max()) / 4
                            : kind == Kind::Tiny ? std::numeric_limits<T>::denorm_min() * 300
                                                 : T(1);
            // The radius grows with sqrt(d), as distances between such points do: for d = 16 and
            // scale 1 the two are 0.5 and 2. Radius 0 is the edge where only pairs whose value is
            // 0 can qualify. For Huge data at d = 130, the larger radius has a square of about
            // twice the largest T, so an overflowing limit is met too.
            for (T r : {T(0), scale * std::sqrt(T(s.d)) / 8, scale * std::sqrt(T(s.d)) / 2})
                expectSameRadius(qp::Euclidean<T>(), c, r, what);
        }
}

TYPED_TEST(ProximaEstimate, WeightedEuclideanEqualsTheDirectPath) {
    using T = TypeParam;
    std::mt19937 g(5);
    std::uniform_real_distribution<double> u(0, 3);
    unsigned seed = 100;
    for (const Shape& s : kShapes) {
        if (s.d > 200) continue;
        std::vector<T> w(s.d);
        // Every fourth weight is 0. This does not hide special coordinates: 0 times NaN or Inf is
        // NaN, so the value of the pair is NaN and both paths must agree on that.
        for (yxSize c = 0; c < s.d; ++c) w[c] = c % 4 == 3 ? T(0) : T(u(g));
        for (Kind kind : {Kind::Uniform, Kind::Ties, Kind::Special}) {
            const auto c = makeCase<T>(kind, s.d, s.nx, s.ny, seed++);
            const std::string what = "seu " + describe(s, kind);
            for (yxSize k : {yxSize(1), yxSize(7), s.nx})
                EXPECT_TRUE(expectSameNearest(qp::SEuclidean<T>(w.data()), c, k, what)) << what;
            expectSameRadius(qp::SEuclidean<T>(w.data()), c, T(0.5) * std::sqrt(T(s.d)), what);
        }
    }
    // Weights the bound cannot cover leave every pair to the exact kernel.
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T inf = std::numeric_limits<T>::infinity();
    for (T bad : {T(-1), nan, inf, std::numeric_limits<T>::denorm_min()}) {
        // The unusable weight stands between two ordinary ones, so a single one anywhere must be
        // enough to refuse the estimates for the whole metric.
        const std::vector<T> w = {T(1), bad, T(2)};
        EXPECT_FALSE(qp::Estimates<qp::SEuclidean<T>>::usable(qp::SEuclidean<T>(w.data()), 3))
            << bad;
    }
}

// Only Unit supplies points of length 1. The other kinds check that skipping stays exact when the
// inner products are not confined to the range that unit points give.
TYPED_TEST(ProximaEstimate, InnerProductNearestAndRadiusEqualTheDirectPath) {
    using T = TypeParam;
    unsigned seed = 200;
    for (const Shape& s : kShapes)
        for (Kind kind :
             {Kind::Unit, Kind::Uniform, Kind::Ties, Kind::Tiny, Kind::Huge, Kind::Special}) {
            const auto c = makeCase<T>(kind, s.d, s.nx, s.ny, seed++);
            const std::string what = "cos " + describe(s, kind);
            // These calls assert that estimates were available, while the radius calls below
            // ignore the returned flag.
            for (yxSize k : {yxSize(1), yxSize(5), s.nx})
                EXPECT_TRUE(expectSameNearest(qp::CosCor<T>(), c, k, what)) << what;
            for (T r : {T(-1), T(0), T(0.02), T(0.6)})
                expectSameRadius(qp::CosCor<T>(), c, r, what);
        }
}

// The estimates' contract, pair by pair: e >= limit(W) implies v >= W, so every pair is below
// the limit of the next value above its own.
template <class M>
void expectEstimatesBelowTheirLimits(const M& m, const Case<typename M::Value>& c,
                                     const std::string& what) {
    using T = typename M::Value;
    if (!qp::Estimates<M>::usable(m, c.d)) return;
    const qp::Estimates<M> est(m, c.x.data(), c.nx, c.d);
    // Group and block sizes come from the engine's own functions, so the estimates are computed
    // here in blocks that the engine chose for this d.
    const yxSize rows = qp::queryGroup(c.d);
    const yxSize cols = qp::estimateColumnBlock<T>(c.d);
    qp::EstimateEval<M> estimates(est, c.y.data(), rows, cols);
    qp::TileEval<M> exact(m, c.x.data(), c.y.data(), c.d, cols);
    // Infinite limits for all queries mean that no estimate is large enough to rule a pair out.
    std::vector<qp::EstimateValue> open(rows, std::numeric_limits<qp::EstimateValue>::infinity());
    // Leaves the value as it is, so exact.one gives it before any root; rank then turns it into
    // the quantity that the limits refer to.
    const auto same = [](T v) { return v; };
    int failures = 0;
    for (yxSize i0 = 0; i0 < c.ny; i0 += rows) {
        const yxSize nq = std::min(rows, c.ny - i0);
        // Both evaluators must be given the same group of queries before any column is evaluated,
        // because q below counts within that group. The last group may be shorter than rows.
        estimates.setQueries(i0, nq);
        exact.setQueries(i0, nq);
        for (yxSize j0 = 0; j0 < c.nx; j0 += cols) {
            const yxSize nj = std::min(cols, c.nx - j0);
            estimates(j0, nj, open.data());
            for (yxSize q = 0; q < nq; ++q)
                for (yxSize j = 0; j < nj; ++j) {
                    // Take W as the next value above v. An estimate at or above limit(W) would
                    // claim v >= W, which is false, so e must be below it. With v = 1 in float, W
                    // is 1 + 2^-23, the tightest test that the type allows. For v = +Inf there is
                    // no next value and W is v itself.
                    const T v = m.rank(exact.one(j0 + j, q, same));
                    const qp::EstimateValue e = estimates.row(q)[j];
                    const auto limit =
                        est.limit(std::nextafter(v, std::numeric_limits<T>::infinity()));
                    // Written as !(e < limit) so that a NaN on either side counts as a failure,
                    // which e >= limit would let through. Only the first three failures of a call
                    // are reported, to keep the output readable.
                    if (!(e < limit) && failures++ < 3)
                        ADD_FAILURE() << what << " column " << j0 + j << " query " << i0 + q
                                      << ": v " << v << " e " << e << " limit " << limit;
                }
        }
    }
}

// The kernel's two variants give the same estimates, bit for bit (integer sums, then the same
// float operations), for the first block of columns.
template <class M>
void expectVariantsAgree(const M& m, const Case<typename M::Value>& c, const std::string& what) {
    using E = qp::EstimateValue;
    // Without the wide instructions there is only one variant, and nothing to compare.
    if (!yx::isa::wide() || !qp::Estimates<M>::usable(m, c.d)) return;
    const qp::Estimates<M> est(m, c.x.data(), c.nx, c.d);
    const yxSize nq = std::min<yxSize>(c.ny, 13);
    const yxSize nj = std::min<yxSize>(c.nx, 64);
    std::vector<double> scratch(c.d);
    std::vector<std::int32_t> y(std::size_t(nq) * est.pairs());
    std::vector<E> b(nq), scale(nq), lim(nq, E(1));
    std::vector<std::int32_t> h(nq);
    // Each query is quantised once, and both variants read the same result. Any difference in the
    // tiles therefore comes from the kernels and not from their input.
    for (yxSize q = 0; q < nq; ++q)
        est.quantiseQuery(c.y.data() + std::size_t(q) * c.d, scratch.data(),
                          y.data() + q * est.pairs(), b[q], h[q], scale[q]);
    // Rows are rounded up to a multiple of 16 columns: nj = 40 gives 55 / 16 * 16 = 48. The
    // comparison covers whole rows, padding included, so both tiles must start from the same
    // zeros.
    const yxSize ldt = (nj + 15) / 16 * 16;
    std::vector<E> tile[2] = {std::vector<E>(std::size_t(nq) * ldt),
                              std::vector<E>(std::size_t(nq) * ldt)};
    std::vector<std::int32_t> open[2];
    for (int wide = 0; wide < 2; ++wide) {
        // The counts start from zero for each variant, with kOpenLanes of them for every query.
        open[wide].assign(std::size_t(nq) * qp::lanes::kOpenLanes, 0);
        const qp::lanes::QuantQueries queries{y.data(),   b.data(), h.data(),         scale.data(),
                                              lim.data(), nq,       open[wide].data()};
        (wide ? qp::lanes::quantWide : qp::lanes::quantBase)(est.columns(0, nj), queries,
                                                             est.pairs(), tile[wide].data(), ldt);
    }
    EXPECT_TRUE(sameBits(tile[0], tile[1])) << what;
    for (yxSize q = 0; q < nq; ++q) {  // the counts per query, whatever their lanes
        long counts[2] = {0, 0};
        for (int wide = 0; wide < 2; ++wide)
            for (int l = 0; l < qp::lanes::kOpenLanes; ++l)
                counts[wide] += open[wide][q * qp::lanes::kOpenLanes + l];
        EXPECT_EQ(counts[0], counts[1]) << what << " query " << q;
    }
}

TYPED_TEST(ProximaEstimate, EveryEstimateIsBelowTheLimitOfItsOwnValue) {
    using T = TypeParam;
    std::vector<T> w(130);
    // Repeats 0 at every fourth coordinate and otherwise runs from 0.25 to 4.25, so unequal and
    // zero weights meet in one metric. The 130 entries match the longest shape that uses them.
    for (std::size_t c = 0; c < w.size(); ++c) w[c] = c % 4 == 3 ? T(0) : T(0.25 + c % 5);
    unsigned seed = 300;
    for (const Shape& s : kShapes)
        for (Kind kind : {Kind::HalfSteps, Kind::Uniform, Kind::NearTies, Kind::Offset, Kind::Tiny,
                          Kind::Huge, Kind::Special, Kind::Unit}) {
            // Every pair is evaluated and checked one by one here, so the columns are capped at
            // 700; the shape with 3000 columns uses the first size that fits the cap.
            const auto c = makeCase<T>(kind, s.d, std::min<yxSize>(s.nx, 700), s.ny, seed++);
            const std::string what = describe(s, kind);
            expectEstimatesBelowTheirLimits(qp::Euclidean<T>(), c, "euc " + what);
            expectEstimatesBelowTheirLimits(qp::CosCor<T>(), c, "cos " + what);
            expectVariantsAgree(qp::Euclidean<T>(), c, "euc " + what);
            // The weights cover 130 coordinates, so the shape with d = 4096 must skip this metric
            // or it would read past their end.
            if (s.d <= w.size())
                expectEstimatesBelowTheirLimits(qp::SEuclidean<T>(w.data()), c, "seu " + what);
        }
}

TYPED_TEST(ProximaEstimate, NoEstimatesWithoutCoordinatesOrBeyondTheSlack) {
    using T = TypeParam;
    // Points without coordinates leave nothing to estimate from, so d = 0 must be refused before
    // any estimates are built.
    EXPECT_FALSE(qp::Estimates<qp::Euclidean<T>>::usable(qp::Euclidean<T>(), 0));
    // Beyond 262,000 coordinates the grids are too coarse to skip much.
    EXPECT_TRUE(qp::Estimates<qp::Euclidean<T>>::usable(qp::Euclidean<T>(), 200000));
    // 200,000 and 300,000 lie on either side of the limit. The test pins down that a limit exists
    // between them but not its exact place.
    EXPECT_FALSE(qp::Estimates<qp::Euclidean<T>>::usable(qp::Euclidean<T>(), 300000));
}
