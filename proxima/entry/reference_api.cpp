/*
 * Turns a metric code known only at run time into a typed metric object and runs the engine on it.
 * makeReference wraps that object and its Reference in ReferenceOf, whose interface depends on the
 * value type alone, so a caller can add points and search without knowing the family.
 * engineAllPairs and engineCondensed instead build a single job on the stack and run it, for
 * engine-only families. All three share withEngineFamily, which picks the metric type and hands
 * the object to a callback; makeReference then falls back on its own switch for the remaining
 * families.
 */
#include "proxima/entry/reference_api.h"

#include <algorithm>
#include <stdexcept>
#include <type_traits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "proxima/engine/jobs.h"
#include "proxima/engine/reference.h"
#include "proxima/engine/stop.h"
#include "proxima/entry/codes.h"
#include "proxima/entry/worker_memory.h"
#include "proxima/metrics/boolean.h"
#include "proxima/metrics/coscor.h"
#include "proxima/metrics/euclidean.h"
#include "proxima/metrics/inner_product.h"
#include "proxima/metrics/lp.h"
#include "proxima/metrics/mahalanobis.h"
#include "proxima/metrics/matching.h"
#include "proxima/metrics/sums.h"

namespace quant { namespace proxima {

namespace {

// Hides the metric type M behind virtual calls, most of which forward to ref_. The extra work is
// in checking adopted blocks, in translating block states and in finishing the records of a range
// search.
template <class M>
class ReferenceOf final : public AnyReference<typename M::Value> {
public:
    using T = typename M::Value;

    ReferenceOf(const M& metric, yxSize d) : ref_(metric, d), metric_(metric) {}

    yxSize nDims() const override { return ref_.nDims(); }
    std::uint64_t size() const override { return ref_.size(); }
    void reset() override { ref_.reset(); }
    void add(const T* x, std::uint64_t n) override { ref_.add(x, n); }

    // Takes in a block prepared earlier, such as one described by block(). The sizes of the
    // estimate arrays follow from the point count and the dimension, so a mismatch means they were
    // made for other points, another dimension or another metric type. A block without estimates
    // skips the comparison.
    void adopt(const PreparedBlock<T>& b) override {
        if (b.estimated &&
            (b.paddedColumns != paddedColumns(b.n) || b.panelValues != panelValues(b.n)))
            throw std::invalid_argument("the estimates' arrays do not fit the points");
        typename Reference<M>::BlockState s;
        s.x = b.x;
        s.n = b.n;
        s.estimated = b.estimated;
        s.estimates = b.estimates;
        s.nanFlags = b.nanFlags;
        ref_.adopt(s);
    }

    std::size_t blockCount() const override { return ref_.blockCount(); }
    // The counterpart of adopt. The two array sizes are computed again from s.n by the same
    // functions adopt compares with, so a block passes that check in a reference of the same
    // metric type and dimension.
    PreparedBlock<T> block(std::size_t i) const override {
        const auto s = ref_.block(i);
        PreparedBlock<T> b;
        b.x = s.x;
        b.n = s.n;
        b.offset = s.offset;
        b.estimated = s.estimated;
        b.estimates = s.estimates;
        b.paddedColumns = paddedColumns(s.n);
        b.panelValues = panelValues(s.n);
        b.nanFlags = s.nanFlags;
        return b;
    }

    bool keepsEstimates() const override {
        // The proxima:: qualifier is needed because this member hides the free function of the
        // same name. Both tests must hold: the first looks at the dimension alone, the second at
        // the metric object as well.
        if constexpr (M::kEstimate)
            return proxima::keepsEstimates<M>(ref_.nDims()) &&
                   Estimates<M>::usable(metric_, ref_.nDims());
        return false;
    }
    bool hasNaNFlags() const override { return M::kSettled; }
    std::size_t paddedColumns(yxSize n) const override { return Estimates<M>::paddedColumns(n); }
    std::size_t panelValues(yxSize n) const override {
        return Estimates<M>::panelValues(n, ref_.nDims());
    }

