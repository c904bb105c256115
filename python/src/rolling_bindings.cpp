// What a front that cuts rollmid calls into its own pieces (yx.dask) must know before it has
// the data: whether the family of a call computes every fiber on its own, and whether a piece
// may have to start at the fiber's start (rollmid_needs_start says so of the piece itself); and
// how the module reads a call's words, K and DIM, for the fronts that check or split a call.
//
// The moving quantile and the fewest-values rule (rollmid/quantile_engine.h) are bound here too:
// the front checks their arguments as it checks rollmid_run's before it calls them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "rollmid/drivers.h"
#include "rollmid/endpoints.h"
#include "rollmid/pieces.h"
#include "rollmid/quantile.h"
#include "rollmid/quantile_engine.h"
#include "rollmid/time_window.h"
#include "stoppable.h"
#include "yx/array.h"

namespace py = pybind11;

namespace {

// K and nargout as the other rollmid bindings take them; the endpoint does not choose the family.
rollmid::WindowShape shapeOf(yxSize k, int nargout) {
    // Both queries that use this shape also take nargout itself, so a count such as 0 or 3 ends
    // here as a ValueError before either query sees it.
    if (nargout < 1 || nargout > 2)
        throw py::value_error("nargout must be from 1 to 2, not " + std::to_string(nargout));
    // The three constants fill the places where engineWindow passes after, zeropad and omitnan.
    // The answers built on this shape therefore depend on K and nargout alone.
    return rollmid::WindowShape(k, 0, false, false);
}

// The windows of a time span over times t, checked as pandas checks its index.
std::pair<std::vector<yxSize>, std::vector<yxSize>> timeBounds(
    const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& t,
    std::int64_t span, const std::string& closedWord, bool center, const std::string& name) {
    // No value is set here. It is read only once closedFromWord has accepted the word, because the
    // rejecting branch always throws.
    rollmid::Closed closed;
    if (!rollmid::closedFromWord(closedWord.c_str(), closed)) {
        std::string words;
        // The separator depends on whether anything has been written yet: the first word adds 'a'
        // and the second adds , 'b', which gives 'a', 'b' with no trailing comma.
        for (const char* w : rollmid::kClosedWords)
            words += (words.empty() ? "'" : ", '") + std::string(w) + "'";
        throw py::value_error("unknown closed '" + closedWord + "'; use one of " + words);
    }
    // A span of 0 passes this test and goes on to spanBounds; only negative spans are refused.
    if (span < 0) throw py::value_error("span must be non-negative, not " + std::to_string(span));
    // The count is compared in 64 bits before the next line narrows it to yxSize. Testing after
    // the cast could let a count that had already been cut short pass as a small one.
    if (t.ndim() != 1 || std::uint64_t(t.size()) >= std::uint64_t(rollmid::kCountLimit))
        throw py::value_error(name + " must be 1-D with fewer than 2**32 values");
    const yxSize n = yxSize(t.size());
    const std::int64_t* times = t.data();
    std::vector<yxSize> lo(n), hi(n);
    // Declared outside the block so that the result survives it: the order is found with the
    // interpreter lock released, and the error is raised after the lock is held again.
    int order;
    {
        py::gil_scoped_release nogil;
        order = rollmid::timeOrder(times, n);
        // An order of 0 stands for times that are not monotonic. The bounds are then not computed,
        // and lo and hi, still all zero, are dropped by the throw below. Other results go to
        // spanBounds, which gets no order argument of its own.
        if (order != 0) rollmid::spanBounds(times, n, span, closed, center, lo.data(), hi.data());
    }
    if (order == 0) throw py::value_error(name + " values must be monotonic");
    return {std::move(lo), std::move(hi)};
}

// A time-span call's checked pieces, shared by the median and quantile calls: the window of
// each time and the options. The checks run in the order the front documents: workers, then
// the times, then x.
struct TimeCall {
    // Each has one entry per time, so lo.size() is also the number of columns timeRows asks of x.
    // The engine receives raw pointers into both vectors, so the TimeCall has to stay alive and
    // unchanged until the run returns.
    std::vector<yxSize> lo, hi;
    rollmid::TimeOptions options;
};

// Everything is returned by value and nothing refers back to the times array, so the converted
// copy that may be made for timeBounds can go as soon as this returns.
TimeCall timeCall(const py::array& times, std::int64_t span, const std::string& closed, bool center,
                  int workers, bool omitnan, yxSize minPeriods, const std::string& name) {
    if (workers < 1) throw py::value_error("workers must be positive");
    // The call converts times to a contiguous int64 array, casting another dtype on the way: a
    // float time of 2.7 is taken as 2, and the order is tested on the cast values.
    auto bounds = timeBounds(times, span, closed, center, name);
    return {std::move(bounds.first), std::move(bounds.second), {omitnan, minPeriods}};
}

// x as C-ordered rows with one column per time.
template <class T>
py::array_t<T, py::array::c_style> timeRows(const py::array& x0, std::size_t nTimes) {
    // An array that already has this dtype and layout is used as it is; otherwise a converted copy
    // is made. byFloatType has matched T to the float size of x, so a conversion changes the
    // layout or byte order and not the precision.
    const auto x = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(x0);
    if (!x) throw py::error_already_set();
    // The number of dimensions is tested first because a 1-D array has no shape(1) to read. With 5
    // times, a 3 by 5 x passes and a 5 by 3 one does not.
    if (x.ndim() != 2 || std::size_t(x.shape(1)) != nTimes)
        throw py::value_error("x must be 2-D with one column per time");
    if (std::uint64_t(x.size()) >= std::uint64_t(rollmid::kCountLimit))
        throw py::value_error("x has more elements than a host array holds (2**32 - 1)");
    return x;
}

// f(T{}) for the float type of x: time-span windows take float64 and float32 only.
template <class F>
auto byFloatType(const py::array& x, F&& f) {
    // Kind and item size decide, so float16 and integer arrays reach the TypeError. The value
    // given to f only carries a type, which the callers read with decltype. Both calls of f must
    // return the same type, or the deduced return type would not compile.
    const py::dtype dt = x.dtype();
    if (dt.kind() == 'f' && dt.itemsize() == 8) return f(double{});
    if (dt.kind() == 'f' && dt.itemsize() == 4) return f(float{});
    throw py::type_error("x must be an array of float64 or float32, not " +
                         std::string(py::str(dt)));
}

// Allocates one array of x's shape per output, lets the engine fill them through raw pointers, and
// packs them into a tuple. nOutputs must be at least 1, which timeWindows checks, because outs[0]
// is used without a test.
template <class T>
py::tuple timeRun(const py::array& x0, const TimeCall& call, int nOutputs, int workers) {
    const auto x = timeRows<T>(x0, call.lo.size());
    // The fields are the element count, the step between neighbours in a fiber, and the fiber
    // length. In C order a row is contiguous, so a 3 by 5 x gives {15, 1, 5}: three fibers of five
    // values.
    const rollmid::FiberLayout fibers{yxSize(x.size()), 1, yxSize(x.shape(1))};
    std::vector<py::array_t<T>> outs;
    for (int i = 0; i < nOutputs; ++i)
        outs.emplace_back(std::vector<py::ssize_t>{x.shape(0), x.shape(1)});
    // The pointers are taken while the interpreter lock is held. The lambda below runs without it
    // and so must not touch the array objects, which stay alive in this function meanwhile.
    const T* data = x.data();
    T* out1 = outs[0].mutable_data();
    // The second array exists only when two outputs were asked for; otherwise the engine gets a
    // null pointer along with nOutputs = 1.
    T* out2 = nOutputs >= 2 ? outs[1].mutable_data() : nullptr;
    yx::front::runStoppable([&](const rollmid::StopCheck& stopped) {
        rollmid::runTimeWindows(data, fibers, call.lo.data(), call.hi.data(), call.options,
                                nOutputs, out1, out2, workers, stopped);
    });
    // A single output is also returned as a tuple, of length 1, so the caller unpacks both cases
    // alike.
    py::tuple result(outs.size());
    for (std::size_t i = 0; i < outs.size(); ++i) result[i] = outs[i];
    return result;
}

// The quantiles of every row of x over the windows, as an array of x's shape and a last axis of
// len(q) (a view of the engine's quantile-major layout).
template <class T>
py::object timeQuantileRun(const py::array& x0, const TimeCall& call,
                           const rollmid::QuantileSpec& spec, int workers) {
    const auto x = timeRows<T>(x0, call.lo.size());
    const rollmid::FiberLayout fibers{yxSize(x.size()), 1, yxSize(x.shape(1))};
    // The quantile axis comes first, so each quantile fills one contiguous block of x's size. Two
    // quantiles of a 3 by 5 x give shape (2, 3, 5), and the second quantile starts at element 15.
    py::array_t<T> out(std::vector<py::ssize_t>{py::ssize_t(spec.count), x.shape(0), x.shape(1)});
    const T* data = x.data();
    T* o = out.mutable_data();
    yx::front::runStoppable([&](const rollmid::StopCheck& stopped) {
        rollmid::runTimeQuantiles(data, fibers, call.lo.data(), call.hi.data(), call.options, spec,
                                  o, workers, stopped);
    });
    // Reorders the axes without moving data: (2, 3, 5) becomes (3, 5, 2). The result is therefore
    // not C-contiguous.
    return out.attr("transpose")(1, 2, 0);
}

// An interpolation word as the engine reads it, and q checked against its range.
rollmid::QuantileSpec quantileSpec(const std::vector<double>& q, const std::string& word) {
    rollmid::Interpolation how;
    if (!rollmid::interpolationOf(word.c_str(), how))
        throw py::value_error("unknown interpolation '" + word + "'");
    for (const double v : q) {
        // Written as a negated range test so that NaN is refused as well: both comparisons with
        // NaN are false, whereas testing v < 0 || v > 1 would let it through.
        if (!(v >= 0 && v <= 1)) throw py::value_error("q must be from 0 to 1");
    }
    // The spec keeps a pointer into q and not a copy, so the caller's vector must outlive it and
    // must not be resized while it is in use.
    return {q.data(), int(q.size()), how};
}

py::object timeQuantiles(const py::array& x, const py::array& times, std::int64_t span,
                         const std::vector<double>& q, const std::string& closed, bool center,
                         const std::string& interpolation, int workers, bool omitnan,
                         yxSize minPeriods, const std::string& name) {
    // The interpolation word and q are checked before timeCall, so a mistake in either is reported
    // without first going through all the times.
    const rollmid::QuantileSpec spec = quantileSpec(q, interpolation);
    const TimeCall call = timeCall(times, span, closed, center, workers, omitnan, minPeriods, name);
    return byFloatType(
        x, [&](auto type) { return timeQuantileRun<decltype(type)>(x, call, spec, workers); });
}

py::tuple timeWindows(const py::array& x, const py::array& times, std::int64_t span,
                      const std::string& closed, bool center, int nargout, int workers,
                      bool omitnan, yxSize minPeriods, const std::string& name) {
    // Checked here because timeRun creates exactly this many arrays and the engine is told the
    // same count.
    if (nargout < 1 || nargout > 2)
        throw py::value_error("nargout must be from 1 to 2, not " + std::to_string(nargout));
    const TimeCall call = timeCall(times, span, closed, center, workers, omitnan, minPeriods, name);
    return byFloatType(
        x, [&](auto type) { return timeRun<decltype(type)>(x, call, nargout, workers); });
}

// Without the forcecast flag this type serves for arrays made here and for testing outputs, where
// a silent conversion would be wrong.
template <class T>
using FArray = py::array_t<T, py::array::f_style>;

// The window of K with an endpoint word and the fills.
rollmid::WindowShape engineWindow(yxSize k, const std::string& endpoint, bool zeropad,
                                  bool omitnan) {
    // endpointAfter works this out from the word and k together. The starting 0 is never used for
    // an unknown word, since that branch throws.
    yxSize after = 0;
    if (!rollmid::endpointAfter(endpoint.c_str(), k, after))
        throw py::value_error("unknown endpoint '" + endpoint + "'");
    return rollmid::WindowShape(k, after, zeropad, omitnan);
}

// The fibers along `axis` of an F-ordered array.
rollmid::FiberLayout fibersOf(const py::array& x, int axis) {
    // The layout is computed for column-major memory, so x must already be F-ordered; both callers
    // convert it first. An array in C order would yield strides that do not match its memory.
    const int ndim = int(x.ndim());
    if (ndim == 0) throw py::value_error("x must be at least 1-D for a moving window");
    // Negative axes count from the end, as in NumPy: with three dimensions, -3 to 2 are accepted
    // and -1 becomes 2.
    if (axis < -ndim || axis >= ndim) throw py::value_error("axis out of range");
    const int a = axis < 0 ? axis + ndim : axis;
    if (std::uint64_t(x.size()) >= std::uint64_t(1) << 32)
        throw py::value_error("x has more elements than a host array holds (2**32 - 1)");
    // In F order the step along an axis is the product of the dimensions before it. For shape (4,
    // 3, 2) and axis 1 that is 4, so the layout is {24, 4, 3}.
    std::uint64_t stride = 1;
    for (int d = 0; d < a; ++d) stride *= std::uint64_t(x.shape(d));
    const yxSize numel = yxSize(x.size());
    // For a non-empty array the stride divides the element count and so fits wherever that count
    // fits. An empty array gives no such bound: shape (2**20, 2**20, 0) along axis 2 has a product
    // of 2**40, so the stride is set to 0.
    return {numel, numel == 0 ? 0 : yxSize(stride), yxSize(x.shape(a))};
}

// Converts x to F-ordered T, copying only when needed, and runs the engine along one axis. The
// caller has already checked q, workers and the endpoint word.
template <class T>
py::array quantileRun(const py::array& x0, const rollmid::WindowShape& w, int axis,
                      const std::vector<double>& q, rollmid::Interpolation how, yxSize minCount,
                      int workers, yxSize minPart) {
    const auto x = py::array_t<T, py::array::f_style | py::array::forcecast>::ensure(x0);
    if (!x) throw py::error_already_set();
    const rollmid::FiberLayout fibers = fibersOf(x, axis);
    std::vector<py::ssize_t> shape(x.shape(), x.shape() + x.ndim());
    // The last axis varies slowest in F order, so each quantile again fills one contiguous block
    // and no transpose is needed. A (4, 3) x with two quantiles gives (4, 3, 2), the second
    // starting at element 12.
    shape.push_back(py::ssize_t(q.size()));
    FArray<T> out(shape);
    const T* data = x.data();
    T* o = out.mutable_data();
    const rollmid::QuantileSpec spec{q.data(), int(q.size()), how};
    yx::front::runStoppable([&](const rollmid::StopCheck& stopped) {
        rollmid::runQuantiles(data, fibers, w, spec, minCount, o, workers, minPart, stopped);
    });
    // The return type is the base class py::array, and the move hands over the reference to the
    // array without copying its data.
    return std::move(out);
}

// x is only read to count the values in each window, while the NaN values go into the caller's own
// arrays. After a Ctrl-C those arrays stay with the caller and may already hold some of the NaN
// values.
template <class T>
void keepEnoughRun(const py::array& x0, const rollmid::WindowShape& w, int axis,
                   const std::vector<py::array>& outs, yxSize minCount, int workers,
                   yxSize minPart) {
    const auto x = py::array_t<T, py::array::f_style | py::array::forcecast>::ensure(x0);
    if (!x) throw py::error_already_set();
    const rollmid::FiberLayout fibers = fibersOf(x, axis);
    std::vector<T*> at;
    // o is another handle to the same array, not a copy of its data; being non-const, it allows
    // the mutable_data call. The loop checks every output before keepEnough writes to the first.
    for (py::array o : outs) {
        // Outputs are tested and never converted, because a converted copy would receive the NaN
        // values in place of the caller's array. The engine walks them with x's fiber layout,
        // hence the demand for F order and an equal element count.
        if (!py::isinstance<FArray<T>>(o) || !(o.flags() & py::array::f_style) ||
            o.size() != x.size() || !o.writeable())
            throw py::value_error("outputs must be writeable F-ordered arrays like x");
        at.push_back(static_cast<T*>(o.mutable_data()));
    }
    const T* data = x.data();
    yx::front::runStoppable([&](const rollmid::StopCheck& stopped) {
        rollmid::keepEnough(data, fibers, w, minCount, at.data(), int(at.size()), workers, minPart,
                            stopped);
    });
}

// The test is for object identity, which works because NumPy shares one dtype object for its
// native float32. When it is false, as for float64 and integers, x takes the double path.
bool isFloat32(const py::array& x) { return x.dtype().is(py::dtype::of<float>()); }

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
            // The tuple is sized from the header's table and filled in its order, so a word added
            // there shows up here without an edit.
            py::tuple endpoints(std::size(rollmid::kEndpointWords));
            for (std::size_t i = 0; i < std::size(rollmid::kEndpointWords); ++i)
                endpoints[i] = rollmid::kEndpointWords[i];
            return py::make_tuple(endpoints, py::make_tuple(rollmid::kZeroFill, rollmid::kOmitNaN));
        },
        "The endpoint words and the fill words the module reads, in the order it documents them.");
    // timeBounds and timeRows compare against this same constant, so the front can test a size
    // beforehand and reach the same verdict.
    m.attr("rollmid_count_limit") = std::uint64_t(rollmid::kCountLimit);
    m.def(
        "rollmid_default_dim",
        [](const std::vector<yxSize>& dims) {
            // The dimensions arrive as a vector built from a Python sequence; an entry that yxSize
            // cannot hold is turned away with a TypeError before this body runs.
            return rollmid::defaultDim(dims.data(), yxSize(dims.size()));
        },
        arg("dims"), "The 1-based dimension the module works along when DIM is not given.");

    // Read from the same table that timeBounds lists in its error for an unknown word, so the
    // attribute and the message agree.
    py::tuple closed(std::size(rollmid::kClosedWords));
    for (std::size_t i = 0; i < std::size(rollmid::kClosedWords); ++i)
        closed[i] = rollmid::kClosedWords[i];
    m.attr("rollmid_closed_words") = closed;
    // pybind11 pairs these names with the parameters of timeWindows by position. Swapping two bool
    // parameters there without swapping their names here would still compile and would bind each
    // to the wrong keyword.
    m.def("rollmid_time_windows", &timeWindows, arg("x"), arg("times"), arg("span"), py::kw_only(),
          arg("closed") = "right", arg("center") = false, arg("nargout") = 1, arg("workers") = 1,
          arg("omitnan") = true, arg("min_periods") = 1, arg("name") = "times",
          "The moving median (and, for nargout 2, the median absolute deviation) along each "
          "row of the 2-D x over the windows of `span` time units of the int64 `times`, "
          "formed as pandas forms them; `name` names the times in errors.");
    // q is converted to a vector of doubles, so a single quantile has to come as a sequence: [0.5]
    // is accepted and a bare 0.5 is a TypeError.
    m.def("rollmid_time_quantiles", &timeQuantiles, arg("x"), arg("times"), arg("span"), arg("q"),
          py::kw_only(), arg("closed") = "right", arg("center") = false,
          arg("interpolation") = "linear", arg("workers") = 1, arg("omitnan") = true,
          arg("min_periods") = 1, arg("name") = "times",
          "The quantiles q of every row of the 2-D x over the windows of rollmid_time_windows, "
          "as an array of x's shape and a last axis of len(q), ranked and combined as "
          "rollmid_quantile_run does it.");
    // The lambda is called on the spot, so the attribute is the finished tuple and not a function.
    m.attr("rollmid_interpolations") = [] {
        py::tuple words(std::size(rollmid::kInterpolationWords));
        for (std::size_t i = 0; i < std::size(rollmid::kInterpolationWords); ++i)
            words[i] = rollmid::kInterpolationWords[i];
        return words;
    }();
    m.def(
        "rollmid_quantile_run",
        [](const py::array& x, yxSize k, const std::vector<double>& q, int axis,
           const std::string& endpoint, bool zeropad, bool omitnan,
           const std::string& interpolation, yxSize minCount, int workers, yxSize minPart) {
            // Called for its checks and for the interpolation; the rest of the spec is dropped,
            // and quantileRun builds its own over the same q.
            const rollmid::Interpolation how = quantileSpec(q, interpolation).how;
            if (workers < 1) throw py::value_error("workers must be from 1");
            const rollmid::WindowShape w = engineWindow(k, endpoint, zeropad, omitnan);
            // Both instantiations return py::array, which gives the conditional a single type even
            // though the element types differ.
            return isFloat32(x)
                       ? quantileRun<float>(x, w, axis, q, how, minCount, workers, minPart)
                       : quantileRun<double>(x, w, axis, q, how, minCount, workers, minPart);
        },
        arg("x"), arg("k"), arg("q"), py::kw_only(), arg("axis") = 0, arg("endpoint") = "same",
        arg("zeropad") = false, arg("omitnan") = false, arg("interpolation") = "linear",
        arg("min_count") = 0, arg("workers") = 1, arg("min_part") = rollmid::kMinPart,
        "The quantiles q of every window along `axis` of x (float32 stays float32, anything "
        "else is float64), as an F-ordered array of x's shape and a last axis of len(q); a "
        "window of fewer than min_count values gives NaN.");
    m.def(
        "rollmid_keep_enough",
        [](const py::array& x, yxSize k, const std::vector<py::array>& outs, int axis,
           const std::string& endpoint, bool zeropad, bool omitnan, yxSize minCount, int workers,
           yxSize minPart) {
            if (workers < 1) throw py::value_error("workers must be from 1");
            const rollmid::WindowShape w = engineWindow(k, endpoint, zeropad, omitnan);
            // The branch also fixes the dtype that outs must have: float32 for a float32 x, and
            // float64 for everything else, including an integer x that is converted for the run.
            if (isFloat32(x)) {
                keepEnoughRun<float>(x, w, axis, outs, minCount, workers, minPart);
            } else {
                keepEnoughRun<double>(x, w, axis, outs, minCount, workers, minPart);
            }
        },
        arg("x"), arg("k"), arg("outs"), py::kw_only(), arg("axis") = 0, arg("endpoint") = "same",
        arg("zeropad") = false, arg("omitnan") = false, arg("min_count") = 1, arg("workers") = 1,
        arg("min_part") = rollmid::kMinPart,
        "Sets to NaN, in place in each of outs (F-ordered, of x's shape and dtype), the "
        "positions whose window along `axis` holds fewer than min_count values.");
}
