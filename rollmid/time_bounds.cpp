// The windows of a time span (time_window.h), formed as pandas forms them step by step: a
// window's start moves on from the last one's to the first time within the span, its end is
// the position's own or the first of its time (trailing windows) or moves on to the first time
// past the span's end (centred ones).
#include <algorithm>
#include <cstdint>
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

// The distance of time u back to time t (t after u in the direction of the times), exact in
// 64 bits unsigned for any two times.
template <int sign>
std::uint64_t distance(std::int64_t t, std::int64_t u) {
    return sign > 0 ? std::uint64_t(t) - std::uint64_t(u) : std::uint64_t(u) - std::uint64_t(t);
}

// Trailing windows, the usual case, in 64 bits: pandas' steps reduce to a start that moves on
// to the first time within the span and an end at the position (closed) or at the first of its
// time (open).
template <int sign>
void trailingBounds(const std::int64_t* t, yxSize n, std::int64_t span, bool leftClosed,
                    bool rightClosed, yxSize* lo, yxSize* hi) {
    const std::uint64_t reach = std::uint64_t(span);
    lo[0] = 0;
    hi[0] = rightClosed ? 1 : 0;
    yxSize L = 0;
    for (yxSize i = 1; i < n; ++i) {
        if (leftClosed) {
            while (L < i && distance<sign>(t[i], t[L]) > reach) ++L;
        } else {
            while (L < i && distance<sign>(t[i], t[L]) >= reach) ++L;
        }
        lo[i] = L;
        const yxSize H = rightClosed ? i + 1 : t[hi[i - 1]] == t[i] ? hi[i - 1] : i;
        // An open window at a repeated time can end before it starts: it is empty.
        hi[i] = std::max(H, L);
    }
}

// Centred windows, as pandas steps them: the start moves on to the first time past the span's
// first half, the end to the first time past its second half (taking a time at a closed end).
// In 128 bits, so that a half span reaching past the range of the times needs no care.
template <int sign>
void centredBounds(const std::int64_t* t, yxSize n, std::int64_t span, bool leftClosed,
                   bool rightClosed, yxSize* lo, yxSize* hi) {
    auto beforeEnd = [&](yxSize j, Wide end) {
        const Wide d = past<sign>(t[j], end);
        return d < 0 || (d == 0 && rightClosed);
    };
    lo[0] = hi[0] = 0;
    while (hi[0] < n && beforeEnd(hi[0], halfSpanFrom(t[0], sign, span))) ++hi[0];
    for (yxSize i = 1; i < n; ++i) {
        Wide start = halfSpanFrom(t[i], -sign, span);
        if (leftClosed) start -= sign;
        yxSize L = lo[i - 1];
        while (L < i && past<sign>(t[L], start) <= 0) ++L;
        lo[i] = L;
        const Wide end = halfSpanFrom(t[i], sign, span);
        yxSize H = hi[i - 1];
        while (H < n && beforeEnd(H, end)) ++H;
        hi[i] = std::max(H, L);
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
    const bool falls = t[n - 1] < t[0];
    if (!center) {
        (falls ? trailingBounds<-1> : trailingBounds<1>)(t, n, span, leftClosed, rightClosed, lo,
                                                         hi);
    } else {
        (falls ? centredBounds<-1> : centredBounds<1>)(t, n, span, leftClosed, rightClosed, lo, hi);
    }
}

}  // namespace rollmid
