// X's distances to itself, each pair once, for a host program (the Python front) that chooses
// the family at run time: the code and argument as the module reads them.
#pragma once

#include <cstddef>
#include <string>

#include "yx/array.h"

namespace quant { namespace proxima {

// The number of pairs i < j of rows 0 .. rows - 1 of n points.
inline std::size_t condensedSize(std::size_t n, std::size_t rows) {
    return rows * n - rows * (rows + 1) / 2;
}

// Rows 0 .. rows - 1 (rows <= n) of the condensed distances of the n d-dimensional points x (one
// after the other) into out, condensedSize(n, rows) values: pair (i, j), i < j, is the value the
// module's all pairs gives for X column j and query i. arg: the data of the metric argument
// (weights, matrix: at least argValues of the code's kind), exponent: of "min".
// std::invalid_argument for an unknown code. A stop of the task group it runs in leaves out
// unfinished.
template <class T>
void condensedDistances(const std::string& code, const T* x, yxSize n, yxSize rows, yxSize d,
                        const T* arg, double exponent, T* out);

extern template void condensedDistances(const std::string&, const float*, yxSize, yxSize, yxSize,
                                        const float*, double, float*);
extern template void condensedDistances(const std::string&, const double*, yxSize, yxSize, yxSize,
                                        const double*, double, double*);

}}  // namespace quant::proxima
