// Ordered structures of the long-window rolling median.
//
// A fiber is cut into consecutive blocks of K values. A SortedBlock holds one block, sorted once
// when the window first reaches it and kept as a doubly linked list over fixed list positions:
// position 0 (`head`) and `tail` are NaN sentinels, positions 1..`limit` hold the block's values
// in ascending order (numbers first, NaN values last). While the window slides over the next K
// positions, the previous block only loses values (oldest first) and the current block only
// gains them (in arrival order), so at every step the window is exactly the linked values of the
// two blocks. Unlinking a node keeps its own links, and the current block's values come back in
// the exact reverse of the order in which they were unlinked after the sort, so a relinked node
// finds its neighbours still in place: linking and unlinking cost O(1) without any search.
//
// A RankCursor is a cut through the merged ascending order of the two lists: the values at or
// below (`posA`, `posB`) are "taken", none of them is larger than an untaken linked value (NaN
// counts as larger than every number). It follows removals and additions in O(1) and moves one
// value up or down in O(1), which keeps it at the median as the window slides.
//
// Every comparison is an ordinary comparison in T, so a comparison with NaN is false; the NaN
// sentinels make the ends of both lists need no special case.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#include "yx/array.h"

namespace rollmid {

// One list position: its value and its links, side by side so that a link or unlink touches
// three cache lines.
template <class T>
struct ListNode {
    T value;
    yxSize prev;
    yxSize next;
};

namespace detail {

// Sorting a block. Blocks are sorted once per K steps, which makes the sort the larger part of
// the cost per position. Leaves of at most kLeaf values are placed by counting comparisons
// across SIMD lanes, and the sorted leaves are merged bottom-up. Only numbers are sorted, so
// every comparison is an ordinary total order.

constexpr yxSize kLeaf = 32;

// x when c holds, else y, without a branch: where the condition follows the data, compilers
// would otherwise emit a jump that mispredicts on every other value. On x86-64 the choice is
// one conditional move, which the compiler does not always choose by itself. The portable mask
// form takes four instructions and three cycles from c to the result, and the cursors make
// several such choices in a row at every step.
template <class U>
U selectBits(bool c, U x, U y) {
#if defined(__x86_64__)
    asm("testb %1, %1\n\tcmovne %2, %0" : "+r"(y) : "q"(c), "r"(x) : "cc");
    return y;
#else
    return y ^ ((x ^ y) & (U(0) - U(c)));
#endif
}

inline yxSize pick(bool c, yxSize x, yxSize y) { return selectBits(c, x, y); }

template <class P>
P* pickPointer(bool c, P* x, P* y) {
    return reinterpret_cast<P*>(selectBits(c, reinterpret_cast<std::uintptr_t>(x),
                                           reinterpret_cast<std::uintptr_t>(y)));
}

template <class T>
T pickValue(bool c, T x, T y) {
    using U = typename std::conditional<sizeof(T) == 8, std::uint64_t, std::uint32_t>::type;
    U ux, uy;
    std::memcpy(&ux, &x, sizeof x);
    std::memcpy(&uy, &y, sizeof y);
    const U r = selectBits(c, ux, uy);
    T out;
    std::memcpy(&out, &r, sizeof out);
    return out;
}

template <class T, int W>
struct Lanes;
template <>
struct Lanes<double, 16> {
    typedef double V __attribute__((vector_size(16)));
    typedef std::int64_t M __attribute__((vector_size(16)));
    typedef std::int64_t E;
};
template <>
struct Lanes<double, 32> {
    typedef double V __attribute__((vector_size(32)));
    typedef std::int64_t M __attribute__((vector_size(32)));
    typedef std::int64_t E;
};
template <>
struct Lanes<float, 16> {
    typedef float V __attribute__((vector_size(16)));
    typedef std::int32_t M __attribute__((vector_size(16)));
    typedef std::int32_t E;
};
template <>
struct Lanes<float, 32> {
    typedef float V __attribute__((vector_size(32)));
    typedef std::int32_t M __attribute__((vector_size(32)));
    typedef std::int32_t E;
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

template <class T>
void rankLeafNarrow(const T* v, yxSize m, yxSize* rank) {
    rankLeaf<T, 16>(v, m, rank);
}

#if defined(__x86_64__) || defined(__i386__)
template <class T>
__attribute__((target("avx2"))) void rankLeafWide(const T* v, yxSize m, yxSize* rank) {
    rankLeaf<T, 32>(v, m, rank);
}
inline bool hasWideLanes() { return __builtin_cpu_supports("avx2"); }
#else
template <class T>
void rankLeafWide(const T* v, yxSize m, yxSize* rank) {
    rankLeaf<T, 16>(v, m, rank);
}
inline bool hasWideLanes() { return false; }
#endif

// Ranks of at most kLeaf numbers: the caller fills v[0..m) and calls compute.
template <class T>
struct LeafRanks {
    static constexpr yxSize maxLanes = 32 / sizeof(T);
    T v[kLeaf + 2 * maxLanes];
    yxSize rank[kLeaf];

