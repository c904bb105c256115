// yx._yx: the bridge between Python objects and host arrays.
//
// A call converts every input first (so a bad input raises a Python error before any module
// runs), then calls the module with the GIL released (a Ctrl-C stops it, see runCall), then turns
// the outputs into Python objects. Inputs borrow the memory of Fortran-ordered ndarrays instead
// of copying it, and sparse matrices go in as their entries; numeric outputs hand their data
// block to the ndarray that shows it (a capsule frees it), so neither direction copies real
// numeric data. Every host array made for a call is destroyed when the call ends, whether it
// returns or raises.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "rollmid/endpoints.h"
#include "rollmid/parallel.h"
#include "rollmid/pieces.h"
#include "stoppable.h"
#include "yx/array.h"
#include "yx/host.h"

namespace py = pybind11;

namespace {

struct ArrayDeleter {
    void operator()(yxArray* a) const { yx::host::destroyArray(a); }
};
using Owned = std::unique_ptr<yxArray, ArrayDeleter>;

constexpr std::uint64_t kMaxSize = std::numeric_limits<yxSize>::max();
constexpr int kMaxNesting = 100;  // lists within lists; also stops self-containing lists

// UTF-16 in the machine's byte order, the layout of char arrays.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr const char* kUtf16 = "utf-16-be";
#else
constexpr const char* kUtf16 = "utf-16-le";
#endif

// The numeric classes and the NumPy dtypes that carry them, both ways.
struct NumericType {
    yxClassID cls;
    char kind;  // NumPy dtype kind of the real part
    std::size_t itemsize;
    const char* dtype;
};
constexpr NumericType kNumericTypes[] = {
    {yxDOUBLE_CLASS, 'f', 8, "float64"}, {yxSINGLE_CLASS, 'f', 4, "float32"},
    {yxLOGICAL_CLASS, 'b', 1, "bool"},   {yxINT8_CLASS, 'i', 1, "int8"},
    {yxUINT8_CLASS, 'u', 1, "uint8"},    {yxINT16_CLASS, 'i', 2, "int16"},
    {yxUINT16_CLASS, 'u', 2, "uint16"},  {yxINT32_CLASS, 'i', 4, "int32"},
    {yxUINT32_CLASS, 'u', 4, "uint32"},  {yxINT64_CLASS, 'i', 8, "int64"},
    {yxUINT64_CLASS, 'u', 8, "uint64"},
};

const NumericType* typeOfClass(yxClassID cls) {
    for (const auto& t : kNumericTypes)
        if (t.cls == cls) return &t;
    return nullptr;
}

const NumericType* typeOfDtype(char kind, std::size_t itemsize) {
    for (const auto& t : kNumericTypes)
        if (t.kind == kind && t.itemsize == itemsize) return &t;
    return nullptr;
}

py::module_ numpy() { return py::module_::import("numpy"); }

void raiseHostError(const yx::host::Error& e) {
    try {
        py::object cls = py::module_::import("yx._errors").attr("HostError");
        py::object exc = cls(e.identifier(), e.message());
        PyErr_SetObject(cls.ptr(), exc.ptr());
    } catch (py::error_already_set& err) {
        err.restore();
    }
}

// Host dims of a Python shape: () is 1-by-1 and (n,) is 1-by-n. Sizes must fit the host's
// 32-bit size type, and so must the element count (and the product of the nonzero sizes, which
// the host needs to count the columns of an empty array).
std::vector<std::uint64_t> hostDimsOf(const std::vector<std::uint64_t>& shape,
                                      const std::string& where) {
    std::vector<std::uint64_t> dims = shape;
    if (dims.size() == 1) dims.insert(dims.begin(), 1);
    std::uint64_t nonzero = 1;
    for (std::uint64_t s : dims) {
        if (s > kMaxSize)
            throw py::value_error(where + ": dimension " + std::to_string(s) +
                                  " is too large for a host array (sizes must be below 2^32)");
        if (s != 0) {
            nonzero *= s;
            if (nonzero > kMaxSize)
                throw py::value_error(where +
                                      ": the array has more elements than a host array "
                                      "can hold (at most 2^32-1)");
        }
    }
    return dims;
}

// Module names and folders end up as C strings, which a NUL would cut short; refused as the os
// functions refuse such paths.
const std::string& pathText(const std::string& text, const char* what) {
    if (text.find('\0') != std::string::npos)
        throw py::value_error(std::string(what) + ": embedded null character");
    return text;
}

std::vector<std::uint64_t> shapeOf(const py::array& a) {
    std::vector<std::uint64_t> shape;
    for (py::ssize_t i = 0; i < a.ndim(); ++i)
        shape.push_back(static_cast<std::uint64_t>(a.shape(i)));
    return shape;
}

yxArray* scalarDouble(double re, const double* im = nullptr) {
    yxArray* a = yx::host::createArray(yxDOUBLE_CLASS, {1, 1}, im != nullptr);
    *static_cast<double*>(hostData(a)) = re;
    if (im) *static_cast<double*>(yx::host::imagData(a)) = *im;
    return a;
}

// The host arrays of one call's inputs and the Python objects whose memory they borrow. The
// arrays are destroyed before the borrowed objects are let go.
class Inputs {
public:
    explicit Inputs(const py::tuple& inputs) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            owned_.push_back(convert(inputs[i], "input " + std::to_string(i + 1), 0));
            arrays_.push_back(owned_.back().get());
        }
    }
    const std::vector<const yxArray*>& arrays() const { return arrays_; }

