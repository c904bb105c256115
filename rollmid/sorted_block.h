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
// the cost per position; it is a quicksort whose partition has no data-dependent branch, down to
// leaves of at most kLeaf values that are placed by counting comparisons across SIMD lanes.
// Only numbers are sorted, so every comparison is an ordinary total order.

constexpr yxSize kLeaf = 32;

// x when c holds, else y, without a branch: where the condition follows the data, compilers
// would otherwise emit a jump that mispredicts on every other value.
inline yxSize pick(bool c, yxSize x, yxSize y) { return y ^ ((x ^ y) & (0 - yxSize(c))); }

template <class T>
T pickValue(bool c, T x, T y) {
    using U = typename std::conditional<sizeof(T) == 8, std::uint64_t, std::uint32_t>::type;
    U ux, uy;
    std::memcpy(&ux, &x, sizeof x);
    std::memcpy(&uy, &y, sizeof y);
    const U r = uy ^ ((ux ^ uy) & (U(0) - U(c)));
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
};
template <>
struct Lanes<double, 32> {
    typedef double V __attribute__((vector_size(32)));
    typedef std::int64_t M __attribute__((vector_size(32)));
};
template <>
struct Lanes<float, 16> {
    typedef float V __attribute__((vector_size(16)));
    typedef std::int32_t M __attribute__((vector_size(16)));
};
template <>
struct Lanes<float, 32> {
    typedef float V __attribute__((vector_size(32)));
    typedef std::int32_t M __attribute__((vector_size(32)));
};

// rank[i] = the number of values below v[i] plus the number of values equal to it that come
// before it: v[i]'s index in ascending order. v holds m numbers and then NaN up to the next
// multiple of the lane count; NaN compares false, so the padding counts nowhere.
template <class T, int W>
__attribute__((always_inline)) inline void rankLeaf(const T* v, yxSize m, yxSize* rank,
                                                    yxSize* seen) {
    using V = typename Lanes<T, W>::V;
    using M = typename Lanes<T, W>::M;
    constexpr yxSize L = W / sizeof(T);
    for (yxSize i = 0; i < m; ++i) {
        const V x = V{} + v[i];
        M below{};
        for (yxSize j = 0; j < m; j += L) {
            V y;
            std::memcpy(&y, v + j, sizeof y);
            below -= (y < x);
        }
        std::int64_t r = 0;
        for (yxSize k = 0; k < L; ++k) r += below[k];
        rank[i] = yxSize(r);
        seen[i] = 0;
    }
    for (yxSize i = 0; i < m; ++i) rank[i] += seen[rank[i]]++;
}

template <class T>
void rankLeafNarrow(const T* v, yxSize m, yxSize* rank, yxSize* seen) {
    rankLeaf<T, 16>(v, m, rank, seen);
}

#if defined(__x86_64__) || defined(__i386__)
template <class T>
__attribute__((target("avx2"))) void rankLeafWide(const T* v, yxSize m, yxSize* rank,
                                                   yxSize* seen) {
    rankLeaf<T, 32>(v, m, rank, seen);
}
inline bool hasWideLanes() { return __builtin_cpu_supports("avx2"); }
#else
template <class T>
void rankLeafWide(const T* v, yxSize m, yxSize* rank, yxSize* seen) {
    rankLeaf<T, 16>(v, m, rank, seen);
}
inline bool hasWideLanes() { return false; }
#endif

// Ranks of at most kLeaf numbers: the caller fills v[0..m) and calls compute.
template <class T>
struct LeafRanks {
    static constexpr yxSize maxLanes = 32 / sizeof(T);
    T v[kLeaf + maxLanes];
    yxSize rank[kLeaf];
    yxSize seen[kLeaf];

    void compute(yxSize m, bool wide) {
        for (yxSize i = m; i < m + maxLanes; ++i) v[i] = std::numeric_limits<T>::quiet_NaN();
        if (wide) {
            rankLeafWide(v, m, rank, seen);
        } else {
            rankLeafNarrow(v, m, rank, seen);
        }
    }
};

