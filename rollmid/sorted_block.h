// The sorted blocks of the long-window family.
//
// A fiber is cut into consecutive blocks of K values. A SortedBlock holds one block, sorted once
// when the window first reaches it (block_sort.h) and kept as a doubly linked list over fixed
// list positions: position 0 (`head`) and `tail` are NaN sentinels, positions 1..`limit` hold
// the block's values in ascending order (numbers first, NaN values last). While the window
// slides over the next K positions, the previous block only loses values (oldest first) and the
// current block only gains them (in arrival order), so at every step the window is exactly the
// linked values of the two blocks. Unlinking a node keeps its own links, and the current block's
// values come back in the exact reverse of the order in which they were unlinked after the
// sort, so a relinked node finds its neighbours still in place: linking and unlinking cost O(1)
// without any search.
//
// Invariants, between steps:
// - the values sit at their sorted list positions: arrival a at listPos[a], positions
//   1..lastNumber numbers in ascending order, the positions after them NaN values;
// - the linked positions are exactly listPos[a] for removeCursor <= a < addCursor, `count` of
//   them, `nonNanCount` of them numbers; they are linked from head to tail in ascending position
//   order, each node's prev naming the node whose next names it;
// - removeCursor <= addCursor <= limit <= K.
// The slide checks them (placementHolds, listHolds) at every block in debug builds.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "rollmid/block_sort.h"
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

template <class T>
class SortedBlock {
public:
    using Node = ListNode<T>;
    // The list starts at position 0 in every block; a constant, so that the cursors' tests
    // against it need no load.
    static constexpr yxSize head = 0;

    // Arrays are sized from K alone. They are left uninitialised: every entry is written before
    // it is read, and an oversized K fails in the allocation itself instead of while the pages
    // are being filled.
    SortedBlock(yxSize K, bool zeroPadding)
        : zeroPad_(zeroPadding), capacity_(K), rankLeaf_(detail::rankLeafKernel<T>()) {
        // List positions run up to K+1 and must fit the 32-bit index type.
        if (K > std::numeric_limits<yxSize>::max() - 1) throw std::bad_alloc();
        const std::size_t nNodes = std::size_t(K) + 2;
        const std::size_t slots = std::size_t(K);
        nodeStore_.reset(new Node[nNodes]);
        rawStore_.reset(new T[slots]);
        itemStore_.reset(new Item[2 * slots]);
        indexStore_.reset(new yxSize[2 * slots]);
        nodes_ = nodeStore_.get();
        raw_ = rawStore_.get();
        items_ = itemStore_.get();
        listPos_ = indexStore_.get();
        order_ = listPos_ + slots;
        nodes_[0].value = nodes_[nNodes - 1].value = nan();
        nodes_[0].prev = 0;
        nodes_[nNodes - 1].next = yxSize(nNodes - 1);
        tail_ = yxSize(nNodes - 1);
    }

    static T nan() { return std::numeric_limits<T>::quiet_NaN(); }

    // Makes this block the next one the steps fill: the next values of the fiber from `offset`
    // on (advanced past them), zeros beyond its end under zero padding, sorted and placed, and
    // the list emptied for relinking with nothing added or removed yet.
    void prepareNext(const T* fiber, yxSize stride, yxSize span, std::uint64_t& offset) {
        load(fiber, stride, span, offset);
        if (zeroPad_) padZeros();
        sortAndPlace();
        linkAndEmpty();
        nonNanCount_ = count_ = addCursor_ = removeCursor_ = 0;
    }

    // Start of a fiber. With zero padding the block stands for the K positions before the
    // fiber: K linked zeros, all of them to be removed and none to be added.
    void reset() {
        nonNanCount_ = count_ = limit_ = addCursor_ = removeCursor_ = lastNumber_ = 0;
        if (zeroPad_) {
            padZeros();
            sortAndPlace();
            linkAll();
            addCursor_ = capacity_;
        } else {
            linkAll();
        }
    }

    // Reads the next block of at most K fiber values from `offset` on and advances `offset`.
    // Numbers fill `order` from the front in arrival order, NaN values from the back, so the
    // sort only sees numbers.
    void load(const T* fiber, yxSize stride, yxSize span, std::uint64_t& offset) {
        limit_ = yxSize(std::min<std::uint64_t>(capacity_, (span - offset) / stride));
        const yxSize base = zeroPad_ ? capacity_ : limit_;
        // Local counters: the stores to raw and order could alias the fields.
        yxSize numbers = 0;
        for (yxSize a = 0; a < limit_; ++a) {
            const T x = fiber[offset];
            raw_[a] = x;
            if (std::isnan(x)) {
                order_[base + numbers - a - 1] = a;
            } else {
                order_[numbers] = a;
                ++numbers;
            }
            offset += stride;
        }
        nonNanCount_ = numbers;
        count_ = limit_;
    }

    // Zeros for the positions beyond the end of the fiber (or before its start).
    void padZeros() {
        while (count_ < capacity_) {
            raw_[count_] = T(0);
            order_[nonNanCount_] = count_;
            ++nonNanCount_;
            ++count_;
        }
        limit_ = capacity_;
    }