private:
    Owned convert(py::handle obj, const std::string& where, int depth) {
        if (obj.is_none()) return Owned(yx::host::createArray(yxDOUBLE_CLASS, {0, 0}));
        if (PyBool_Check(obj.ptr())) {
            Owned a(yx::host::createArray(yxLOGICAL_CLASS, {1, 1}));
            *static_cast<std::uint8_t*>(hostData(a.get())) = obj.ptr() == Py_True;
            return a;
        }
        if (py::isinstance<py::array>(obj))
            return fromNdarray(py::reinterpret_borrow<py::array>(obj), where);
        if (py::isinstance(obj, numpy().attr("generic")))
            return fromNdarray(numpy().attr("asarray")(obj), where);
        if (PyLong_Check(obj.ptr())) {
            double v = PyLong_AsDouble(obj.ptr());
            if (v == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                throw py::value_error(where + ": the integer is too large for a double");
            }
            return Owned(scalarDouble(v));
        }
        if (PyFloat_Check(obj.ptr())) return Owned(scalarDouble(PyFloat_AsDouble(obj.ptr())));
        if (PyComplex_Check(obj.ptr())) {
            double im = PyComplex_ImagAsDouble(obj.ptr());
            return Owned(scalarDouble(PyComplex_RealAsDouble(obj.ptr()), &im));
        }
        if (py::isinstance<py::str>(obj)) return fromStr(obj, where);
        if (py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj))
            return fromSequence(py::reinterpret_borrow<py::sequence>(obj), where, depth);
        if (isSparse(obj)) return fromSparse(obj, where);
        throw py::type_error(where + ": an object of type " +
                             std::string(py::str(py::type::handle_of(obj).attr("__name__"))) +
                             " cannot be passed to a module (use an ndarray, a number, a str, "
                             "None, a list or tuple, or a scipy.sparse matrix)");
    }

    Owned fromNdarray(py::array arr, const std::string& where) {
        py::dtype dt = arr.dtype();
        const bool complex = dt.kind() == 'c';
        const NumericType* t =
            typeOfDtype(complex ? 'f' : dt.kind(), complex ? dt.itemsize() / 2 : dt.itemsize());
        if (!t || (complex && t->cls != yxDOUBLE_CLASS && t->cls != yxSINGLE_CLASS))
            throw py::type_error(where + ": an array of dtype " + std::string(py::str(dt)) +
                                 " cannot be passed to a module (bool, integer, float32, float64, "
                                 "complex64 and complex128 arrays can)");
        std::vector<std::uint64_t> dims = hostDimsOf(shapeOf(arr), where);
        // Column-major, aligned and in the machine's byte order: a no-op for an ndarray that is
        // already so, a copy otherwise. The real and imaginary parts of a complex array are
        // separate blocks in the host, so those are always copied.
        auto columnMajor = [&](py::handle part) {
            py::array a =
                numpy().attr("require")(part, py::dtype(t->dtype), py::make_tuple("F", "A"));
            keep_.push_back(a);
            return a.data();
        };
        const void* real = columnMajor(complex ? arr.attr("real") : arr);
        const void* imag = complex ? columnMajor(arr.attr("imag")) : nullptr;
        return Owned(yx::host::wrapArray(t->cls, dims, real, imag));
    }

    Owned fromStr(py::handle obj, const std::string& where) {
        // Lone surrogates pass through, so every str converts.
        auto bytes = py::reinterpret_steal<py::bytes>(
            PyUnicode_AsEncodedString(obj.ptr(), kUtf16, "surrogatepass"));
        if (!bytes) throw py::error_already_set();
        std::string raw = bytes;
        if (raw.size() / 2 > kMaxSize)
            throw py::value_error(where + ": the text is too long for a host char array");
        std::u16string text(raw.size() / 2, u'\0');
        std::memcpy(&text[0], raw.data(), raw.size());
        return Owned(yx::host::createCharRow(text));
    }

    Owned fromSequence(const py::sequence& seq, const std::string& where, int depth) {
        if (depth >= kMaxNesting)
            throw py::value_error(where + ": lists are nested too deeply (more than " +
                                  std::to_string(kMaxNesting) + " levels)");
        const std::size_t n = seq.size();
        if (n > kMaxSize)
            throw py::value_error(where + ": the list is too long for a host cell array");
        Owned cell(yx::host::createCell({1, n}));
        for (std::size_t i = 0; i < n; ++i) {
            Owned e = convert(seq[i], where + ", element " + std::to_string(i + 1), depth + 1);
            yx::host::setCell(cell.get(), static_cast<yxSize>(i), e.release());
        }
        return cell;
    }

    // scipy.sparse objects exist only once scipy.sparse has been imported, so scipy is never
    // imported here just to ask.
    static bool isSparse(py::handle obj) {
        py::dict modules = py::module_::import("sys").attr("modules");
        if (!modules.contains("scipy.sparse")) return false;
        return py::bool_(modules["scipy.sparse"].attr("issparse")(obj));
    }

    // A sparse matrix goes in as its stored entries, which the host turns into dense data only
    // if a module reads the values: a module that refuses sparse input refuses a matrix of any
    // size at once. The dense data is then what toarray gives (the entries of a position added
    // in their order, in double) unless entries of another dtype share a position, where toarray
    // adds in that dtype; such a matrix, and one of more than two dimensions, is made dense here.
    Owned fromSparse(py::handle obj, const std::string& where) {
        std::vector<std::uint64_t> shape;
        for (auto d : py::tuple(obj.attr("shape"))) shape.push_back(d.cast<std::uint64_t>());
        const std::vector<std::uint64_t> dims = hostDimsOf(shape, where);  // before converting
        py::dtype dt = obj.attr("dtype");
        const bool complex = dt.kind() == 'c';
        const bool inDouble = dt.itemsize() == (complex ? 16 : 8) && (complex || dt.kind() == 'f');
        if (dims.size() == 2) {
            py::object coo = obj.attr("tocoo")();
            using Index = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
            using Values = py::array_t<double, py::array::c_style | py::array::forcecast>;
            Index rows(coo.attr("row")), cols(coo.attr("col"));
            py::object data = coo.attr("data");
            if (inDouble || !sharesPositions(rows, cols, dims[0])) {
                Values re(complex ? data.attr("real") : data);
                Values im;
                if (complex) im = Values(data.attr("imag"));
                // Negative indices become huge ones, which the host refuses as outside.
                return Owned(yx::host::createSparse(
                    dims[0], dims[1], static_cast<std::uint64_t>(rows.size()),
                    reinterpret_cast<const std::uint64_t*>(rows.data()),
                    reinterpret_cast<const std::uint64_t*>(cols.data()), re.data(),
                    complex ? im.data() : nullptr));
            }
        }
        py::array dense = obj.attr("toarray")("F").attr("astype")(
            complex ? "complex128" : "float64", py::arg("copy") = false);
        Owned a = fromNdarray(dense, where);
        yx::host::setSparse(a.get(), true);
        return a;
    }

    template <class Index>
    static bool sharesPositions(const Index& rows, const Index& cols, std::uint64_t m) {
        std::vector<std::uint64_t> keys(static_cast<std::size_t>(rows.size()));
        for (std::size_t k = 0; k < keys.size(); ++k)
            keys[k] = static_cast<std::uint64_t>(cols.data()[k]) * m +
                      static_cast<std::uint64_t>(rows.data()[k]);
        std::sort(keys.begin(), keys.end());
        return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
    }

    // Members are destroyed in reverse order: the arrays go before the memory they borrow.
    std::vector<py::object> keep_;
    std::vector<Owned> owned_;
    std::vector<const yxArray*> arrays_;
};

