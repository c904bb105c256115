// The module's entry point: the argument contract, the mode, the outputs, then the dispatch.
#include <cstdint>

#include "proxima/entry/call.h"
#include "proxima/entry/codes.h"
#include "proxima/entry/dispatch.h"
#include "proxima/entry/errors.h"
#include "proxima/entry/reading.h"
#include "yx/ext.h"

namespace quant { namespace proxima { namespace {

// Each output goes into its slot as soon as it exists, so the host owns it whatever follows.
template <class T>
void createOutputs(int nlhs, yxArray* plhs[], Call<T>& c) {
    if (c.mode == Mode::Radius) {
        c.distCells = plhs[0] = yxCreateCellMatrix(1, c.ny);
        if (nlhs > 1) c.idxCells = plhs[1] = yxCreateCellMatrix(1, c.ny);
        return;
    }
    // In all-pairs mode k is nx, so this also bounds the full matrix: 50000 by 50000 points would
    // need 2500000000 values and are refused before the matrix is created.
    if (outputTooLarge(c.k, c.ny)) raiseError<OutputTooLarge>();
    plhs[0] = yxCreateNumericMatrix(c.k, c.ny, c.cls, yxREAL);
    c.dist = static_cast<T*>(hostData(plhs[0]));
    if (nlhs > 1) {
        plhs[1] = yxCreateNumericMatrix(c.k, c.ny, yxDOUBLE_CLASS, yxREAL);
        if (c.mode == Mode::NearestK) c.idx = static_cast<double*>(hostData(plhs[1]));
    }
}

// T has to be the class of both X and Y, which yxeFunction has checked, because their data is read
// through plain pointer casts.
template <class T>
void runTyped(int nlhs, yxArray* plhs[], const yxArray* prhs[]) {
    const yxArray* X = prhs[0];
    const yxArray* Y = prhs[1];
    const yxArray* arg = prhs[3];
    const yxArray* K = prhs[4];
    const yxArray* radius = prhs[5];

    Call<T> c;
    char code[4] = {};  // at most three characters of the code; input that is not text reads as ""
    yxGetString(prhs[2], code, sizeof code);
    c.metric = moduleCode(code);
    c.cls = hostClassId(X);
    c.x = static_cast<const T*>(hostData(X));
    c.y = static_cast<const T*>(hostData(Y));
    c.d = hostNumRows(X);
    if (hostNumRows(Y) != c.d) raiseError<XYDimsMismatch>();
    c.nx = yxGetN(X);
    c.ny = yxGetN(Y);

    if (!yxIsEmpty(arg)) {
        if (c.metric.arg == ArgKind::Exponent) {
            c.exponent = static_cast<T>(yxGetScalar(arg));
        } else {
            // The data is read in place as T, so its class must match the points'. A code that
            // takes no argument comes this way too, so a non-empty argument of another class is an
            // error for it as well.
            if (hostClassId(arg) != c.cls) raiseError<MixedInputTypes>();
            c.arg = static_cast<const T*>(hostData(arg));
        }
    }
    // Stands outside the branch above so that an empty argument counts as 0 values: a matrix code
    // with d = 3 needs 9 and fails here, while an exponent code needs none.
    if (yxGetNumberOfElements(arg) < argValues(c.metric.arg, c.d)) raiseError<MetricArgTooSmall>();

    if (yxIsEmpty(K)) {
        c.sign = 0;
        c.k = c.nx;
    } else {
        // With nx = 10, K = -2.7 gives the 2 largest, K = 25 gives all 10 and K = 0.5 is refused.
        // This runs before the mode is chosen, so a bad K is an error even when a radius is given.
        const DecodedK<yxSize> k = decodeK(yxGetScalar(K), c.nx);
        if (!k.valid) raiseError<numDistsTooSmall>();
        c.k = k.count;
        c.sign = k.sign;
    }
    c.radius = yxIsEmpty(radius) ? T(-1) : static_cast<T>(yxGetScalar(radius));

    // Decided once, on the radius in T: a NaN radius is not radius mode.
    if (c.radius >= 0)
        c.mode = Mode::Radius;
    else
        c.mode = c.sign != 0 ? Mode::NearestK : Mode::AllPairs;

    createOutputs(nlhs, plhs, c);
    dispatch(c);
}

}}}  // namespace quant::proxima

YXE_EXPORT void yxeFunction(int nlhs, yxArray* plhs[], int nrhs, const yxArray* prhs[]) {
    using namespace quant::proxima;
    // Has to come first: prhs[0] to prhs[5] are read from here on without another count check.
    if (nrhs < 6) raiseError<TooFewInputs>();
    if (nlhs > 2) raiseError<TooManyOutputs>();
    const yxArray* X = prhs[0];
    const yxArray* Y = prhs[1];
    if (hostIsSparse(X) || hostIsSparse(Y) || hostIsComplex(X) || hostIsComplex(Y))
        raiseError<SparseOrComplexInput>();
    const yxClassID cx = hostClassId(X);
    const yxClassID cy = hostClassId(Y);
    if (cx == yxDOUBLE_CLASS && cy == yxDOUBLE_CLASS)
        runTyped<double>(nlhs, plhs, prhs);
    else if (cx == yxSINGLE_CLASS && cy == yxSINGLE_CLASS)
        runTyped<float>(nlhs, plhs, prhs);
    else
        raiseError<BadInputType>();
}
