// The frame every fuzzer shares: fuzz bytes decoded into a module call, the call made through
// the host's loader, and the checks that hold for any call of any module.
//
// Byte layout of one input (any byte string decodes; missing bytes read as zero):
//   header  b0: nlhs = b0 & 3; fault = b0 >> 5 (6: yxMallocEx fails, 7: yxCalloc fails after
//               b1 & 3 further calls, otherwise no fault)
//           b1: calloc countdown (fault 7)
//           b2: nrhs = b2 % 9
//   then per input a kind byte and its payload (see Decoder::array).
// Sizes are kept small (at most kMaxElements elements per array, kMaxWork and kMaxPairs for
// the call) so one input runs in milliseconds; large sizes are the business of the limits tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "tests/cpp/same_array.h"
#include "yx/array.h"
#include "yx/host.h"

// Sanitizer defaults for the fuzzers: stack traces for undefined behaviour, and a failing
// allocation reported to the caller (the host turns it into its out-of-memory error). Every
// new heap block is filled with one byte and freed memory stays mapped: otherwise a block's
// first bytes are filled and the rest holds what the heap held before (or zeros, where the
// allocator gave pages back on a timer), so that wherever a path depends on bytes of a block
// that were read before they were written, its coverage would vary from run to run.
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_malloc_fill_size=2147483647:"
           "allocator_release_to_os_interval_ms=-1";
}

namespace yxfuzz {

// Reports a broken invariant and aborts, so that libFuzzer keeps the input as a crash.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "\n*** fuzz check failed: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

inline void require(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

struct ArrayDeleter {
    void operator()(yxArray* a) const { yx::host::destroyArray(a); }
};
using Arr = std::unique_ptr<yxArray, ArrayDeleter>;

constexpr std::uint64_t kMaxElements = 4096;

// The work one call may imply, in element operations (pairs times coordinates, elements times
// window length), and the pairs it may compare (each can become a result cell): inputs above
// either are passed over, since a few small arrays can still ask for millions of pairs, and
// slow inputs stop the fuzzer as a timeout or starve it.
constexpr std::uint64_t kMaxWork = std::uint64_t(1) << 20;
constexpr std::uint64_t kMaxPairs = std::uint64_t(1) << 16;

class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
    std::uint8_t u8() { return i_ < n_ ? p_[i_++] : 0; }
    template <class T>
    T raw() {
        unsigned char buf[sizeof(T)] = {};
        for (auto& b : buf) b = u8();
        T v;
        std::memcpy(&v, buf, sizeof v);
        return v;
    }

private:
    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t i_ = 0;
};

// Values that break arithmetic: signed zeros, NaN, infinities, extremes of both precisions,
// the integer limits that K, DIM and sizes are converted through, and the window thresholds.
inline double specialValue(unsigned i) {
    static const double table[32] = {
        0.0,
        -0.0,
        1.0,
        -1.0,
        2.0,
        3.0,
        0.5,
        std::numeric_limits<double>::quiet_NaN(),
        -std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::max(),
        -std::numeric_limits<double>::max(),
        std::numeric_limits<double>::min(),
        std::numeric_limits<double>::denorm_min(),
        1e-310,
        double(std::numeric_limits<float>::max()),
        2.0 * double(std::numeric_limits<float>::max()),
        double(std::numeric_limits<float>::denorm_min()),
        11.0,
        12.0,
        15.0,
        16.0,
        2.5,
        100.0,
        1000.0,
        2147483647.0,
        2147483648.0,
        4294967295.0,
        4294967296.0,
        9007199254740993.0,
        -4294967296.0,
    };
    return table[i % 32];
}

// Words a caller passes: every metric code and option word, near misses of them (case, length,
// prefixes and longer words that begin with a code), and oddities.
inline const std::vector<std::string>& words() {
    static const std::vector<std::string> w = {
        "euc",
        "seu",
        "cit",
        "min",
        "che",
        "mah",
        "cos",
        "cor",
        "spe",
        "ham",
        "jac",
        "same",
        "initial",
        "final",
        "central",
        "zeropad",
        "omitnan",
        "euclidean",
        "seuclidean",
        "cityblock",
        "minkowski",
        "chebychev",
        "mahalanobis",
        "cosine",
        "correlation",
        "spearman",
        "hamming",
        "jaccard",
        "EUC",
        "Euc",
        "eu",
        "e",
        "",
        "xyz",
        "Same",
        "OMITNAN",
        "zero",
        "omitnanx",
        "initia",
        "fin",
        "cen",
        "\xc3\xa9uc",
        "ma\xe4\xb8\xadh",
    };
    return w;
}

// One host-array input built from the bytes, kept alive for the call.
class Decoder {
public:
    explicit Decoder(Bytes& b) : b_(b) {}

