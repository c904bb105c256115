// Per-column NaN flags for the families whose kernels compare coordinates instead of doing
// arithmetic on them (a NaN would not reach their result by itself).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "yx/array.h"

namespace quant { namespace proxima {

// The flag of a column holding a NaN: the quiet NaN with the sign bit set.
template <class T>
T flagNaN() {
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    const Bits bits = sizeof(T) == 8 ? Bits(0xFFF8000000000000ull) : Bits(0xFFC00000u);
    T v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// flags[c] = 0 for a column of the d-by-n block without NaN, flagNaN for one with. Data without
// any NaN is settled by one linear scan.
template <class T>
void markNaNColumns(yxSize n, const T* data, yxSize d, T* flags) {
    const auto isNaN = [](T v) { return v != v; };
    std::fill(flags, flags + n, T(0));
    const std::size_t total = static_cast<std::size_t>(n) * d;
    if (std::none_of(data, data + total, isNaN)) return;
    for (yxSize c = 0; c < n; ++c) {
        const T* col = data + static_cast<std::size_t>(c) * d;
        if (std::any_of(col, col + d, isNaN)) flags[c] = flagNaN<T>();
    }
}

// The flags of X and Y in host memory for the duration of one launch.
template <class T>
class NaNFlags {
public:
    NaNFlags(const T* x, yxSize nx, const T* y, yxSize ny, yxSize d)
        : x_(static_cast<T*>(yxCalloc(nx, sizeof(T)))),
          y_(static_cast<T*>(yxCalloc(ny, sizeof(T)))) {
        markNaNColumns(nx, x, d, x_.get());
        markNaNColumns(ny, y, d, y_.get());
    }
    ~NaNFlags() {
        x_.reset();
        y_.reset();
    }

    const T* x() const { return x_.get(); }
    const T* y() const { return y_.get(); }

private:
    struct HostFree {
        void operator()(T* p) const { yxFree(p); }
    };
    std::unique_ptr<T, HostFree> x_;
    std::unique_ptr<T, HostFree> y_;
};

}}  // namespace quant::proxima
