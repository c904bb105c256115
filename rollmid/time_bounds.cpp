// The windows of a time span (time_window.h), formed step by step as pandas forms them: a
// window's start moves on from the last one's to the first time past the span's start, its end
// is the position's own (trailing windows) or moves on to the first time past the span's end
// (centred ones). Bounds are compared in 128 bits, so that a span reaching past the range of
// 64-bit times needs no care.
#include <algorithm>
#include <cstring>

#include "rollmid/time_window.h"

namespace rollmid {
namespace {

__extension__ typedef __int128 Wide;

// Time t's offset from a bound, signed by the direction of the times: positive means past it.
template <int sign>
Wide past(std::int64_t t, Wide bound) {
    return sign > 0 ? Wide(t) - bound : bound - Wide(t);
}

// t + sign * span / 2, the half span rounded towards zero as pandas rounds it.
Wide halfSpanFrom(std::int64_t t, int sign, std::int64_t span) {
    return Wide(t) + sign * (span / 2);
}

template <int sign>
void boundsOf(const std::int64_t* t, yxSize n, std::int64_t span, bool leftClosed, bool rightClosed,
              bool center, yxSize* lo, yxSize* hi) {
    lo[0] = 0;
    hi[0] = rightClosed ? 1 : 0;
    if (center) {
        const Wide end = halfSpanFrom(t[0], sign, span);
        for (yxSize j = 0; j < n; ++j) {
            const Wide d = past<sign>(t[j], end);
            if (d < 0 || (d == 0 && rightClosed)) {
                hi[0] = j + 1;
            } else {
                hi[0] = j;
                break;
            }
        }
    }
    for (yxSize i = 1; i < n; ++i) {
        Wide start, end;
        if (center) {
            end = halfSpanFrom(t[i], sign, span);
            start = halfSpanFrom(t[i], -sign, span);
        } else {
            end = t[i];
            start = Wide(t[i]) - Wide(sign) * span;
        }
        if (leftClosed) start -= sign;

        lo[i] = i;
        for (yxSize j = lo[i - 1]; j < i; ++j) {
            if (past<sign>(t[j], start) > 0) {
                lo[i] = j;
                break;
            }
        }
        if (center) {
            // A time at the end of a closed span is taken, and the search goes on past it.
            hi[i] = n;
            for (yxSize j = hi[i - 1]; j < n; ++j) {
                const Wide d = past<sign>(t[j], end);
                if (d >= 0 && !(d == 0 && rightClosed)) {
                    hi[i] = j;
                    break;
                }
            }
        } else if (hi[i - 1] < n && Wide(t[hi[i - 1]]) == end && !rightClosed) {
            hi[i] = hi[i - 1] + 1;
        } else if (past<sign>(t[hi[i - 1]], end) <= 0) {
            hi[i] = i + 1;
        } else {
            hi[i] = hi[i - 1];
        }
        if (!rightClosed && !center) hi[i] -= 1;
        // An open window at a repeated time can end before it starts: it is empty.
        hi[i] = std::max(hi[i], lo[i]);
    }
}

}  // namespace

bool closedFromWord(const char* word, Closed& closed) {
    for (int i = 0; i < 4; ++i) {
        if (std::strcmp(word, kClosedWords[i]) == 0) {
            closed = Closed(i);
            return true;
        }
    }
    return false;
}

int timeOrder(const std::int64_t* t, yxSize n) {
    bool rises = false, falls = false;
    for (yxSize i = 1; i < n; ++i) {
        rises |= t[i] > t[i - 1];
        falls |= t[i] < t[i - 1];
    }
    if (rises && falls) return 0;
    return falls ? -1 : 1;
}

void spanBounds(const std::int64_t* t, yxSize n, std::int64_t span, Closed closed, bool center,
                yxSize* lo, yxSize* hi) {
    if (n == 0) return;
    bool rightClosed = closed == Closed::kRight || closed == Closed::kBoth;
    bool leftClosed = closed == Closed::kLeft || closed == Closed::kBoth;
    // A centred window of an odd span would end half a unit short on one side: pandas closes
    // both ends instead.
    if (center && span % 2 == 1) rightClosed = leftClosed = true;
    // The direction of the times is a constant of each loop, where the comparisons are.
    if (t[n - 1] < t[0]) {
        boundsOf<-1>(t, n, span, leftClosed, rightClosed, center, lo, hi);
    } else {
        boundsOf<1>(t, n, span, leftClosed, rightClosed, center, lo, hi);
    }
}

}  // namespace rollmid
