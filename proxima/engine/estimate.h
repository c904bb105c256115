// Lower bounds of pair values from the inner-product expansion, which let nearest-K and radius
// skip the exact evaluation of pairs that cannot be admitted.
//
// For a family with kEstimate, every pair (X column j, query i) gets an estimate e of
//     a[j] + b[i] - alpha * sum over c of (x[c] - m[c]) * (w[c] * (y[c] - m[c]))
// with a, b terms of the points' weighted squared norms (the family's estimateTerm), alpha 1 or 2,
// w the family's weights (none: 1) and m a centre (zero for a family that is not translation
// invariant), below it by at most a bound: the sum is formed exactly, in integers, from the
// points rounded to grids of their own (Estimates says how, estimate_kernel.h runs it), and the
// bound is what the rounding to the grids can take away. e never reaches an output. The
// family's rules (metrics/*.h) make e a lower bound of the exact ranking value up to a slack,
// and their estimateLimit(W) gives L with: e >= L implies that the exact value is >= W. A pair
// whose e is below its query's limit is evaluated exactly by the family's own kernel; the others
// could not have entered, so the heaps and lists see exactly what the direct path gives them.
//
// A point whose coordinates or norm are not finite or could overflow the expansion has term
// -inf and takes part in the products as zeros: each of its pairs has e = -inf and is evaluated
// exactly, as is every pair of a call whose weights the family cannot bound.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "common/isa.h"
#include "proxima/engine/estimate_kernel.h"
#include "proxima/engine/lanes.h"
#include "proxima/engine/tiles.h"
#include "yx/array.h"