std::vector<py::ssize_t> shapeOfHost(const yxArray* a) {
    const yxSize* d = hostDims(a);
    return std::vector<py::ssize_t>(d, d + hostNumDims(a));
}

std::vector<py::ssize_t> fortranStrides(const std::vector<py::ssize_t>& shape,
                                        std::size_t itemsize) {
    std::vector<py::ssize_t> strides;
    py::ssize_t s = static_cast<py::ssize_t>(itemsize);
    for (py::ssize_t n : shape) {
        strides.push_back(s);
        s *= n > 0 ? n : 1;
    }
    return strides;
}

// An ndarray that takes over a data block released from a host array (no copy), or a copy when
// the array does not own its data.
py::array adoptBlock(void* block, const yxArray* a, const NumericType& t, const void* borrowed) {
    py::dtype dt(t.dtype);
    auto shape = shapeOfHost(a);
    auto strides = fortranStrides(shape, t.itemsize);
    if (!block) return py::array(dt, shape, strides, borrowed);  // no base: numpy copies
    py::capsule owner(block, [](void* p) { yx::host::freeData(p); });
    return py::array(dt, shape, strides, block, owner);
}

py::object charToPython(const yxArray* a) {
    const auto* chars = static_cast<const char16_t*>(hostData(a));
    const std::uint64_t n = yxGetNumberOfElements(a);
    auto decode = [](const std::u16string& s) {
        PyObject* o =
            PyUnicode_Decode(reinterpret_cast<const char*>(s.data()),
                             static_cast<py::ssize_t>(s.size() * 2), kUtf16, "surrogatepass");
        if (!o) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(o);
    };
    const yxSize rows = hostNumRows(a);
    if (rows <= 1) return decode(std::u16string(chars, chars + n));
    // A text matrix comes back as the list of its rows.
    py::list out;
    const std::uint64_t cols = n / rows;
    for (yxSize r = 0; r < rows; ++r) {
        std::u16string row;
        for (std::uint64_t c = 0; c < cols; ++c) row += chars[r + c * rows];
        out.append(decode(row));
    }
    return out;
}

