/*
 * Checks a run-time metric code and row count, then computes condensed distances by one of two
 * routes: an engine-only family goes straight to engineCondensed, while the others are packed into
 * a Call in condensed mode and sent through dispatch.
 */
#include "proxima/entry/condensed_api.h"

#include <stdexcept>

#include "proxima/entry/call.h"
#include "proxima/entry/codes.h"
#include "proxima/entry/dispatch.h"
#include "proxima/entry/reference_api.h"

namespace quant { namespace proxima {

template <class T>
void condensedDistances(const std::string& code, const T* x, yxSize n, yxSize rows, yxSize d,
                        const T* arg, double exponent, T* out) {
    Call<T> c;
    c.metric = metricCode(code.c_str());
    if (c.metric.family == Family::None)
        throw std::invalid_argument("unknown metric code '" + code + "'");
    if (rows > n) throw std::invalid_argument("more rows than points");
    // The engine-only families are chosen where their references are; the module's by dispatch.
    if (c.metric.engineOnly) {
        engineCondensed(code, x, n, rows, d, arg, exponent, out);
        return;
    }
    // The same points serve as both sides, and ny carries the number of query rows. With n = 4 and
    // rows = 2 the output holds 2 * 4 - 3 = 5 values, for pairs (0,1), (0,2), (0,3), (1,2) and
    // (1,3).
    c.x = c.y = x;
    c.nx = n;
    c.ny = rows;
    c.d = d;
    c.exponent = static_cast<T>(exponent);
    c.arg = arg;
    c.mode = Mode::Condensed;
    c.cls = sizeof(T) == sizeof(float) ? yxSINGLE_CLASS : yxDOUBLE_CLASS;
    c.dist = out;
    dispatch(c);
}

template void condensedDistances(const std::string&, const float*, yxSize, yxSize, yxSize,
                                 const float*, double, float*);
template void condensedDistances(const std::string&, const double*, yxSize, yxSize, yxSize,
                                 const double*, double, double*);

}}  // namespace quant::proxima
