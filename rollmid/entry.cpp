// rollmid: moving median (and median absolute deviation) of an N-d array along one dimension.
//
//   M = rollmid(X, K)                 along the first dimension whose size is not 1
//   M = rollmid(X, K, DIM)            along dimension DIM ([] for the default)
//   [M, S] = rollmid(X, K, ..., words) with "same" / "initial" / "final" / "central",
//                                      "zeropad" and "omitnan"
//
// The entry checks the call in a fixed order, so the first failing check is the one reported,
// builds the fiber layout of the working dimension and the window shape once and hands both to
// one driver on the calling thread. Scratch memory of the drivers is ordinary heap memory held
// by RAII: an allocation failure leaves through the host as a host error and leaks nothing.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "rollmid/drivers.h"
#include "rollmid/endpoints.h"
#include "rollmid/window.h"
#include "yx/array.h"
#include "yx/ext.h"

namespace rollmid { namespace {

constexpr int kMinInputs = 2;
constexpr int kMaxInputs = 6;

[[noreturn]] void fail(const char* identifier, const char* text) {
    yxeErrMsgIdAndTxt(identifier, "%s", text);
}

void checkX(yxClassID cls, const yxArray* x) {
    if (cls != yxDOUBLE_CLASS && cls != yxSINGLE_CLASS) {
        fail("wave:rollmid:InputMustBeFloat", "X must be of class 'single' or 'double'");
    }
    if (hostIsComplex(x)) fail("wave:rollmid:InputMustBeReal", "X must be real valued");
    if (hostIsSparse(x)) fail("wave:rollmid:InputMustNotBeSparse", "X cannot be a sparse matrix");
}

// A scalar holding an integer in [lowest, 2^32): the value, or false.
bool readCount(const yxArray* a, double lowest, yxSize& value) {
    if (yxGetNumberOfElements(a) != 1) return false;
    const double v = yxGetScalar(a);
    if (!std::isfinite(v) || v != std::floor(v) || v < lowest || v >= kCountLimit) return false;
    value = yxSize(v);
    return true;
}

yxSize parseWindowLength(const yxArray* k) {
    yxSize K = 0;
    if (!readCount(k, 0.0, K)) {
        fail("wave:rollmid:InvalidLength", "K must be a scalar nonnegative integer");
    }
    return K;
}

bool isText(const yxArray* a) { return hostClassId(a) == yxCHAR_CLASS; }

// 1-based working dimension: the third input unless it is empty or text, else the first
// dimension of X whose size is not 1.
yxSize parseDim(int nrhs, const yxArray* prhs[], const yxSize* dims, yxSize ndims) {
    if (nrhs >= 3 && !yxIsEmpty(prhs[2]) && !isText(prhs[2])) {
        yxSize dim = 0;
        if (!readCount(prhs[2], 1.0, dim)) {
            fail("wave:rollmid:InvalidDimension",
                 "DIM must be either empty or be a scalar positive integer");
        }
        return dim;
    }
    return defaultDim(dims, ndims);
}

struct HostString {
    void operator()(char* s) const { yxFree(s); }
};

// Calls f(word) for each text input from position 3 on, in order, until f returns true.
template <class F>
bool scanWords(int nrhs, const yxArray* prhs[], F&& f) {
    for (int i = 2; i < nrhs; ++i) {
        if (!isText(prhs[i])) continue;
        const std::unique_ptr<char, HostString> word(yxArrayToString(prhs[i]));
        if (word && f(word.get())) return true;
    }
    return false;
}

// Window positions after the current one, from the first endpoint-mode word.
yxSize parseAlignment(int nrhs, const yxArray* prhs[], yxSize K) {
    yxSize nAfter = K / 2;
    scanWords(nrhs, prhs, [&](const char* word) { return endpointAfter(word, K, nAfter); });
    return nAfter;
}

bool hasOption(int nrhs, const yxArray* prhs[], const char* option) {
    return scanWords(nrhs, prhs, [&](const char* word) { return std::strcmp(word, option) == 0; });
}

// The fibers of working dimension dim (1-based) of X. With an empty X the product of the
// leading sizes may not fit 32 bits; nothing is computed then, so only a non-empty X gets a
// stride.
FiberLayout fiberLayout(const yxSize* dims, yxSize ndims, yxSize dim, yxSize numel) {
    std::uint64_t stride = 1;
    for (yxSize d = 0; d + 1 < dim && d < ndims; ++d) stride *= dims[d];
    return {numel, numel == 0 ? 0 : yxSize(stride), dim <= ndims ? dims[dim - 1] : 1};
}

template <class T>
void runDriver(const void* data, const FiberLayout& fibers, const WindowShape& w, int nOutputs,
               void* out1, void* out2) {
    driverFor<T>(w, nOutputs)(static_cast<const T*>(data), fibers, w, static_cast<T*>(out1),
                              static_cast<T*>(out2));
}

void rollmid(int nlhs, yxArray* plhs[], int nrhs, const yxArray* prhs[]) {
    if (nrhs < kMinInputs)
        fail("wave:rollmid:NotEnoughInputArguments", "Not enough input arguments");
    if (nrhs > kMaxInputs) fail("wave:rollmid:TooManyInputArguments", "Too many input arguments");

    const yxArray* x = prhs[0];
    const yxSize* dims = hostDims(x);
    const yxSize ndims = hostNumDims(x);
    const yxClassID cls = hostClassId(x);
    const yxSize numel = yxGetNumberOfElements(x);

    checkX(cls, x);
    const yxSize K = parseWindowLength(prhs[1]);
    const FiberLayout fibers = fiberLayout(dims, ndims, parseDim(nrhs, prhs, dims, ndims), numel);
    const yxSize nAfter = parseAlignment(nrhs, prhs, K);
    const bool zeropad = hasOption(nrhs, prhs, kZeroFill);
    const bool omitnan = hasOption(nrhs, prhs, kOmitNaN);
    const WindowShape shape(K, nAfter, zeropad, omitnan);

    const int nOutputs = nlhs >= 2 ? 2 : 1;
    plhs[0] = yxCreateNumericArray(ndims, dims, cls, yxREAL);
    if (nOutputs == 2) plhs[1] = yxCreateNumericArray(ndims, dims, cls, yxREAL);
    void* out1 = hostData(plhs[0]);
    void* out2 = nOutputs == 2 ? hostData(plhs[1]) : nullptr;
    if (numel == 0) return;

    if (cls == yxDOUBLE_CLASS) {
        runDriver<double>(hostData(x), fibers, shape, nOutputs, out1, out2);
    } else {
        runDriver<float>(hostData(x), fibers, shape, nOutputs, out1, out2);
    }
}

}}  // namespace rollmid

YXE_EXPORT void yxeFunction(int nlhs, yxArray* plhs[], int nrhs, const yxArray* prhs[]) {
    rollmid::rollmid(nlhs, plhs, nrhs, prhs);
}