// Turns a host array into a Python object, taking its data blocks where it can; the shell is left
// to the caller (or to the cell that holds it).
py::object toPython(yxArray* a, const std::string& where) {
    if (!a) return py::none();
    const yxClassID cls = hostClassId(a);
    if (cls == yxCELL_CLASS) {
        py::list out;
        for (yxSize i = 0; i < yxGetNumberOfElements(a); ++i)
            out.append(toPython(yx::host::getCell(a, i), where));
        return out;
    }
    if (cls == yxCHAR_CLASS) return charToPython(a);
    const NumericType* t = typeOfClass(cls);
    if (!t)
        throw py::type_error(where + ": the module returned an array of class " +
                             std::to_string(cls) + ", which has no Python counterpart");
    const void* realData = hostData(a);
    const void* imagData = yx::host::imagData(a);
    py::array out = adoptBlock(yx::host::releaseData(a), a, *t, realData);
    if (imagData) {
        py::array im = adoptBlock(yx::host::releaseImagData(a), a, *t, imagData);
        const char* dtype = cls == yxSINGLE_CLASS ? "complex64" : "complex128";
        py::array z = numpy().attr("empty")(py::tuple(py::cast(shapeOfHost(a))), dtype, "F");
        z.attr("real") = out;
        z.attr("imag") = im;
        out = z;
    }
    if (hostIsSparse(a) && out.ndim() == 2)
        return py::module_::import("scipy.sparse").attr("csc_array")(out);
    return out;
}

// Python's main thread, the one that runs signal handlers, and what tells whether its SIGINT
// handler is the one that raises KeyboardInterrupt. Set when the module is imported and kept for
// the life of the process.
unsigned long gMainThread = 0;
PyObject* gGetSignal = nullptr;
PyObject* gDefaultIntHandler = nullptr;

// What the SIGINT handler put in front of Python's uses: where to pass the signal on, and where
// to tell the watcher. Written only while that handler is not installed.
struct sigaction gPythonAction;
std::atomic<int> gWakeFd{-1};
std::atomic<unsigned> gArmedCall{
    0};  // which call the signal came in, so that a late one is no stop

void onInterrupt(int sig, siginfo_t* info, void* context) {
    const int saved = errno;
    if (gPythonAction.sa_flags & SA_SIGINFO)
        gPythonAction.sa_sigaction(sig, info, context);
    else if (gPythonAction.sa_handler != SIG_DFL && gPythonAction.sa_handler != SIG_IGN)
        gPythonAction.sa_handler(sig);
    const unsigned char call = static_cast<unsigned char>(gArmedCall.load());
    if (::write(gWakeFd.load(), &call, 1) < 0) {
        // Nowhere to say it: the call runs on, and Python still sees the signal at its end.
    }
    errno = saved;
}

// Ctrl-C during a call from the main thread. Python's SIGINT handler only notes the signal for
// the main thread to act on between its own steps, which come after the call; so while such a
// call runs, a handler that also wakes a watcher thread goes in front of it, and the watcher
// requests the call's stop (yx::host::CallStop). Only Python's default handler is so joined: one
// of the program's own might not raise, and the call should then go on. The watcher thread waits
// on a pipe for the life of the process; a forked child, which has no such thread, makes its own.
class InterruptWatch {
public:
    // With the GIL held. Null when no pipe or thread could be had.
    static InterruptWatch* get() {
        static InterruptWatch* watch = nullptr;
        static const bool once = [] {
            ::pthread_atfork(nullptr, nullptr, [] { forked_ = true; });
            return true;
        }();
        (void)once;
        if (watch && forked_) {
            ::close(watch->fds_[0]);
            ::close(watch->fds_[1]);
            watch = nullptr;  // its thread is gone; the rest is left behind
        }
        forked_ = false;
        if (!watch) {
            auto* w = new InterruptWatch;
            if (w->start())
                watch = w;
            else
                delete w;
        }
        return watch;
    }

    // Joins the handler for one call; the destructor takes it back out.
    class Armed {
    public:
        Armed(InterruptWatch* watch, yx::host::CallStop* stop) : watch_(watch) {
            if (watch_) watch_->arm(stop);
        }
        ~Armed() {
            if (watch_) watch_->disarm();
        }
        Armed(const Armed&) = delete;
        Armed& operator=(const Armed&) = delete;

    private:
        InterruptWatch* watch_;
    };

private:
    bool start() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) return false;
        ::fcntl(fds_[1], F_SETFL,
                ::fcntl(fds_[1], F_GETFL) | O_NONBLOCK);  // never blocks a handler
        try {
            std::thread(&InterruptWatch::watch, this).detach();
        } catch (const std::system_error&) {
            ::close(fds_[0]);
            ::close(fds_[1]);
            return false;
        }
        return true;
    }

    void arm(yx::host::CallStop* stop) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = stop;
            gArmedCall.store(++call_);
        }
        gWakeFd.store(fds_[1]);
        ::sigaction(SIGINT, nullptr, &gPythonAction);
        struct sigaction ours = gPythonAction;
        ours.sa_sigaction = onInterrupt;
        ours.sa_flags = (gPythonAction.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
        ::sigaction(SIGINT, &ours, nullptr);
    }

    void disarm() {
        ::sigaction(SIGINT, &gPythonAction, nullptr);
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = nullptr;
    }

    void watch() {
        for (;;) {
            unsigned char calls[64];
            const ssize_t n = ::read(fds_[0], calls, sizeof calls);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            std::lock_guard<std::mutex> lock(mutex_);
            for (ssize_t i = 0; i < n; ++i)
                if (stop_ && calls[i] == static_cast<unsigned char>(call_)) stop_->request();
        }
    }

    static inline bool forked_ = false;  // set in a forked child, whose watcher thread is gone
    int fds_[2] = {-1, -1};
    std::mutex mutex_;
    yx::host::CallStop* stop_ = nullptr;  // the armed call's
    unsigned call_ = 0;
};

