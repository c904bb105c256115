// Dissimilarities of boolean points, a coordinate being true where it is nonzero (NaN
// included): Dice ("dic"), Rogers-Tanimoto ("rog"), Russell-Rao ("rus"), Sokal-Sneath ("sok"),
// Yule ("yul"), each with a weighted code ("wdi", "wro", "wru", "wso", "wyu"), and the weighted
// forms of the module's Hamming ("wha": raw coordinates compared for equality) and Jaccard
// ("wja").
//
// The counts are sums in T of 1 per coordinate, or of its weight w, from 0 in coordinate order:
// exact integers without weights, and the same sums however the pairs are scheduled with them.
#pragma once

#include "proxima/engine/jobs.h"
#include "proxima/metrics/sums.h"

namespace quant { namespace proxima {

// The weighted counts of one pair: both true, exactly one true, and the weight of all of them.
template <class T>
struct TruthCounts {
    T both = 0, one = 0, all = 0;
};

template <class T>
TruthCounts<T> truthCounts(const T* x, const T* y, yxSize d, const T* w) {
    TruthCounts<T> n;
    for (yxSize c = 0; c < d; ++c) {
        const bool a = x[c] != 0, b = y[c] != 0;
        const T weight = w ? w[c] : T(1);
        n.both = n.both + weight * T(a && b);
        n.one = n.one + weight * T(a != b);
        n.all = n.all + weight;
    }
    return n;
}

// v = one / (2 both + one); 0 / 0 (NaN) for two points without a true coordinate.
template <class T>
struct Dice : WeighedHooks<T> {
    using WeighedHooks<T>::WeighedHooks;
    T pair(const T* x, const T* y, yxSize d, yxSize, yxSize, NoScratch&) const {
        const TruthCounts<T> n = truthCounts(x, y, d, this->weights);
        return n.one / (T(2) * n.both + n.one);
    }
};

// v = 2 one / (all + one).
template <class T>
struct RogersTanimoto : WeighedHooks<T> {
    using WeighedHooks<T>::WeighedHooks;
    T pair(const T* x, const T* y, yxSize d, yxSize, yxSize, NoScratch&) const {
        const TruthCounts<T> n = truthCounts(x, y, d, this->weights);
        return T(2) * n.one / (n.all + n.one);
    }
};

// v = (all - both) / all.
template <class T>
struct RussellRao : WeighedHooks<T> {
    using WeighedHooks<T>::WeighedHooks;
    T pair(const T* x, const T* y, yxSize d, yxSize, yxSize, NoScratch&) const {
        const TruthCounts<T> n = truthCounts(x, y, d, this->weights);
        return (n.all - n.both) / n.all;
    }
};

// v = 2 one / (2 one + both); NaN for two points without a true coordinate.
template <class T>
struct SokalSneath : WeighedHooks<T> {
    using WeighedHooks<T>::WeighedHooks;
    T pair(const T* x, const T* y, yxSize d, yxSize, yxSize, NoScratch&) const {
        const TruthCounts<T> n = truthCounts(x, y, d, this->weights);
        return T(2) * n.one / (T(2) * n.one + n.both);
    }
};

// With R = ntf nft: v = 2 R / (ntt nff + R + [R = 0]), so 0 where R = 0. The counts are summed
// in double whatever T (products of float counts would lose their exactness early).
template <class T>
struct Yule : WeighedHooks<T> {
    using WeighedHooks<T>::WeighedHooks;
    T pair(const T* x, const T* y, yxSize d, yxSize, yxSize, NoScratch&) const {
        double tt = 0, tf = 0, ft = 0, ff = 0;
        const T* w = this->weights;
        for (yxSize c = 0; c < d; ++c) {
            const bool a = x[c] != 0, b = y[c] != 0;
            const double weight = w ? static_cast<double>(w[c]) : 1.0;
            tt = tt + weight * double(a && b);
            tf = tf + weight * double(a && !b);
            ft = ft + weight * double(!a && b);
            ff = ff + weight * double(!a && !b);
        }
        const double halfR = tf * ft;
        return static_cast<T>((2. * halfR) / (tt * ff + halfR + double(halfR == 0)));
    }
};

// v = sum w [x != y] / sum w: Hamming with weights, on the coordinates as they are (a NaN
// differs from everything).
template <class T>
struct WHamming : WeighedHooks<T> {
    using WeighedHooks<T>::WeighedHooks;
    T pair(const T* x, const T* y, yxSize d, yxSize, yxSize, NoScratch&) const {
        T differ = 0, all = 0;
        for (yxSize c = 0; c < d; ++c) {
            differ = differ + this->weights[c] * T(x[c] != y[c]);
            all = all + this->weights[c];
        }
        return differ / all;
    }
};

// v = sum w [x != y and either is true] / sum w [either is true], and 0 where no weight
// counts: Jaccard with weights.
template <class T>
struct WJaccard : WeighedHooks<T> {
    using WeighedHooks<T>::WeighedHooks;
    T pair(const T* x, const T* y, yxSize d, yxSize, yxSize, NoScratch&) const {
        T num = 0, denom = 0;
        for (yxSize c = 0; c < d; ++c) {
            const bool either = x[c] != 0 || y[c] != 0;
            num = num + this->weights[c] * T(x[c] != y[c] && either);
            denom = denom + this->weights[c] * T(either);
        }
        return T(denom != 0) * (num / (T(denom == 0) + denom));
    }
};

}}  // namespace quant::proxima
