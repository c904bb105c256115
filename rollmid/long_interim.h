// Stand-in for the long-window drivers while that family is not built in: both names forward to
// the short family, which gives the same values (at a cost that grows with K for long windows).
// The entry switches to the real drivers by including rollmid/long_median.h instead.
#pragma once

#include "rollmid/short_median.h"

namespace rollmid {

template <class T>
void medianLong(const T* data, yxSize numel, yxSize stride, yxSize len, yxSize K, yxSize nAfter,
                bool zeropad, bool omitnan, T* out1) {
    medianShort(data, numel, stride, len, K, nAfter, zeropad, omitnan, out1);
}

template <class T>
void medianMadLong(const T* data, yxSize numel, yxSize stride, yxSize len, yxSize K,
                   yxSize nAfter, bool zeropad, bool omitnan, T* out1, T* out2) {
    medianMadShort(data, numel, stride, len, K, nAfter, zeropad, omitnan, out1, out2);
}

}  // namespace rollmid
