// City block ("cit"), Minkowski ("min") and Chebychev ("che") distances: sums of powers of the
// absolute coordinate differences, and their largest.
#pragma once

#include <cmath>
#include <type_traits>

#include "proxima/engine/jobs.h"
#include "proxima/engine/lanes.h"
#include "proxima/engine/metric.h"
#include "proxima/metrics/nan_flagged.h"

namespace quant { namespace proxima {

// v = |v| in every lane as std::fabs forms it: the sign bit cleared, of -0 and of a NaN as
// well. (In place, so that no vector crosses a call by value.)
template <class V>
[[gnu::always_inline]] inline void absLanes(V& v) {
    using Bits = decltype(v < v);  // the integer vector of the same lane width
    using T = std::decay_t<decltype(v[0])>;
    V signs;
    lanes::splat(signs, T(-0.0));
    v = (V)((Bits)v & ~(Bits)signs);
}

// v = sum over coordinates of |x - y|.
template <class T>
struct CityBlock : MetricHooks<T> {
    static constexpr bool kLanes = true;

    template <class V>
    [[gnu::always_inline]] void step(V& acc, const V& x, const V& y, yxSize) const {
        V a = x - y;
        absLanes(a);
        acc = acc + a;
    }
};

// The one power function of the Minkowski kernels: double precision, float operands widened
// and the result rounded back to float.
template <class T>
inline T power(T base, T exponent) {
    return static_cast<T>(std::pow(static_cast<double>(base), static_cast<double>(exponent)));
}

// v = sum over coordinates of |x - y|^p; selection and admission work on v, and the 1/p power
// is taken only for the values that are kept. The exponent is used as given: a p <= 0 or a NaN
// p goes through the same power function as any other.
template <class T>
struct Minkowski : MetricHooks<T> {
    explicit Minkowski(T p) : exponent(p), inv(T(1) / p) {}

    T pair(const T* x, const T* y, yxSize nDims, yxSize, yxSize, NoScratch&) const {
        T s = 0;
        for (yxSize c = 0; c < nDims; ++c) s = power(std::fabs(x[c] - y[c]), exponent) + s;
        return s;
    }

    T stored(T v) const { return power(v, inv); }
    T fromRank(T e, T sign) const { return power(sign * e, inv); }
    T threshold(T radius) const { return power(radius, exponent); }
    T kept(T v) const { return power(v, inv); }

    T exponent;
    T inv;  // 1 / p, formed in T
};

// v = the largest |x - y|; a pair with a column holding a NaN is NaN through the flags, and the
// strict test keeps a NaN difference (two equal infinities) from ever replacing v.
template <class T>
struct Chebychev : NaNFlagHooks<T> {
    static constexpr bool kLanes = true;

    using NaNFlagHooks<T>::NaNFlagHooks;

    template <class V>
    [[gnu::always_inline]] void step(V& acc, const V& x, const V& y, yxSize) const {
        V a = x - y;
        absLanes(a);
        acc = a > acc ? a : acc;
    }
};

template <class T>
using CityBlockDistanceTwo = AllPairsJob<CityBlock<T>>;
template <class T>
using CityBlockDistanceKNN = NearestKJob<CityBlock<T>>;
template <class T>
using CityBlockDistanceRadius = RadiusJob<CityBlock<T>>;
template <class T>
using MinkowskiDistanceTwo = AllPairsJob<Minkowski<T>>;
template <class T>
using MinkowskiDistanceKNN = NearestKJob<Minkowski<T>>;
template <class T>
using MinkowskiDistanceRadius = RadiusJob<Minkowski<T>>;
template <class T>
using ChebychevDistanceTwo = AllPairsJob<Chebychev<T>>;
template <class T>
using ChebychevDistanceKNN = NearestKJob<Chebychev<T>>;
template <class T>
using ChebychevDistanceRadius = RadiusJob<Chebychev<T>>;

}}  // namespace quant::proxima
