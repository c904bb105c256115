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
// order; from the moment the capacity is reached they form a max-heap under the record order,
// so the first record is the worst one kept.
template <class T>
class KNNHeap {
public:
    using Record = idxDistProxima<T>;

    explicit KNNHeap(yxSize k) : capacity_(k) { items_.reserve(k); }

    void clear() { items_.clear(); }  // keeps the storage for the next query

    // Once full, only a value below worst() can enter (see push).
    bool full() const { return items_.size() == capacity_; }
    T worst() const { return items_.front().dist; }

    // Candidates arrive in increasing column order, so the strict test keeps the smaller
    // columns among equal values, and a full heap admits no NaN.
    void push(const Record& r) {
        assert(capacity_ > 0);
        if (items_.size() < capacity_) {
            items_.push_back(r);
            if (items_.size() == capacity_ && capacity_ >= 2)
                std::make_heap(items_.begin(), items_.end());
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
        for (; j < n && items_.size() < capacity_; ++j) push({v[j], first + j});
        while (j < n) {
            const T worst = items_.front().dist;
            if (worst == worst) {  // a number: skip to the next value below it
                j = lanes::findFirst<true>(v, j, n, worst);
                if (j == n) break;
            }
            push({v[j], first + j});
            ++j;
        }
    }

    // Ascending in the record order, in place.
    void sort() {
        if (items_.size() < capacity_)
            std::sort(items_.begin(), items_.end());
        else
            std::sort_heap(items_.begin(), items_.end());
    }

    const std::vector<Record>& items() const { return items_; }

private:
    yxSize capacity_;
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