namespace quant { namespace proxima {

// Estimates, their terms and limits are floats whatever the points' precision: the bound of
// the grids is far above float's rounding, and far below the gaps between distances of real data.
using EstimateValue = float;

// The slack of an estimate over d coordinates for exact values in T (u = half an ulp of 1 in
// float, uT in T, ud in double):
//   product = 4 (d + 6) (u + uT)  covers the errors relative to the sum S of the two points'
//                          weighted squared norms: the terms (norms summed in double from
//                          coordinates centred in double, (d + 2) ud S, then two roundings in T),
//                          the kernel's float operations after its exact sum (about 7 u S) and,
//                          for the cosine family, the exact kernel's own sum ((d + 1) uT S / 2);
//                          well above their total, at no measurable cost beside the grids' bound;
//   value = 2 (d + 4) uT   covers the exact kernel's rounding below the real value (d sums and
//                          three roundings per term: (d + 3) uT) and the limit's own roundings;
//   tiny = 6 d denorm_min of float  covers underflow, an absolute error of at most half the
//                          smallest subnormal per rounded operation of either side.
// These first-order figures hold while (d + 6) u <= 1/64; beyond (d above 262,000, where a grid
// has fewer than 91 steps from zero and the estimates would skip little) nothing is estimated.
template <class T>
struct Slack {
    explicit Slack(yxSize d) {
        const double u = std::numeric_limits<EstimateValue>::epsilon() / 2;
        const double uT = std::numeric_limits<T>::epsilon() / 2;
        const double n = static_cast<double>(d);
        usable = d > 0 && (n + 6) * u <= 1.0 / 64;
        product = static_cast<T>(4 * (n + 6) * (u + uT));
        value = static_cast<T>(2 * (n + 4) * uT);
        tiny = static_cast<T>(6 * n * std::numeric_limits<EstimateValue>::denorm_min());
        unit = static_cast<T>(u);
    }
    bool usable;
    T product;
    T value;
    T tiny;
    T unit;
};

// Squared norms above this may overflow the expansion (its terms and sums stay below max / 16).
constexpr double kLargestNorm = std::numeric_limits<EstimateValue>::max() / 64.0;

// x in float, to nearest; beyond float's range an infinity of its sign (a conversion that C++
// leaves undefined).
template <class T>
EstimateValue toFloat(T x) {
    using E = EstimateValue;
    if (std::fabs(x) <= static_cast<T>(std::numeric_limits<E>::max())) return static_cast<E>(x);
    if (x != x) return std::numeric_limits<E>::quiet_NaN();
    return x > 0 ? std::numeric_limits<E>::infinity() : -std::numeric_limits<E>::infinity();
}

// x in float, rounded toward -inf (or +inf): a term (a limit) that only loosens the bound.
template <class T>
EstimateValue floatBelow(T x) {
    constexpr EstimateValue inf = std::numeric_limits<EstimateValue>::infinity();
    const EstimateValue f = toFloat(x);
    return static_cast<T>(f) > x ? std::nextafter(f, -inf) : f;
}
template <class T>
EstimateValue floatAbove(T x) {
    constexpr EstimateValue inf = std::numeric_limits<EstimateValue>::infinity();
    const EstimateValue f = toFloat(x);
    return static_cast<T>(f) < x ? std::nextafter(f, inf) : f;
}

// Columns per block of a job that uses estimates: whole panels of the estimates' lanes, and
// about the exact tiles' block.
template <class T>
yxSize estimateColumnBlock(yxSize nDims) {
    const yxSize panel = lanes::maxPanel<EstimateValue>();
    static_assert(lanes::maxPanel<EstimateValue>() % lanes::kQuantPanel == 0,
                  "a block is a whole number of the estimates' panels");
    return std::max(panel, columnBlock<T>(nDims) / panel * panel);
}

// The packed X of a reference: as large as X and written once, so a large one is asked for in
// huge pages where the system has them (one first-touch fault per 2 MiB rather than per 4 KiB).
inline void* allocatePanels(std::size_t bytes) {
    constexpr std::size_t kHuge = std::size_t(2) << 20;
    const std::size_t needed = std::max<std::size_t>(bytes, 1);
    const std::size_t align = needed >= 4 * kHuge ? kHuge : 64;
    const std::size_t rounded = (needed + align - 1) / align * align;
    void* p = std::aligned_alloc(align, rounded);
    if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (align == kHuge) madvise(p, rounded, MADV_HUGEPAGE);  // advice only
#endif
    return p;
}

// An array of the estimates, either owned (prepared here) or borrowed from memory the caller
// keeps alive (a state prepared before and read back, a memory-mapped file, say).
template <class X>
class Stored {
public:
    Stored() = default;
    // Owned, count values, not initialised.
    explicit Stored(std::size_t count)
        : owned_(static_cast<X*>(allocatePanels(count * sizeof(X)))), data_(owned_.get()),
          size_(count) {}
    Stored(const X* borrowed, std::size_t count) : data_(borrowed), size_(count) {}

