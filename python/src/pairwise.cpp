// yx._yx.proxima_condensed(code, X, arg, out): proxima's distances of the points X (n, d) to
// themselves, each pair once, into out in the condensed layout of scipy's pdist; computed in the
// front's process with the GIL released. arg: the code's metric argument (None, the exponent,
// or an array of X's dtype, a matrix read by columns), as the module reads it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "proxima/entry/codes.h"
#include "proxima/entry/condensed_api.h"
#include "stoppable.h"

namespace py = pybind11;
namespace qp = quant::proxima;

namespace {

// Pair coordinates of one piece of rows, between two looks for a Ctrl-C.
constexpr std::size_t kPieceWork = std::size_t(1) << 28;

template <class T>
void condensedTyped(const std::string& code, const py::array& X, const py::object& arg,
                    py::array& out) {
    const std::size_t n = static_cast<std::size_t>(X.shape(0));
    const std::size_t d = static_cast<std::size_t>(X.shape(1));
    const qp::MetricCode& row = qp::metricCode(code.c_str());
    if (row.family == qp::Family::None) throw py::value_error("unknown metric code '" + code + "'");
    // The argument as the module reads it: a number for an exponent, else data of X's dtype.
    double exponent = 0;
    const T* argData = nullptr;
    py::array argArray;  // keeps a column-major copy alive
    if (row.arg == qp::ArgKind::Exponent) {
        exponent = arg.cast<double>();
    } else if (row.arg != qp::ArgKind::None) {
        // A matrix is read column by column, as the module reads its host array.
        const auto a = py::array_t<T, py::array::f_style>::ensure(arg);
        if (!a || !a.dtype().equal(X.dtype()))
            throw py::type_error("arg must be an array of X's dtype");
        if (static_cast<std::uint64_t>(a.size()) < qp::argValues(row.arg, static_cast<yxSize>(d)))
            throw py::value_error("arg holds fewer values than the metric reads");
        argArray = a;
        argData = a.data();
    }
    if (out.ndim() != 1 || !out.dtype().equal(X.dtype()) || !(out.flags() & py::array::c_style) ||
        !out.writeable() || static_cast<std::size_t>(out.shape(0)) != qp::condensedSize(n, n))
        throw py::value_error(
            "out must be a writeable contiguous vector of X's dtype with n * (n - 1) / 2 values");
    const T* x = static_cast<const T*>(X.data());
    T* dist = static_cast<T*>(out.mutable_data());
    yx::front::runStoppable([&](const std::function<bool()>& stopped) {
        for (std::size_t r0 = 0, rows = 0; r0 + 1 < n; r0 += rows) {
            const std::size_t rowWork = (n - r0 - 1) * std::max<std::size_t>(d, 1);
            rows = std::clamp<std::size_t>(kPieceWork / rowWork, 1, n - 1 - r0);
            qp::condensedDistances(code, x + r0 * d, static_cast<yxSize>(n - r0),
                                   static_cast<yxSize>(rows), static_cast<yxSize>(d), argData,
                                   exponent, dist + qp::condensedSize(n, r0));
            if (stopped && stopped()) return;
        }
    });
}

void condensed(const std::string& code, const py::array& X, const py::object& arg, py::array out) {
    if (X.ndim() != 2 || !(X.flags() & py::array::c_style))
        throw py::value_error("X must be a C-contiguous 2-D array with one point per row");
    constexpr auto most = std::numeric_limits<yxSize>::max();
    if (static_cast<std::uint64_t>(X.shape(0)) > most ||
        static_cast<std::uint64_t>(X.shape(1)) > most)
        throw py::value_error("X has more than 2**32 - 1 points or coordinates");
    if (X.dtype().equal(py::dtype::of<double>())) return condensedTyped<double>(code, X, arg, out);
    if (X.dtype().equal(py::dtype::of<float>())) return condensedTyped<float>(code, X, arg, out);
    throw py::type_error("X must be float64 or float32, not " +
                         py::str(X.dtype()).cast<std::string>());
}

}  // namespace

void definePairwise(py::module_& m) {
    m.def("proxima_condensed", &condensed, py::arg("code"), py::arg("X"), py::arg("arg"),
          py::arg("out"));
}
