// Sums over coordinates that have no module code, each optionally weighted by d weights w
// (null: unweighted): squared Euclidean ("sqe" / "wsq"), Bray-Curtis ("bra" / "wbr"), Canberra
// ("can" / "wca"), weighted city block ("wci") and Minkowski ("wmi"), Jensen-Shannon ("jen"),
// haversine ("hav") and NaN-skipping Euclidean ("nae", "nsq").
//
// Each value is accumulated from 0 in coordinate order, one rounding per operation, with the
// operands in the order written below, so that a pair's value does not depend on the mode, the
// tiling or the thread that computes it. The weighted forms multiply each coordinate's term by
// its weight where written; they are separate codes because the module's weighted forms of
// other codes are (the weights are the code's argument).
#pragma once

#include <cmath>
#include <limits>

#include "proxima/engine/jobs.h"
#include "proxima/engine/lanes.h"
#include "proxima/engine/metric.h"
#include "proxima/metrics/lp.h"

namespace quant { namespace proxima {

// A family with optional weights: w null or d values.
template <class T>
struct WeighedHooks : MetricHooks<T> {
    explicit WeighedHooks(const T* w) : weights(w) {}
    const T* weights;
};

// v = the weight of coordinate c in every lane, 1 without weights. (In place, so that no
// vector crosses a call by value.)
template <class V, class T>
[[gnu::always_inline]] inline void weightLanes(V& v, const T* w, yxSize c) {
    lanes::splat(v, w ? w[c] : T(1));
}

// v = sum (x - y)^2, or sum (w (x - y)) (x - y) with weights: the squared length itself.
template <class T>
struct SqEuclidean : WeighedHooks<T> {
    static constexpr bool kLanes = true;
    using WeighedHooks<T>::WeighedHooks;

    template <class V>
    [[gnu::always_inline]] void step(V& acc, const V& x, const V& y, yxSize c) const {
        const V diff = x - y;
        if (this->weights) {
            V w;
            weightLanes(w, this->weights, c);
            acc = acc + w * diff * diff;
        } else {
            acc = acc + diff * diff;
        }
    }
};

// v = sum |x - y| / sum |x + y| (each term times w with weights); 0 / 0 is NaN.
template <class T>
struct BrayCurtis : WeighedHooks<T> {
    using WeighedHooks<T>::WeighedHooks;
    T pair(const T* x, const T* y, yxSize nDims, yxSize, yxSize, NoScratch&) const {
        const T* w = this->weights;
        T diff = 0, sum = 0;
        if (w)
            for (yxSize c = 0; c < nDims; ++c) {
                diff = diff + w[c] * std::fabs(x[c] - y[c]);
                sum = sum + w[c] * std::fabs(x[c] + y[c]);
            }
        else
            for (yxSize c = 0; c < nDims; ++c) {
                diff = diff + std::fabs(x[c] - y[c]);
                sum = sum + std::fabs(x[c] + y[c]);
            }
        return diff / sum;
    }
};

// v = sum |x - y| / (|x| + |y|) (numerators times w with weights), a term of two zeros being 0:
// the denominator is raised by one where it is 0, which leaves 0 / 1.
template <class T>
struct Canberra : WeighedHooks<T> {
    static constexpr bool kLanes = true;
    using WeighedHooks<T>::WeighedHooks;

    template <class V>
    [[gnu::always_inline]] void step(V& acc, const V& x, const V& y, yxSize c) const {
        using Bits = decltype(x == y);
        V num = x - y, ax = x, ay = y, ones;
        absLanes(num);
        absLanes(ax);
        absLanes(ay);
        if (this->weights) {
            V w;
            weightLanes(w, this->weights, c);
            num = w * num;
        }
        const V denom = ax + ay;
        lanes::splat(ones, T(1));
        acc = acc + num / (denom + (V)((Bits)ones & (denom == V{})));
    }
};

// v = sum w |x - y|: city block with weights (its unweighted form is the module's "cit").
template <class T>
struct WCityBlock : WeighedHooks<T> {
    static constexpr bool kLanes = true;
    using WeighedHooks<T>::WeighedHooks;