    bool search(const T* y, yxSize m, yxSize k, bool largest, T* dist,
                std::int64_t* rows) const override {
        // The engine takes a sign, -1 for the largest and 1 for the smallest, as decodeK yields
        // it. Row numbers go out as 64-bit integers; the last pointer is the slot in which the
        // module's launcher passes its double indices, and stays null here.
        return ref_.search(y, m, k, largest ? -1 : 1, dist, rows, nullptr);
    }

    bool rangeSearch(
        const T* y, yxSize m, T radius,
        std::vector<std::vector<idxDistProxima<T, std::uint64_t>>>& out) const override {
        // After a false return the lists are neither sorted nor converted, so their contents must
        // not be used as results.
        if (!ref_.rangeSearch(y, m, radius, out)) return false;
        const M& metric = metric_;
        // Each task touches only its own lists, so no locking is needed. A list is sorted while
        // its records still hold the values the search gave, and only then is each distance turned
        // into its reported form.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, out.size()),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t q = r.begin(); q != r.end(); ++q) {
                                  std::sort(out[q].begin(), out[q].end());
                                  for (auto& rec : out[q]) rec.dist = metric.reported(rec.dist);
                              }
                          });
        return true;
    }

private:
    Reference<M> ref_;
    M metric_;
};

template <class M>
std::unique_ptr<AnyReference<typename M::Value>> of(const M& metric, yxSize d) {
    return std::make_unique<ReferenceOf<M>>(metric, d);
}

// f(metric) with the family of an engine-only code; false when the code is not one. arg: the
// weights of a weighted code (d values), exponent: of "wmi".
template <class T, class F>
bool withEngineFamily(const MetricCode& row, yxSize d, const T* arg, double exponent, F&& f) {
    // On this path f is not called, which lets makeReference go on to its own switch. Elsewhere f
    // runs at most once and before the return, with a different type in each case, so it has to be
    // a generic callable.
    if (!row.engineOnly) return false;
    // A null w selects the unweighted form in the families that accept both, so an arg passed
    // along with a code that takes no weights is ignored.
    const T* w = row.arg == ArgKind::Weights ? arg : nullptr;
    switch (row.family) {
        case Family::SqEuclidean:
            f(SqEuclidean<T>(w));
            return true;
        case Family::BrayCurtis:
            f(BrayCurtis<T>(w));
            return true;
        case Family::Canberra:
            f(Canberra<T>(w));
            return true;
        case Family::JensenShannon:
            f(JensenShannon<T>());
            return true;
        case Family::WCityBlock:
            f(WCityBlock<T>(w));
            return true;
        // The negated comparison also rejects NaN, which a test for exponent <= 0 would let
        // through.
        case Family::WMinkowski:
            // Not an exponent of scipy's (p > 0): the exponent was not given.
            if (!(exponent > 0)) throw std::invalid_argument("code 'wmi' needs its exponent");
            f(WMinkowski<T>(w, static_cast<T>(exponent)));
            return true;
        case Family::Dice:
            // The packed form has no parameter for weights, so it is chosen only without them and
            // when packedCountsFit accepts d; otherwise the general form serves, with or without
            // weights.
            if (!w && packedCountsFit<T>(d, 2))
                f(DicePacked<T>());
            else
                f(Dice<T>(w));
            return true;
        case Family::RogersTanimoto:
            f(RogersTanimoto<T>(w, d));
            return true;
        case Family::RussellRao:
            f(RussellRao<T>(w, d));
            return true;
        case Family::SokalSneath:
            if (!w && packedCountsFit<T>(d, 2))
                f(SokalSneathPacked<T>());
            else
                f(SokalSneath<T>(w));
            return true;
        case Family::Yule:
            if (!w && packedCountsFit<T>(d, 3))
                f(YulePacked<T>(d));
            else
                f(Yule<T>(w));
            return true;
        case Family::WHamming:
            f(WHamming<T>(w, d));
            return true;
        case Family::WJaccard:
            f(WJaccard<T>(w));
            return true;
        case Family::Haversine:
            f(Haversine<T>());
            return true;
        case Family::NanEuclidean:
            // The second letter of the code decides, so a code added to this family with 's' in
            // that place would get the squared form.
            f(NanEuclidean<T>(row.code[1] == 's'));  // "nsq": the squared distance
            return true;
        // An engine-only row whose family has no case above ends here, and the callers then report
        // its code as unknown.
        default:
            return false;
    }
}