    const X* data() const { return data_; }
    X* writable() const { return owned_.get(); }  // owned arrays only
    std::size_t size() const { return size_; }

private:
    struct Free {
        void operator()(X* p) const { std::free(p); }
    };
    std::unique_ptr<X, Free> owned_;
    const X* data_ = nullptr;
    std::size_t size_ = 0;
};

// The prepared arrays of one X's estimates, by name, as the reference exports and adopts them.
// Columns are padded to whole panels (paddedColumns); the panels hold pairs of coordinates.
template <class T>
struct EstimateArrays {
    const T* centre = nullptr;             // d values
    const EstimateValue* terms = nullptr;  // one per padded column
    const std::int32_t* slack = nullptr;   // one per padded column
    const EstimateValue* steps = nullptr;  // one per padded column
    const std::int16_t* panels = nullptr;  // padded columns * pairs * 2
};

// The grid of one point: steps that are powers of two, at most `limit` steps from zero (the
// largest coordinate), between 2^-62 and 2^63 so that products of two steps and alpha stay
// normal floats; 0 where the point cannot be put on a grid (too large, or not finite).
inline double gridStep(double largest, int limit) {
    constexpr double kFinest = 0x1p-62;
    constexpr double kCoarsest = 0x1p63;
    if (!(largest <= kCoarsest * limit)) return 0;
    int e = 0;
    std::frexp(largest / limit, &e);  // largest / limit < 2^e
    return std::max(std::ldexp(1.0, e), kFinest);
}

// The nearest integer, ties to even, of a v with |v| < 2^51 (without the call that
// std::nearbyint is on the baseline target).
inline std::int16_t nearestInteger(double v) {
    constexpr double kShift = 0x1.8p52;
    return static_cast<std::int16_t>((v + kShift) - kShift);
}

// A bound in whole grid steps: half a step per coordinate of the sum of magnitudes l1 (in
// steps), widened by 2^-20 for the roundings of the coordinates, of l1 and of the kernel's float
// operations, all far below it, then rounded up.
inline std::int32_t gridSlack(double l1) {
    return static_cast<std::int32_t>(std::ceil(l1 * (0.5 + 0x1p-21)));
}

// The per-call part of the estimates: the centre, and X on its grids with every column's term,
// packed once before the job runs (in parallel).
//
// Each X column x (centred) and each query y' (centred and weighted) is put on a grid of its own:
// x = s qx + ex with qx integers, |ex| <= s / 2 per coordinate, and the same for y' with step t.
// Then the real product p = x . y' is within
//     x . ey + ex . t qy  <=  t / 2 |x|_1 + s t / 2 |qy|_1  =  s t (h_x + h_y)
// of s t I, I = qx . qy (exact in integers), with h_x = |x|_1 / (2 s) and h_y = |qy|_1 / 2. So
//     e = a + b - alpha s t (I + h_x + h_y)
// is at most a + b - alpha p: the family's lower bound, less errors relative to the squared
// norms that Slack::product covers. Coordinates of weight zero are zero on both sides, where
// they add nothing to p.
template <class M>
class Estimates {
public:
    using T = typename M::Value;
    using E = EstimateValue;

    // Whether the family can bound this call at all.
    static bool usable(const M& m, yxSize d) { return Slack<T>(d).usable && m.estimable(d); }

    // Whether the estimates can pay for their preparation (passes over the points and the
    // scheduler's wake-up): enough pairs, and X longer than the first block, which a heap
    // fills without them.
    static bool worthwhile(yxSize nx, yxSize ny, yxSize d) {
        constexpr double kLeastPairs = 1 << 18;
        return nx > 2 * estimateColumnBlock<T>(d) && static_cast<double>(nx) * ny >= kLeastPairs;
    }

    // Prepares X (d by nx), in parallel.
    Estimates(const M& m, const T* x, yxSize nx, yxSize d)
        : metric_(m), slack_(d), d_(d), pairs_((d + 1) / 2), grid_(gridLimit(pairs_)),
          weights_(m.estimateWeights()), ownedCentre_(d, T(0)), centre_(ownedCentre_.data(), d),
          columnTerms_(roundUp(nx)), columnSlack_(roundUp(nx)), columnSteps_(roundUp(nx)),
          panels_(panelValues(nx, d)) {
        if constexpr (M::kEstimateCentred) findCentre(x, nx);
        packPanels(x, nx);
    }

    // Adopts arrays prepared before for the same family, X and d (borrowed: the caller keeps
    // them alive and unchanged).
    Estimates(const M& m, yxSize nx, yxSize d, const EstimateArrays<T>& a)
        : metric_(m), slack_(d), d_(d), pairs_((d + 1) / 2), grid_(gridLimit(pairs_)),
          weights_(m.estimateWeights()), centre_(a.centre, d), columnTerms_(a.terms, roundUp(nx)),
          columnSlack_(a.slack, roundUp(nx)), columnSteps_(a.steps, roundUp(nx)),
          panels_(a.panels, panelValues(nx, d)) {}

    Estimates(const Estimates&) = delete;
    Estimates& operator=(const Estimates&) = delete;

