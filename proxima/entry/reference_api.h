// Prepared references of any family, for a host program (the Python front) that chooses the
// family at run time: the code and argument as the module reads them, or "ip".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proxima/engine/estimate.h"
#include "proxima/engine/record.h"
#include "yx/array.h"

namespace quant { namespace proxima {

// One block's points and prepared arrays, borrowed (Reference<M>::BlockState without the family).
template <class T>
struct PreparedBlock {
    const T* x = nullptr;  // d by n
    yxSize n = 0;
    std::uint64_t offset = 0;
    bool estimated = false;
    EstimateArrays<T> estimates;
    std::size_t paddedColumns = 0;  // of the estimates' per-column arrays
    std::size_t panelValues = 0;
    const T* nanFlags = nullptr;  // n values, for the families that have them
};

template <class T>
class AnyReference {
public:
    virtual ~AnyReference() = default;

    virtual yxSize nDims() const = 0;
    virtual std::uint64_t size() const = 0;
    virtual void reset() = 0;
    // See Reference<M>: add, adopt (std::invalid_argument for a state that does not fit).
    virtual void add(const T* x, std::uint64_t n) = 0;
    virtual void adopt(const PreparedBlock<T>& block) = 0;
    virtual std::size_t blockCount() const = 0;
    virtual PreparedBlock<T> block(std::size_t i) const = 0;
    // What a block of n points must hold: the estimates' arrays (then of these sizes), flags.
    virtual bool keepsEstimates() const = 0;
    virtual bool hasNaNFlags() const = 0;
    virtual std::size_t paddedColumns(yxSize n) const = 0;
    virtual std::size_t panelValues(yxSize n) const = 0;

    // dist and rows m by k, row-major (a query's k results together); false when stopped.
    virtual bool search(const T* y, yxSize m, yxSize k, bool largest, T* dist,
                        std::int64_t* rows) const = 0;
    // Each query's records in the record order of the family's values, as it hands them back
    // (distances; products for "ip"), with global rows; false when stopped.
    virtual bool rangeSearch(
        const T* y, yxSize m, T radius,
        std::vector<std::vector<idxDistProxima<T, std::uint64_t>>>& out) const = 0;
};

// The reference of a code ("euc", ..., or "ip") over d-dimensional points; arg: the data of the
// metric argument (weights, matrix: borrowed), exponent: of "min". std::invalid_argument for an
// unknown code.
template <class T>
std::unique_ptr<AnyReference<T>> makeReference(const std::string& code, yxSize d, const T* arg,
                                               double exponent);

// All pairs of an engine-only code ("sqe", ...: MetricCode::engineOnly), run in parallel under
// the calling thread's task group: dist[j + i * nx] is the distance of X column j and Y column i
// (x: d by nx, y: d by ny). False when the task group was cancelled (dist unfinished);
// std::invalid_argument for any other code.
template <class T>
bool engineAllPairs(const std::string& code, const T* x, yxSize nx, const T* y, yxSize ny, yxSize d,
                    const T* arg, double exponent, T* dist);

extern template bool engineAllPairs(const std::string&, const float*, yxSize, const float*, yxSize,
                                    yxSize, const float*, double, float*);
extern template bool engineAllPairs(const std::string&, const double*, yxSize, const double*,
                                    yxSize, yxSize, const double*, double, double*);

// Rows 0 .. rows - 1 of the condensed distances of an engine-only code (condensed_api.h's layout),
// run like engineAllPairs. False when the task group was cancelled; std::invalid_argument for
// any other code.
template <class T>
bool engineCondensed(const std::string& code, const T* x, yxSize n, yxSize rows, yxSize d,
                     const T* arg, double exponent, T* out);

extern template bool engineCondensed(const std::string&, const float*, yxSize, yxSize, yxSize,
                                     const float*, double, float*);
extern template bool engineCondensed(const std::string&, const double*, yxSize, yxSize, yxSize,
                                     const double*, double, double*);

extern template std::unique_ptr<AnyReference<float>> makeReference(const std::string&, yxSize,
                                                                   const float*, double);
extern template std::unique_ptr<AnyReference<double>> makeReference(const std::string&, yxSize,
                                                                    const double*, double);

}}  // namespace quant::proxima
