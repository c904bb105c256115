// The per-query result lists of the radius mode.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include <tbb/parallel_sort.h>

#include "proxima/engine/lanes.h"
#include "proxima/engine/record.h"
#include "yx/array.h"

namespace quant { namespace proxima {

// One query's admitted (distance, column) records; a job appends to the lists of its own
// queries only; after the parallel loop the launcher sorts each and copies it out.
template <class T>
using RadiusList = std::vector<idxDistProxima<T>>;
template <class T>
using RadiusLists = std::vector<RadiusList<T>>;

// Appends (v[j], first + j) for every v[j] <= limit (never a NaN), in column order. Matches are
// rare, so the values in between are passed over by a vector scan.
template <class T>
void appendAdmitted(RadiusList<T>& list, const T* v, yxSize n, yxSize first, T limit) {
    for (yxSize j = lanes::findFirst<false>(v, 0, n, limit); j < n;
         j = lanes::findFirst<false>(v, j + 1, n, limit))
        list.push_back({v[j], first + j});
}

// Puts a query's records in the record order (idxDistProxima), in place.
template <class T>
void sortRadiusList(RadiusList<T>& list) {
    if (!list.empty()) tbb::parallel_sort(list.begin(), list.end());
}

}}  // namespace quant::proxima
