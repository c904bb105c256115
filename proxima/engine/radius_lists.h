// The per-query result lists of the radius mode and their conversion into output cells.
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
// queries only, and the launcher turns them into cells after the parallel loop.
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

// Sorts list (query i) and stores it as 1-by-n rows into cell i of distCells (class cls) and,
// when idxCells is given, of idxCells (1-based X columns as doubles). Calling thread only.
template <class T>
void writeRadiusCells(RadiusList<T>& list, yxSize i, yxClassID cls, yxArray* distCells,
                      yxArray* idxCells) {
    if (!list.empty()) tbb::parallel_sort(list.begin(), list.end());
    const yxSize n = static_cast<yxSize>(list.size());
    yxArray* distRow = yxCreateNumericMatrix(1, n, cls, yxREAL);
    T* dist = static_cast<T*>(hostData(distRow));
    if (idxCells) {
        yxArray* idxRow = yxCreateNumericMatrix(1, n, yxDOUBLE_CLASS, yxREAL);
        double* idx = static_cast<double*>(hostData(idxRow));
        for (yxSize r = 0; r < n; ++r) {
            idx[r] = static_cast<double>(list[r].idx + 1u);
            dist[r] = list[r].dist;
        }
        yxSetCell(idxCells, i, idxRow);
    } else {
        for (yxSize r = 0; r < n; ++r) dist[r] = list[r].dist;
    }
    yxSetCell(distCells, i, distRow);
}

}}  // namespace quant::proxima