    // A value for element class cls: mostly small numbers on a quarter grid (so ties and equal
    // windows are common), sometimes special values, sometimes raw bits.
    double value(bool single) {
        std::uint8_t e = b_.u8();
        if (e < 32) return specialValue(e);
        if (e < 232) return (int(e) - 132) / 4.0;
        if (single) return double(b_.raw<float>());
        return b_.raw<double>();
    }

    std::vector<std::uint64_t> dims(const yxArray* first) {
        std::uint8_t mode = b_.u8();
        std::vector<std::uint64_t> d;
        if (mode < 40 && first && yx::host::elementSize(hostClassId(first)) > 0) {
            // Same number of rows as the first input: a point set that matches X.
            d = {hostNumRows(first), dimSize(b_.u8())};
        } else if (mode < 56 && first && yx::host::elementSize(hostClassId(first)) > 0) {
            // d by d, as the Mahalanobis matrix wants it.
            d = {hostNumRows(first), hostNumRows(first)};
        } else if (mode < 80) {
            d = {1, 1};
        } else {
            unsigned nd = 1 + mode % 4;
            for (unsigned i = 0; i < nd; ++i) d.push_back(dimSize(b_.u8()));
        }
        cap(d);
        return d;
    }

    Arr numeric(yxClassID cls, const yxArray* first) {
        std::uint8_t flags = b_.u8();
        bool complex = cls != yxLOGICAL_CLASS && (flags & 0x0F) == 1;
        bool sparse = (flags & 0x0F) == 2 || (flags & 0x0F) == 3;
        if ((flags & 0x0F) == 3) complex = cls != yxLOGICAL_CLASS;
        Arr a(yx::host::createArray(cls, dims(first), complex));
        yx::host::setSparse(a.get(), sparse);
        fill(a.get(), hostData(a.get()), cls);
        if (complex) fill(a.get(), yx::host::imagData(a.get()), cls);
        return a;
    }

    Arr scalarOf(yxClassID cls) {
        Arr a(yx::host::createArray(cls, {1, 1}));
        store(hostData(a.get()), 0, cls, specialOrSmall(cls == yxSINGLE_CLASS));
        return a;
    }

    Arr word() {
        const auto& w = words();
        return Arr(yx::host::createCharRowUtf8(w[b_.u8() % w.size()]));
    }

    Arr rawChars() {
        std::uint64_t rows = 1 + b_.u8() % 2, cols = b_.u8() % 12;
        Arr a(yx::host::createArray(yxCHAR_CLASS, {rows, cols}));
        auto* c = static_cast<char16_t*>(hostData(a.get()));
        for (std::uint64_t i = 0; i < rows * cols; ++i) {
            std::uint8_t e = b_.u8();
            static const char16_t odd[] = {0, 0xE9, 0x4E2D, 0xD83D, 0xDE00, 0xFFFF, 0xDC00, 0x7F};
            c[i] = e >= 248 ? odd[e - 248] : char16_t(32 + e % 95);
        }
        return a;
    }

    Arr emptyOf() {
        static const yxClassID classes[] = {yxDOUBLE_CLASS, yxSINGLE_CLASS, yxCHAR_CLASS,
                                            yxCELL_CLASS,   yxINT32_CLASS,  yxLOGICAL_CLASS};
        yxClassID cls = classes[b_.u8() % 6];
        std::uint8_t shape = b_.u8();
        std::vector<std::uint64_t> d = {shape % 3 == 1 ? dimSize(b_.u8()) : 0,
                                        shape % 3 == 2 ? dimSize(b_.u8()) : 0};
        if (shape % 3 == 1) d[1] = 0;
        return Arr(yx::host::createArray(cls, d));
    }

