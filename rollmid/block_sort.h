// Sorting one block of the long-window family.
//
// Blocks are sorted once per K steps, which makes the sort the larger part of the cost per
// position. Leaves of at most kLeaf values are placed by counting comparisons across SIMD lanes,
// and the sorted leaves are merged bottom-up. Only numbers are sorted, so every comparison is an
// ordinary total order.
//
// Invariants:
// - LeafRanks::compute gives the m numbers v[0..m) the ranks 0..m-1, each once, ascending in
//   value (equal values in arrival order);
// - sortByValue leaves out[0..n) holding every arrival index of idx[0..n) once, keys ascending as
//   unsigned integers, and keyValue of each key equal bit for bit to the number it came from;
// - so a block that places its values by either (sorted_block.h) holds every value bit for bit
//   at one list position, numbers ascending first and NaN values after them. The slide checks
//   that placement with isSortedPlacement in debug builds.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/isa.h"
#include "yx/array.h"

namespace rollmid { namespace detail {

constexpr yxSize kLeaf = 32;

// W bytes of T as a vector V, with the comparison masks M of integers E as wide as T.
template <class T, int W>
struct Lanes {
    typedef std::conditional_t<sizeof(T) == 8, std::int64_t, std::int32_t> E;
    typedef T V __attribute__((vector_size(W)));
    typedef E M __attribute__((vector_size(W)));
};

// rank[i] = the number of values below v[i] plus the number of values equal to it that come
// before it: v[i]'s index in ascending order, all m ranks distinct. Lanes hold L neighbouring
// v[i] and every v[j] is compared against all of them at once, so the counts build up in the
// lanes with no sum across them. v holds m numbers and then NaN up to the next multiple of twice
// the lane count; NaN compares false, so the padding counts nowhere.
template <class T, int W>
__attribute__((always_inline)) inline void rankLeaf(const T* v, yxSize m, yxSize* rank) {
    using V = typename Lanes<T, W>::V;
    using M = typename Lanes<T, W>::M;
    using E = typename Lanes<T, W>::E;
    constexpr yxSize L = W / sizeof(T);
    M lane;
    for (yxSize k = 0; k < L; ++k) lane[k] = E(k);
    // Two blocks of lanes at a time: each v[j] is loaded once for both, and the two counts are
    // independent chains.
    for (yxSize i0 = 0; i0 < m; i0 += 2 * L) {
        V x, z;
        std::memcpy(&x, v + i0, sizeof x);
        std::memcpy(&z, v + i0 + L, sizeof z);
        M count{}, countZ{};
        for (yxSize j = 0; j < i0; ++j) {
            const V y = V{} + v[j];
            count -= (y <= x);
            countZ -= (y <= z);
        }
        for (yxSize k = 0; k < L; ++k) {
            const V y = V{} + v[i0 + k];
            count -= (y < x) | ((y == x) & (lane > E(k)));
            countZ -= (y <= z);
        }
        for (yxSize k = 0; k < L; ++k) {
            const V y = V{} + v[i0 + L + k];
            count -= (y < x);
            countZ -= (y < z) | ((y == z) & (lane > E(k)));
        }
        for (yxSize j = i0 + 2 * L; j < m; ++j) {
            const V y = V{} + v[j];
            count -= (y < x);
            countZ -= (y < z);
        }
        for (yxSize k = 0; k < L && i0 + k < m; ++k) rank[i0 + k] = yxSize(count[k]);
        for (yxSize k = 0; k < L && i0 + L + k < m; ++k) rank[i0 + L + k] = yxSize(countZ[k]);
    }
}

// The two builds of rankLeaf (common/isa.h) and the one to call on this CPU.
template <class T>
using RankLeafFn = void (*)(const T* v, yxSize m, yxSize* rank);

template <class T>
void rankLeafBase(const T* v, yxSize m, yxSize* rank) {
    rankLeaf<T, yx::isa::kBaseBytes>(v, m, rank);
}

template <class T>
YX_WIDE_TARGET void rankLeafWide(const T* v, yxSize m, yxSize* rank) {
    rankLeaf<T, yx::isa::kWideBytes>(v, m, rank);
}

template <class T>
RankLeafFn<T> rankLeafKernel() {
    return yx::isa::pick(&rankLeafWide<T>, &rankLeafBase<T>);
}

// Ranks of at most kLeaf numbers: the caller fills v[0..m) and calls compute.
template <class T>
struct LeafRanks {
    static constexpr yxSize maxLanes = yx::isa::kWideBytes / sizeof(T);
    T v[kLeaf + 2 * maxLanes];
    yxSize rank[kLeaf];