// Sorts the m <= kLeaf nodes of src into out (which may be src).
template <class T>
void sortLeaf(const ListNode<T>* src, yxSize m, ListNode<T>* out, bool wide) {
    LeafRanks<T> r;
    ListNode<T> sorted[kLeaf];
    for (yxSize i = 0; i < m; ++i) r.v[i] = src[i].value;
    r.compute(m, wide);
    for (yxSize i = 0; i < m; ++i) sorted[r.rank[i]] = src[i];
    std::copy(sorted, sorted + m, out);
}

// Copies src[0..n) to dst with the nodes whose value satisfies below() first (in their order)
// and the others after them (in reverse order); returns the number of the former. Nothing read
// was just written, so the loop runs at the speed of a copy.
template <class T, class Below>
yxSize splitNodes(const ListNode<T>* src, yxSize n, ListNode<T>* dst, Below below) {
    yxSize lo = 0, hi = n;
    for (yxSize i = 0; i < n; ++i) {
        const ListNode<T> x = src[i];
        const bool b = below(x.value);
        hi -= !b;
        dst[pick(b, lo, hi)] = x;
        lo += b;
    }
    return lo;
}

// Quicksort that partitions back and forth between src and spare (the same n slots in two
// buffers) and leaves the result in out, which is one of the two.
template <class T>
void sortNodes(ListNode<T>* src, ListNode<T>* spare, ListNode<T>* out, yxSize n,
               unsigned depth, bool wide) {
    const auto byValue = [](const ListNode<T>& x, const ListNode<T>& y) {
        return x.value < y.value;
    };
    while (n > kLeaf) {
        if (depth == 0) {
            // Unlucky pivots: finish with a sort whose worst case is n log n.
            std::sort(src, src + n, byValue);
            if (src != out) std::copy(src, src + n, out);
            return;
        }
        --depth;
        const T x = src[0].value, y = src[n / 2].value, z = src[n - 1].value;
        const T p = std::max(std::min(x, y), std::min(std::max(x, y), z));
        yxSize j = splitNodes(src, n, spare, [p](T v) { return v < p; });
        if (j == 0) {
            // Nothing is below the pivot, so the values equal to it are the smallest ones and
            // are done once in place; runs of equal values cost one pass.
            j = splitNodes(src, n, spare, [p](T v) { return !(p < v); });
            if (spare != out) std::copy(spare, spare + j, out);
            ListNode<T>* const next = spare + j;
            spare = src + j;
            src = next;
            out += j;
            n -= j;
            continue;
        }
        // Recurse into the smaller part, so the stack stays logarithmic.
        if (j < n - j) {
            sortNodes(spare, src, out, j, depth, wide);
            ListNode<T>* const next = spare + j;
            spare = src + j;
            src = next;
            out += j;
            n -= j;
        } else {
            sortNodes(spare + j, src + j, out + j, n - j, depth, wide);
            std::swap(src, spare);
            n = j;
        }
    }
    if (n > 0) sortLeaf(src, n, out, wide);
}

