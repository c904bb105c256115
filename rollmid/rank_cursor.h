// Rank cursors of the long-window family: cuts through the merged order of two sorted blocks.
//
// A RankCursor is a cut through the merged ascending order of the two lists of the previous
// block A and the current block B (sorted_block.h): the values at or below (`posA`, `posB`) are
// "taken". It follows removals and additions in O(1) and moves one value up or down in O(1),
// which keeps it at a rank, such as the median's, as the window slides.
//
// Invariants, after every step of the slide:
// - posA is head or a linked position of A, posB the same of B;
// - taken is the number of linked values at or below posA in A plus those at or below posB in B;
// - no taken value is larger than an untaken linked value, NaN counting as larger than every
//   number: as the lists ascend, the values at posA and posB are no larger than the first
//   linked values above the cut in the other list;
// - while something is taken, maxInA says which list holds the largest taken value.
// The slide checks cutHolds at every step and takenCounted at every block in debug builds.
//
// Every comparison is an ordinary comparison in T, so a comparison with NaN is false; the NaN
// sentinels make the ends of both lists need no special case.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "rollmid/sorted_block.h"
#include "yx/array.h"

namespace rollmid {
namespace detail {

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
    return reinterpret_cast<P*>(
        selectBits(c, reinterpret_cast<std::uintptr_t>(x), reinterpret_cast<std::uintptr_t>(y)));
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

}  // namespace detail

template <class T>
class RankCursor {
public:
    RankCursor(SortedBlock<T>* previous, SortedBlock<T>* current)
        : blockA_(previous), blockB_(current) {}

    // Start of a fiber, before B is loaded. Under zero padding A holds K zeros, half of which
    // are taken, so the first query finds the cut already at the median of K values.
    void init() {
        maxInA_ = true;
        if (blockA_->zeroPadded()) {
            taken_ = posA_ = blockA_->nonNanCount() / 2;
        } else {
            taken_ = 0;
            posA_ = blockA_->head;
        }
        posB_ = blockB_->head;
    }

    // Takes the smallest untaken value; on equal candidates the one of B. Returns the new
    // maxTaken, which the comparison has loaded already.
    T stepUp() {
        const yxSize i = blockA_->nodes()[posA_].next;
        const yxSize j = blockB_->nodes()[posB_].next;
        const T ai = a(i);
        const T bj = b(j);
        const bool fromA = (bj > ai) | std::isnan(bj);
        posA_ = detail::pick(fromA, i, posA_);
        posB_ = detail::pick(fromA, posB_, j);
        maxInA_ = fromA;
        ++taken_;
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
        posA_ = detail::pick(maxInA_, p, posA_);
        posB_ = detail::pick(maxInA_, posB_, p);
        maxInA_ = maxInA_ == stays;
        --taken_;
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
        taken_ -= s <= posA_;
        if (s == posA_) {
            posA_ = blockA_->nodes()[s].prev;
            maxInA_ = maxInA_ && (posB_ == blockB_->head || a(posA_) > b(posB_));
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
        taken_ += s < posB_;
        const ListNode<T>& n = blockB_->nodes()[s];
        if (n.prev == posB_) {
            const bool take = maxInA_ & (a(posA_) > n.value);
            posB_ = detail::pick(take, s, posB_);
            taken_ += take;
        }
    }

    // The blocks exchanged roles. A is empty by then, so posA was head and becomes the new posB.
    void swapSides() {
        std::swap(posA_, posB_);
        maxInA_ = !maxInA_;
    }

    // One step towards target (= floor(N/2)) is always enough: a slide moves the cut by at most
    // one against the count of numbers. The even median is formed and rounded in T.
    T query(yxSize N, yxSize target) {
        if (taken_ < target) {
            stepUp();
        } else if (taken_ > target) {
            stepDown();
        }
        if (N % 2 == 1) return minUntaken();
        return (maxTaken() + minUntaken()) * T(0.5);
    }

    // How many values are taken.
    yxSize taken() const { return taken_; }

    // Makes the cursor one over these two blocks. The slide says so of its working copies, so
    // that the compiler shares one copy of the block pointers among the cursors.
    void bind(SortedBlock<T>* previous, SortedBlock<T>* current) {
        blockA_ = previous;
        blockB_ = current;
    }

    // Whether the cut is ordered where it stands, in O(1): posA and posB linked (or head), no
    // value at the cut larger than the other list's first value above it, maxInA naming the
    // larger of the two (either one on a tie). For debug checks at every step.
    bool cutHolds() const {
        const Node* A = blockA_->nodes();
        const Node* B = blockB_->nodes();
        const yxSize head = SortedBlock<T>::head;
        if ((posA_ != head && A[A[posA_].prev].next != posA_) ||
            (posB_ != head && B[B[posB_].prev].next != posB_)) {
            return false;
        }
        // NaN counts as larger than every number, a head (nothing taken) as smaller.
        const auto notAbove = [](bool xIsHead, T x, T y) {
            return xIsHead || std::isnan(y) || (!std::isnan(x) && !(x > y));
        };
        const T atA = A[posA_].value, atB = B[posB_].value;
        if (!notAbove(posA_ == head, atA, B[B[posB_].next].value) ||
            !notAbove(posB_ == head, atB, A[A[posA_].next].value)) {
            return false;
        }
        if (taken_ == 0) return posA_ == head && posB_ == head;
        return maxInA_ ? notAbove(posB_ == head, atB, atA) && posA_ != head
                       : notAbove(posA_ == head, atA, atB) && posB_ != head;
    }

    // Whether taken counts the linked values at or below the cut; for debug checks, O(K).
    bool takenCounted() const {
        return taken_ == linkedUpTo(blockA_->nodes(), posA_) + linkedUpTo(blockB_->nodes(), posB_);
    }

private:
    using Node = ListNode<T>;

    static yxSize linkedUpTo(const Node* list, yxSize pos) {
        yxSize n = 0;
        for (yxSize s = SortedBlock<T>::head; s != pos; s = list[s].next) ++n;
        return n;
    }

    yxSize taken_ = 0;
    SortedBlock<T>* blockA_;
    SortedBlock<T>* blockB_;
    yxSize posA_ = 0;
    yxSize posB_ = 0;
    bool maxInA_ = true;

    // The list holding the largest taken value and the other one, chosen without a branch.
    const Node* maxNodes() const {
        return detail::pickPointer(maxInA_, blockA_->nodes(), blockB_->nodes());
    }
    const Node* otherNodes() const {
        return detail::pickPointer(maxInA_, blockB_->nodes(), blockA_->nodes());
    }
    yxSize maxPos() const { return detail::pick(maxInA_, posA_, posB_); }
    // x: the value just above the cut in A, y: the same in B.
    void candidatesAbove(T& x, T& y) const {
        x = a(blockA_->nodes()[posA_].next);
        y = b(blockB_->nodes()[posB_].next);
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
    yxSize otherPos() const { return detail::pick(maxInA_, posB_, posA_); }
    T a(yxSize i) const { return blockA_->nodes()[i].value; }
    T b(yxSize i) const { return blockB_->nodes()[i].value; }
};

}  // namespace rollmid
