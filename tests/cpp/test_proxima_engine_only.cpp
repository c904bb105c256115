// The engine-only codes: the module reads each as it reads an unknown code, and their families'
// pair values follow their formulas in both precisions (the modes and scipy's bits are checked
// from Python, tests/python/test_metrics_more.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "proxima/entry/codes.h"
#include "proxima/metrics/boolean.h"
#include "proxima/metrics/sums.h"
#include "support.h"

namespace qp = quant::proxima;

namespace {

// The module's outputs for a code: dims and values of output 1, and the error identifier.
struct Outcome {
    // Empty when the call succeeds. Only then are dims and values filled.
    std::string error;
    std::vector<std::uint64_t> dims;
    std::vector<double> values;
};

// Calls the module once to learn its error identifier, and a second time for the output only if
// there was none. The input list holds raw pointers borrowed from the local arrays, so these must
// stay alive until both calls are done. One empty array serves all three trailing arguments.
Outcome moduleCall(const std::string& code) {
    const yxt::Arr x = yxt::doubles({0, 1, 2, 3, 4, 5}, {2, 3});
    const yxt::Arr y = yxt::doubles({1, 1, 0, 2}, {2, 2});
    const yxt::Arr c = yxt::text(code);
    const yxt::Arr none = yxt::empty();
    const std::vector<const yxArray*> in = {x.get(),    y.get(),    c.get(),
                                            none.get(), none.get(), none.get()};
    Outcome o;
    o.error = yxt::errorId("proxima", 1, in);
    if (o.error.empty()) {
        const std::vector<yxt::Arr> out = yxt::call("proxima", 1, in);
        o.dims = yxt::dims(out[0].get());
        o.values = yxt::values<double>(out[0].get());
    }
    return o;
}

// The outcome for "xyz" is the yardstick. Whether the module rejects it or returns something, each
// engine-only code must give the same error, dimensions and values.
TEST(ProximaEngineOnly, TheModuleReadsEveryEngineOnlyCodeAsAnUnknownOne) {
    const Outcome unknown = moduleCall("xyz");
    int engineOnly = 0;
    for (const qp::MetricCode& row : qp::kMetricCodes) {
        if (!row.engineOnly) continue;
        ++engineOnly;
        const Outcome got = moduleCall(row.code);
        EXPECT_EQ(got.error, unknown.error) << row.code;
        EXPECT_EQ(got.dims, unknown.dims) << row.code;
        EXPECT_EQ(got.values, unknown.values) << row.code;
        // Compares addresses, so the lookup must return the shared unknown entry itself and not a
        // row that merely looks like it.
        EXPECT_EQ(&qp::moduleCode(row.code), &qp::kUnknownCode) << row.code;
    }
    // Without a single engine-only row the loop would check nothing and still pass, so the count
    // must be positive. The line after is the counterpart: a code open to the module resolves to
    // its own row of the table.
    EXPECT_GT(engineOnly, 0);
    EXPECT_EQ(&qp::moduleCode("euc"), &qp::metricCode("euc"));
}

// Pair values of one family on columns of d coordinates, against a plain loop of its formula.
template <class M, class T>
void expectValues(const M& metric, const std::vector<T>& x, const std::vector<T>& y, yxSize d,
                  double (*formula)(const T*, const T*, yxSize), const char* what) {
    qp::NoScratch scratch(d);
    const yxSize nx = static_cast<yxSize>(x.size() / d), ny = static_cast<yxSize>(y.size() / d);
    for (yxSize i = 0; i < ny; ++i)
        for (yxSize j = 0; j < nx; ++j) {
            // The metric gets the two points and also their column numbers, x's before y's. The
            // formula needs only the coordinates.
            const T v = metric.pair(x.data() + j * d, y.data() + i * d, d, j, i, scratch);
            const double want = formula(x.data() + j * d, y.data() + i * d, d);
            // NaN needs its own branch because EXPECT_NEAR fails on it. Otherwise the tolerance is
            // absolute near 0 and relative for large values: for 0.5 it is 1.5e-5, wide enough for
            // float rounding.
            if (std::isnan(want))
                EXPECT_TRUE(std::isnan(v)) << what << " " << j << " " << i;
            else
                EXPECT_NEAR(double(v), want, 1e-5 * (1 + std::fabs(want)))
                    << what << " " << j << " " << i;
        }
}

// Sum of |x - y| over sum of |x + y|, widened to double before each operation. For x = (1, 0) and
// y = (0, 1) it is 2 / 2 = 1; two all-zero points give 0 / 0, a NaN that the metric must return
// too.
template <class T>
double brayCurtis(const T* x, const T* y, yxSize d) {
    double a = 0, b = 0;
    for (yxSize c = 0; c < d; ++c) {
        a += std::fabs(double(x[c]) - y[c]);
        b += std::fabs(double(x[c]) + y[c]);
    }
    return a / b;
}

// Reads each coordinate as true when it is not 0. For x = (1, 1, 0) and y = (2, 0, 3), one
// coordinate is true in both and two in just one, giving 2 / (2 + 2) = 0.5. Two all-zero points
// give NaN.
template <class T>
double dice(const T* x, const T* y, yxSize d) {
    double tt = 0, diff = 0;
    for (yxSize c = 0; c < d; ++c) {
        tt += (x[c] != 0) && (y[c] != 0);
        diff += (x[c] != 0) != (y[c] != 0);
    }
    return diff / (2 * tt + diff);
}

// Scales both points to sum 1, then compares each with their mean m. Terms with p or q equal to 0
// are left out, since 0 * log(0) would be NaN and not the limit 0. For x = (1, 0) and y = (0, 1),
// s is 2 ln 2 and the result is sqrt(ln 2), about 0.833.
template <class T>
double jensenShannon(const T* x, const T* y, yxSize d) {
    double sx = 0, sy = 0, s = 0;
    for (yxSize c = 0; c < d; ++c) sx += x[c], sy += y[c];
    for (yxSize c = 0; c < d; ++c) {
        const double p = y[c] / sy, q = x[c] / sx, m = (p + q) / 2;
        if (p > 0) s += p * std::log(p / m);
        if (q > 0) s += q * std::log(q / m);
    }
    return std::sqrt(s / 2);
}

// The fixed seed and the small integers, exact in both types, give double and float the same
// points. Values from 0 to 3 also yield many zeros, which Dice needs for its false coordinates.
template <class T>
void checkFamilies() {
    std::mt19937 g(5);
    std::uniform_int_distribution<int> small(0, 3);
    const yxSize d = 7;
    std::vector<T> x(5 * d), y(4 * d);
    for (T& v : x) v = T(small(g));
    for (T& v : y) v = T(small(g));
    std::fill(x.begin(), x.begin() + d, T(0));  // an all-zero point: 0 / 0 for Bray-Curtis
    expectValues(qp::BrayCurtis<T>(nullptr), x, y, d, brayCurtis<T>, "braycurtis");
    expectValues(qp::Dice<T>(nullptr), x, y, d, dice<T>, "dice");
    std::vector<T> x1(x.begin() + d, x.end());  // the sums of a distribution must be positive
    expectValues(qp::JensenShannon<T>(), x1, y, d, jensenShannon<T>, "jensenshannon");
}

TEST(ProximaEngineOnly, FamiliesFollowTheirFormulasInBothPrecisions) {
    checkFamilies<double>();
    checkFamilies<float>();
}

}  // namespace
