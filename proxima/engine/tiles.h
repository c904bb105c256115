// Pair values by tiles: a block of X columns against a group of consecutive queries. This is
// the only place the skeletons get pair values from.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "proxima/engine/lanes.h"
#include "yx/array.h"

namespace quant { namespace proxima {

// X columns per tile: about 32 KiB of X, so that a block stays in the core's cache while every
// query group of a compute call passes over it.
template <class T>
yxSize columnBlock(yxSize nDims) {
    const std::size_t bytes = static_cast<std::size_t>(std::max<yxSize>(nDims, 1)) * sizeof(T);
    const std::size_t cols = std::clamp<std::size_t>((32u << 10) / bytes, 16, 1024);
    return static_cast<yxSize>(cols & ~std::size_t(lanes::kTileCols - 1));
}

// Evaluates tiles of one family for one compute call; owns the call's scratch.
template <class M>
class TileEval {
public:
    using T = typename M::Value;

    TileEval(const M& metric, const T* xData, const T* yData, yxSize nDims)
        : metric_(metric), scratch_(nDims), x_(xData), y_(yData), d_(nDims) {
        if constexpr (M::kLanes) {
            pack_.resize(static_cast<std::size_t>(lanes::maxQueries<T>()) * nDims);
            avx2_ = lanes::haveAvx2();
        }
    }

    // tile[q * ldt + jj] = post(v) for v the pair value of X column j0 + jj and Y column
    // i0 + q, for jj < nj and q < nq.
    template <class Post>
    void operator()(yxSize j0, yxSize nj, yxSize i0, yxSize nq, T* tile, std::size_t ldt,
                    const Post& post) {
        const T* x = x_ + static_cast<std::size_t>(j0) * d_;
        const T* y = y_ + static_cast<std::size_t>(i0) * d_;
        if constexpr (M::kLanes) {
            if (avx2_)
                lanes::tileAvx2(metric_, x, y, d_, nj, nq, tile, ldt, pack_.data(), post);
            else
                lanes::tileBaseline(metric_, x, y, d_, nj, nq, tile, ldt, pack_.data(), post);
        } else {
            for (yxSize q = 0; q < nq; ++q) {
                const T* yq = y + static_cast<std::size_t>(q) * d_;
                T* row = tile + q * ldt;
                for (yxSize jj = 0; jj < nj; ++jj)
                    row[jj] = post(metric_.pair(x + static_cast<std::size_t>(jj) * d_, yq, d_,
                                                j0 + jj, i0 + q, scratch_));
            }
        }
        if constexpr (M::kSettled) settle(j0, nj, i0, nq, tile, ldt, post);
    }

private:
    // Every mode gets its values here, so this one pass applies the family's settled pairs
    // to all three.
    template <class Post>
    void settle(yxSize j0, yxSize nj, yxSize i0, yxSize nq, T* tile, std::size_t ldt,
                const Post& post) const {
        for (yxSize q = 0; q < nq; ++q) {
            T* row = tile + q * ldt;
            for (yxSize jj = 0; jj < nj; ++jj) {
                T v;
                if (metric_.settled(j0 + jj, i0 + q, v)) row[jj] = post(v);
            }
        }
    }

    M metric_;
    typename M::Scratch scratch_;
    const T* x_;
    const T* y_;
    yxSize d_;
    std::vector<T> pack_;
    bool avx2_ = false;
};

}}  // namespace quant::proxima
