// The endpoint words of rollmid: how many of a window's K positions come after the current one.
#pragma once

#include <cstring>

#include "yx/array.h"

namespace rollmid {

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
