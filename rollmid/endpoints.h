// The words and counts of a rollmid call as the module reads them: the endpoint words (how many
// of a window's K positions come after the current one), the fill words, the bound of K and
// DIM, and the working dimension DIM defaults to. The entry point and the Python front read
// them here.
#pragma once

#include <cstring>

#include "yx/array.h"

namespace rollmid {

// The endpoint words endpointAfter knows ("same" when a call has none) and the options.
inline constexpr const char* kEndpointWords[] = {"same", "central", "initial", "final"};
inline constexpr const char* kZeroFill = "zeropad";
inline constexpr const char* kOmitNaN = "omitnan";

// K and DIM are whole numbers below 2^32.
inline constexpr double kCountLimit = 4294967296.0;

// The 1-based working dimension of X when DIM is not given: the first whose size is not 1.
inline yxSize defaultDim(const yxSize* dims, yxSize ndims) {
    for (yxSize d = 0; d < ndims; ++d) {
        if (dims[d] != 1) return d + 1;
    }
    return 1;
}

// The positions after the current one that `word` puts in a window of K; false for a word that
// is no endpoint word. An even "central" window has one position more before than after it.
inline bool endpointAfter(const char* word, yxSize K, yxSize& after) {
    if (std::strcmp(word, "same") == 0) {
        after = K / 2;
    } else if (std::strcmp(word, "initial") == 0) {
        after = 0;
    } else if (std::strcmp(word, "final") == 0) {
        after = K == 0 ? 0 : K - 1;
    } else if (std::strcmp(word, "central") == 0) {
        after = K % 2 == 1 || K == 0 ? K / 2 : K / 2 - 1;
    } else {
        return false;
    }
    return true;
}

}  // namespace rollmid