    Arr cell(int depth) {
        std::uint64_t m = b_.u8() % 3, n = b_.u8() % 4;
        Arr c(yx::host::createCell({m, n}));
        for (std::uint64_t i = 0; i < m * n; ++i) {
            if (b_.u8() % 2) continue;  // left empty
            Arr e = depth > 0 ? cell(depth - 1) : numeric(yxDOUBLE_CLASS, nullptr);
            yx::host::setCell(c.get(), yxSize(i), e.release());
        }
        return c;
    }

    Arr otherNumeric(const yxArray* first) {
        static const yxClassID classes[] = {yxLOGICAL_CLASS, yxINT8_CLASS,   yxUINT8_CLASS,
                                            yxINT16_CLASS,   yxUINT16_CLASS, yxINT32_CLASS,
                                            yxUINT32_CLASS,  yxINT64_CLASS,  yxUINT64_CLASS};
        return numeric(classes[b_.u8() % 9], first);
    }

    // Kind byte: which sort of input comes next.
    Arr array(const yxArray* first) {
        switch (b_.u8() % 12) {
            case 0:
            case 1:
                return numeric(yxDOUBLE_CLASS, first);
            case 2:
                return numeric(yxSINGLE_CLASS, first);
            case 3:
            case 4:
                return word();
            case 5:
                return emptyOf();
            case 6:
                return otherNumeric(first);
            case 7:
                return cell(1);
            case 8:
                return rawChars();
            case 9:
                return scalarOf(yxDOUBLE_CLASS);
            case 10:
                return scalarOf(yxSINGLE_CLASS);
            default: {
                // A point set of the first input's class (or double), often what a valid call has.
                yxClassID cls =
                    first && hostClassId(first) == yxSINGLE_CLASS ? yxSINGLE_CLASS : yxDOUBLE_CLASS;
                return numeric(cls, first);
            }
        }
    }

private:
    static std::uint64_t dimSize(std::uint8_t b) { return b < 208 ? b % 7 : 7 + (b - 208) * 3; }

    // Halves the largest size until the sizes that are not zero multiply to at most
    // kMaxElements. Zeros count as ones: an empty array may stand for a long list of empty
    // points or windows, and each of its other sizes is as much a cost as in a full one.
    static void cap(std::vector<std::uint64_t>& d) {
        for (;;) {
            std::uint64_t n = 1;
            for (auto s : d) n *= std::max<std::uint64_t>(s, 1);
            if (n <= kMaxElements) return;
            auto it = d.begin();
            for (auto j = d.begin(); j != d.end(); ++j)
                if (*j > *it) it = j;
            *it /= 2;
        }
    }

    double specialOrSmall(bool single) {
        std::uint8_t e = b_.u8();
        return e < 128 ? specialValue(e) : (int(e) - 160) / 2.0;
    }

    void fill(const yxArray* a, void* data, yxClassID cls) {
        const std::uint64_t n = yxGetNumberOfElements(a);
        for (std::uint64_t i = 0; i < n; ++i) store(data, i, cls, value(cls == yxSINGLE_CLASS));
    }

