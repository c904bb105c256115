// From a decoded call to the launcher of its family, mode and precision.
#pragma once

#include "proxima/entry/call.h"

namespace quant { namespace proxima {

enum class Family {
    Euclidean, SEuclidean, CityBlock, Mahalanobis, Minkowski, CosCor, Hamming, Jaccard,
    Chebychev, None
};

// The family of a metric code (exact comparison, case included); None for any other text.
Family familyOf(const char* code);

// Runs the call's job; an unrecognised code computes nothing and leaves the outputs as created.
template <class T>
void dispatch(const Call<T>& call);

extern template void dispatch<float>(const Call<float>&);
extern template void dispatch<double>(const Call<double>&);

}}  // namespace quant::proxima
