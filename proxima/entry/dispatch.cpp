#include "proxima/entry/dispatch.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <type_traits>

#include "proxima/entry/codes.h"
#include "proxima/entry/errors.h"
#include "proxima/entry/inner_products.h"
#include "proxima/entry/launch.h"
#include "proxima/entry/nan_flags.h"
#include "proxima/entry/worker_memory.h"
#include "proxima/metrics/boolean.h"
#include "proxima/metrics/coscor.h"
#include "proxima/metrics/euclidean.h"
#include "proxima/metrics/lp.h"
#include "proxima/metrics/mahalanobis.h"
#include "proxima/metrics/matching.h"
#include "proxima/metrics/sums.h"
#include "yx/array.h"

namespace quant { namespace proxima {

namespace {

// Out of memory anywhere in a Mahalanobis launch (a compute call's scratch vector, a heap, a
// radius list, the cells) is reported with the size of the scratch vector, on this thread.
template <class T>
void launchMahalanobis(const Call<T>& c) {
    bool outOfMemory = false;
    try {
        launch(c, Mahalanobis<T, WorkerMemory>(c.arg));
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    }
    if (outOfMemory) raiseError<MemoryLessThanXBytes>(std::uint64_t(c.d) * sizeof(T));
}

// All pairs of the inner-product family is a matrix product, not a job.
template <class T>
void launchCosCor(const Call<T>& c) {
    if (c.mode == Mode::AllPairs) return launchInnerProductsAllPairs(c);
    launch(c, CosCor<T>());
}

// The NaN-flag families: both flag arrays live in host memory from before the job is built
// until the launch has returned or thrown (radius cells included).
template <class M, class... Extra>
void launchWithNaNFlags(const Call<typename M::Value>& c, Extra... extra) {
    const NaNFlags<typename M::Value> flags(c.x, c.nx, c.y, c.ny, c.d);
    launch(c, M(flags.x(), c.nx, flags.y(), c.ny, extra...));
}

}  // namespace

namespace {

// The columns of the code table that a family's hooks decide, read from the hooks, so that a
// row and its family cannot disagree.
template <class M>
constexpr bool rowFits(const MetricCode& row) {
    const bool root = std::is_base_of_v<SquaredLengthHooks<double>, M>;
    return row.estimates == M::kEstimate && (row.distance == Distance::Root) == root;
}

constexpr bool rowFits(const MetricCode& row) {
    switch (row.family) {
        case Family::Euclidean:
            return rowFits<Euclidean<double>>(row);
        case Family::SEuclidean:
            return rowFits<SEuclidean<double>>(row);
        case Family::CityBlock:
            return rowFits<CityBlock<double>>(row);
        case Family::Minkowski:
            return rowFits<Minkowski<double>>(row) && row.distance == Distance::Power;
        case Family::Chebychev:
            return rowFits<Chebychev<double>>(row);
        case Family::Hamming:
            return rowFits<Hamming<double>>(row);
        case Family::Jaccard:
            return rowFits<Jaccard<double>>(row);
        case Family::Mahalanobis:
            return rowFits<Mahalanobis<double, WorkerMemory>>(row);
        case Family::CosCor:
            return rowFits<CosCor<double>>(row);
        case Family::SqEuclidean:
            return rowFits<SqEuclidean<double>>(row) && row.engineOnly;
        case Family::BrayCurtis:
            return rowFits<BrayCurtis<double>>(row) && row.engineOnly;
        case Family::Canberra:
            return rowFits<Canberra<double>>(row) && row.engineOnly;
        case Family::JensenShannon:
            return rowFits<JensenShannon<double>>(row) && row.engineOnly;
        case Family::WCityBlock:
            return rowFits<WCityBlock<double>>(row) && row.engineOnly;
        case Family::WMinkowski:
            return rowFits<WMinkowski<double>>(row) && row.engineOnly &&
                   row.distance == Distance::Power;
        case Family::Dice:
            return rowFits<Dice<double>>(row) && rowFits<DicePacked<double>>(row) && row.engineOnly;
        case Family::RogersTanimoto:
            return rowFits<RogersTanimoto<double>>(row) && row.engineOnly;
        case Family::RussellRao:
            return rowFits<RussellRao<double>>(row) && row.engineOnly;
        case Family::SokalSneath:
            return rowFits<SokalSneath<double>>(row) && rowFits<SokalSneathPacked<double>>(row) &&
                   row.engineOnly;
        case Family::Yule:
            return rowFits<Yule<double>>(row) && rowFits<YulePacked<double>>(row) && row.engineOnly;
        case Family::WHamming:
            return rowFits<WHamming<double>>(row) && row.engineOnly;
        case Family::WJaccard:
            return rowFits<WJaccard<double>>(row) && row.engineOnly;
        case Family::Haversine:
            return rowFits<Haversine<double>>(row) && row.engineOnly;
        case Family::NanEuclidean:
            return rowFits<NanEuclidean<double>>(row) && row.engineOnly;
        case Family::None:
            return false;
    }
    return false;
}

// A weighted form is an engine code that takes the weights (all of them do but "wmi", which
// takes the exponent of its "min" as well, through the same row).
constexpr bool weightedCodeFits(const MetricCode& row) {
    if (!row.weightedCode) return true;
    for (const MetricCode& form : kMetricCodes)
        if (std::string_view(form.code) == row.weightedCode)
            return form.engineOnly && form.arg == ArgKind::Weights && !form.name[0];
    return false;
}

constexpr bool tableFitsHooks() {
    for (const MetricCode& row : kMetricCodes)
        if (!rowFits(row) || !weightedCodeFits(row)) return false;
    return true;
}
static_assert(tableFitsHooks(), "a row of kMetricCodes disagrees with its family's hooks");

}  // namespace

// Every family x mode x precision passes through here: the precision is the instantiation, the
// family the case, the mode the call's (inside launch).
template <class T>
void dispatch(const Call<T>& call) {
    switch (call.metric.family) {
        case Family::Euclidean:
            return launch(call, Euclidean<T>());
        case Family::SEuclidean:
            return launch(call, SEuclidean<T>(call.arg));
        case Family::CityBlock:
            return launch(call, CityBlock<T>());
        case Family::Minkowski:
            return launch(call, Minkowski<T>(call.exponent));
        case Family::Chebychev:
            return launchWithNaNFlags<Chebychev<T>>(call);
        case Family::Hamming:
            return launchWithNaNFlags<Hamming<T>>(call, call.d);
        case Family::Jaccard:
            return launchWithNaNFlags<Jaccard<T>>(call);
        case Family::Mahalanobis:
            return launchMahalanobis(call);
        case Family::CosCor:
            return launchCosCor(call);
        default:  // Family::None, and the engine-only families that moduleCode never gives
            return;
    }
}

template void dispatch<float>(const Call<float>&);
template void dispatch<double>(const Call<double>&);

}}  // namespace quant::proxima
