// yx._yx.engine_pairs / engine_knn / engine_radius: the three modes of proxima's engine-only
// metric codes (codes.h rows with engineOnly), which no module call computes. Points are rows
// of C-contiguous float32 or float64 arrays of one dtype; the work runs with the GIL released,
// in pieces between which a Ctrl-C is seen (stoppable.h).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "proxima/engine/record.h"
#include "proxima/entry/codes.h"
#include "proxima/entry/reference_api.h"
#include "stoppable.h"

namespace py = pybind11;
namespace qp = quant::proxima;

namespace {

// Pairs per piece of work between two looks at a Ctrl-C.
constexpr std::uint64_t kPiecePairs = std::uint64_t(1) << 20;

// The row is returned by reference and Inputs keeps its address for the whole call, so it must
// come from storage that outlives the call. The list of names is put together from the code table
// only on the way to the error, so the message follows the table as rows are added.
const qp::MetricCode& engineRow(const std::string& code) {
    const qp::MetricCode& row = qp::metricCode(code.c_str());
    if (!row.engineOnly) {
        std::string names;
        for (const qp::MetricCode& m : qp::kMetricCodes)
            if (m.engineOnly) names += std::string(names.empty() ? "'" : ", '") + m.code + "'";
        throw py::value_error("code must be an engine-only code (" + names + "), not '" + code +
                              "'");
    }
    return row;
}

// Nothing is converted here: an array of another dtype or layout is refused, so the caller never
// pays for a hidden copy. The returned handle shares the caller's ndarray and holds a reference to
// it.
py::array points(const py::object& x, const char* what) {
    if (!py::isinstance<py::array>(x))
        throw py::type_error(std::string(what) + " must be an ndarray");
    py::array a = x.cast<py::array>();
    const bool floating =
        a.dtype().equal(py::dtype::of<float>()) || a.dtype().equal(py::dtype::of<double>());
    // Row i is later reached as data + i * d, which is right only without gaps between rows; a
    // Fortran-ordered matrix or a stepped slice such as X[:, ::2] therefore fails here.
    if (a.ndim() != 2 || !floating || !(a.flags() & py::array::c_style))
        throw py::type_error(std::string(what) +
                             " must be a C-contiguous 2-D float32 or float64 array");
    return a;
}

// The argument of a weighted code: d weights of the points' dtype; null for the others.
const void* weightsOf(const qp::MetricCode& row, const py::object& arg, const py::array& x) {
    if (row.arg != qp::ArgKind::Weights) {
        // An argument the code would not use raises instead of being ignored.
        if (!arg.is_none())
            throw py::value_error(std::string("code '") + row.code + "' takes no arg");
        return nullptr;
    }
    if (!py::isinstance<py::array>(arg)) throw py::type_error("arg must be an ndarray of weights");
    const py::array w = arg.cast<py::array>();
    // typed() casts this pointer to the points' own type and the kernels read w[c] for every c
    // below d, so a wrong dtype or a shorter array would be read as garbage or past its end.
    if (!w.dtype().equal(x.dtype()) || w.ndim() != 1 || w.shape(0) != x.shape(1) ||
        !(w.flags() & py::array::c_style))
        throw py::value_error("arg must be d contiguous weights of the points' dtype");
    // The local handle w ends here, but the pointer stays valid: the caller's argument object
    // still holds the array until the bound function returns.
    return w.data();
}

// What the three modes share once checked. The handles x and y keep the points' memory alive while
// the GIL is released; arg is only borrowed, from the Python argument of the running call.
struct Inputs {
    const qp::MetricCode* row;
    py::array x, y;  // reference points, queries
    const void* arg;
    yxSize d, nx, ny;
    bool single;
};

Inputs inputs(const std::string& code, const py::object& X, const py::object& Y,
              const py::object& arg) {
    // Braced initializers run left to right, so a bad code is reported before a bad X, and a bad X
    // before a bad Y.
    Inputs in{&engineRow(code), points(X, "X"), points(Y, "Y"), nullptr, 0, 0, 0, false};
    if (!in.x.dtype().equal(in.y.dtype())) throw py::type_error("X and Y must be of one dtype");
    // d is taken from X alone and then used to step through Y as well, so the two must agree.
    if (in.x.shape(1) != in.y.shape(1))
        throw py::value_error("X and Y must have the same number of columns");
    in.arg = weightsOf(*in.row, arg, in.x);
    in.d = static_cast<yxSize>(in.x.shape(1));
    in.nx = static_cast<yxSize>(in.x.shape(0));
    in.ny = static_cast<yxSize>(in.y.shape(0));
    // points() let only float32 and float64 through, so not single means double.
    in.single = in.x.dtype().equal(py::dtype::of<float>());
    return in;
}

// f(x, y, arg) as pointers of the inputs' precision.
template <class F>
void typed(const Inputs& in, F&& f) {
    if (in.single)
        f(static_cast<const float*>(in.x.data()), static_cast<const float*>(in.y.data()),
          static_cast<const float*>(in.arg));
    else
        f(static_cast<const double*>(in.x.data()), static_cast<const double*>(in.y.data()),
          static_cast<const double*>(in.arg));
}

// Query rows per piece: about kPiecePairs pairs, at least one row.
yxSize pieceRows(yxSize nx) {
    // With nx = 1000 a piece is 1048576 / 1000 = 1048 queries; with nx = 3000000 the quotient is 0
    // and is raised to 1, without which the loops over i0 would never advance. The inner max keeps
    // an empty X from dividing by zero.
    return static_cast<yxSize>(std::max<std::uint64_t>(1, kPiecePairs / std::max<yxSize>(nx, 1)));
}

py::array pairs(const std::string& code, const py::object& X, const py::object& Y,
                const py::object& arg, double exponent) {
    const Inputs in = inputs(code, X, Y, arg);
    py::array out(in.x.dtype(), {py::ssize_t(in.ny), py::ssize_t(in.nx)});
    // The output is allocated and its pointer taken while the GIL is still held; the work below
    // touches raw memory only.
    void* data = out.mutable_data();
    typed(in, [&](const auto* x, const auto* y, const auto* w) {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(x)>>;
        T* dist = static_cast<T*>(data);
        yx::front::runStoppable([&](const auto& stopped) {
            const yxSize rows = pieceRows(in.nx);
            for (yxSize i0 = 0; i0 < in.ny; i0 += rows) {
                if (stopped && stopped()) return;
                const yxSize m = std::min(rows, in.ny - i0);
                // The offsets are widened before multiplying because yxSize has 32 bits: row 70000
                // of a result with 70000 columns starts at element 4900000000, past 2^32.
                qp::engineAllPairs<T>(code, x, in.nx, y + std::size_t(i0) * in.d, m, in.d, w,
                                      exponent, dist + std::size_t(i0) * in.nx);
            }
        });
    });
    return out;
}

template <class T>
std::unique_ptr<qp::AnyReference<T>> referenceOf(const std::string& code, const Inputs& in,
                                                 const T* x, const T* w, double exponent) {
    auto ref = qp::makeReference<T>(code, in.d, w, exponent);
    ref->add(x, in.nx);
    return ref;
}

py::tuple knn(const std::string& code, const py::object& X, const py::object& Y, py::ssize_t k,
              const py::object& arg, double exponent, bool largest) {
    const Inputs in = inputs(code, X, Y, arg);
    if (k < 1 || static_cast<yxSize>(k) > in.nx)
        throw py::value_error("k must be from 1 to the number of points of X (" +
                              std::to_string(in.nx) + "), not " + std::to_string(k));
    py::array dist(in.x.dtype(), {py::ssize_t(in.ny), k});
    py::array_t<std::int64_t> rows({py::ssize_t(in.ny), k});
    void* distData = dist.mutable_data();
    std::int64_t* rowData = rows.mutable_data();
    const auto kk = static_cast<yxSize>(k);
    typed(in, [&](const auto* x, const auto* y, const auto* w) {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(x)>>;
        T* out = static_cast<T*>(distData);
        yx::front::runStoppable([&](const auto& stopped) {
            // Built once, ahead of the loop, and searched by every piece; the first look at a stop
            // comes after it.
            const auto ref = referenceOf<T>(code, in, x, w, exponent);
            const yxSize piece = pieceRows(in.nx);
            for (yxSize i0 = 0; i0 < in.ny; i0 += piece) {
                if (stopped && stopped()) return;
                const yxSize m = std::min(piece, in.ny - i0);
                // One offset serves both outputs, as each has kk entries per query: with kk = 5,
                // query 1048 starts at 5240.
                const std::size_t at = std::size_t(i0) * kk;
                ref->search(y + std::size_t(i0) * in.d, m, kk, largest, out + at, rowData + at);
            }
        });
    });
    return py::make_tuple(dist, rows);
}

py::tuple radius(const std::string& code, const py::object& X, const py::object& Y, double r,
                 const py::object& arg, double exponent) {
    const Inputs in = inputs(code, X, Y, arg);
    // Written as a negation so that a NaN radius is refused too; infinity passes.
    if (!(r >= 0)) throw py::value_error("radius must be 0 or more, not " + std::to_string(r));
    py::array_t<std::int64_t> lims(py::ssize_t(in.ny) + 1);
    // Their dtype or length is known only after the search, so they start as empty handles.
    py::object dist, rows;
    typed(in, [&](const auto* x, const auto* y, const auto* w) {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(x)>>;
        // One list per query, since the number of hits is unknown until the search ends.
        std::vector<std::vector<qp::idxDistProxima<T, std::uint64_t>>> lists(in.ny);
        yx::front::runStoppable([&](const auto& stopped) {
            const auto ref = referenceOf<T>(code, in, x, w, exponent);
            std::vector<std::vector<qp::idxDistProxima<T, std::uint64_t>>> part;
            const yxSize piece = pieceRows(in.nx);
            for (yxSize i0 = 0; i0 < in.ny; i0 += piece) {
                if (stopped && stopped()) return;
                const yxSize m = std::min(piece, in.ny - i0);
                // The radius is rounded to the points' precision: for float32 points 0.1 becomes
                // about 0.1000000015.
                ref->rangeSearch(y + std::size_t(i0) * in.d, m, static_cast<T>(r), part);
                // Moves the lists themselves, not their elements, to the places of this piece's
                // queries; part is then reused.
                std::move(part.begin(), part.end(), lists.begin() + i0);
            }
        });
        // Past runStoppable the GIL is held again, which creating the arrays below needs. The
        // limits are running totals: lists of 2, 0 and 3 hits give 0, 2, 2, 5, so an empty list
        // has equal limits.
        std::int64_t* l = lims.mutable_data();
        l[0] = 0;
        for (yxSize i = 0; i < in.ny; ++i)
            l[i + 1] = l[i] + static_cast<std::int64_t>(lists[i].size());
        py::array_t<T> d(l[in.ny]);
        py::array_t<std::int64_t> idx(l[in.ny]);
        T* dd = d.mutable_data();
        std::int64_t* ii = idx.mutable_data();
        for (yxSize i = 0; i < in.ny; ++i)
            for (std::size_t e = 0; e < lists[i].size(); ++e) {
                dd[l[i] + e] = lists[i][e].dist;
                ii[l[i] + e] = static_cast<std::int64_t>(lists[i][e].idx);
            }
        dist = d;
        rows = idx;
    });
    return py::make_tuple(lims, dist, rows);
}

}  // namespace

void defineEngineMetrics(py::module_& m) {
    using py::arg;
    // Names are bound to the C++ parameters by position, so their order here must follow each
    // function's signature.
    m.def("engine_pairs", &pairs, arg("code"), arg("X"), arg("Y"), arg("arg") = py::none(),
          arg("exponent") = 0.0,
          "All pairs of an engine-only code: D[i, j] is the distance of Y[i] and X[j].");
    m.def("engine_knn", &knn, arg("code"), arg("X"), arg("Y"), arg("k"), arg("arg") = py::none(),
          arg("exponent") = 0.0, arg("largest") = false,
          "The k nearest (largest: farthest) rows of X to each row of Y, ties by row: "
          "(dist, rows), both (len(Y), k).");
    m.def("engine_radius", &radius, arg("code"), arg("X"), arg("Y"), arg("radius"),
          arg("arg") = py::none(), arg("exponent") = 0.0,
          "The rows of X within radius of each row of Y, by distance then row: (lims, dist, "
          "rows), query i's in lims[i]:lims[i + 1].");
}