// Returns the exception instead of throwing it, so that each caller has a visible throw and
// makeReference needs no return after its last line.
std::invalid_argument unknownCode(const std::string& code) {
    return std::invalid_argument("unknown metric code '" + code + "'");
}

}  // namespace

template <class T>
std::unique_ptr<AnyReference<T>> makeReference(const std::string& code, yxSize d, const T* arg,
                                               double exponent) {
    // Matched ahead of the lookup because the code table has no row for it.
    if (code == "ip") return of(InnerProduct<T>(), d);
    const MetricCode& row = metricCode(code.c_str());
    std::unique_ptr<AnyReference<T>> engineOnly;
    // The callback sees a concrete metric type each time, so the result is carried out through the
    // base pointer.
    if (withEngineFamily(row, d, arg, exponent, [&](const auto& m) { engineOnly = of(m, d); }))
        return engineOnly;
    // For the two families that read arg it must hold the count argValues gives: d weights for
    // SEuclidean and d * d values for Mahalanobis, so 9 when d = 3.
    switch (row.family) {
        case Family::Euclidean:
            return of(Euclidean<T>(), d);
        case Family::SEuclidean:
            return of(SEuclidean<T>(arg), d);
        case Family::CityBlock:
            return of(CityBlock<T>(), d);
        case Family::Minkowski:
            return of(Minkowski<T>(static_cast<T>(exponent)), d);
        case Family::Chebychev:
            // The NaN flags start out null with count 0 because no points exist yet; they arrive
            // later through add or adopt.
            return of(Chebychev<T>(nullptr, 0, nullptr, 0), d);
        case Family::Hamming:
            return of(Hamming<T>(nullptr, 0, nullptr, 0, d), d);
        case Family::Jaccard:
            return of(Jaccard<T>(nullptr, 0, nullptr, 0), d);
        case Family::Mahalanobis:
            return of(Mahalanobis<T, WorkerMemory>(arg), d);
        case Family::CosCor:
            return of(CosCor<T>(), d);
        default:
            break;
    }
    throw unknownCode(code);
}

template <class T>
bool engineAllPairs(const std::string& code, const T* x, yxSize nx, const T* y, yxSize ny, yxSize d,
                    const T* arg, double exponent, T* dist) {
    // Kept apart from known, since withEngineFamily's result only tells whether the code was
    // found. A return of false therefore means that the job was stopped and dist may be
    // incomplete, while an unknown code throws.
    bool stopped = false;
    const bool known =
        withEngineFamily(metricCode(code.c_str()), d, arg, exponent, [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            const AllPairsJob<M> job(x, y, nx, ny, d, m, dist);
            runJob(job);
            stopped = stopRequested();
        });
    if (!known) throw unknownCode(code);
    return !stopped;
}

template <class T>
bool engineCondensed(const std::string& code, const T* x, yxSize n, yxSize rows, yxSize d,
                     const T* arg, double exponent, T* out) {
    bool stopped = false;
    const bool known =
        withEngineFamily(metricCode(code.c_str()), d, arg, exponent, [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            // Relies on rows <= n, which condensedDistances checks before it calls this function.
            const CondensedJob<M> job(x, n, rows, d, m, out);
            runJob(job);
            stopped = stopRequested();
        });
    if (!known) throw unknownCode(code);
    return !stopped;
}

// The template bodies live in this source file, so other sources can link only against the float
// and double versions instantiated here.
template std::unique_ptr<AnyReference<float>> makeReference(const std::string&, yxSize,
                                                            const float*, double);
template std::unique_ptr<AnyReference<double>> makeReference(const std::string&, yxSize,
                                                             const double*, double);
template bool engineCondensed(const std::string&, const float*, yxSize, yxSize, yxSize,
                              const float*, double, float*);
template bool engineCondensed(const std::string&, const double*, yxSize, yxSize, yxSize,
                              const double*, double, double*);
template bool engineAllPairs(const std::string&, const float*, yxSize, const float*, yxSize, yxSize,
                             const float*, double, float*);
template bool engineAllPairs(const std::string&, const double*, yxSize, const double*, yxSize,
                             yxSize, const double*, double, double*);

}}  // namespace quant::proxima