bool sigintRaisesKeyboardInterrupt() {
    PyObject* handler = PyObject_CallFunction(gGetSignal, "i", SIGINT);
    if (!handler) throw py::error_already_set();
    const bool isDefault = handler == gDefaultIntHandler;
    Py_DECREF(handler);
    return isDefault;
}

// Runs the module with the GIL released. A call from the main thread can be stopped by Ctrl-C
// (see InterruptWatch): its outputs are then discarded and the KeyboardInterrupt is raised.
// Python's signal handlers run as the call ends, so any exception they raise is raised so.
std::vector<yxArray*> runCall(const std::string& module, int nargout,
                              const std::vector<const yxArray*>& inputs) {
    if (PyThread_get_thread_ident() != gMainThread || !sigintRaisesKeyboardInterrupt()) {
        py::gil_scoped_release nogil;
        return yx::host::callModule(module, nargout, inputs);
    }
    // A Ctrl-C that came before is acted on before the module runs. Its handlers run here, before
    // the joining, so that one making a call of its own finds Python's handler in place.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    yx::host::CallStop stop;
    std::vector<yxArray*> slots;
    std::exception_ptr error;
    {
        InterruptWatch::Armed armed(InterruptWatch::get(), &stop);
        py::gil_scoped_release nogil;
        try {
            slots = yx::host::callModule(module, nargout, inputs, &stop);
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (PyErr_CheckSignals() != 0) {
        for (yxArray* a : slots) yx::host::destroyArray(a);
        throw py::error_already_set();
    }
    if (error) std::rethrow_exception(error);
    return slots;
}

py::tuple call(const std::string& module, const py::tuple& inputs, int nargout) {
    if (nargout < 0) throw py::value_error("nargout must be 0 or more");
    pathText(module, "module name");
    Inputs in(inputs);
    std::vector<Owned> outputs;
    for (yxArray* a : runCall(module, nargout, in.arrays())) outputs.emplace_back(a);
    py::tuple result(outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i)
        result[i] = toPython(outputs[i].get(), "output " + std::to_string(i + 1));
    return result;
}

// ---- rollmid's engine in the front's own process: the moving median on the host's workers
// (rollmid/parallel.h) and pieces of fibers (rollmid/pieces.h) for the callers that cut a call
// up themselves. The outputs are rollmid's, bit for bit, for every worker count.

// An integer argument (any object with __index__, no bool) in [lowest, highest].
long long integerArgument(const py::handle& value, const char* name, long long lowest,
                          long long highest) {
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
        throw py::type_error(std::string(name) + " must be an integer, not " +
                             std::string(py::str(py::type::handle_of(value).attr("__name__"))));
    const py::int_ index = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow == 0 && v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || v < lowest || v > highest)
        throw py::value_error(std::string(name) + " must be from " + std::to_string(lowest) +
                              " to " + std::to_string(highest) + ", not " +
                              std::string(py::str(index)));
    return v;
}

constexpr long long kMaxCount = static_cast<long long>(kMaxSize);

// The window of K, the endpoint (a word, or the positions after the current one) and the fills.
rollmid::WindowShape windowShape(const py::handle& k, const py::handle& endpoint, bool zeropad,
                                 bool omitnan) {
    const yxSize K = static_cast<yxSize>(integerArgument(k, "k", 0, kMaxCount));
    yxSize after = 0;
    if (py::isinstance<py::str>(endpoint)) {
        const std::string word = endpoint.cast<std::string>();
        if (word.find('\0') != std::string::npos || !rollmid::endpointAfter(word.c_str(), K, after))
            throw py::value_error("unknown endpoint '" + word +
                                  "'; use one of 'same', "
                                  "'central', 'initial', 'final' or the positions after");
    } else {
        after = static_cast<yxSize>(
            integerArgument(endpoint, "endpoint", 0, K == 0 ? 0 : static_cast<long long>(K) - 1));
    }
    return rollmid::WindowShape(K, after, zeropad, omitnan);
}

int outputCount(const py::handle& nargout) {
    return static_cast<int>(integerArgument(nargout, "nargout", 1, 2));
}

// x's fibers along `axis` of its Fortran-ordered form.
rollmid::FiberLayout fiberLayout(const py::array& x, const py::handle& axisArgument) {
    const int ndim = static_cast<int>(x.ndim());
    if (ndim == 0) throw py::value_error("x must be at least 1-D for a moving window");
    const int axis = static_cast<int>(integerArgument(axisArgument, "axis", -ndim, ndim - 1));
    const int a = axis < 0 ? axis + ndim : axis;
    if (static_cast<std::uint64_t>(x.size()) > kMaxSize)
        throw py::value_error("x has more elements than a host array holds (2**32 - 1)");
    std::uint64_t stride = 1;
    for (int d = 0; d < a; ++d) stride *= static_cast<std::uint64_t>(x.shape(d));
    const yxSize numel = static_cast<yxSize>(x.size());
    return {numel, numel == 0 ? 0 : static_cast<yxSize>(stride), static_cast<yxSize>(x.shape(a))};
}

// x as float64 or float32 in Fortran order (a copy only when it is not so already).
template <class T>
using FArray = py::array_t<T, py::array::f_style>;

template <class T>
FArray<T> fortran(const py::array& x) {
    auto f = py::array_t<T, py::array::f_style | py::array::forcecast>::ensure(x);
    if (!f) throw py::error_already_set();
    return f;
}

char floatKind(const py::array& x, const char* name) {
    const py::dtype dt = x.dtype();
    if (dt.kind() == 'f' && (dt.itemsize() == 8 || dt.itemsize() == 4))
        return dt.itemsize() == 8 ? 'd' : 's';
    throw py::type_error(std::string(name) + " must be an array of float64 or float32, not " +
                         std::string(py::str(dt)));
}

template <class T>
std::vector<FArray<T>> newOutputs(const FArray<T>& x, int nOutputs, py::ssize_t axis,
                                  py::ssize_t len) {
    std::vector<py::ssize_t> shape(x.shape(), x.shape() + x.ndim());
    if (axis >= 0) shape[static_cast<std::size_t>(axis)] = len;
    std::vector<FArray<T>> outs;
    for (int i = 0; i < nOutputs; ++i) outs.emplace_back(shape);
    return outs;
}

template <class T>
py::tuple asTuple(const std::vector<FArray<T>>& outs) {
    py::tuple t(outs.size());
    for (std::size_t i = 0; i < outs.size(); ++i) t[i] = outs[i];
    return t;
}

template <class T>
py::tuple rollingRun(const py::array& x0, const py::handle& axis, const rollmid::WindowShape& w,
                     int nOutputs, int workers) {
    const FArray<T> x = fortran<T>(x0);
    const rollmid::FiberLayout fibers = fiberLayout(x, axis);
    std::vector<FArray<T>> outs = newOutputs(x, nOutputs, -1, 0);
    const T* data = x.data();
    T* out1 = outs[0].mutable_data();
    T* out2 = nOutputs >= 2 ? outs[1].mutable_data() : nullptr;
    yx::front::runStoppable([&](const rollmid::StopCheck& stopped) {
        rollmid::runParallel(data, fibers, w, nOutputs, out1, out2, workers, rollmid::kMinPart,
                             stopped);
    });
    return asTuple(outs);
}

// Any array_like as an ndarray.
py::array asArray(const py::object& x) {
    py::array a = py::array::ensure(x);
    if (!a) throw py::error_already_set();
    return a;
}

py::tuple rollmidRun(const py::object& x0, const py::object& k, const py::object& axis,
                     const py::object& endpoint, bool zeropad, bool omitnan,
                     const py::object& nargout, const py::object& workers) {
    const py::array x = asArray(x0);
    const char kind = floatKind(x, "x");
    const rollmid::WindowShape w = windowShape(k, endpoint, zeropad, omitnan);
    const int nOutputs = outputCount(nargout);
    const int count = static_cast<int>(integerArgument(workers, "workers", 1, 1 << 16));
    return kind == 'd' ? rollingRun<double>(x, axis, w, nOutputs, count)
                       : rollingRun<float>(x, axis, w, nOutputs, count);
}

// Positions [s, e) of a fiber of n, checked.
struct PieceSpan {
    yxSize s, e, n;
};

PieceSpan pieceSpan(const py::object& s, const py::object& e, const py::object& n) {
    const long long len = integerArgument(n, "n", 0, kMaxCount);
    const long long first = integerArgument(s, "s", 0, len);
    const long long last = integerArgument(e, "e", first, len);
    return {static_cast<yxSize>(first), static_cast<yxSize>(last), static_cast<yxSize>(len)};
}

py::tuple rollmidReach(const py::object& s, const py::object& e, const py::object& n,
                       const py::object& k, const py::object& endpoint, const py::object& nargout) {
    const PieceSpan span = pieceSpan(s, e, n);
    const rollmid::WindowShape w = windowShape(k, endpoint, false, false);
    const rollmid::PositionRange r =
        rollmid::pieceInput(span.s, span.e, span.n, w, outputCount(nargout));
    return py::make_tuple(r.begin, r.end);
}

template <class T>
bool needsStart(const py::array& x0, const rollmid::WindowShape& w, int nOutputs) {
    const FArray<T> x = fortran<T>(x0);
    const T* data = x.data();
    const std::uint64_t count = static_cast<std::uint64_t>(x.size());
    py::gil_scoped_release nogil;
    return rollmid::pieceNeedsStart(data, count, w, nOutputs);
}

bool rollmidNeedsStart(const py::object& piece0, const py::object& k, const py::object& nargout) {
    const py::array piece = asArray(piece0);
    const char kind = floatKind(piece, "piece");
    const rollmid::WindowShape w = windowShape(k, py::int_(0), false, false);
    const int nOutputs = outputCount(nargout);
    return kind == 'd' ? needsStart<double>(piece, w, nOutputs)
                       : needsStart<float>(piece, w, nOutputs);
}

// computePiece on `workers` threads: the outputs are planned as the parallel whole call plans
// its own (planParts), and each part reads the tighter piece its positions need, so that the
// task of one block of a larger array spreads over the cores as that call would.
template <class T>
void piecesParallel(const T* data, const rollmid::FiberLayout& in, yxSize lo, const PieceSpan& span,
                    const rollmid::WindowShape& w, int nOutputs, T* out1, T* out2, int workers,
                    const rollmid::StopCheck& stopped) {
    const yxSize rows = span.e - span.s;
    const yxSize blocks = in.numel == 0 ? 0 : in.numel / in.span();
    const rollmid::FiberLayout outs{blocks * in.stride * rows, in.stride, rows};
    const std::vector<rollmid::Part> plan =
        rollmid::planParts(outs, w, nOutputs, workers > 1 ? workers * rollmid::kPartsPerWorker : 1);
    const bool fibers = std::any_of(plan.begin(), plan.end(), [](const rollmid::Part& p) {
        return p.kind == rollmid::Part::kFibers;
    });
    if (fibers || plan.size() <= 1) {  // parts of fibers copied out: left to one call
        rollmid::computePiece(data, in, lo, span.s, span.e, w, nOutputs, out1, out2);
        return;
    }
    const std::uint64_t stride = in.stride;
    rollmid::runEach(plan, workers, stopped, [&](const rollmid::Part& part) {
        if (part.kind == rollmid::Part::kBlocks) {
            const std::uint64_t at = std::uint64_t(part.begin) * in.span();
            const std::uint64_t to = std::uint64_t(part.begin) * outs.span();
            const rollmid::FiberLayout some{(part.end - part.begin) * in.span(), in.stride, in.len};
            rollmid::computePiece(data + at, some, lo, span.s, span.e, w, nOutputs, out1 + to,
                                  out2 ? out2 + to : nullptr);
            return;
        }
        const yxSize s = span.s + part.begin;
        const yxSize e = span.s + part.end;
        const T* block = data + std::uint64_t(part.block) * in.span();
        rollmid::PositionRange sub = rollmid::pieceInput(s, e, span.n, w, nOutputs);
        // A tighter piece holding a -0 takes the whole one (which then starts at position 0).
        if (sub.begin < lo || sub.end > lo + in.len ||
            (sub.begin > lo &&
             rollmid::pieceNeedsStart(block + (sub.begin - lo) * stride,
                                      (sub.end - sub.begin) * stride, w, nOutputs))) {
            sub = {lo, lo + in.len};
        }
        const yxSize len = sub.end - sub.begin;
        const rollmid::FiberLayout piece{yxSize(len * stride), in.stride, len};
        const std::uint64_t to = std::uint64_t(part.block) * outs.span() + part.begin * stride;
        rollmid::computePiece(block + (sub.begin - lo) * stride, piece, sub.begin, s, e, w,
                              nOutputs, out1 + to, out2 ? out2 + to : nullptr);
    });
}

template <class T>
py::tuple pieceRun(const py::array& x0, const py::object& axis, const rollmid::WindowShape& w,
                   int nOutputs, yxSize lo, const PieceSpan& span, int workers) {
    const FArray<T> x = fortran<T>(x0);
    const rollmid::FiberLayout in = fiberLayout(x, axis);
    const std::uint64_t hi = std::uint64_t(lo) + in.len;
    if (hi > span.n ||
        !rollmid::pieceServes(lo, static_cast<yxSize>(hi), span.s, span.e, span.n, w, nOutputs)) {
        const rollmid::PositionRange need =
            rollmid::pieceInput(span.s, span.e, span.n, w, nOutputs);
        throw py::value_error("positions " + std::to_string(lo) + " to " + std::to_string(hi) +
                              " do not give positions " + std::to_string(span.s) + " to " +
                              std::to_string(span.e) + " of a fiber of " + std::to_string(span.n) +
                              "; use rollmid_reach's " + std::to_string(need.begin) + " to " +
                              std::to_string(need.end));
    }
    const T* data = x.data();
    if (lo > 0 && rollmid::pieceNeedsStart(data, std::uint64_t(x.size()), w, nOutputs))
        throw py::value_error("the piece holds a -0 and so must start at position 0");
    const int ndim = static_cast<int>(x.ndim());
    const long long a = py::cast<long long>(axis);
    std::vector<FArray<T>> outs = newOutputs(x, nOutputs, a < 0 ? a + ndim : a, span.e - span.s);
    T* out1 = outs[0].mutable_data();
    T* out2 = nOutputs >= 2 ? outs[1].mutable_data() : nullptr;
    yx::front::runStoppable([&](const rollmid::StopCheck& stopped) {
        piecesParallel(data, in, lo, span, w, nOutputs, out1, out2, workers, stopped);
    });
    return asTuple(outs);
}

py::tuple rollmidPiece(const py::object& piece0, const py::object& k, const py::object& axis,
                       const py::object& endpoint, bool zeropad, bool omitnan,
                       const py::object& nargout, const py::object& lo, const py::object& s,
                       const py::object& e, const py::object& n, const py::object& workers) {
    const py::array piece = asArray(piece0);
    const char kind = floatKind(piece, "piece");
    const rollmid::WindowShape w = windowShape(k, endpoint, zeropad, omitnan);
    const int nOutputs = outputCount(nargout);
    const PieceSpan span = pieceSpan(s, e, n);
    const yxSize first = static_cast<yxSize>(integerArgument(lo, "lo", 0, span.n));
    const int count = static_cast<int>(integerArgument(workers, "workers", 1, 1 << 16));
    return kind == 'd' ? pieceRun<double>(piece, axis, w, nOutputs, first, span, count)
                       : pieceRun<float>(piece, axis, w, nOutputs, first, span, count);
}

void defineRolling(py::module_& m) {
    using py::arg;
    m.def("rollmid_run", &rollmidRun, arg("x"), arg("k"), py::kw_only(), arg("axis") = 0,
          arg("endpoint") = "same", arg("zeropad") = false, arg("omitnan") = false,
          arg("nargout") = 1, arg("workers") = 1,
          "rollmid's outputs along `axis` of x (Fortran order), a tuple of nargout arrays, "
          "computed by `workers` threads; endpoint is a word or the positions after.");
    m.def("rollmid_reach", &rollmidReach, arg("s"), arg("e"), arg("n"), arg("k"), py::kw_only(),
          arg("endpoint") = "same", arg("nargout") = 1,
          "The input positions (lo, hi) that positions s to e of a fiber of n need; lo is 0 "
          "instead when rollmid_needs_start says so of the input.");
    m.def("rollmid_needs_start", &rollmidNeedsStart, arg("piece"), arg("k"), py::kw_only(),
          arg("nargout") = 1,
          "Whether an input piece holding these values must start at the fiber's start.");
    m.def("rollmid_piece", &rollmidPiece, arg("piece"), arg("k"), py::kw_only(), arg("axis") = 0,
          arg("endpoint") = "same", arg("zeropad") = false, arg("omitnan") = false,
          arg("nargout") = 1, arg("lo"), arg("s"), arg("e"), arg("n"), arg("workers") = 1,
          "The outputs of positions s to e from a piece holding positions lo onwards of the "
          "same fibers (all of them, laid out as in the whole array) along `axis`, computed "
          "by `workers` threads.");
}

}  // namespace

