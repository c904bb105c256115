// Pair values by tiles: a block of X columns against a group of consecutive queries. This is
// the only place the skeletons get pair values from.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "common/isa.h"
#include "proxima/engine/lanes.h"
#include "yx/array.h"

namespace quant { namespace proxima {

// Queries whose tiles are computed together (one packing of them serves every X block): up to
// kQueryGroup, fewer for very long points, whose packed coordinates would outgrow a core's cache.
constexpr yxSize kQueryGroup = 64;

inline yxSize queryGroup(yxSize nDims) {
    // A packed query holds each coordinate as a whole vector.
    const std::size_t bytes = std::size_t(std::max<yxSize>(nDims, 1)) * lanes::kMaxBytes;
    return static_cast<yxSize>(std::clamp<std::size_t>((512u << 10) / bytes, 1, kQueryGroup));
}

// X columns per tile: about 32 KiB of X, so that a block stays in the core's cache while a
// query group passes over it; a whole number of the widest panels.
template <class T>
yxSize columnBlock(yxSize nDims) {
    const std::size_t bytes = static_cast<std::size_t>(std::max<yxSize>(nDims, 1)) * sizeof(T);
    const std::size_t panel = lanes::maxPanel<T>();
    const std::size_t cols = std::clamp<std::size_t>((32u << 10) / bytes, panel, 1024);
    return static_cast<yxSize>(cols - cols % panel);
}

// Evaluates the tiles of one family within one compute call and owns the call's scratch:
// setQueries chooses up to queryGroup consecutive queries, then each call of operator() gives
// their values against one block of X columns.
template <class M>
class TileEval {
public:
    using T = typename M::Value;

    // Blocks of at most maxColumns X columns (columnBlock by default), groups of at most
    // maxQueries queries (queryGroup by default).
    TileEval(const M& metric, const T* xData, const T* yData, yxSize nDims, yxSize maxColumns = 0,
             yxSize maxQueries = 0)
        : metric_(metric), scratch_(nDims), x_(xData), y_(yData), d_(nDims) {
        if (maxColumns == 0) maxColumns = columnBlock<T>(nDims);
        if (maxQueries == 0) maxQueries = queryGroup(nDims);
        if constexpr (M::kLanes) {
            // The packed queries hold the lanes of the variant that isa::pick calls below.
            lanes_ = lanes::lanesOf<T>(yx::isa::wide());
            ypack_.resize(static_cast<std::size_t>(maxQueries) * nDims * lanes_);
            xpack_.resize(static_cast<std::size_t>(maxColumns) * nDims);
        }
    }

    // Packing waits for the first tile: a sweep with estimates may need none, or few.
    void setQueries(yxSize i0, yxSize nq) {
        i0_ = i0;
        nq_ = nq;
        packed_ = false;
    }

    // tile[q * ldt + jj] = post(v) for v the pair value of X column j0 + jj and Y column
    // i0 + q, for jj < nj (at most one column block) and q < nq.
    template <class Post>
    void operator()(yxSize j0, yxSize nj, T* tile, std::size_t ldt, const Post& post) {
        const T* x = x_ + static_cast<std::size_t>(j0) * d_;
        if constexpr (M::kLanes) {
            if (!packed_)
                lanes::packQueries(y_ + static_cast<std::size_t>(i0_) * d_, d_, nq_, lanes_,
                                   ypack_.data());
            packed_ = true;
            const auto tiles = yx::isa::pick(&lanes::tileWide<M, Post>, &lanes::tileBase<M, Post>);
            tiles(metric_, x, d_, nj, xpack_.data(), ypack_.data(), nq_, tile, ldt, post);
        } else {
            const T* y = y_ + static_cast<std::size_t>(i0_) * d_;
            for (yxSize q = 0; q < nq_; ++q) {
                const T* yq = y + static_cast<std::size_t>(q) * d_;
                T* row = tile + q * ldt;
                for (yxSize jj = 0; jj < nj; ++jj)
                    row[jj] = post(metric_.pair(x + static_cast<std::size_t>(jj) * d_, yq, d_,
                                                j0 + jj, i0_ + q, scratch_));
            }
        }
        if constexpr (M::kSettled) settle(j0, nj, tile, ldt, post);
    }

    // post(v) for the one pair of X column j and query i0 + q: the same operations in the same
    // order as a tile's lane of that pair, so the same bits.
    template <class Post>
    T one(yxSize j, yxSize q, const Post& post) {
        const T* x = x_ + static_cast<std::size_t>(j) * d_;
        const T* y = y_ + static_cast<std::size_t>(i0_ + q) * d_;
        T v;
        if constexpr (M::kLanes) {
            T acc = 0;
            for (yxSize c = 0; c < d_; ++c) metric_.step(acc, x[c], y[c], c);
            v = metric_.finish(acc);
        } else {
            v = metric_.pair(x, y, d_, j, i0_ + q, scratch_);
        }
        if constexpr (M::kSettled) {
            T settledValue;
            if (metric_.settled(j, i0_ + q, settledValue)) v = settledValue;
        }
        return post(v);
    }

private:
    // Every mode gets its values here, so this one pass applies the family's settled pairs
    // to all three.
    template <class Post>
    void settle(yxSize j0, yxSize nj, T* tile, std::size_t ldt, const Post& post) const {
        for (yxSize q = 0; q < nq_; ++q) {
            T* row = tile + q * ldt;
            for (yxSize jj = 0; jj < nj; ++jj) {
                T v;
                if (metric_.settled(j0 + jj, i0_ + q, v)) row[jj] = post(v);
            }
        }
    }

    M metric_;
    typename M::Scratch scratch_;
    const T* x_;
    const T* y_;
    yxSize d_;
    yxSize i0_ = 0;
    yxSize nq_ = 0;
    yxSize lanes_ = 0;
    bool packed_ = false;
    std::vector<T> xpack_;
    std::vector<T> ypack_;
};

}}  // namespace quant::proxima
