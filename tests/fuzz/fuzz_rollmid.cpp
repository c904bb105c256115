// Fuzzes rollmid through the host's loader. For every decoded call the harness derives from the
// argument contract which identifier the call must end with (or that it must succeed) and then
// checks the outcome:
//   - an error carries exactly the expected identifier and its fixed text; the only host
//     identifier allowed is "yx:host:OutOfMemory", and only while yxCalloc is made to fail;
//   - both outputs have X's class and size, and every element equals the window definition
//     evaluated here directly (gather the window, sort it, take the middle), so the short and the
//     long engines are both held to one slow reference;
//   - host memory is back where it was and nothing was left for the host to reclaim.
// Calls with K above kMaxK are rejected: their scratch memory grows with K whatever the size of
// X, which the limits tests cover in a memory-limited process.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fuzz_call.h"

using namespace yxfuzz;

namespace {

constexpr double kMaxK = 4096;

struct Decoded {
    yxSize K = 0;
    yxSize dim = 1;
    std::uint64_t stride = 1, len = 1;
    yxSize nAfter = 0;
    bool zeropad = false, omitnan = false;
};

struct Expected {
    std::string id;
    std::string text;
};

const std::string kId = "wave:rollmid:";

bool validCount(double v, double lowest) {
    return std::isfinite(v) && v == std::floor(v) && v >= lowest && v < 4294967296.0;
}

Expected expectedError(const std::vector<const yxArray*>& in, Decoded& dc) {
    if (in.size() < 2) return {kId + "NotEnoughInputArguments", "Not enough input arguments"};
    if (in.size() > 6) return {kId + "TooManyInputArguments", "Too many input arguments"};
    const yxArray* x = in[0];
    if (hostClassId(x) != yxDOUBLE_CLASS && hostClassId(x) != yxSINGLE_CLASS)
        return {kId + "InputMustBeFloat", "X must be of class 'single' or 'double'"};
    if (hostIsComplex(x)) return {kId + "InputMustBeReal", "X must be real valued"};
    if (hostIsSparse(x)) return {kId + "InputMustNotBeSparse", "X cannot be a sparse matrix"};
    const Expected badK{kId + "InvalidLength", "K must be a scalar nonnegative integer"};
    if (yxGetNumberOfElements(in[1]) != 1 || !validCount(yxGetScalar(in[1]), 0)) return badK;
    dc.K = yxSize(yxGetScalar(in[1]));

    const yxSize nd = hostNumDims(x);
    const yxSize* dims = hostDims(x);
    if (in.size() >= 3 && !yxIsEmpty(in[2]) && !isText(in[2])) {
        if (yxGetNumberOfElements(in[2]) != 1 || !validCount(yxGetScalar(in[2]), 1))
            return {kId + "InvalidDimension",
                    "DIM must be either empty or be a scalar positive integer"};
        dc.dim = yxSize(yxGetScalar(in[2]));
    } else {
        dc.dim = 1;
        for (yxSize i = 0; i < nd; ++i) {
            if (dims[i] != 1) {
                dc.dim = i + 1;
                break;
            }
        }
    }
    dc.stride = 1;
    for (yxSize i = 0; i + 1 < dc.dim && i < nd; ++i) dc.stride *= dims[i];
    dc.len = dc.dim <= nd ? dims[dc.dim - 1] : 1;

    const yxSize K = dc.K;
    dc.nAfter = K / 2;
    bool aligned = false;
    for (std::size_t p = 2; p < in.size(); ++p) {
        if (!isText(in[p])) continue;
        const std::string w = cText(in[p]);
        if (!aligned) {
            if (w == "same") aligned = true;
            if (w == "initial") dc.nAfter = 0, aligned = true;
            if (w == "final") dc.nAfter = K == 0 ? 0 : K - 1, aligned = true;
            if (w == "central")
                dc.nAfter = K % 2 ? K / 2 : (K == 0 ? 0 : K / 2 - 1), aligned = true;
        }
        if (w == "zeropad") dc.zeropad = true;
        if (w == "omitnan") dc.omitnan = true;
    }
    return {};
}

template <class T>
T medianOf(std::vector<T>& v) {
    const std::size_t n = v.size();
    if (n == 0) return std::numeric_limits<T>::quiet_NaN();
    std::sort(v.begin(), v.end());
    if (n % 2) return v[n / 2];
    return T(T(v[n / 2 - 1] + v[n / 2]) * T(0.5));
}

// Median and median absolute deviation of one window, straight from the definition.
template <class T>
void windowReference(std::vector<T> values, std::uint64_t missing, const Decoded& dc, T& med,
                     T& mad) {
    const T nan = std::numeric_limits<T>::quiet_NaN();
    if (dc.zeropad) values.insert(values.end(), std::size_t(missing), T(0));
    bool anyNaN = false;
    std::vector<T> kept;
    for (T v : values) {
        if (v != v)
            anyNaN = true;
        else
            kept.push_back(v);
    }
    if (dc.K == 0 || (anyNaN && !dc.omitnan) || kept.empty()) {
        med = mad = nan;
        return;
    }
    med = medianOf(kept);
    if (!std::isfinite(double(med))) {
        mad = nan;
        return;
    }
    std::vector<T> dev;
    for (T v : kept) dev.push_back(std::fabs(T(v - med)));
    mad = medianOf(dev);
}

template <class T>
void checkValues(const yxArray* x, const Decoded& dc, const yxArray* out1, const yxArray* out2) {
    const T* data = static_cast<const T*>(hostData(x));
    const T* o1 = static_cast<const T*>(hostData(out1));
    const T* o2 = out2 ? static_cast<const T*>(hostData(out2)) : nullptr;
    const std::uint64_t numel = yxGetNumberOfElements(x);
    const std::uint64_t span = dc.stride * dc.len;
    if (span == 0) return;
    const std::int64_t nBefore = dc.K == 0 ? 0 : std::int64_t(dc.K) - 1 - dc.nAfter;
    for (std::uint64_t c = 0; c < dc.stride; ++c) {
        for (std::uint64_t b = c; b < numel; b += span) {
            for (std::int64_t p = 0; p < std::int64_t(dc.len); ++p) {
                std::vector<T> values;
                std::int64_t lo = std::max<std::int64_t>(p - nBefore, 0);
                std::int64_t hi = std::min<std::int64_t>(p + dc.nAfter, std::int64_t(dc.len) - 1);
                for (std::int64_t q = lo; dc.K > 0 && q <= hi; ++q)
                    values.push_back(data[b + q * dc.stride]);
                T med, mad;
                windowReference(values, dc.K - values.size(), dc, med, mad);
                const std::uint64_t at = b + std::uint64_t(p) * dc.stride;
                const std::string where =
                    "element " + std::to_string(at) + " (K " + std::to_string(dc.K) + ", nAfter " +
                    std::to_string(dc.nAfter) + ", len " + std::to_string(dc.len) + ", zeropad " +
                    std::to_string(dc.zeropad) + ", omitnan " + std::to_string(dc.omitnan) + ")";
                require(sameNumber(double(o1[at]), double(med)),
                        "median " + std::to_string(o1[at]) + ", reference " + std::to_string(med) +
                            " at " + where);
                if (o2)
                    require(sameNumber(double(o2[at]), double(mad)),
                            "deviation " + std::to_string(o2[at]) + ", reference " +
                                std::to_string(mad) + " at " + where);
            }
        }
    }
}

void checkSuccess(const Call& c, const Decoded& dc, const Outcome& o) {
    const yxArray* x = c.in[0];
    const std::size_t slots = std::size_t(c.nlhs < 1 ? 1 : c.nlhs);
    require(o.out.size() == slots, "wrong number of output slots");
    const std::size_t filled = c.nlhs >= 2 ? 2 : 1;
    for (std::size_t i = 0; i < slots; ++i) {
        const yxArray* a = o.out[i].get();
        if (i >= filled) {
            require(a == nullptr, "output " + std::to_string(i + 1) + " set");
            continue;
        }
        require(a != nullptr, "output " + std::to_string(i + 1) + " missing");
        require(hostClassId(a) == hostClassId(x) && dimsOf(a) == dimsOf(x),
                "output " + std::to_string(i + 1) + " does not have X's class and size");
        require(!hostIsComplex(a) && !hostIsSparse(a), "output is complex or sparse");
    }
    const yxArray* out2 = filled > 1 ? o.out[1].get() : nullptr;
    if (hostClassId(x) == yxSINGLE_CLASS)
        checkValues<float>(x, dc, o.out[0].get(), out2);
    else
        checkValues<double>(x, dc, o.out[0].get(), out2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    loadModules({"rollmid"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Call c = decodeCall(data, size);
    if (c.in.size() >= 2 && yxGetNumberOfElements(c.in[1]) == 1) {
        // Each output element costs a window of K values, here and in the module ("zeropad"
        // fills every window to K).
        const double K = yxGetScalar(c.in[1]);
        if (K > kMaxK) return -1;
        if (K >= 1 && double(yxGetNumberOfElements(c.in[0])) * K > double(kMaxWork)) return -1;
    }
    MemoryGuard guard;
    {
        Decoded dc;
        const Expected want = expectedError(c.in, dc);
        Outcome o = callModule("rollmid", c.nlhs, c.in, c.fault, c.callocAfter);
        const std::string what = "rollmid call with " + std::to_string(c.in.size()) + " inputs";
        if (!want.id.empty()) {
            require(!o.ok && o.id == want.id,
                    what + ": expected " + want.id + ", got " + (o.ok ? "success" : o.id));
            require(o.message == want.text, what + ": text '" + o.message + "'");
        } else if (c.fault == Fault::Calloc && !o.ok) {
            // Option words are read through yxCalloc'd copies.
            require(o.id == "yx:host:OutOfMemory", what + ": calloc fault gave " + o.id);
        } else {
            require(o.ok, what + ": expected success, got " + o.id + " (" + o.message + ")");
            checkSuccess(c, dc, o);
        }
    }
    guard.check("a rollmid call");
    return 0;
}