// Sorts a[0..n) ascending by value (numbers only; equal values in any order), with spare as
// room for n nodes.
template <class T>
void sortByValue(ListNode<T>* a, ListNode<T>* spare, yxSize n, bool wide) {
    unsigned depth = 0;
    for (yxSize m = n; m > 1; m /= 2) depth += 2;
    sortNodes(a, spare, a, n, depth, wide);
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
        spareStore_.reset(new Node[slots]);
        indexStore_.reset(new yxSize[2 * slots]);
        nodes = nodeStore_.get();
        raw = rawStore_.get();
        spare = spareStore_.get();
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
            // The nodes double as the sort buffer: value and arrival index (in prev) together.
            for (yxSize i = 0; i < nonNanCount; ++i) {
                nodes[i + 1].value = raw[order[i]];
                nodes[i + 1].prev = order[i];
            }
            detail::sortByValue(nodes + 1, spare, nonNanCount, wideLanes_);
            for (yxSize i = 0; i < nonNanCount; ++i) listPos[nodes[i + 1].prev] = i + 1;
        }
        for (yxSize i = nonNanCount; i < count; ++i) {
            nodes[i + 1].value = raw[order[i]];
            listPos[order[i]] = i + 1;
        }
    }

    void linkAll() {
        head = 0;
        tail = count + 1;
        for (yxSize i = 0; i <= count; ++i) {
            nodes[i + 1].prev = i;
            nodes[i].next = i + 1;
        }
        nodes[head].prev = head;
        nodes[tail].next = tail;
        nodes[head].value = nodes[tail].value = nan();
    }

    // Empties the list in reverse arrival order; addNext relinks in arrival order.
    void unlinkAll() {
        for (yxSize a = count; a-- > 0;) {
            const Node& n = nodes[listPos[a]];
            nodes[n.prev].next = n.next;
            nodes[n.next].prev = n.prev;
        }
    }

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

    using Node = ListNode<T>;

    bool zeroPad;
    Node* nodes = nullptr;  // K+2 list positions; NaN values at head and tail
    yxSize nonNanCount = 0;
    yxSize count = 0;        // linked values (while loading: values loaded so far)
    yxSize limit = 0;        // values in the block, zero pads included
    yxSize head = 0;
    yxSize tail = 0;
    yxSize* listPos = nullptr;  // arrival index -> list position
    T* raw = nullptr;           // values in arrival order
    yxSize* order = nullptr;    // arrival indices in list order
    Node* spare = nullptr;      // K nodes of room for the sort
    yxSize capacity;
    yxSize addCursor = 0;
    yxSize removeCursor = 0;
    // List positions up to lastNumber hold numbers, those after it NaN values: the NaN test of
    // a node needs no load of its value.
    yxSize lastNumber = 0;

private:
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

    bool wideLanes_;  // the CPU has 32-byte lanes for sorting
    std::unique_ptr<Node[]> nodeStore_;
    std::unique_ptr<T[]> rawStore_;
    std::unique_ptr<Node[]> spareStore_;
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

    // Takes the smallest untaken value; on equal candidates the one of B.
    void stepUp() {
        const yxSize i = blockA->nodes[posA].next;
        const yxSize j = blockB->nodes[posB].next;
        const T bj = b(j);
        const bool fromA = bj > a(i) || std::isnan(bj);
        posA = fromA ? i : posA;
        posB = fromA ? posB : j;
        maxInA = fromA;
        ++taken;
    }

    // Gives back the largest taken value.
    void stepDown() {
        if (maxInA) {
            posA = blockA->nodes[posA].prev;
            maxInA = posA != blockA->head && !(b(posB) > a(posA));
        } else {
            posB = blockB->nodes[posB].prev;
            maxInA = posB == blockB->head || a(posA) > b(posB);
        }
        --taken;
    }

    T maxTaken() const { return maxInA ? a(posA) : b(posB); }

    T minUntaken() const {
        const T x = a(blockA->nodes[posA].next);
        const T y = b(blockB->nodes[posB].next);
        return detail::pickValue((x < y) | std::isnan(y), x, y);
    }

    // The largest taken value but one.
    T secondTaken() const {
        if (maxInA) {
            const yxSize i = blockA->nodes[posA].prev;
            return (i != blockA->head && !(a(i) < b(posB))) ? a(i) : b(posB);
        }
        const yxSize i = blockB->nodes[posB].prev;
        return (i != blockB->head && !(b(i) < a(posA))) ? b(i) : a(posA);
    }

    // After blockA unlinked list position s. A node keeps its links when unlinked, so prev[s]
    // is the largest remaining taken value of A.
    void onRemove(yxSize s) {
        // Written without branches: whether s is at or below the cut follows the data.
        const bool atCut = s == posA;
        taken -= s <= posA;
        posA = detail::pick(atCut, blockA->nodes[s].prev, posA);
        const bool maxStays = (posB == blockB->head) | (a(posA) > b(posB));
        maxInA = maxInA & (!atCut | maxStays);
    }

    // After blockB linked list position s. A value linked just above posB that is smaller than
    // the largest taken value (in A) must be taken to keep the cut ordered.
    void onAdd(yxSize s) {
        taken += s < posB;
        const bool take = (s == blockB->nodes[posB].next) & maxInA & (a(posA) > b(s));
        posB = detail::pick(take, s, posB);
        taken += take;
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
    T a(yxSize i) const { return blockA->nodes[i].value; }
    T b(yxSize i) const { return blockB->nodes[i].value; }
};

}  // namespace rollmid