namespace yx::front {
bool ctrlCStops() {
    return PyThread_get_thread_ident() == gMainThread && sigintRaisesKeyboardInterrupt();
}
CtrlCArmed::CtrlCArmed(yx::host::CallStop* stop)
    : watch_(new InterruptWatch::Armed(InterruptWatch::get(), stop)) {}
CtrlCArmed::~CtrlCArmed() { delete static_cast<InterruptWatch::Armed*>(watch_); }
}  // namespace yx::front

void defineRows(py::module_& m);             // rows.cpp
void defineTables(py::module_& m);           // tables.cpp
void defineRollingFamilies(py::module_& m);  // rolling_bindings.cpp
void defineReference(py::module_& m);        // reference.cpp
void definePairwise(py::module_& m);         // pairwise.cpp
void defineEngineMetrics(py::module_& m);    // engine_metrics.cpp

PYBIND11_MODULE(_yx, m) {
    m.doc() = "Host arrays and module calls for the yx package (use the functions of yx).";
    gMainThread =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    py::module_ signal = py::module_::import("signal");
    gGetSignal = py::object(signal.attr("getsignal")).release().ptr();
    gDefaultIntHandler = py::object(signal.attr("default_int_handler")).release().ptr();

    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const yx::host::Error& e) {
            raiseHostError(e);
        }
    });

    m.def("call", &call, py::arg("module"), py::arg("inputs"), py::arg("nargout"));
    m.def("host_memory", [] {
        yx::host::MemoryCounts c = yx::host::memoryCounts();
        py::dict d;
        d["blocks"] = c.blocks;
        d["arrays"] = c.arrays;
        d["reclaimed_blocks"] = c.reclaimedBlocks;
        d["reclaimed_arrays"] = c.reclaimedArrays;
        return d;
    });
    m.def("fail_malloc_ex", &yx::host::setFailMallocEx, py::arg("flag"));
    m.def("fail_calloc_after", &yx::host::setFailCallocAfter, py::arg("n"));
    m.def(
        "add_module_folder",
        [](const std::string& folder) {
            yx::host::addModuleFolder(pathText(folder, "module folder"));
        },
        py::arg("folder"));
    m.def("module_search_path", &yx::host::moduleSearchPath);
    m.def(
        "find_module",
        [](const std::string& name) {
            return yx::host::resolveModule(pathText(name, "module name"));
        },
        py::arg("name"));
    // The thread cap of the host (yx._threads checks and resolves the argument first).
    m.def("max_threads", &yx::host::maxThreads);
    m.def("set_max_threads", &yx::host::setMaxThreads, py::arg("n"));
    m.def("available_threads", &yx::host::availableThreads);
    defineRows(m);
    defineRolling(m);
    defineTables(m);
    defineRollingFamilies(m);
    defineReference(m);
    definePairwise(m);
    defineEngineMetrics(m);
}
