// The bounded heap of the nearest-K mode and the writer of one output column.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <vector>

#include "proxima/engine/lanes.h"
#include "proxima/engine/record.h"

namespace quant { namespace proxima {

// The k least records offered so far for one query. Below capacity the records stay in arrival
// order; from the moment the capacity is reached they are kept in one of two ways:
//  - small k: a max-heap under the record order, so the first record is the worst one kept;
//  - large k, where a heap's sift costs log k per entry: a buffer of up to 2k records, cut back
//    to its k least by a selection whenever it fills, with the k-th of them as the bar of later
//    entries. The bar is the worst of the k least offered until the last cut: every record above
//    it has k records below it and cannot be among the final k, so both keep the same records.
template <class T>
class KNNHeap {
public:
    using Record = idxDistProxima<T>;

    // From this k on the records are kept in a buffer.
    static constexpr yxSize kBufferLeast = 16;

    explicit KNNHeap(yxSize k) : capacity_(k), buffered_(k >= kBufferLeast) {
        items_.reserve(buffered_ ? 2 * std::size_t(k) : k);
    }

    void clear() {  // keeps the storage for the next query
        items_.clear();
        barred_ = false;
    }

    // Once full, only a value below worst() can enter (see push).
    bool full() const { return buffered_ ? barred_ : items_.size() == capacity_; }
    T worst() const { return buffered_ ? bar_.dist : items_.front().dist; }

    // Candidates arrive in increasing column order, so the strict test keeps the smaller
    // columns among equal values, and a full heap admits no NaN.
    void push(const Record& r) {
        assert(capacity_ > 0);
        if (!full()) {
            items_.push_back(r);
            if (items_.size() == capacity_) {
                if (buffered_)
                    cut();
                else if (capacity_ >= 2)
                    std::make_heap(items_.begin(), items_.end());
            }
        } else if (buffered_) {
            if (!(r < bar_)) return;
            items_.push_back(r);
            if (items_.size() == 2 * std::size_t(capacity_)) cut();
        } else if (r < items_.front()) {
            std::pop_heap(items_.begin(), items_.end());
            items_.back() = r;
            std::push_heap(items_.begin(), items_.end());
        }
    }

    // Offers v[0 .. n) as the columns first, first + 1, ..., which follow every column offered
    // before. Once the heap is full only a value below the worst kept one can enter, so the
    // values in between are passed over by a vector scan.
    void offer(const T* v, yxSize n, yxSize first) {
        yxSize j = 0;
        for (; j < n && !full(); ++j) push({v[j], first + j});
        while (j < n) {
            const T bound = worst();
            if (bound == bound) {  // a number: skip to the next value below it
                j = lanes::findFirst<true>(v, j, n, bound);
                if (j == n) break;
            }
            push({v[j], first + j});
            ++j;
        }
    }

    // The k least (all of them when fewer were offered), ascending in the record order, in place.
    void sort() {
        if (buffered_) {
            if (items_.size() > capacity_) cut();
            std::sort(items_.begin(), items_.end());
        } else if (items_.size() < capacity_) {
            std::sort(items_.begin(), items_.end());
        } else {
            std::sort_heap(items_.begin(), items_.end());
        }
    }

    const std::vector<Record>& items() const { return items_; }

private:
    // Keeps the k least records, the k-th of them as the bar.
    void cut() {
        const auto kth = items_.begin() + (capacity_ - 1);
        std::nth_element(items_.begin(), kth, items_.end());
        bar_ = *kth;
        barred_ = true;
        items_.resize(capacity_);
    }

    yxSize capacity_;
    bool buffered_;
    bool barred_ = false;
    Record bar_{};
    std::vector<Record> items_;
};

// Sorts the heap and writes its k records into column i of D (the ranking values, as they are)
// and, when idxOut is given, of I (1-based X columns).
template <class T>
void writeKNNColumn(KNNHeap<T>& heap, yxSize k, yxSize i, T* distOut, double* idxOut) {
    heap.sort();
    const auto& items = heap.items();
    assert(items.size() == k);
    const std::size_t col = static_cast<std::size_t>(i) * k;
    for (yxSize r = 0; r < k; ++r) distOut[col + r] = items[r].dist;
    if (idxOut)
        for (yxSize r = 0; r < k; ++r) idxOut[col + r] = static_cast<double>(items[r].idx + 1u);
}

}}  // namespace quant::proxima