    EstimateArrays<T> arrays() const {
        return {centre_.data(), columnTerms_.data(), columnSlack_.data(), columnSteps_.data(),
                panels_.data()};
    }
    // Columns of the per-column arrays, values of the panels.
    static std::size_t paddedColumns(yxSize nx) { return roundUp(nx); }
    static std::size_t panelValues(yxSize nx, yxSize d) {
        return static_cast<std::size_t>(roundUp(nx)) * ((d + 1) / 2) * 2;
    }
    // Bytes per column of X (the panels' pairs of coordinates, then the term, slack and step).
    static std::size_t columnBytes(yxSize d) {
        return static_cast<std::size_t>((d + 1) / 2) * 2 * sizeof(std::int16_t) + 2 * sizeof(E) +
               sizeof(std::int32_t);
    }

    // L for the current worst admitted value W: a pair with e >= L has an exact value >= W.
    // A NaN or an infinite W lets any number in, so nothing is skipped; the family's rule
    // takes the numbers.
    E limit(T worst) const {
        if (!(worst < std::numeric_limits<T>::infinity()))
            return std::numeric_limits<E>::infinity();
        return floatAbove(metric_.estimateLimit(worst, slack_));
    }

    // Column block j0 (a whole number of panels) of nj columns.
    lanes::QuantColumns columns(yxSize j0, yxSize nj) const {
        return {panels_.data() + static_cast<std::size_t>(j0) * pairs_ * 2,
                columnTerms_.data() + j0, columnSlack_.data() + j0, columnSteps_.data() + j0, nj};
    }

    // Puts query y on its grid: out gets its pairs of coordinates (zeros for a query that
    // cannot be estimated, whose term is then -inf), and its term, slack and alpha times its
    // step. t is room for d values.
    void quantiseQuery(const T* y, double* t, std::int32_t* out, E& b, std::int32_t& h,
                       E& c) const {
        double norm = 0;
        double largest = 0;
        for (yxSize k = 0; k < d_; ++k) {
            const double centred = offset(y, k);
            t[k] = weight(k) * centred;
            norm += t[k] * centred;
            largest = largestOf(largest, t[k]);
        }
        const double step = gridStep(largest, grid_);
        b = step > 0 ? termOf(norm) : -std::numeric_limits<E>::infinity();
        h = 0;
        c = 1;
        if (b == -std::numeric_limits<E>::infinity()) {
            std::fill_n(out, pairs_, 0);
            return;
        }
        const double inverse = 1 / step;  // a power of two: products by it are exact
        double l1 = 0;
        for (yxSize k = 0; k < pairs_; ++k) {
            std::int16_t two[2] = {nearestInteger(t[2 * k] * inverse), 0};
            if (2 * k + 1 < d_) two[1] = nearestInteger(t[2 * k + 1] * inverse);
            l1 += std::abs(two[0]) + std::abs(two[1]);
            std::memcpy(out + k, two, sizeof two);
        }
        h = gridSlack(l1);
        c = static_cast<E>(M::kEstimateProducts * step);
    }

    yxSize nDims() const { return d_; }
    yxSize pairs() const { return pairs_; }

private:
    static yxSize roundUp(yxSize n) {
        constexpr yxSize w = lanes::kQuantPanel;
        return (n + w - 1) / w * w;
    }

    // Steps from zero on a grid: the products of two points' integers, summed over every pair
    // of coordinates, and the two slacks (each at most one step per coordinate) stay below 2^31.
    static int gridLimit(yxSize pairs) {
        const double n = 2.0 * std::max<yxSize>(pairs, 1);
        const double most = std::floor(std::sqrt(2147483648.0 / n)) - 1;
        return static_cast<int>(std::min(most, 32767.0));
    }

    double offset(const T* p, yxSize k) const {
        return static_cast<double>(p[k]) - static_cast<double>(centre_.data()[k]);
    }
    double weight(yxSize k) const { return weights_ ? static_cast<double>(weights_[k]) : 1.0; }
    // The larger magnitude. A NaN may be passed over here: it makes the point's norm NaN, which
    // keeps the point off the grids (its term is -inf).
    static double largestOf(double largest, double v) {
        const double a = std::fabs(v);
        return a <= largest ? largest : a;
    }

