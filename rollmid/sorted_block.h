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
#include <limits>
#include <memory>
#include <new>

#include "yx/array.h"

namespace rollmid {

template <class T>
class SortedBlock {
public:
    // Arrays are sized from K alone. They are left uninitialised: every entry is written before
    // it is read, and an oversized K fails in the allocation itself instead of while the pages
    // are being filled.
    SortedBlock(yxSize K, bool zeroPadding) : zeroPad(zeroPadding), capacity(K) {
        // List positions run up to K+1 and must fit the 32-bit index type.
        if (K > std::numeric_limits<yxSize>::max() - 1) throw std::bad_alloc();
        const std::size_t nodes = std::size_t(K) + 2;
        const std::size_t slots = std::size_t(K);
        valueStore_.reset(new T[nodes + slots]);
        indexStore_.reset(new yxSize[2 * nodes + 2 * slots]);
        values = valueStore_.get();
        raw = values + nodes;
        prev = indexStore_.get();
        next = prev + nodes;
        listPos = next + nodes;
        order = listPos + slots;
        values[0] = values[nodes - 1] = nan();
        prev[0] = 0;
        next[nodes - 1] = yxSize(nodes - 1);
        tail = yxSize(nodes - 1);
    }

    static T nan() { return std::numeric_limits<T>::quiet_NaN(); }

    // Start of a fiber. With zero padding the block stands for the K positions before the
    // fiber: K linked zeros, all of them to be removed and none to be added.
    void reset() {
        nonNanCount = count = limit = addCursor = removeCursor = 0;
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
        nonNanCount = count = 0;
        limit = yxSize(std::min<std::uint64_t>(capacity, (span - offset) / stride));
        const yxSize base = zeroPad ? capacity : limit;
        for (yxSize a = 0; a < limit; ++a) {
            const T x = fiber[offset];
            raw[count] = x;
            if (std::isnan(x)) {
                order[base + nonNanCount - count - 1] = count;
            } else {
                order[nonNanCount] = count;
                ++nonNanCount;
            }
            ++count;
            offset += stride;
        }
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
        const T* r = raw;
        std::sort(order, order + nonNanCount, [r](yxSize x, yxSize y) { return r[x] < r[y]; });
        for (yxSize i = 0; i < count; ++i) {
            listPos[order[i]] = i + 1;
            values[i + 1] = raw[order[i]];
        }
    }

    void linkAll() {
        head = 0;
        tail = count + 1;
        for (yxSize i = 0; i <= count; ++i) {
            prev[i + 1] = i;
            next[i] = i + 1;
        }
        prev[head] = head;
        next[tail] = tail;
        values[head] = values[tail] = nan();
    }

    // Empties the list in reverse arrival order; addNext relinks in arrival order.
    void unlinkAll() {
        for (yxSize a = count; a-- > 0;) {
            const yxSize s = listPos[a];
            next[prev[s]] = next[s];
            prev[next[s]] = prev[s];
        }
    }

    yxSize removeOldest() {
        const yxSize s = listPos[removeCursor];
        ++removeCursor;
        next[prev[s]] = next[s];
        prev[next[s]] = prev[s];
        if (!std::isnan(values[s])) --nonNanCount;
        --count;
        return s;
    }

    yxSize addNext() {
        const yxSize s = listPos[addCursor];
        ++addCursor;
        next[prev[s]] = s;
        prev[next[s]] = s;
        if (!std::isnan(values[s])) ++nonNanCount;
        ++count;
        return s;
    }

    bool zeroPad;
    T* values = nullptr;     // node values by list position; NaN at head and tail
    yxSize* prev = nullptr;  // K+2 entries
    yxSize* next = nullptr;  // K+2 entries
    yxSize nonNanCount = 0;
    yxSize count = 0;        // linked values (while loading: values loaded so far)
    yxSize limit = 0;        // values in the block, zero pads included
    yxSize head = 0;
    yxSize tail = 0;
    yxSize* listPos = nullptr;  // arrival index -> list position
    T* raw = nullptr;           // values in arrival order
    yxSize* order = nullptr;    // arrival indices in list order
    yxSize capacity;
    yxSize addCursor = 0;
    yxSize removeCursor = 0;

private:
    std::unique_ptr<T[]> valueStore_;       // values, then raw
    std::unique_ptr<yxSize[]> indexStore_;  // prev, next, listPos, order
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
        const yxSize i = blockA->next[posA];
        const yxSize j = blockB->next[posB];
        const T bj = b(j);
        if (bj > a(i) || std::isnan(bj)) {
            posA = i;
            maxInA = true;
        } else {
            posB = j;
            maxInA = false;
        }
        ++taken;
    }

    // Gives back the largest taken value.
    void stepDown() {
        if (maxInA) {
            posA = blockA->prev[posA];
            maxInA = posA != blockA->head && !(b(posB) > a(posA));
        } else {
            posB = blockB->prev[posB];
            maxInA = posB == blockB->head || a(posA) > b(posB);
        }
        --taken;
    }

    T maxTaken() const { return maxInA ? a(posA) : b(posB); }

    T minUntaken() const {
        const T x = a(blockA->next[posA]);
        const T y = b(blockB->next[posB]);
        return (x < y || std::isnan(y)) ? x : y;
    }

    // The largest taken value but one.
    T secondTaken() const {
        if (maxInA) {
            const yxSize i = blockA->prev[posA];
            return (i != blockA->head && !(a(i) < b(posB))) ? a(i) : b(posB);
        }
        const yxSize i = blockB->prev[posB];
        return (i != blockB->head && !(b(i) < a(posA))) ? b(i) : a(posA);
    }

    // After blockA unlinked list position s. A node keeps its links when unlinked, so prev[s]
    // is the largest remaining taken value of A.
    void onRemove(yxSize s) {
        if (s < posA) {
            --taken;
        } else if (s == posA) {
            --taken;
            posA = blockA->prev[s];
            if (maxInA) maxInA = posB == blockB->head || a(posA) > b(posB);
        }
    }

    // After blockB linked list position s. A value linked just above posB that is smaller than
    // the largest taken value (in A) must be taken to keep the cut ordered.
    void onAdd(yxSize s) {
        if (s < posB) {
            ++taken;
        } else if (maxInA && s == blockB->next[posB] && a(posA) > b(s)) {
            posB = s;
            ++taken;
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
    T a(yxSize i) const { return blockA->values[i]; }
    T b(yxSize i) const { return blockB->values[i]; }
};

}  // namespace rollmid