    template <class V>
    [[gnu::always_inline]] void step(V& acc, const V& x, const V& y, yxSize c) const {
        V a = x - y, w;
        absLanes(a);
        weightLanes(w, this->weights, c);
        acc = acc + w * a;
    }
};

// v = sum w |x - y|^p, with the 1/p power of the kept values as Minkowski's.
template <class T>
struct WMinkowski : Minkowski<T> {
    WMinkowski(const T* w, T p) : Minkowski<T>(p), weights(w) {}
    T pair(const T* x, const T* y, yxSize nDims, yxSize, yxSize, NoScratch&) const {
        T s = 0;
        for (yxSize c = 0; c < nDims; ++c)
            s = s + weights[c] * power(std::fabs(x[c] - y[c]), this->exponent);
        return s;
    }
    const T* weights;
};

// v = sqrt(s / 2), s the sum of p log(p / m) + q log(q / m) over the coordinates where p
// (resp. q) > 0, of the points scaled to sum 1 (p = y (1 / sum y) of the query, q of the X
// column, m = (p + q) / 2); inf for a point with a negative coordinate or a sum of 0. The
// query comes first, as the first point of scipy's and scikit-learn's pairs (the terms' order
// counts in the rounding).
template <class T>
struct JensenShannon : MetricHooks<T> {
    static std::size_t pairWork(yxSize nDims) { return 16 * (std::size_t(nDims) + 1); }

    T pair(const T* x, const T* y, yxSize nDims, yxSize, yxSize, NoScratch&) const {
        constexpr T inf = std::numeric_limits<T>::infinity();
        T pSum = 0, qSum = 0;
        for (yxSize c = 0; c < nDims; ++c) {
            if (y[c] < 0 || x[c] < 0) return inf;
            pSum = pSum + y[c];
            qSum = qSum + x[c];
        }
        if (pSum == 0 || qSum == 0) return inf;
        const T pScale = T(1) / pSum, qScale = T(1) / qSum;
        T s = 0;
        for (yxSize c = 0; c < nDims; ++c) {
            const T p = y[c] * pScale;
            const T q = x[c] * qScale;
            const T m = (p + q) / T(2);
            if (p > 0) s = s + p * std::log(p / m);
            if (q > 0) s = s + q * std::log(q / m);
        }
        return std::sqrt(s / T(2));
    }
};

// v = 2 asin(sqrt(sin(a)^2 + cos(y0) cos(x0) sin(b)^2)), a = (y0 - x0) / 2, b = (y1 - x1) / 2,
// y the query: the great-circle distance on the unit sphere of (latitude, longitude) pairs in
// radians. The front holds the points to two coordinates; the pair reads the first two.
template <class T>
struct Haversine : MetricHooks<T> {
    static std::size_t pairWork(yxSize) { return 64; }

    T pair(const T* x, const T* y, yxSize, yxSize, yxSize, NoScratch&) const {
        const T sin0 = std::sin(T(0.5) * (y[0] - x[0]));
        const T sin1 = std::sin(T(0.5) * (y[1] - x[1]));
        const T h = sin0 * sin0 + std::cos(y[0]) * std::cos(x[0]) * sin1 * sin1;
        return T(2) * std::asin(std::sqrt(h));
    }
};

// v = (s / n) d, s the sum of (x - y)^2 over the n coordinates present (not NaN) in both
// points; NaN when there is none. The distance is v ("nsq") or its root ("nae").
template <class T>
struct NanEuclidean : MetricHooks<T> {
    explicit NanEuclidean(bool squared) : root(!squared) {}

    T pair(const T* x, const T* y, yxSize nDims, yxSize, yxSize, NoScratch&) const {
        T s = 0;
        yxSize n = 0;
        for (yxSize c = 0; c < nDims; ++c) {
            if (std::isnan(x[c]) || std::isnan(y[c])) continue;
            const T diff = x[c] - y[c];
            s = s + diff * diff;
            ++n;
        }
        if (n == 0) return std::numeric_limits<T>::quiet_NaN();
        const T v = s / static_cast<T>(n) * static_cast<T>(nDims);
        return root ? std::sqrt(v) : v;
    }

    bool root;
};

}}  // namespace quant::proxima
