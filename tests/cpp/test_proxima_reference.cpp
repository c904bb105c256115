// Searches of a prepared reference split X among tasks, keep the estimates of its blocks and
// merge partial heaps and lists: every result must have the bits of the direct path (one job,
// one task, every pair evaluated) and of the module's call, whatever the ranges, blocks, ties,
// magnitudes, K and number of queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "proxima/engine/reference.h"
#include "proxima/engine/shared_bests.h"
#include "proxima/metrics/coscor.h"
#include "proxima/metrics/euclidean.h"
#include "proxima/metrics/inner_product.h"
#include "proxima/metrics/lp.h"
#include "proxima/metrics/matching.h"
#include "proxima_testing.h"

namespace qp = quant::proxima;
using proxima_testing::Kind;
using proxima_testing::Points;
using proxima_testing::sameBits;

namespace {

float inf() { return std::numeric_limits<float>::infinity(); }

template <class T>
class ProximaReference : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(ProximaReference, Precisions, proxima_testing::PrecisionName);

// The engine's ranges and block rows for one scope.
struct Forced {
    Forced(unsigned ranges, std::uint64_t rows) {
        qp::setReferenceRanges(ranges);
        qp::setReferenceBlockRows(rows);
    }
    ~Forced() {
        qp::setReferenceRanges(0);
        qp::setReferenceBlockRows(0);
    }
};

// A family and how its jobs get their metric: make(xFlags, nx, yFlags, ny).
template <class M, class Make>
struct FamilyCase {
    const char* code;  // the module's, or null
    Make make;
};
template <class M, class Make>
FamilyCase<M, Make> family(const char* code, Make make) {
    return {code, make};
}

template <class T>
std::vector<T> flagsOf(const std::vector<T>& v, yxSize d, yxSize n) {
    std::vector<T> f(n);
    qp::markNaNColumns(n, v.data(), d, f.data());
    return f;
}

template <class T>
struct Nearest {
    yxSize k;
    int sign;
    std::vector<T> dist;
    std::vector<double> idx;  // 1-based
};

// Nearest-K and radius of one reference against the direct path and the module.
template <class M, class Make>
void expectSearches(const FamilyCase<M, Make>& f, const Points<typename M::Value>& p,
                    const std::string& what) {
    using T = typename M::Value;
    const auto xf = flagsOf(p.x, p.d, p.nx), yf = flagsOf(p.y, p.d, p.ny);
    const M metric = f.make(xf.data(), p.nx, yf.data(), p.ny);
    std::vector<yxSize> ks = {1, std::min<yxSize>(7, p.nx), p.nx};
    ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
    std::vector<Nearest<T>> direct;
    for (const yxSize k : ks) {
        for (const int sign : {1, -1}) {
            Nearest<T> r{k, sign, std::vector<T>(std::size_t(k) * p.ny),
                         std::vector<double>(std::size_t(k) * p.ny)};
            const qp::NearestKJob<M> job(p.x.data(), p.y.data(), p.nx, p.ny, p.d, k, sign, metric,
                                         r.dist.data(), r.idx.data());
            job(tbb::blocked_range<unsigned>(0, p.ny));
            if (f.code) {
                const auto out = proxima_testing::callProxima(
                    p, f.code, yxt::empty(), {double(k) * sign, proxima_testing::kNone}, 2);
                EXPECT_TRUE(sameBits(yxt::values<T>(out[0].get()), r.dist)) << what << " module";
                EXPECT_EQ(yxt::values<double>(out[1].get()), r.idx) << what << " module";
            }
            direct.push_back(std::move(r));
        }
    }
    // A radius that some distances equal: the tenth smallest of query 0.
    const std::vector<T>& all = direct[ks.size() * 2 - 2].dist;
    const T radius = p.nx >= 10 && all[9] == all[9] ? all[9] : T(1);
    qp::RadiusLists<T> lists(p.ny);
    const qp::RadiusJob<M> radiusJob(p.x.data(), p.y.data(), p.nx, p.ny, p.d, radius, metric,
                                     &lists);
    radiusJob(tbb::blocked_range<unsigned>(0, p.ny));
    for (auto& list : lists) qp::sortRadiusList(list);
    for (const unsigned ranges : {0u, 1u, 2u, 3u, 7u}) {
        for (const std::uint64_t rows : {std::uint64_t(0), std::uint64_t(p.nx / 3 + 1)}) {
            const Forced forced(ranges, rows);
            qp::Reference<M> ref(f.make(nullptr, 0, nullptr, 0), p.d);
            ref.add(p.x.data(), p.nx);
            const std::string where = what + " ranges " + std::to_string(ranges) + " rows " +
                                      std::to_string(rows) + " blocks " +
                                      std::to_string(ref.blockCount());
            for (const Nearest<T>& want : direct) {
                const std::size_t n = want.dist.size();
                std::vector<T> got(n);
                std::vector<double> gotIdx(n);
                std::vector<std::int64_t> rowsOut(n);
                ASSERT_TRUE(ref.search(p.y.data(), p.ny, want.k, want.sign, got.data(),
                                       rowsOut.data(), gotIdx.data()));
                const std::string c = where + " k " + std::to_string(int(want.k) * want.sign);
                EXPECT_TRUE(sameBits(got, want.dist)) << c;
                EXPECT_EQ(gotIdx, want.idx) << c;
                for (std::size_t e = 0; e < n; ++e)
                    ASSERT_EQ(double(rowsOut[e] + 1), gotIdx[e]) << c;
            }
            std::vector<std::vector<qp::idxDistProxima<T, std::uint64_t>>> got;
            ASSERT_TRUE(ref.rangeSearch(p.y.data(), p.ny, radius, got));
            for (yxSize i = 0; i < p.ny; ++i) {
                std::sort(got[i].begin(), got[i].end());
                ASSERT_EQ(got[i].size(), lists[i].size()) << where << " query " << i;
                for (std::size_t e = 0; e < lists[i].size(); ++e) {
                    ASSERT_TRUE(proxima_testing::same(got[i][e].dist, lists[i][e].dist))
                        << where << " query " << i;
                    ASSERT_EQ(got[i][e].idx, lists[i][e].idx) << where << " query " << i;
                }
            }
        }
    }
}

// The families that prune by estimates (kept ones from d = 40 on, a search's own below), one
// that does not, one that settles pairs by NaN flags, and the inner product, on points with
// many equal distances, with huge, tiny, NaN and infinite coordinates; X of 1 to 1000 points,
// 1 to 100 queries.
TYPED_TEST(ProximaReference, SearchesHaveTheBitsOfTheDirectPathAndTheModule) {
    using T = TypeParam;
    const std::vector<T> weights = [] {
        std::vector<T> w(40);
        for (std::size_t c = 0; c < w.size(); ++c) w[c] = T(c % 5) / 2;  // zeros among them
        return w;
    }();
    const auto plain = [](auto m) { return [m](const T*, yxSize, const T*, yxSize) { return m; }; };
    const auto euc = family<qp::Euclidean<T>>("euc", plain(qp::Euclidean<T>()));
    const auto seu = family<qp::SEuclidean<T>>(nullptr, plain(qp::SEuclidean<T>(weights.data())));
    const auto cos = family<qp::CosCor<T>>("cos", plain(qp::CosCor<T>()));
    const auto cit = family<qp::CityBlock<T>>("cit", plain(qp::CityBlock<T>()));
    const auto ip = family<qp::InnerProduct<T>>(nullptr, plain(qp::InnerProduct<T>()));
    const auto che =
        family<qp::Chebychev<T>>("che", [](const T* xf, yxSize nx, const T* yf, yxSize ny) {
            return qp::Chebychev<T>(xf, nx, yf, ny);
        });
    const struct {
        yxSize d, nx, ny;
    } shapes[] = {{40, 1000, 9}, {40, 1, 3}, {5, 2100, 130}, {3, 300, 1}};
    for (const Kind kind : {Kind::Uniform, Kind::Grid, Kind::Special}) {
        for (const auto& s : shapes) {
            const auto p = proxima_testing::points<T>(s.d, s.nx, s.ny, kind, 11 + s.d);
            const std::string what = "kind " + std::to_string(int(kind)) + " d " +
                                     std::to_string(s.d) + " nx " + std::to_string(s.nx);
            expectSearches(euc, p, "euc " + what);
            if (s.d == 40) expectSearches(seu, p, "seu " + what);
            expectSearches(cos, p, "cos " + what);
            expectSearches(ip, p, "ip " + what);
            if (s.nx <= 300) expectSearches(cit, p, "cit " + what);
            if (s.nx <= 1000) expectSearches(che, p, "che " + what);
        }
    }
}

// Many queries with K = nx over seven ranges: the partial results outgrow their budget, so the
// queries go in chunks.
TYPED_TEST(ProximaReference, ManyQueriesInChunks) {
    using T = TypeParam;
    const auto p = proxima_testing::points<T>(3, 300, 5000, Kind::Grid, 5);
    const Forced forced(7, 0);
    qp::Reference<qp::Euclidean<T>> ref(qp::Euclidean<T>(), p.d);
    ref.add(p.x.data(), p.nx);
    const std::size_t n = std::size_t(p.nx) * p.ny;
    std::vector<T> want(n), got(n);
    std::vector<double> wantIdx(n), gotIdx(n);
    const qp::NearestKJob<qp::Euclidean<T>> job(p.x.data(), p.y.data(), p.nx, p.ny, p.d, p.nx, 1,
                                                qp::Euclidean<T>(), want.data(), wantIdx.data());
    job(tbb::blocked_range<unsigned>(0, p.ny));
    ASSERT_TRUE(ref.search(p.y.data(), p.ny, p.nx, 1, got.data(), nullptr, gotIdx.data()));
    EXPECT_TRUE(sameBits(got, want));
    EXPECT_EQ(gotIdx, wantIdx);
}

// Tasks over different ranges share their best values. Two layouts: every X column twice, once
// in each half, so that values tie at the K-th place across ranges (the lower row must win), some
// columns scaled far up or down; and points on a line, in an order that spreads the nearest
// ones over the ranges, whose distances are far apart beside the estimates' slack, so that a
// bound one place too tight skips a neighbour (one of the far ones ties the K-th place for a
// large K). d odd, 1 to 101 queries, K up to 25.
template <class M>
void expectSharedBounds(const char* name) {
    using T = typename M::Value;
    const yxSize d = 41, half = 800;
    auto ties = proxima_testing::points<T>(d, 2 * half, 101, Kind::Grid, 21);
    for (yxSize j = 0; j < half; ++j) {
        const T scale = j % 50 == 3 ? T(1 << 20) : j % 50 == 4 ? T(1) / T(1 << 20) : T(1);
        for (yxSize c = 0; c < d; ++c) ties.x[std::size_t(j) * d + c] *= scale;
        std::copy_n(ties.xcol(j), d, ties.x.begin() + std::size_t(half + j) * d);
    }
    // 12 points 100 apart, the rest far off on either side; queries between near ones.
    auto line = ties;
    std::fill(line.x.begin(), line.x.end(), T(0));
    std::fill(line.y.begin(), line.y.end(), T(0));
    for (yxSize j = 0; j < line.nx; ++j) {
        const yxSize at = (j * 37) % line.nx;
        line.x[std::size_t(j) * d] = at < 12 ? T(100 * at) : T(j % 2 ? 1e5 : -1e5);
    }
    for (yxSize i = 0; i < line.ny; ++i) line.y[std::size_t(i) * d] = T(100 * (i % 12) + 30);
    for (const auto* p : {&ties, &line}) {
        for (const yxSize m : {1u, 7u, 100u, 101u}) {
            for (const yxSize k : {1u, 3u, 10u, 25u}) {
                const std::size_t n = std::size_t(k) * m;
                std::vector<T> want(n);
                std::vector<double> wantIdx(n);
                const qp::NearestKJob<M> job(p->x.data(), p->y.data(), p->nx, m, d, k, 1, M(),
                                             want.data(), wantIdx.data());
                job(tbb::blocked_range<unsigned>(0, m));
                for (const unsigned ranges : {2u, 5u, 16u}) {
                    const Forced forced(ranges, 0);
                    qp::Reference<M> ref(M(), d);
                    ref.add(p->x.data(), p->nx);
                    std::vector<T> got(n);
                    std::vector<double> gotIdx(n);
                    ASSERT_TRUE(
                        ref.search(p->y.data(), m, k, 1, got.data(), nullptr, gotIdx.data()));
                    const std::string c = std::string(name) + (p == &ties ? " ties" : " line") +
                                          " m " + std::to_string(m) + " k " + std::to_string(k) +
                                          " ranges " + std::to_string(ranges);
                    EXPECT_TRUE(sameBits(got, want)) << c;
                    EXPECT_EQ(gotIdx, wantIdx) << c;
                }
            }
        }
    }
}

TYPED_TEST(ProximaReference, SharedBoundsSkipOnlyPairsThatCannotEnter) {
    expectSharedBounds<qp::Euclidean<TypeParam>>("euc");
    expectSharedBounds<qp::CosCor<TypeParam>>("cos");
}

// The shared bound is the k-th smallest of the values handed in, whatever their order; +inf
// until k have come, NaNs and repeats of the bound change nothing.
TEST(SharedBests, BoundIsTheKthSmallestHandedIn) {
    qp::SharedBests<float> bests(2, 3);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float values[] = {5, nan, 9, 1, 7, 7, 3, 8, 0.5f, 3};
    const float want[] = {inf(), inf(), inf(), 9, 7, 7, 5, 5, 3, 3};
    for (std::size_t i = 0; i < std::size(values); ++i) {
        bests.offer(1, values[i]);
        EXPECT_EQ(bests.bound(1), want[i]) << i;
    }
    EXPECT_EQ(bests.bound(0), inf());
}

// A reference adopting the arrays another exported searches as it does, and the arrays are
// those of a fresh preparation, bit for bit.
TYPED_TEST(ProximaReference, AdoptedStateEqualsFreshPreparation) {
    using T = TypeParam;
    using M = qp::Euclidean<T>;
    const auto p = proxima_testing::points<T>(40, 700, 20, Kind::Special, 3);
    const Forced forced(3, 250);
    qp::Reference<M> fresh(M(), p.d), again(M(), p.d), adopted(M(), p.d);
    fresh.add(p.x.data(), p.nx);
    again.add(p.x.data(), p.nx);
    ASSERT_EQ(fresh.blockCount(), 3u);
    for (std::size_t b = 0; b < fresh.blockCount(); ++b) {
        const auto s = fresh.block(b), t = again.block(b);
        ASSERT_TRUE(s.estimated);
        const std::size_t cols = qp::Estimates<M>::paddedColumns(s.n);
        const auto bits = [](const auto* u, const auto* v, std::size_t n) {
            return std::memcmp(u, v, n * sizeof(*u)) == 0;
        };
        EXPECT_TRUE(bits(s.estimates.centre, t.estimates.centre, p.d));
        EXPECT_TRUE(bits(s.estimates.terms, t.estimates.terms, cols));
        EXPECT_TRUE(bits(s.estimates.slack, t.estimates.slack, cols));
        EXPECT_TRUE(bits(s.estimates.steps, t.estimates.steps, cols));
        EXPECT_TRUE(
            bits(s.estimates.panels, t.estimates.panels, qp::Estimates<M>::panelValues(s.n, p.d)));
        adopted.adopt(s);
    }
    ASSERT_EQ(adopted.size(), fresh.size());
    const yxSize k = 13;
    std::vector<T> want(std::size_t(k) * p.ny), got(want.size());
    std::vector<std::int64_t> wantRows(want.size()), gotRows(want.size());
    ASSERT_TRUE(fresh.search(p.y.data(), p.ny, k, 1, want.data(), wantRows.data(), nullptr));
    ASSERT_TRUE(adopted.search(p.y.data(), p.ny, k, 1, got.data(), gotRows.data(), nullptr));
    EXPECT_TRUE(sameBits(got, want));
    EXPECT_EQ(gotRows, wantRows);
}

// The inner product ranks the largest products first, ties by column, and hands back the
// products with the bits of a left-to-right sum.
TYPED_TEST(ProximaReference, InnerProductIsTheLeftToRightSum) {
    using T = TypeParam;
    const auto p = proxima_testing::points<T>(6, 50, 4, Kind::Grid, 9);
    qp::Reference<qp::InnerProduct<T>> ref(qp::InnerProduct<T>(), p.d);
    ref.add(p.x.data(), p.nx);
    std::vector<T> got(std::size_t(p.nx) * p.ny);
    std::vector<std::int64_t> rows(got.size());
    ASSERT_TRUE(ref.search(p.y.data(), p.ny, p.nx, 1, got.data(), rows.data(), nullptr));
    for (yxSize i = 0; i < p.ny; ++i) {
        std::vector<std::pair<T, std::int64_t>> want;
        for (yxSize j = 0; j < p.nx; ++j) {
            T s = 0;
            for (yxSize c = 0; c < p.d; ++c) s = s + p.xcol(j)[c] * p.ycol(i)[c];
            want.push_back({s, j});
        }
        std::stable_sort(want.begin(), want.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        for (yxSize e = 0; e < p.nx; ++e) {
            ASSERT_EQ(got[std::size_t(i) * p.nx + e], want[e].first) << i << " " << e;
            ASSERT_EQ(rows[std::size_t(i) * p.nx + e], want[e].second) << i << " " << e;
        }
    }
}

}  // namespace
