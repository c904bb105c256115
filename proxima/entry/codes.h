// The metric codes: the one table that names them. The entry point looks the code up once; the
// row it finds decides how the metric argument is read and which family the dispatch launches.
#pragma once

#include <cstdint>
#include <cstring>

#include "yx/array.h"

namespace quant { namespace proxima {

enum class Family {
    Euclidean, SEuclidean, CityBlock, Mahalanobis, Minkowski, CosCor, Hamming, Jaccard,
    Chebychev, None
};

// What a code's kernels make of the metric argument: nothing; a number of any class (the
// exponent); or data of the points' class, at least d weights or d * d matrix values.
enum class ArgKind { None, Exponent, Weights, Matrix };

struct MetricCode {
    const char* code;
    Family family;
    ArgKind arg;
};

inline constexpr MetricCode kUnknownCode = {"", Family::None, ArgKind::None};

inline constexpr MetricCode kMetricCodes[] = {
    {"euc", Family::Euclidean, ArgKind::None},
    {"seu", Family::SEuclidean, ArgKind::Weights},
    {"cit", Family::CityBlock, ArgKind::None},
    {"mah", Family::Mahalanobis, ArgKind::Matrix},
    {"min", Family::Minkowski, ArgKind::Exponent},
    {"cos", Family::CosCor, ArgKind::None},
    {"cor", Family::CosCor, ArgKind::None},
    {"spe", Family::CosCor, ArgKind::None},
    {"ham", Family::Hamming, ArgKind::None},
    {"jac", Family::Jaccard, ArgKind::None},
    {"che", Family::Chebychev, ArgKind::None},
};

// The row of a code (exact comparison, case included); kUnknownCode for any other text.
inline const MetricCode& metricCode(const char* text) {
    for (const MetricCode& m : kMetricCodes)
        if (std::strcmp(text, m.code) == 0) return m;
    return kUnknownCode;
}

// Values of the metric argument that the kernels of a code read.
inline std::uint64_t argValues(ArgKind kind, yxSize d) {
    if (kind == ArgKind::Weights) return d;
    if (kind == ArgKind::Matrix) return std::uint64_t(d) * d;
    return 0;
}

}}  // namespace quant::proxima
