// Sorting networks for the short windows, applied to several neighbouring windows at once.
//
// A network for n values is Batcher's odd-even merge sort restricted to n inputs, generated at
// compile time. Applied to vectors, each lane sorts its own window; min and max are the plain
// comparisons a < b ? a : b, which order every value except NaN exactly, so callers hand only
// NaN-free windows to a network. Equal values may leave in either order: the values at each rank
// are exact, the sign of a zero among equal zeros is not fixed. Everything the median does not
// read is dead code once the network is unrolled, so the same network serves as a selection.
//
// Vectors are GCC vector extensions of VB bytes (also understood by clang). They never cross a
// call boundary by value, so one body compiles for the baseline and, inlined into a function
// built for AVX2, for 256-bit registers.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#define ROLLMID_INLINE inline __attribute__((always_inline))

namespace rollmid {

struct Comparator {
    unsigned lo;
    unsigned hi;
};

// Batcher's network for n inputs; at most 63 comparators for n <= 16.
struct Network {
    std::array<Comparator, 64> cmp{};
    unsigned size = 0;
};

constexpr Network batcherNetwork(unsigned n) {
    Network net;
    for (unsigned p = 1; p < n; p += p) {
        for (unsigned k = p; k > 0; k /= 2) {
            for (unsigned j = k % p; j + k < n; j += k + k) {
                for (unsigned i = 0; i < k && i + j + k < n; ++i) {
                    if ((i + j) / (p + p) == (i + j + k) / (p + p)) {
                        net.cmp[net.size].lo = i + j;
                        net.cmp[net.size].hi = i + j + k;
                        ++net.size;
                    }
                }
            }
        }
    }
    return net;
}

// Largest window a network is generated for: the longest the short family serves.
constexpr unsigned kMaxNetworkLength = 15;

template <unsigned N>
struct NetworkOf {
    static_assert(N >= 1 && N <= kMaxNetworkLength, "network length out of range");
    static constexpr Network value = batcherNetwork(N);
};

template <class T, int VB>
struct VecOf {
    typedef T type __attribute__((vector_size(VB)));
};
template <class T, int VB>
using Vec = typename VecOf<T, VB>::type;

// Lane count of a vector of VB bytes of T (1 means plain scalars).
template <class T, int VB>
constexpr int laneCount = VB / int(sizeof(T));

// One lane type per width: vectors for two or more lanes, T itself for one.
template <class T, int VB, bool Scalar = (laneCount<T, VB> <= 1)>
struct Lanes {
    using V = Vec<T, VB>;
    static constexpr int width = laneCount<T, VB>;
};
template <class T, int VB>
struct Lanes<T, VB, true> {
    using V = T;
    static constexpr int width = 1;
};

// Written so that both compilers emit one min and one max instruction per pair: these forms
// match the instructions' own definitions (the second operand wins a tie).
// (Results go through references: a 32-byte vector returned by value from a function built for
// the baseline would change the ABI.)
template <class V>
ROLLMID_INLINE void lanesMin(V& out, const V& a, const V& b) {
    out = a < b ? a : b;
}
template <class V>
ROLLMID_INLINE void lanesMax(V& out, const V& a, const V& b) {
    out = b < a ? a : b;
}

template <class V>
ROLLMID_INLINE void compareExchange(V& a, V& b) {
    V lo, hi;
    lanesMin(lo, a, b);
    lanesMax(hi, a, b);
    a = lo;
    b = hi;
}

template <unsigned N, std::size_t... I, class V>
ROLLMID_INLINE void applyNetwork([[maybe_unused]] V* v, std::index_sequence<I...>) {
    constexpr const Network& net = NetworkOf<N>::value;
    (compareExchange(v[net.cmp[I].lo], v[net.cmp[I].hi]), ...);
}

// Sorts v[0 .. N-1] lane by lane.
template <unsigned N, class V>
ROLLMID_INLINE void sortLanes(V* v) {
    applyNetwork<N>(v, std::make_index_sequence<NetworkOf<N>::value.size>{});
}

// The same vector at the alignment of T, for loads and stores anywhere in an array of T.
template <class V, class T>
struct UnalignedOf {
    typedef V type __attribute__((aligned(alignof(T)), may_alias));
};

template <class V, class T>
ROLLMID_INLINE void loadLanes(V& v, const T* p) {
    v = *reinterpret_cast<const typename UnalignedOf<V, T>::type*>(p);
}

template <class V, class T>
ROLLMID_INLINE void storeLanes(T* p, const V& v) {
    *reinterpret_cast<typename UnalignedOf<V, T>::type*>(p) = v;
}

template <class T, class V, std::size_t... I>
ROLLMID_INLINE void loadWindowImpl(V* v, const T* p, std::ptrdiff_t pitch,
                                   std::index_sequence<I...>) {
    (loadLanes(v[I], p + std::ptrdiff_t(I) * pitch), ...);
}

// v[i] = the lanes at p + i * pitch for i < N.
template <unsigned N, class T, class V>
ROLLMID_INLINE void loadWindow(V* v, const T* p, std::ptrdiff_t pitch) {
    loadWindowImpl(v, p, pitch, std::make_index_sequence<N>{});
}

// Median of the sorted v[0 .. N-1]; the even case is formed in T like everywhere else.
template <unsigned N, class T, class V>
ROLLMID_INLINE void sortedMedian(V& m, const V* v) {
    if constexpr (N % 2 == 1) {
        m = v[N / 2];
    } else {
        m = (v[N / 2 - 1] + v[N / 2]) * T(0.5);
    }
}

// |x| lane by lane, by clearing the sign bit (so the result is never -0).
template <class T, class V>
ROLLMID_INLINE void absLanes(V& x) {
    if constexpr (std::is_same_v<V, T>) {
        x = std::fabs(x);
    } else {
        using Bits = std::conditional_t<sizeof(T) == 8, std::int64_t, std::int32_t>;
        using BV = Vec<Bits, int(sizeof(V))>;
        BV bits;
        std::memcpy(&bits, &x, sizeof(V));
        bits &= std::numeric_limits<Bits>::max();
        std::memcpy(&x, &bits, sizeof(V));
    }
}

template <std::size_t I, std::size_t N, class T, class V>
ROLLMID_INLINE void deviationAt(V* a, V* b, const V* v, const V& m) {
    constexpr std::size_t h = N / 2;
    if constexpr (I < h) {
        a[h - 1 - I] = v[I] - m;
        absLanes<T>(a[h - 1 - I]);
    } else {
        b[I - h] = v[I] - m;
        absLanes<T>(b[I - h]);
    }
}

template <class T, class V, std::size_t... I>
ROLLMID_INLINE void deviationRunsImpl(V* a, V* b, const V* v, const V& m,
                                      std::index_sequence<I...>) {
    (deviationAt<I, sizeof...(I), T>(a, b, v, m), ...);
}

// The deviations |v[i] - m| of the sorted v[0 .. N-1] from their median m, as two ascending
// runs: a[k] = |v[h-1-k] - m| for k < h and b[k] = |v[h+k] - m| for k < N-h, h = N/2.
template <unsigned N, class T, class V>
ROLLMID_INLINE void deviationRuns(V* a, V* b, const V* v, const V& m) {
    deviationRunsImpl<T>(a, b, v, m, std::make_index_sequence<N>{});
}

// The Kth smallest (1-based) of the union of ascending a[0 .. NA-1] and ascending b[0 .. NB-1]:
// the smallest over every split i + j = Kth of max(a[i-1], b[j-1]), where an index 0 stands for
// taking nothing from that side. Exact for any values without NaN, ties included.
template <unsigned I, unsigned NA, unsigned NB, unsigned Kth, class V>
ROLLMID_INLINE void splitCandidate(V& acc, const V* a, const V* b) {
    constexpr unsigned lo = Kth > NB ? Kth - NB : 0;
    constexpr unsigned hi = Kth < NA ? Kth : NA;
    if constexpr (I >= lo && I <= hi) {
        V t;
        if constexpr (I == 0) {
            t = b[Kth - 1];
        } else if constexpr (I == Kth) {
            t = a[I - 1];
        } else {
            lanesMax(t, a[I - 1], b[Kth - I - 1]);
        }
        if constexpr (I == lo) {
            acc = t;
        } else {
            lanesMin(acc, acc, t);
        }
    }
}

template <unsigned NA, unsigned NB, unsigned Kth, class V, std::size_t... I>
ROLLMID_INLINE void unionRankImpl(V& out, const V* a, const V* b, std::index_sequence<I...>) {
    (splitCandidate<unsigned(I), NA, NB, Kth>(out, a, b), ...);
}

template <unsigned NA, unsigned NB, unsigned Kth, class V>
ROLLMID_INLINE void unionRank(V& out, const V* a, const V* b) {
    static_assert(Kth >= 1 && Kth <= NA + NB, "rank out of range");
    unionRankImpl<NA, NB, Kth>(out, a, b, std::make_index_sequence<NA + 1>{});
}

}  // namespace rollmid
