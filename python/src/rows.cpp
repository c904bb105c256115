// Row preparations of the front that NumPy would do in several passes with temporaries: here
// one parallel pass over the rows, on the host's workers (and within its thread cap), with the
// interpreter lock released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace py = pybind11;

namespace {

template <class T>
double sumOfSquares(const T* row, std::size_t d, double scale) {
    double sum = 0;
    for (std::size_t c = 0; c < d; ++c) {
        const double v = static_cast<double>(row[c]) / scale;
        sum += v * v;
    }
    return sum;
}

// Each row divided by the root of its sum of squares, summed in double in coordinate order; the
// quotient is taken in double and rounded once to T. A row of zero length becomes NaN (0 / 0),
// as does one with an infinite coordinate (inf / inf) wherever that coordinate is. A row whose
// squares underflow or overflow double is scaled by its largest magnitude first, so that it too
// comes out of unit length.
template <class T>
py::array unitRows(const py::array_t<T, py::array::c_style | py::array::forcecast>& X) {
    if (X.ndim() != 2) throw py::value_error("X must be a 2-D array with one point per row");
    const std::size_t n = static_cast<std::size_t>(X.shape(0));
    const std::size_t d = static_cast<std::size_t>(X.shape(1));
    py::array_t<T> out({X.shape(0), X.shape(1)});
    const T* x = X.data();
    T* y = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        const std::size_t grain =
            std::max<std::size_t>(1, (std::size_t(1) << 14) / std::max<std::size_t>(d, 1));
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, n, grain),
            [=](const tbb::blocked_range<std::size_t>& r) {
                for (std::size_t i = r.begin(); i != r.end(); ++i) {
                    const T* row = x + i * d;
                    double scale = 1;
                    double sum = sumOfSquares(row, d, scale);
                    if (sum == 0 || sum == HUGE_VAL) {
                        double largest = 0;
                        for (std::size_t c = 0; c < d; ++c)
                            largest = std::max(largest, std::fabs(static_cast<double>(row[c])));
                        if (largest > 0 && largest < HUGE_VAL) {
                            scale = largest;
                            sum = sumOfSquares(row, d, scale);
                        }
                    }
                    const double length = std::sqrt(sum);
                    for (std::size_t c = 0; c < d; ++c)
                        y[i * d + c] = static_cast<T>(static_cast<double>(row[c]) / scale / length);
                }
            });
    }
    return out;
}

}  // namespace

void defineRows(py::module_& m) {
    m.def("unit_rows", &unitRows<double>, py::arg("X"));
    m.def("unit_rows_float32", &unitRows<float>, py::arg("X"));
}
