// The k best values found so far for each query of a search whose tasks split X's columns among
// them: each task hands in the exact value of every pair it evaluates, so the k-th best of them
// is the k-th of the union of all tasks' pairs seen, not the worst of one task's own heap.
//
// The values come from distinct pairs (a task's columns are its own and each of its pairs is
// evaluated once), so once k have come in, the k-th smallest of them is at or above the k-th
// smallest of the whole result: every pair of the result lies at or below bound(q). A pair with a
// value strictly above it cannot enter; one equal to it still can (at an equal value the lower
// row wins), so a task skips only pairs at or above the next number up.
#pragma once

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "yx/array.h"

namespace quant { namespace proxima {

template <class T>
class SharedBests {
public:
    SharedBests(yxSize queries, yxSize k) : k_(k), slots_(new Slot[queries]) {}

    // The k-th smallest value handed in for query q, +inf until k have come in.
    T bound(yxSize q) const { return slots_[q].bound.load(std::memory_order_relaxed); }

    // Hands in the exact value v of one more pair of query q (each pair once). A NaN, or a value
    // at or above the bound, changes nothing.
    void offer(yxSize q, T v) {
        Slot& s = slots_[q];
        if (!(v < s.bound.load(std::memory_order_relaxed))) return;
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!(v < s.bound.load(std::memory_order_relaxed))) return;
        s.best.push_back(v);  // a max-heap of at most k values
        std::push_heap(s.best.begin(), s.best.end());
        if (s.best.size() > k_) {
            std::pop_heap(s.best.begin(), s.best.end());
            s.best.pop_back();
        }
        if (s.best.size() == k_) s.bound.store(s.best.front(), std::memory_order_relaxed);
    }

private:
    struct Slot {
        std::mutex mutex;
        std::vector<T> best;
        std::atomic<T> bound{std::numeric_limits<T>::infinity()};
    };
    std::size_t k_;
    std::unique_ptr<Slot[]> slots_;
};

}}  // namespace quant::proxima
