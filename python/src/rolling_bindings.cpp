// What a front that cuts rollmid calls into its own pieces (yx.dask) must know before it has
// the data: whether the family of a call computes every fiber on its own, and whether a piece
// may have to start at the fiber's start (rollmid_needs_start says so of the piece itself); and
// how the module reads a call's words, K and DIM, for the fronts that check or split a call.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rollmid/drivers.h"
#include "rollmid/endpoints.h"
#include "rollmid/pieces.h"
#include "yx/array.h"

namespace py = pybind11;

namespace {

// K and nargout as the other rollmid bindings take them; the endpoint does not choose the family.
rollmid::WindowShape shapeOf(yxSize k, int nargout) {
    if (nargout < 1 || nargout > 2)
        throw py::value_error("nargout must be from 1 to 2, not " + std::to_string(nargout));
    return rollmid::WindowShape(k, 0, false, false);
}

}  // namespace

void defineRollingFamilies(py::module_& m) {
    using py::arg;
    m.def(
        "rollmid_per_fiber",
        [](yxSize k, int nargout) { return rollmid::useLongFamily(shapeOf(k, nargout), nargout); },
        arg("k"), py::kw_only(), arg("nargout") = 1,
        "Whether every fiber's outputs are the same whichever fibers lie beside it in memory.");
    m.def(
        "rollmid_start_matters",
        [](yxSize k, int nargout) {
            return rollmid::pieceMayNeedStart(shapeOf(k, nargout), nargout);
        },
        arg("k"), py::kw_only(), arg("nargout") = 1,
        "Whether rollmid_needs_start can say true of some piece of such a call.");
    m.def(
        "rollmid_words",
        [] {
            py::tuple endpoints(std::size(rollmid::kEndpointWords));
            for (std::size_t i = 0; i < std::size(rollmid::kEndpointWords); ++i)
                endpoints[i] = rollmid::kEndpointWords[i];
            return py::make_tuple(endpoints, py::make_tuple(rollmid::kZeroFill, rollmid::kOmitNaN));
        },
        "The endpoint words and the fill words the module reads, in the order it documents them.");
    m.attr("rollmid_count_limit") = std::uint64_t(rollmid::kCountLimit);
    m.def(
        "rollmid_default_dim",
        [](const std::vector<yxSize>& dims) {
            return rollmid::defaultDim(dims.data(), yxSize(dims.size()));
        },
        arg("dims"), "The 1-based dimension the module works along when DIM is not given.");
}