    // Sorts the numbers by value (equal values in any order) and gives every value its list
    // position.
    void sortAndPlace() {
        lastNumber_ = nonNanCount_;
        if (nonNanCount_ <= detail::kLeaf) {
            // Few numbers: each one's rank is its list position, no sort needed.
            detail::LeafRanks<T> r;
            for (yxSize i = 0; i < nonNanCount_; ++i) r.v[i] = raw_[order_[i]];
            r.compute(nonNanCount_, rankLeaf_);
            for (yxSize i = 0; i < nonNanCount_; ++i) {
                nodes_[r.rank[i] + 1].value = r.v[i];
                listPos_[order_[i]] = r.rank[i] + 1;
            }
        } else {
            detail::sortByValue(raw_, order_, nonNanCount_, items_, items_ + capacity_, rankLeaf_);
            for (yxSize i = 0; i < nonNanCount_; ++i) {
                nodes_[i + 1].value = detail::keyValue<T>(items_[i].key);
                listPos_[items_[i].arrival] = i + 1;
            }
        }
        for (yxSize i = nonNanCount_; i < count_; ++i) {
            nodes_[i + 1].value = raw_[order_[i]];
            listPos_[order_[i]] = i + 1;
        }
    }

    void linkAll() {
        linkEnds();
        for (yxSize i = 0; i <= count_; ++i) {
            nodes_[i + 1].prev = i;
            nodes_[i].next = i + 1;
        }
    }

    // Empties the list in reverse arrival order; addNext relinks in arrival order.
    void unlinkAll() {
        if (fitsOneWord()) {
            unlinkAllSmall();
            return;
        }
        for (yxSize a = count_; a-- > 0;) {
            const Node& n = nodes_[listPos_[a]];
            nodes_[n.prev].next = n.next;
            nodes_[n.next].prev = n.prev;
        }
    }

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
        return Steps{nodes_, listPos_,   count_,        nonNanCount_,
                     limit_, addCursor_, removeCursor_, lastNumber_};
    }

    void endSteps(const Steps& st) {
        count_ = st.count;
        nonNanCount_ = st.nonNanCount;
        addCursor_ = st.addCursor;
        removeCursor_ = st.removeCursor;
    }

    bool zeroPadded() const { return zeroPad_; }
    const Node* nodes() const { return nodes_; }  // K+2 list positions
    yxSize count() const { return count_; }       // linked values
    yxSize nonNanCount() const { return nonNanCount_; }
    yxSize tail() const { return tail_; }
    yxSize listPosition(yxSize arrival) const { return listPos_[arrival]; }

    // Whether the values sit at their sorted positions (block_sort.h); for debug checks.
    bool placementHolds() const {
        return detail::isSortedPlacement(raw_, listPos_, limit_, lastNumber_,
                                         [&](yxSize s) { return nodes_[s].value; });
    }

    // Whether the linked list is the one the counts and cursors describe; for debug checks,
    // O(K) with an allocation.
    bool listHolds() const {
        if (removeCursor_ > addCursor_ || addCursor_ > limit_ || limit_ > capacity_) return false;
        if (count_ != addCursor_ - removeCursor_) return false;
        std::vector<bool> linked(std::size_t(capacity_) + 2, false);
        yxSize n = 0, numbers = 0, p = head;
        for (yxSize s = nodes_[head].next; s != tail_; p = s, s = nodes_[s].next) {
            if (s <= p || s > tail_ || nodes_[s].prev != p) return false;
            linked[s] = true;
            ++n;
            numbers += s <= lastNumber_;
        }
        if (nodes_[tail_].prev != p || n != count_ || numbers != nonNanCount_) return false;
        for (yxSize a = removeCursor_; a < addCursor_; ++a) {
            if (!linked[listPos_[a]]) return false;
        }
        return true;
    }

private:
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

    bool fitsOneWord() const { return count_ <= 62; }  // positions 0 .. count+1 as 64 bits

    void linkEnds() {
        tail_ = count_ + 1;
        nodes_[head].prev = head;
        nodes_[tail_].next = tail_;
        nodes_[head].value = nodes_[tail_].value = nan();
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
        std::uint64_t arrived = (std::uint64_t(1) << head) | (std::uint64_t(1) << tail_);
        std::uint64_t mirrored =
            (std::uint64_t(1) << (63 - head)) | (std::uint64_t(1) << (63 - tail_));
        for (yxSize a = 0; a < count_; ++a) {
            const yxSize s = listPos_[a];
            const std::uint64_t bit = std::uint64_t(1) << s;
            const std::uint64_t mirroredBit = std::uint64_t(1) << (63 - s);
            nodes_[s].prev = yxSize(63 - __builtin_ctzll(mirrored & ~((mirroredBit << 1) - 1)));
            nodes_[s].next = yxSize(__builtin_ctzll(arrived & ~((bit << 1) - 1)));
            arrived |= bit;
            mirrored |= mirroredBit;
        }
        nodes_[head].next = tail_;
        nodes_[tail_].prev = head;
    }

    bool zeroPad_;
    Node* nodes_ = nullptr;  // K+2 list positions; NaN values at head and tail
    yxSize nonNanCount_ = 0;
    yxSize count_ = 0;  // linked values (while loading: values loaded so far)
    yxSize limit_ = 0;  // values in the block, zero pads included
    yxSize tail_ = 0;
    yxSize* listPos_ = nullptr;  // arrival index -> list position
    T* raw_ = nullptr;           // values in arrival order
    yxSize* order_ = nullptr;    // arrival indices in list order
    using Item = detail::SortItem<T>;
    Item* items_ = nullptr;  // 2K items of room for the sort
    yxSize capacity_;
    yxSize addCursor_ = 0;
    yxSize removeCursor_ = 0;
    // List positions up to lastNumber hold numbers, those after it NaN values: the NaN test of
    // a node needs no load of its value.
    yxSize lastNumber_ = 0;
    detail::RankLeafFn<T> rankLeaf_;  // the leaf ranking built for this CPU
    std::unique_ptr<Node[]> nodeStore_;
    std::unique_ptr<T[]> rawStore_;
    std::unique_ptr<Item[]> itemStore_;
    std::unique_ptr<yxSize[]> indexStore_;  // listPos, then order
};

}  // namespace rollmid