    void compute(yxSize m, RankLeafFn<T> kernel) {
        for (yxSize i = m; i < m + 2 * maxLanes; ++i) v[i] = std::numeric_limits<T>::quiet_NaN();
        kernel(v, m, rank);
    }
};

// A number and its arrival index while its block is sorted. The key is the number's bit pattern
// mapped so that unsigned integer order is numeric order (-0 just below +0: equal numbers, which
// may come in either order). Merges then compare integers, whose compare-and-select chain is
// about half as long as a floating-point one.
template <class T>
struct SortItem {
    using Key = typename std::conditional<sizeof(T) == 8, std::uint64_t, std::uint32_t>::type;
    Key key;
    yxSize arrival;
};

// Positive numbers get the sign bit set, negative ones all bits flipped; the same test on the
// key's top bit undoes it.
template <class T>
typename SortItem<T>::Key sortKey(T x) {
    using Key = typename SortItem<T>::Key;
    constexpr Key top = Key(1) << (8 * sizeof(Key) - 1);
    Key u;
    std::memcpy(&u, &x, sizeof u);
    return u ^ (Key(0 - (u >> (8 * sizeof(Key) - 1))) | top);
}

template <class T>
T keyValue(typename SortItem<T>::Key k) {
    using Key = typename SortItem<T>::Key;
    constexpr Key top = Key(1) << (8 * sizeof(Key) - 1);
    const Key u = k ^ (Key(0 - ((k >> (8 * sizeof(Key) - 1)) ^ 1)) | top);
    T x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

// Ranks the m <= kLeaf numbers raw[idx[0..m)] and writes them with their keys to out in
// ascending order.
template <class T>
void sortLeaf(const T* raw, const yxSize* idx, yxSize m, SortItem<T>* out, RankLeafFn<T> kernel) {
    LeafRanks<T> r;
    for (yxSize i = 0; i < m; ++i) r.v[i] = raw[idx[i]];
    r.compute(m, kernel);
    for (yxSize i = 0; i < m; ++i) out[r.rank[i]] = SortItem<T>{sortKey(r.v[i]), idx[i]};
}

// Merges the sorted runs a[0..na) and b[0..nb) into out. The smallest values are taken from the
// front and the largest from the back at the same time: two independent chains of compare and
// select, so the loop runs at twice the speed of one chain. Each round of t pairs of steps is
// safe without bounds tests because neither run can lose more than 2t values in it.
template <class T>
void mergeRuns(const SortItem<T>* a, yxSize na, const SortItem<T>* b, yxSize nb, SortItem<T>* out) {
    const SortItem<T>* af = a;
    const SortItem<T>* bf = b;
    const SortItem<T>* al = a + na;  // one past the unconsumed part of each run
    const SortItem<T>* bl = b + nb;
    SortItem<T>* of = out;
    SortItem<T>* ol = out + na + nb;
    for (;;) {
        const std::size_t t = std::size_t(std::min(al - af, bl - bf) / 2);
        if (t == 0) break;
        // The advances are arithmetic on the comparison: a select here becomes a jump that
        // mispredicts on every other value.
        for (std::size_t k = 0; k < t; ++k) {
            const std::size_t frontB = bf->key < af->key;
            *of++ = *(frontB ? bf : af);
            af += 1 - frontB;
            bf += frontB;
            const std::size_t backA = bl[-1].key < al[-1].key;
            *--ol = *(backA ? al - 1 : bl - 1);
            al -= backA;
            bl -= 1 - backA;
        }
    }
    while (af < al && bf < bl) {
        const std::size_t frontB = bf->key < af->key;
        *of++ = *(frontB ? bf : af);
        af += 1 - frontB;
        bf += frontB;
    }
    of = std::copy(af, al, of);
    std::copy(bf, bl, of);
}

// Sorts the n numbers raw[idx[0..n)] ascending (equal values in any order) into out, with
// spare as room for n more items: leaves of kLeaf values ranked at once, then merged bottom-up.
// The leaves go to whichever buffer makes the last merge end in out.
template <class T>
void sortByValue(const T* raw, const yxSize* idx, yxSize n, SortItem<T>* out, SortItem<T>* spare,
                 RankLeafFn<T> kernel) {
    unsigned levels = 0;
    for (std::uint64_t w = kLeaf; w < n; w *= 2) ++levels;
    SortItem<T>* src = levels % 2 == 1 ? spare : out;
    SortItem<T>* dst = levels % 2 == 1 ? out : spare;
    for (yxSize c = 0; c < n; c += kLeaf) {
        sortLeaf(raw, idx + c, std::min(kLeaf, n - c), src + c, kernel);
    }
    for (std::uint64_t w = kLeaf; w < n; w *= 2) {
        for (std::uint64_t c = 0; c < n; c += 2 * w) {
            const yxSize na = yxSize(std::min<std::uint64_t>(w, n - c));
            const yxSize nb = yxSize(std::min<std::uint64_t>(w, n - c - na));
            mergeRuns(src + c, na, src + c + na, nb, dst + c);
        }
        std::swap(src, dst);
    }
}

// Whether list positions 1..n hold the n values raw[0..n) as a sort placed them: value(s) is
// the value at list position s, place[a] the position of raw[a]. Every position once, each value
// bit for bit, the first `numbers` positions numbers in ascending order and the rest NaN. For
// debug checks: it costs O(n) and allocates.
template <class T, class ValueAt>
bool isSortedPlacement(const T* raw, const yxSize* place, yxSize n, yxSize numbers,
                       ValueAt&& value) {
    std::vector<bool> seen(n, false);
    for (yxSize a = 0; a < n; ++a) {
        const yxSize s = place[a];
        if (s < 1 || s > n || seen[s - 1]) return false;
        seen[s - 1] = true;
        const T v = value(s);
        if (std::memcmp(&v, &raw[a], sizeof v) != 0) return false;
        if (std::isnan(v) != (s > numbers)) return false;
    }
    for (yxSize s = 2; s <= numbers; ++s) {
        if (value(s) < value(s - 1)) return false;
    }
    return true;
}

}}  // namespace rollmid::detail