    // Puts X on its grids, packing each panel and giving its columns their terms, slack and
    // steps.
    void packPanels(const T* x, yxSize nx) {
        constexpr yxSize w = lanes::kQuantPanel;
        tbb::parallel_for(
            tbb::blocked_range<yxSize>(0, roundUp(nx) / w, 16),
            [&](const tbb::blocked_range<yxSize>& r) {
                std::vector<std::int16_t> column(static_cast<std::size_t>(pairs_) * 2, 0);
                for (yxSize p = r.begin(); p != r.end(); ++p) {
                    std::int16_t* panel =
                        panels_.writable() + static_cast<std::size_t>(p) * w * pairs_ * 2;
                    for (yxSize l = 0; l < w; ++l) {
                        const yxSize j = p * w + l;
                        const T* col = j < nx ? x + static_cast<std::size_t>(j) * d_ : nullptr;
                        const double step = col ? describeColumn(col, j) : padColumn(j);
                        if (step > 0)
                            quantiseColumn(col, 1 / step, column.data());
                        else  // zeros: left to the exact kernel
                            std::fill(column.begin(), column.end(), std::int16_t(0));
                        // Each pair of coordinates into its lane of the panel's line.
                        for (yxSize k = 0; k < pairs_; ++k)
                            std::memcpy(panel + (static_cast<std::size_t>(k) * w + l) * 2,
                                        column.data() + 2 * k, 2 * sizeof(std::int16_t));
                    }
                }
            });
    }

    // A column on its grid (inverse: of the step, a power of two, so products by it are exact),
    // in a contiguous pass that compilers vectorize; zero for a coordinate without weight.
    void quantiseColumn(const T* col, double inverse, std::int16_t* out) const {
        if (!weights_) {
            for (yxSize k = 0; k < d_; ++k) out[k] = nearestInteger(offset(col, k) * inverse);
        } else {
            for (yxSize k = 0; k < d_; ++k)
                out[k] =
                    weights_[k] != 0 ? nearestInteger(offset(col, k) * inverse) : std::int16_t(0);
        }
    }

    // Column j's term, slack and step (1 where it cannot be estimated); returns the step, or 0.
    double describeColumn(const T* col, yxSize j) {
        double norm = 0;
        double l1 = 0;
        double largest = 0;
        for (yxSize k = 0; k < d_; ++k) {
            const double t = offset(col, k);
            norm += weight(k) * t * t;
            if (weight(k) == 0) continue;
            l1 += std::fabs(t);
            largest = largestOf(largest, t);
        }
        const double step = gridStep(largest, grid_);
        const E a = step > 0 ? termOf(norm) : -std::numeric_limits<E>::infinity();
        const bool used = a > -std::numeric_limits<E>::infinity();
        columnTerms_.writable()[j] = a;
        columnSlack_.writable()[j] = used ? gridSlack(l1 / step) : 0;
        columnSteps_.writable()[j] = used ? static_cast<E>(step) : E(1);
        return used ? step : 0;
    }

    // A column past the end of X, in the last panel: never read by a search, set all the same
    // so that the prepared arrays are the same bits whenever they are prepared.
    double padColumn(yxSize j) {
        columnTerms_.writable()[j] = 0;
        columnSlack_.writable()[j] = 0;
        columnSteps_.writable()[j] = 0;
        return 0;
    }

    // The mean of up to 1024 evenly spread columns, coordinate by coordinate (0 where that is
    // not finite): any centre keeps the bound, one near the data keeps it tight.
    void findCentre(const T* x, yxSize nx) {
        if (nx == 0) return;
        const yxSize samples = std::min<yxSize>(nx, 1024);
        std::vector<double> sum(d_, 0.0);
        for (yxSize s = 0; s < samples; ++s) {
            const T* p = x + static_cast<std::size_t>(s) * (nx / samples) * d_;
            for (yxSize c = 0; c < d_; ++c) sum[c] += static_cast<double>(p[c]);
        }
        for (yxSize c = 0; c < d_; ++c) {
            const double mean = sum[c] / samples;
            const bool fits = std::fabs(mean) <= static_cast<double>(std::numeric_limits<T>::max());
            ownedCentre_[c] = fits ? static_cast<T>(mean) : T(0);
        }
    }