    void compute(yxSize m, bool wide) {
        for (yxSize i = m; i < m + 2 * maxLanes; ++i) v[i] = std::numeric_limits<T>::quiet_NaN();
        if (wide) {
            rankLeafWide(v, m, rank);
        } else {
            rankLeafNarrow(v, m, rank);
        }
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
void sortLeaf(const T* raw, const yxSize* idx, yxSize m, SortItem<T>* out, bool wide) {
    LeafRanks<T> r;
    for (yxSize i = 0; i < m; ++i) r.v[i] = raw[idx[i]];
    r.compute(m, wide);
    for (yxSize i = 0; i < m; ++i) out[r.rank[i]] = SortItem<T>{sortKey(r.v[i]), idx[i]};
}

// Merges the sorted runs a[0..na) and b[0..nb) into out. The smallest values are taken from the
// front and the largest from the back at the same time: two independent chains of compare and
// select, so the loop runs at twice the speed of one chain. Each round of t pairs of steps is
// safe without bounds tests because neither run can lose more than 2t values in it.
template <class T>
void mergeRuns(const SortItem<T>* a, yxSize na, const SortItem<T>* b, yxSize nb,
               SortItem<T>* out) {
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
void sortByValue(const T* raw, const yxSize* idx, yxSize n, SortItem<T>* out,
                 SortItem<T>* spare, bool wide) {
    unsigned levels = 0;
    for (std::uint64_t w = kLeaf; w < n; w *= 2) ++levels;
    SortItem<T>* src = levels % 2 == 1 ? spare : out;
    SortItem<T>* dst = levels % 2 == 1 ? out : spare;
    for (yxSize c = 0; c < n; c += kLeaf) {
        sortLeaf(raw, idx + c, std::min(kLeaf, n - c), src + c, wide);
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

}  // namespace detail

template <class T>
class SortedBlock {
public:
    // Arrays are sized from K alone. They are left uninitialised: every entry is written before
    // it is read, and an oversized K fails in the allocation itself instead of while the pages
    // are being filled.
    SortedBlock(yxSize K, bool zeroPadding)
        : zeroPad(zeroPadding), capacity(K), wideLanes_(detail::hasWideLanes()) {
        // List positions run up to K+1 and must fit the 32-bit index type.
        if (K > std::numeric_limits<yxSize>::max() - 1) throw std::bad_alloc();
        const std::size_t nNodes = std::size_t(K) + 2;
        const std::size_t slots = std::size_t(K);
        nodeStore_.reset(new Node[nNodes]);
        rawStore_.reset(new T[slots]);
        itemStore_.reset(new Item[2 * slots]);
        indexStore_.reset(new yxSize[2 * slots]);
        nodes = nodeStore_.get();
        raw = rawStore_.get();
        items = itemStore_.get();
        listPos = indexStore_.get();
        order = listPos + slots;
        nodes[0].value = nodes[nNodes - 1].value = nan();
        nodes[0].prev = 0;
        nodes[nNodes - 1].next = yxSize(nNodes - 1);
        tail = yxSize(nNodes - 1);
    }

    static T nan() { return std::numeric_limits<T>::quiet_NaN(); }

    // Start of a fiber. With zero padding the block stands for the K positions before the
    // fiber: K linked zeros, all of them to be removed and none to be added.
    void reset() {
        nonNanCount = count = limit = addCursor = removeCursor = lastNumber = 0;
        if (zeroPad) {
            padZeros();
            sortAndPlace();
            linkAll();
            addCursor = capacity;
        } else {
            linkAll();
        }
    }

    // Reads the next block of at most K fiber values from `offset` on and advances `offset`.
    // Numbers fill `order` from the front in arrival order, NaN values from the back, so the
    // sort only sees numbers.
    void load(const T* fiber, yxSize stride, yxSize span, std::uint64_t& offset) {
        limit = yxSize(std::min<std::uint64_t>(capacity, (span - offset) / stride));
        const yxSize base = zeroPad ? capacity : limit;
        // Local counters: the stores to raw and order could alias the fields.
        yxSize numbers = 0;
        for (yxSize a = 0; a < limit; ++a) {
            const T x = fiber[offset];
            raw[a] = x;
            if (std::isnan(x)) {
                order[base + numbers - a - 1] = a;
            } else {
                order[numbers] = a;
                ++numbers;
            }
            offset += stride;
        }
        nonNanCount = numbers;
        count = limit;
    }

    // Zeros for the positions beyond the end of the fiber (or before its start).
    void padZeros() {
        while (count < capacity) {
            raw[count] = T(0);
            order[nonNanCount] = count;
            ++nonNanCount;
            ++count;
        }
        limit = capacity;
    }

    // Sorts the numbers by value (equal values in any order) and gives every value its list
    // position.
    void sortAndPlace() {
        lastNumber = nonNanCount;
        if (nonNanCount <= detail::kLeaf) {
            // Few numbers: each one's rank is its list position, no sort needed.
            detail::LeafRanks<T> r;
            for (yxSize i = 0; i < nonNanCount; ++i) r.v[i] = raw[order[i]];
            r.compute(nonNanCount, wideLanes_);
            for (yxSize i = 0; i < nonNanCount; ++i) {
                nodes[r.rank[i] + 1].value = r.v[i];
                listPos[order[i]] = r.rank[i] + 1;
            }
        } else {
            detail::sortByValue(raw, order, nonNanCount, items, items + capacity, wideLanes_);
            for (yxSize i = 0; i < nonNanCount; ++i) {
                nodes[i + 1].value = detail::keyValue<T>(items[i].key);
                listPos[items[i].arrival] = i + 1;
            }
        }
        for (yxSize i = nonNanCount; i < count; ++i) {
            nodes[i + 1].value = raw[order[i]];
            listPos[order[i]] = i + 1;
        }
    }

    void linkAll() {
        linkEnds();
        for (yxSize i = 0; i <= count; ++i) {
            nodes[i + 1].prev = i;
            nodes[i].next = i + 1;
        }
    }

    // Empties the list in reverse arrival order; addNext relinks in arrival order.
    void unlinkAll() {
        if (fitsOneWord()) {
            unlinkAllSmall();
            return;
        }
        for (yxSize a = count; a-- > 0;) {
            const Node& n = nodes[listPos[a]];
            nodes[n.prev].next = n.next;
            nodes[n.next].prev = n.prev;
        }
    }

    using Node = ListNode<T>;

    // What the steps over one block change, with the arrays they use. A slide copies it into a
    // local for the K steps of a block and stores it back after them: as fields of the block,
    // these counts would be reloaded and stored again around every node store, since a link
    // and a count have the same type and the compiler cannot tell them apart.
    struct Steps {
        Node* nodes;
        const yxSize* listPos;
        yxSize count;
        yxSize nonNanCount;
        yxSize limit;
        yxSize addCursor;
        yxSize removeCursor;
        yxSize lastNumber;

        yxSize removeOldest() {
            prefetchAhead(removeCursor);
            const yxSize s = listPos[removeCursor];
            ++removeCursor;
            const Node& n = nodes[s];
            nodes[n.prev].next = n.next;
            nodes[n.next].prev = n.prev;
            nonNanCount -= s <= lastNumber;
            --count;
            return s;
        }

        yxSize addNext() {
            prefetchAhead(addCursor);
            const yxSize s = listPos[addCursor];
            ++addCursor;
            const Node& n = nodes[s];
            nodes[n.prev].next = s;
            nodes[n.next].prev = s;
            nonNanCount += s <= lastNumber;
            ++count;
            return s;
        }

        // Links and unlinks visit list positions in arrival order, which is random in a large
        // block: fetch the node needed 16 steps from now, and the neighbours of the one needed 8
        // steps from now (whose links arrived by then), so that the misses overlap.
        void prefetchAhead(yxSize cursor) const {
            if (cursor + 16 < limit) {
                const Node& soon = nodes[listPos[cursor + 8]];
                __builtin_prefetch(&nodes[soon.prev], 1);
                __builtin_prefetch(&nodes[soon.next], 1);
                __builtin_prefetch(&nodes[listPos[cursor + 16]], 1);
            }
        }
    };

    Steps steps() const {
        return Steps{nodes, listPos,   count,        nonNanCount,
                     limit, addCursor, removeCursor, lastNumber};
    }

    void endSteps(const Steps& st) {
        count = st.count;
        nonNanCount = st.nonNanCount;
        addCursor = st.addCursor;
        removeCursor = st.removeCursor;
    }

    bool zeroPad;
    Node* nodes = nullptr;  // K+2 list positions; NaN values at head and tail
    yxSize nonNanCount = 0;
    yxSize count = 0;        // linked values (while loading: values loaded so far)
    yxSize limit = 0;        // values in the block, zero pads included
    // The list starts at position 0 in every block; a constant, so that the cursors' tests
    // against it need no load.
    static constexpr yxSize head = 0;
    yxSize tail = 0;
    yxSize* listPos = nullptr;  // arrival index -> list position
    T* raw = nullptr;           // values in arrival order
    yxSize* order = nullptr;    // arrival indices in list order
    using Item = detail::SortItem<T>;
    Item* items = nullptr;      // 2K items of room for the sort
    yxSize capacity;
    yxSize addCursor = 0;
    yxSize removeCursor = 0;
    // List positions up to lastNumber hold numbers, those after it NaN values: the NaN test of
    // a node needs no load of its value.
    yxSize lastNumber = 0;

    // linkAll and then unlinkAll, straight after sortAndPlace: the list a block's steps start
    // from. The small unlink overwrites every link that linkAll's loop writes, so a small list
    // only gets its ends linked first.
    void linkAndEmpty() {
        if (fitsOneWord()) {
            linkEnds();
            unlinkAllSmall();
        } else {
            linkAll();
            unlinkAll();
        }
    }

private:
    bool fitsOneWord() const { return count <= 62; }  // positions 0 .. count+1 as 64 bits

    void linkEnds() {
        tail = count + 1;
        nodes[head].prev = head;
        nodes[tail].next = tail;
        nodes[head].value = nodes[tail].value = nan();
    }

    // unlinkAll for a list whose positions fit the bits of one word. Unlinking in reverse
    // arrival order leaves each node with the links it has when its turn comes: its neighbours
    // among the values that arrived before it. With the positions of those values as bits, both
    // neighbours are one bit scan away, and no step waits for the stores of the one before, as
    // the unlinking loop does whenever two consecutive nodes are neighbours.
    void unlinkAllSmall() {
        // The same positions are also kept mirrored (position p as bit 63-p), so that the
        // neighbour below is a scan from the low end as well: a scan from the high end is a
        // slow instruction on some CPUs unless the build targets a newer one.
        std::uint64_t arrived = (std::uint64_t(1) << head) | (std::uint64_t(1) << tail);
        std::uint64_t mirrored =
            (std::uint64_t(1) << (63 - head)) | (std::uint64_t(1) << (63 - tail));
        for (yxSize a = 0; a < count; ++a) {
            const yxSize s = listPos[a];
            const std::uint64_t bit = std::uint64_t(1) << s;
            const std::uint64_t mirroredBit = std::uint64_t(1) << (63 - s);
            nodes[s].prev = yxSize(63 - __builtin_ctzll(mirrored & ~((mirroredBit << 1) - 1)));
            nodes[s].next = yxSize(__builtin_ctzll(arrived & ~((bit << 1) - 1)));
            arrived |= bit;
            mirrored |= mirroredBit;
        }
        nodes[head].next = tail;
        nodes[tail].prev = head;
    }

    bool wideLanes_;  // the CPU has 32-byte lanes for sorting
    std::unique_ptr<Node[]> nodeStore_;
    std::unique_ptr<T[]> rawStore_;
    std::unique_ptr<Item[]> itemStore_;
    std::unique_ptr<yxSize[]> indexStore_;  // listPos, then order
};

template <class T>
class RankCursor {
public:
    RankCursor(SortedBlock<T>* previous, SortedBlock<T>* current)
        : blockA(previous), blockB(current) {}

    // Start of a fiber, before B is loaded. Under zero padding A holds K zeros, half of which
    // are taken, so the first query finds the cut already at the median of K values.
    void init() {
        maxInA = true;
        if (blockA->zeroPad) {
            taken = posA = blockA->nonNanCount / 2;
        } else {
            taken = 0;
            posA = blockA->head;
        }
        posB = blockB->head;
    }

    // Takes the smallest untaken value; on equal candidates the one of B. Returns the new
    // maxTaken, which the comparison has loaded already.
    T stepUp() {
        const yxSize i = blockA->nodes[posA].next;
        const yxSize j = blockB->nodes[posB].next;
        const T ai = a(i);
        const T bj = b(j);
        const bool fromA = (bj > ai) | std::isnan(bj);
        posA = detail::pick(fromA, i, posA);
        posB = detail::pick(fromA, posB, j);
        maxInA = fromA;
        ++taken;
        return detail::pickValue(fromA, ai, bj);
    }

    // Gives back the largest taken value. Returns the new maxTaken. Which list holds the
    // largest taken value follows the data, so both cases are one computation over that list
    // (P) and the other (Q): the cut moves down P, and the largest taken value stays in P unless
    // P ran out or Q's value at the cut is larger (equal values stay in P).
    T stepDown() {
        const Node* P = maxNodes();
        const Node* Q = otherNodes();
        const yxSize p = P[maxPos()].prev;
        const yxSize q = otherPos();
        const T x = P[p].value;
        const T y = Q[q].value;
        const bool stays = (p != SortedBlock<T>::head) & !(y > x);
        posA = detail::pick(maxInA, p, posA);
        posB = detail::pick(maxInA, posB, p);
        maxInA = maxInA == stays;
        --taken;
        return detail::pickValue(stays, x, y);
    }

    T maxTaken() const { return maxNodes()[maxPos()].value; }

    T minUntaken() const {
        T x, y;
        candidatesAbove(x, y);
        return detail::pickValue((x < y) | std::isnan(y), x, y);
    }

    // The largest taken value but one: the value below the cut in the list holding the largest
    // taken value, or the other list's value at the cut, whichever is larger (equal values: the
    // first).
    T secondTaken() const {
        T x, y;
        const yxSize i = candidatesBelow(x, y);
        return detail::pickValue((i != SortedBlock<T>::head) & !(x < y), x, y);
    }

    // Whether secondTaken is strictly closer to m than d: m - secondTaken < d. Both candidates
    // for secondTaken are tested, which needs no choice between them first: rounding keeps the
    // order, so the larger candidate has the smaller difference, and a NaN candidate (an end of
    // a list) fails its test.
    bool closerBelow(T d, T m) const {
        T x, y;
        candidatesBelow(x, y);
        return (m - x < d) | (m - y < d);
    }

    // Whether minUntaken is strictly closer to m than d: minUntaken - m < d, tested the same way.
    bool closerAbove(T d, T m) const {
        T x, y;
        candidatesAbove(x, y);
        return (x - m < d) | (y - m < d);
    }

    // After blockA unlinked list position s. A node keeps its links when unlinked, so prev[s]
    // is the largest remaining taken value of A.
    void onRemove(yxSize s) {
        // Whether s is at or below the cut follows the data and is counted without a branch;
        // s is the cut itself only about once in K removals, so that case may branch.
        taken -= s <= posA;
        if (s == posA) {
            posA = blockA->nodes[s].prev;
            maxInA = maxInA && (posB == blockB->head || a(posA) > b(posB));
        }
    }

    // After blockB linked list position s. A value linked just above posB that is smaller than
    // the largest taken value (in A) must be taken to keep the cut ordered. "Just above posB" is
    // read from s's own link (prev[s] = posB, the same as next[posB] = s once s is linked): s's
    // node is already loaded, and the cursor need not wait for the store that linked it. A new
    // value lands just above the cut about once in k+1 additions while B holds k values, which
    // is rare for most of a block, so that test may branch; whether such a value is taken
    // follows the data and is decided without a branch.
    void onAdd(yxSize s) {
        taken += s < posB;
        const ListNode<T>& n = blockB->nodes[s];
        if (n.prev == posB) {
            const bool take = maxInA & (a(posA) > n.value);
            posB = detail::pick(take, s, posB);
            taken += take;
        }
    }

    // The blocks exchanged roles. A is empty by then, so posA was head and becomes the new posB.
    void swapSides() {
        std::swap(posA, posB);
        maxInA = !maxInA;
    }

    // One step towards target (= floor(N/2)) is always enough: a slide moves the cut by at most
    // one against the count of numbers. The even median is formed and rounded in T.
    T query(yxSize N, yxSize target) {
        if (taken < target) {
            stepUp();
        } else if (taken > target) {
            stepDown();
        }
        if (N % 2 == 1) return minUntaken();
        return (maxTaken() + minUntaken()) * T(0.5);
    }

    yxSize taken = 0;
    SortedBlock<T>* blockA;
    SortedBlock<T>* blockB;
    yxSize posA = 0;
    yxSize posB = 0;
    bool maxInA = true;

private:
    using Node = ListNode<T>;
    // The list holding the largest taken value and the other one, chosen without a branch.
    const Node* maxNodes() const {
        return detail::pickPointer(maxInA, blockA->nodes, blockB->nodes);
    }
    const Node* otherNodes() const {
        return detail::pickPointer(maxInA, blockB->nodes, blockA->nodes);
    }
    yxSize maxPos() const { return detail::pick(maxInA, posA, posB); }
    // x: the value just above the cut in A, y: the same in B.
    void candidatesAbove(T& x, T& y) const {
        x = a(blockA->nodes[posA].next);
        y = b(blockB->nodes[posB].next);
    }
    // x: the value below the cut in the list holding maxTaken, whose position is returned;
    // y: the other list's value at the cut.
    yxSize candidatesBelow(T& x, T& y) const {
        const Node* P = maxNodes();
        const yxSize i = P[maxPos()].prev;
        x = P[i].value;
        y = otherNodes()[otherPos()].value;
        return i;
    }
    yxSize otherPos() const { return detail::pick(maxInA, posB, posA); }
    T a(yxSize i) const { return blockA->nodes[i].value; }
    T b(yxSize i) const { return blockB->nodes[i].value; }
};

}  // namespace rollmid
