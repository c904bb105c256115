// The metric codes: the one table that names them. The entry point looks the code up once; the
// row it finds decides how the metric argument is read and which family the dispatch launches.
// The Python front reads the same rows (through the binding) for the scipy names, parameters and
// the form of the returned distance, so nothing here is restated elsewhere.
#pragma once

#include <cstdint>
#include <cstring>

#include "yx/array.h"

namespace quant { namespace proxima {

enum class Family {
    Euclidean,
    SEuclidean,
    CityBlock,
    Mahalanobis,
    Minkowski,
    CosCor,
    Hamming,
    Jaccard,
    Chebychev,
    None
};

// What a code's kernels make of the metric argument: nothing; a number of any class (the
// exponent); or data of the points' class, at least d weights or d * d matrix values.
enum class ArgKind { None, Exponent, Weights, Matrix };

// How the distance handed back relates to the pair value v the module ranks on: v itself,
// sqrt(v), or v ** (1 / p) by the power function. Checked against the hooks in dispatch.cpp.
enum class Distance { Value, Root, Power };

// What the caller does to the points before a code that computes one minus a plain inner
// product: replace each coordinate by its average rank in the point, subtract the point's
// mean, scale it to length 1; in this order.
enum Prepare : unsigned { kNone = 0, kRank = 1, kCentre = 2, kUnit = 4 };

struct MetricCode {
    const char* code;
    Family family;
    ArgKind arg;
    const char* name;        // scipy's name (the front's canonical one)
    const char* aliases[3];  // other names the front accepts, nullptr after the last
    Distance distance;
    unsigned prepare;  // Prepare bits
    // scipy's form of the metric takes weights w, and proxima computes that weighted form
    // exactly (through another code or by leaving out coordinates: the front knows how).
    bool scipyWeighs;
    bool weighted;
    // Nearest-K of the smallest and radius skip pairs by inner-product estimates (the family's
    // kEstimate; dispatch.cpp checks the two agree).
    bool estimates;
};

inline constexpr MetricCode kUnknownCode = {
    "", Family::None, ArgKind::None, "", {}, Distance::Value, kNone, false, false, false};

inline constexpr MetricCode kMetricCodes[] = {
    {"euc",
     Family::Euclidean,
     ArgKind::None,
     "euclidean",
     {"l2"},
     Distance::Root,
     kNone,
     true,
     true,
     true},
    {"seu",
     Family::SEuclidean,
     ArgKind::Weights,
     "seuclidean",
     {},
     Distance::Root,
     kNone,
     false,
     false,
     true},
    {"cit",
     Family::CityBlock,
     ArgKind::None,
     "cityblock",
     {"manhattan", "l1"},
     Distance::Value,
     kNone,
     true,
     false,
     false},
    {"min",
     Family::Minkowski,
     ArgKind::Exponent,
     "minkowski",
     {},
     Distance::Power,
     kNone,
     true,
     true,
     false},
    {"che",
     Family::Chebychev,
     ArgKind::None,
     "chebyshev",
     {"chebychev"},
     Distance::Value,
     kNone,
     true,
     true,
     false},
    {"mah",
     Family::Mahalanobis,
     ArgKind::Matrix,
     "mahalanobis",
     {},
     Distance::Root,
     kNone,
     false,
     false,
     false},
    {"cos", Family::CosCor, ArgKind::None, "cosine", {}, Distance::Value, kUnit, true, false, true},
    {"cor",
     Family::CosCor,
     ArgKind::None,
     "correlation",
     {},
     Distance::Value,
     kCentre | kUnit,
     true,
     false,
     true},
    {"spe",
     Family::CosCor,
     ArgKind::None,
     "spearman",
     {},
     Distance::Value,
     kRank | kCentre | kUnit,
     false,
     false,
     true},
    {"ham",
     Family::Hamming,
     ArgKind::None,
     "hamming",
     {},
     Distance::Value,
     kNone,
     true,
     false,
     false},
    {"jac",
     Family::Jaccard,
     ArgKind::None,
     "jaccard",
     {},
     Distance::Value,
     kNone,
     true,
     false,
     false},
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