    // From the weighted squared norm of a centred point (summed in double: any rounding is
    // within the slack), or -inf where the expansion could overflow.
    E termOf(double norm) const {
        return norm <= kLargestNorm ? floatBelow(metric_.estimateTerm(static_cast<T>(norm), slack_))
                                    : -std::numeric_limits<E>::infinity();
    }

    M metric_;
    Slack<T> slack_;
    yxSize d_;
    yxSize pairs_;
    int grid_;
    const T* weights_;            // null: all 1
    std::vector<T> ownedCentre_;  // empty for adopted arrays
    Stored<T> centre_;
    Stored<E> columnTerms_;  // padded to whole panels
    Stored<std::int32_t> columnSlack_;
    Stored<E> columnSteps_;
    Stored<std::int16_t> panels_;  // written once, by packPanels: not initialised before
};

// The estimates of one compute call, by tiles of the same geometry as TileEval's: setQueries
// chooses up to `rows` consecutive queries, then each call gives their estimates against one
// block of at most `cols` X columns (a whole number of panels of estimateColumnBlock).
template <class M>
class EstimateEval {
public:
    using T = typename M::Value;
    using E = EstimateValue;

    EstimateEval(const Estimates<M>& e, const T* yData, yxSize rows, yxSize cols)
        : e_(e), y_(yData), cols_(cols), scratch_(e.nDims()),
          ypack_(static_cast<std::size_t>(rows) * e.pairs()), b_(rows), h_(rows), c_(rows),
          open_(static_cast<std::size_t>(rows) * lanes::kOpenLanes),
          tile_(static_cast<std::size_t>(rows) * cols) {}

    // Puts queries i0 .. i0 + nq - 1 on their grids, one after the other; the kernel
    // broadcasts each pair of coordinates from there, which keeps a group's queries in the
    // first-level cache.
    void setQueries(yxSize i0, yxSize nq) {
        const std::size_t pairs = e_.pairs();
        for (yxSize q = 0; q < nq; ++q)
            e_.quantiseQuery(y_ + static_cast<std::size_t>(i0 + q) * e_.nDims(), scratch_.data(),
                             ypack_.data() + q * pairs, b_[q], h_[q], c_[q]);
        nq_ = nq;
    }

    // row(q)[jj] = the estimate of X column j0 + jj and query i0 + q, for jj < nj and q < nq;
    // returns about how many are below their query's limit lim[q], and open(q) about how many
    // of query q's are.
    std::size_t operator()(yxSize j0, yxSize nj, const E* lim) {
        const auto kernel = yx::isa::pick(&lanes::quantWide, &lanes::quantBase);
        std::fill(open_.begin(), open_.end(), 0);
        const lanes::QuantQueries queries{ypack_.data(), b_.data(), h_.data(),   c_.data(),
                                          lim,           nq_,       open_.data()};
        kernel(e_.columns(j0, nj), queries, e_.pairs(), tile_.data(), cols_);
        std::size_t all = 0;
        for (yxSize q = 0; q < nq_; ++q) all += open(q);
        return all;
    }

    const E* row(yxSize q) const { return tile_.data() + static_cast<std::size_t>(q) * cols_; }
    std::size_t open(yxSize q) const {
        const std::int32_t* counts = open_.data() + static_cast<std::size_t>(q) * lanes::kOpenLanes;
        std::size_t n = 0;
        for (int l = 0; l < lanes::kOpenLanes; ++l) n += static_cast<std::size_t>(counts[l]);
        return n;
    }

private:
    const Estimates<M>& e_;
    const T* y_;
    yxSize cols_;
    yxSize nq_ = 0;
    std::vector<double> scratch_;
    std::vector<std::int32_t> ypack_;
    std::vector<E> b_;
    std::vector<std::int32_t> h_;
    std::vector<E> c_;
    std::vector<std::int32_t> open_;  // rows by kOpenLanes
    std::vector<E> tile_;             // rows by cols
};

}}  // namespace quant::proxima
