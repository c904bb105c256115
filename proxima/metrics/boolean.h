// Dissimilarities of boolean points, a coordinate being true where it is nonzero (NaN
// included): Dice ("dic"), Rogers-Tanimoto ("rog"), Russell-Rao ("rus"), Sokal-Sneath ("sok"),
// Yule ("yul"), each with a weighted code ("wdi", "wro", "wru", "wso", "wyu"), and the weighted
// forms of the module's Hamming ("wha": raw coordinates compared for equality) and Jaccard
// ("wja").
//
// The counts are sums in T of 1 per coordinate, or of its weight w, from 0 in coordinate order:
// exact integers without weights, and the same sums however the pairs are scheduled with them.
#pragma once

#include <cmath>
#include <limits>

#include "proxima/engine/jobs.h"
#include "proxima/engine/lanes.h"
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

// The sum of the weights (d without them), from 0 in coordinate order: the "all" count, the
// same for every pair.
template <class T>
T weightTotal(const T* w, yxSize d) {
    T all = 0;
    for (yxSize c = 0; c < d; ++c) all = all + (w ? w[c] : T(1));
    return all;
}

// t = 1 where both points are true (both) or exactly one is (not both), else 0, in each lane.
template <class V, class T>
[[gnu::always_inline]] inline void truthLanes(V& t, const V& x, const V& y, bool both) {
    using Bits = decltype(x == y);
    V ones;
    lanes::splat(ones, T(1));
    const Bits a = x != V{}, b = y != V{};
    t = (V)((Bits)ones & (both ? (a & b) : (a ^ b)));
}

// Families of one weighted count per pair beside the shared total: in SIMD lanes.
template <class T, bool Both>
struct OneCountHooks : WeighedHooks<T> {
    static constexpr bool kLanes = true;
    OneCountHooks(const T* w, yxSize d) : WeighedHooks<T>(w), all(weightTotal(w, d)) {}

    template <class V>
    [[gnu::always_inline]] void step(V& acc, const V& x, const V& y, yxSize c) const {
        V w, t;
        weightLanes(w, this->weights, c);
        truthLanes<V, T>(t, x, y, Both);
        acc = acc + w * t;
    }

    T all;
};

// v = 2 one / (all + one).
template <class T>
struct RogersTanimoto : OneCountHooks<T, false> {
    using OneCountHooks<T, false>::OneCountHooks;
    T finish(T one) const { return T(2) * one / (this->all + one); }
};

// v = (all - both) / all.
template <class T>
struct RussellRao : OneCountHooks<T, true> {
    using OneCountHooks<T, true>::OneCountHooks;
    T finish(T both) const { return (this->all - both) / this->all; }
};

// Unweighted counts of a pair packed into one accumulator as both S + one (and, for Yule, as
// tt S^2 + tf S + ft), exact while the packed integer fits T's significand: then each count is
// read back exactly, and the values are those of the counts summed one by one.
template <class T>
constexpr T kCountBase = std::numeric_limits<T>::digits >= 53 ? T(1 << 17) : T(1 << 8);

template <class T>
bool packedCountsFit(yxSize d, int counts) {
    const double top = std::pow(double(kCountBase<T>), counts - 1) * double(d + 1);
    return double(d) < double(kCountBase<T>) &&
           top < std::ldexp(1.0, std::numeric_limits<T>::digits);
}

template <class T>
struct PackedTwoCountHooks : MetricHooks<T> {
    static constexpr bool kLanes = true;

    template <class V>
    [[gnu::always_inline]] void step(V& acc, const V& x, const V& y, yxSize) const {
        V base, both, one;
        lanes::splat(base, kCountBase<T>);
        truthLanes<V, T>(both, x, y, true);
        truthLanes<V, T>(one, x, y, false);
        acc = acc + both * base + one;
    }

    static void counts(T packed, T& both, T& one) {
        both = std::floor(packed / kCountBase<T>);
        one = packed - both * kCountBase<T>;
    }
};

// Dice and Sokal-Sneath without weights, with packed counts.
template <class T>
struct DicePacked : PackedTwoCountHooks<T> {
    T finish(T packed) const {
        T both, one;
        this->counts(packed, both, one);
        return one / (T(2) * both + one);
    }
};

template <class T>
struct SokalSneathPacked : PackedTwoCountHooks<T> {
    T finish(T packed) const {
        T both, one;
        this->counts(packed, both, one);
        return T(2) * one / (T(2) * one + both);
    }
};

// Yule without weights: tt S^2 + tf S + ft packed, ff the rest of d.
template <class T>
struct YulePacked : MetricHooks<T> {
    static constexpr bool kLanes = true;
    explicit YulePacked(yxSize d) : dims(double(d)) {}

    template <class V>
    [[gnu::always_inline]] void step(V& acc, const V& x, const V& y, yxSize) const {
        using Bits = decltype(x == y);
        V ones, base, base2;
        lanes::splat(ones, T(1));
        lanes::splat(base, kCountBase<T>);
        lanes::splat(base2, kCountBase<T> * kCountBase<T>);
        const Bits a = x != V{}, b = y != V{};
        acc = acc + (V)((Bits)ones & (a & b)) * base2 + (V)((Bits)ones & (a & ~b)) * base +
              (V)((Bits)ones & (~a & b));
    }

    T finish(T packed) const {
        const double S = double(kCountBase<T>), p = double(packed);
        const double tt = std::floor(p / (S * S));
        const double tf = std::floor((p - tt * S * S) / S);
        const double ft = p - tt * S * S - tf * S;
        const double ff = dims - tt - tf - ft;
        const double halfR = tf * ft;
        return static_cast<T>((2. * halfR) / (tt * ff + halfR + double(halfR == 0)));
    }

    double dims;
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
    static constexpr bool kLanes = true;
    WHamming(const T* w, yxSize d) : WeighedHooks<T>(w), all(weightTotal(w, d)) {}

    template <class V>
    [[gnu::always_inline]] void step(V& acc, const V& x, const V& y, yxSize c) const {
        using Bits = decltype(x == y);
        V ones, w;
        lanes::splat(ones, T(1));
        weightLanes(w, this->weights, c);
        acc = acc + w * (V)((Bits)ones & (x != y));
    }

    T finish(T differ) const { return differ / all; }

    T all;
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