    template <class I>
    static I toInt(double v) {
        if (std::isnan(v)) return 0;
        if (v <= double(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
        if (v >= double(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
        return I(v);
    }

    static void store(void* data, std::uint64_t i, yxClassID cls, double v) {
        switch (cls) {
            case yxDOUBLE_CLASS:
                static_cast<double*>(data)[i] = v;
                break;
            case yxSINGLE_CLASS:
                static_cast<float*>(data)[i] = float(v);
                break;
            case yxLOGICAL_CLASS:
                static_cast<std::uint8_t*>(data)[i] = v != 0;
                break;
            case yxINT8_CLASS:
                static_cast<std::int8_t*>(data)[i] = toInt<std::int8_t>(v);
                break;
            case yxUINT8_CLASS:
                static_cast<std::uint8_t*>(data)[i] = toInt<std::uint8_t>(v);
                break;
            case yxINT16_CLASS:
                static_cast<std::int16_t*>(data)[i] = toInt<std::int16_t>(v);
                break;
            case yxUINT16_CLASS:
                static_cast<std::uint16_t*>(data)[i] = toInt<std::uint16_t>(v);
                break;
            case yxINT32_CLASS:
                static_cast<std::int32_t*>(data)[i] = toInt<std::int32_t>(v);
                break;
            case yxUINT32_CLASS:
                static_cast<std::uint32_t*>(data)[i] = toInt<std::uint32_t>(v);
                break;
            case yxINT64_CLASS:
                static_cast<std::int64_t*>(data)[i] = toInt<std::int64_t>(v);
                break;
            case yxUINT64_CLASS:
                static_cast<std::uint64_t*>(data)[i] = toInt<std::uint64_t>(v);
                break;
            default:
                break;
        }
    }

    Bytes& b_;
};

enum class Fault { None, MallocEx, Calloc };

// A decoded call: its inputs (owned), the requested output count and the fault to inject.
struct Call {
    int nlhs = 0;
    Fault fault = Fault::None;
    int callocAfter = -1;
    std::vector<Arr> owned;
    std::vector<const yxArray*> in;
};

inline Call decodeCall(const std::uint8_t* data, std::size_t size) {
    Bytes b(data, size);
    Call c;
    std::uint8_t h0 = b.u8(), h1 = b.u8(), h2 = b.u8();
    c.nlhs = h0 & 3;
    unsigned f = h0 >> 5;
    c.fault = f == 6 ? Fault::MallocEx : f == 7 ? Fault::Calloc : Fault::None;
    c.callocAfter = h1 & 3;
    int nrhs = h2 % 9;
    Decoder dec(b);
    for (int i = 0; i < nrhs; ++i) {
        c.owned.push_back(dec.array(c.in.empty() ? nullptr : c.in[0]));
        c.in.push_back(c.owned.back().get());
    }
    return c;
}

// The outcome of one module call: the outputs (owned) or the host error's identifier and text.
struct Outcome {
    bool ok = false;
    std::string id;
    std::string message;
    std::vector<Arr> out;
};

// YX_FUZZ_THREADS=N caps the modules' worker threads for the whole run. With more than one, the
// order in which workers reach the code, and so the coverage libFuzzer steers by, changes from
// run to run; the CI run sets 1 so that a seed and a number of runs give the same inputs.
inline std::unique_ptr<tbb::global_control> threadLimit() {
    const char* n = std::getenv("YX_FUZZ_THREADS");
    if (!n || std::atoi(n) < 1) return nullptr;
    return std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                 std::size_t(std::atoi(n)));
}

inline void setUpOnce() {
    static const auto limit = threadLimit();
    static const bool once = [] {
        yx::host::addModuleFolder(YX_FUZZ_MODULE_DIR);
        return true;
    }();
    (void)once;
}

// The fuzzers' modules, found once from LLVMFuzzerInitialize, before any input runs. Found by
// name on every call, a module's folder would be compared as an absolute path each time, and
// libFuzzer takes the operands of the compares it sees into its mutations: the inputs it made
// would then follow the path of the checkout, and one commit would not give one run everywhere.
struct Module {
    const char* name;
    yx::host::ModuleEntry entry;
};

inline std::vector<Module>& modules() {
    static std::vector<Module> found;
    return found;
}

inline void loadModules(std::initializer_list<const char*> names) {
    setUpOnce();
    for (const char* name : names) modules().push_back({name, yx::host::loadModule(name)});
}

inline yx::host::ModuleEntry moduleEntry(const char* name) {
    for (const Module& m : modules())
        if (std::strcmp(m.name, name) == 0) return m.entry;
    fail(std::string("module not loaded in LLVMFuzzerInitialize: ") + name);
}

// FNV-1a over an array's class, sizes and bits (a cell through its elements, an empty slot as
// one marker byte): traces of two builds compare call by call, signed zeros and NaN payloads
// included.
inline void digest(std::uint64_t& h, const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
}

inline void digest(std::uint64_t& h, const yxArray* a) {
    if (!a) return digest(h, "-", 1);
    const yxClassID cls = hostClassId(a);
    const std::uint64_t n = yxGetNumberOfElements(a);
    digest(h, &cls, sizeof cls);
    for (yxSize i = 0; i < hostNumDims(a); ++i) digest(h, &hostDims(a)[i], sizeof(yxSize));
    if (cls == yxCELL_CLASS) {
        for (std::uint64_t i = 0; i < n; ++i) digest(h, yx::host::getCell(a, yxSize(i)));
        return;
    }
    const std::size_t bytes = std::size_t(n) * yx::host::elementSize(cls);
    if (bytes) digest(h, hostData(a), bytes);
    if (bytes && yx::host::imagData(a)) digest(h, yx::host::imagData(a), bytes);
}

// Calls the module with the call's fault injected for exactly this call.
inline Outcome callModule(const char* module, int nlhs, const std::vector<const yxArray*>& in,
                          Fault fault = Fault::None, int callocAfter = -1) {
    const yx::host::ModuleEntry entry = moduleEntry(module);
    Outcome o;
    if (fault == Fault::MallocEx) yx::host::setFailMallocEx(true);
    if (fault == Fault::Calloc) yx::host::setFailCallocAfter(callocAfter);
    try {
        std::vector<yxArray*> raw = yx::host::callModule(entry, nlhs, in);
        o.ok = true;
        for (yxArray* a : raw) o.out.emplace_back(a);
    } catch (const yx::host::Error& e) {
        o.id = e.identifier();
        o.message = e.message();
    }
    yx::host::setFailMallocEx(false);
    yx::host::setFailCallocAfter(-1);
    // YX_FUZZ_TRACE=1 lists every call and its outcome, with a digest of the outputs (to read
    // what a corpus exercises, and to compare two builds on it).
    static const bool trace = std::getenv("YX_FUZZ_TRACE") != nullptr;
    if (trace) {
        std::uint64_t h = 14695981039346656037ull;
        for (const Arr& a : o.out) digest(h, a.get());
        std::fprintf(stderr, "%s nlhs %d nrhs %zu fault %d: %s %016llx\n", module, nlhs, in.size(),
                     int(fault), o.ok ? "ok" : o.id.c_str(), (unsigned long long)h);
    }
    return o;
}

// Host memory must be back where it was, and nothing may have been left for the host to
// reclaim: a module that relies on the host's clean-up is at fault.
class MemoryGuard {
public:
    MemoryGuard() : before_(yx::host::memoryCounts()) {}
    void check(const std::string& context) const {
        auto after = yx::host::memoryCounts();
        require(after.blocks == before_.blocks, "host blocks " + std::to_string(before_.blocks) +
                                                    " -> " + std::to_string(after.blocks) +
                                                    " after " + context);
        require(after.arrays == before_.arrays, "host arrays " + std::to_string(before_.arrays) +
                                                    " -> " + std::to_string(after.arrays) +
                                                    " after " + context);
        require(after.reclaimedBlocks == before_.reclaimedBlocks,
                "the host reclaimed blocks left behind by " + context);
        require(after.reclaimedArrays == before_.reclaimedArrays,
                "the host reclaimed arrays left behind by " + context);
    }

private:
    yx::host::MemoryCounts before_;
};

using yxt::sameArray;

inline std::vector<std::uint64_t> dimsOf(const yxArray* a) {
    return std::vector<std::uint64_t>(hostDims(a), hostDims(a) + hostNumDims(a));
}

inline bool isText(const yxArray* a) { return hostClassId(a) == yxCHAR_CLASS; }

// The text a module gets from yxArrayToString, as a C string (an embedded zero ends it).
inline std::string cText(const yxArray* a) {
    char* s = yxArrayToString(a);
    std::string t = s ? std::string(s) : std::string();
    yxFree(s);
    return t;
}

// Element i of a numeric output as a double.
inline double at(const yxArray* a, std::uint64_t i) {
    return hostClassId(a) == yxSINGLE_CLASS ? double(static_cast<const float*>(hostData(a))[i])
                                            : static_cast<const double*>(hostData(a))[i];
}

// Numbers equal, or both NaN (signed zeros count as equal).
inline bool sameNumber(double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); }

}  // namespace yxfuzz
