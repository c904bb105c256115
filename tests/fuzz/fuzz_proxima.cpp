// Fuzzes proxima through the host's loader. For every decoded call the harness works out, from
// the argument contract alone, which identifier the call must end with (or that it must
// succeed), then checks the outcome:
//   - an error carries exactly the expected identifier; the only host identifier a call may end
//     with is "yx:host:OutOfMemory", and only when the host's calloc was made to fail;
//   - the outputs have the contract's classes and sizes; all-pairs values of the metrics with a
//     plain formula equal a reference computed here in the element type;
//   - nearest-K and radius results agree with the all-pairs matrix of the same call (same values
//     at the selected columns; for the metrics that rank on the stored value, exactly the head of
//     the sorted column or exactly the admitted set), come out in record order, and do not
//     depend on whether the index output was requested;
//   - host memory is back where it was and nothing was left for the host to reclaim.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "fuzz_call.h"
#include "proxima/entry/codes.h"

using namespace yxfuzz;

namespace {

// The codes whose family computes, probed once at start-up with a one-point radius call: every
// code of the table must (a code that stopped computing would otherwise pass as unknown).
std::vector<std::string>& computingCodes() {
    static std::vector<std::string> codes;
    return codes;
}

bool known(const std::string& code) {
    for (const auto& c : computingCodes())
        if (code == c) return true;
    return false;
}

void probeCodes() {
    Arr point(yx::host::createArray(yxDOUBLE_CLASS, {1, 1}));
    Arr one(yx::host::createArray(yxDOUBLE_CLASS, {1, 1}));
    *static_cast<double*>(hostData(one.get())) = 1;
    Arr empty(yx::host::createArray(yxDOUBLE_CLASS, {0, 0}));
    std::string list;
    std::size_t moduleCodes = 0;
    for (const quant::proxima::MetricCode& row : quant::proxima::kMetricCodes) {
        if (row.engineOnly) continue;  // the module reads these as unknown codes
        ++moduleCodes;
        const char* code = row.code;
        Arr name(yx::host::createCharRowUtf8(code));
        Outcome o =
            callModule("proxima", 1,
                       {point.get(), point.get(), name.get(), one.get(), empty.get(), one.get()});
        if (o.ok && yx::host::getCell(o.out[0].get(), 0)) {
            computingCodes().push_back(code);
            list += std::string(" ") + code;
        }
    }
    std::fprintf(stderr, "fuzz_proxima: codes that compute:%s\n", list.c_str());
    require(computingCodes().size() == moduleCodes, "a metric code computes nothing");
}

bool cosFamily(const std::string& code) { return code == "cos" || code == "cor" || code == "spe"; }

// Metrics whose nearest-K ranking value is the value stored in D.
bool ranksOnStored(const std::string& code) {
    return code == "cit" || code == "che" || code == "ham" || code == "jac" || cosFamily(code);
}

// What the entry point decodes from a call that passes its checks.
struct Decoded {
    bool single = false;
    yxClassID cls = yxDOUBLE_CLASS;
    std::string code;
    yxSize d = 0, nx = 0, ny = 0;
    std::uint64_t k = 0;
    int sign = 0;
    double radius = -1;  // already rounded to the element type
    bool radiusMode = false;
    double exponent = 0;
    const yxArray* arg = nullptr;
};

std::string codeOf(const yxArray* a) {
    if (!isText(a)) return "";
    const auto* c = static_cast<const char16_t*>(hostData(a));
    std::string s;
    for (yxSize i = 0; i < yxGetNumberOfElements(a) && i < 3; ++i) {
        if (c[i] == 0) break;  // the module compares a C string
        s += c[i] < 0x100 ? char(c[i]) : '?';
    }
    return s;
}

const std::string kId = "quant:proxima:";

// The identifier the call must raise, or "" when it must succeed; dc is filled as far as the
// checks get.
std::string expectedError(int nlhs, const std::vector<const yxArray*>& in, Decoded& dc) {
    if (in.size() < 6) return kId + "TooFewInputs";
    if (nlhs > 2) return kId + "TooManyOutputs";
    const yxArray *x = in[0], *y = in[1];
    if (hostIsSparse(x) || hostIsSparse(y) || hostIsComplex(x) || hostIsComplex(y))
        return kId + "SparseOrComplexInput";
    if (hostClassId(x) != hostClassId(y) ||
        (hostClassId(x) != yxDOUBLE_CLASS && hostClassId(x) != yxSINGLE_CLASS))
        return kId + "BadInputType";
    dc.cls = hostClassId(x);
    dc.single = dc.cls == yxSINGLE_CLASS;
    dc.code = codeOf(in[2]);
    dc.d = hostNumRows(x);
    if (hostNumRows(y) != dc.d) return kId + "XYDimsMismatch";
    dc.nx = yxGetN(x);
    dc.ny = yxGetN(y);
    if (!yxIsEmpty(in[3])) {
        if (dc.code == "min") {
            double p = yxGetScalar(in[3]);
            dc.exponent = dc.single ? double(float(p)) : p;
        } else {
            if (hostClassId(in[3]) != dc.cls) return kId + "MixedInputTypes";
            dc.arg = in[3];
        }
    }
    // "seu" and "mah" read d and d*d elements of their argument: a shorter one is refused.
    const std::uint64_t argNeed = dc.code == "seu"   ? std::uint64_t(dc.d)
                                  : dc.code == "mah" ? std::uint64_t(dc.d) * dc.d
                                                     : 0;
    if (argNeed > 0 && yxGetNumberOfElements(in[3]) < argNeed) return kId + "MetricArgTooSmall";
    if (yxIsEmpty(in[4])) {
        dc.sign = 0;
        dc.k = dc.nx;
    } else {
        double s = yxGetScalar(in[4]);
        dc.sign = s < 0 ? -1 : 1;
        double m = std::trunc(std::fabs(s));
        if (!std::isfinite(s) || m == 0) return kId + "numDistsTooSmall";
        dc.k = m >= 4294967295.0 ? 4294967295u : std::uint64_t(m);
        dc.k = std::min<std::uint64_t>(dc.k, dc.nx);
    }
    if (!yxIsEmpty(in[5])) {
        double r = yxGetScalar(in[5]);
        dc.radius = dc.single ? double(float(r)) : r;
    }
    dc.radiusMode = dc.radius >= 0;
    if (!dc.radiusMode && double(dc.k) * double(dc.ny) >= 2147483647.0)
        return kId + "OutputTooLarge";
    return "";
}

// ---- all-pairs reference for the metrics with a plain formula ----

template <class T>
T root(T v) {
    return T(std::sqrt(double(v)));
}

template <class T>
bool columnHasNaN(const T* col, yxSize d) {
    for (yxSize c = 0; c < d; ++c)
        if (col[c] != col[c]) return true;
    return false;
}

template <class T>
bool referencePair(const Decoded& dc, const T* x, const T* y, T& out) {
    const yxSize d = dc.d;
    const std::string& m = dc.code;
    if (m == "euc" || m == "seu") {
        // d = 0 needs no weights, and then the argument may be missing.
        const T* w = m == "seu" && d > 0 ? static_cast<const T*>(hostData(dc.arg)) : nullptr;
        T v = 0;
        for (yxSize c = 0; c < d; ++c) {
            T diff = x[c] - y[c];
            T sq = diff * diff;
            if (w) sq = sq * w[c];
            v = v + sq;
        }
        out = root(v);
    } else if (m == "cit") {
        T v = 0;
        for (yxSize c = 0; c < d; ++c) v = v + std::fabs(T(x[c] - y[c]));
        out = v;
    } else if (m == "min") {
        const T p = T(dc.exponent);
        const T inv = T(1) / p;
        T v = 0;
        for (yxSize c = 0; c < d; ++c)
            v = T(std::pow(double(std::fabs(T(x[c] - y[c]))), double(p))) + v;
        out = T(std::pow(double(v), double(inv)));
    } else if (m == "che" || m == "ham" || m == "jac") {
        if (columnHasNaN(x, d) || columnHasNaN(y, d)) {
            out = std::numeric_limits<T>::quiet_NaN();
        } else if (m == "che") {
            T v = 0;
            for (yxSize c = 0; c < d; ++c) {
                T a = std::fabs(T(x[c] - y[c]));
                if (a > v) v = a;
            }
            out = v;
        } else if (m == "ham") {
            T count = 0;
            for (yxSize c = 0; c < d; ++c)
                if (x[c] != y[c]) count = count + T(1);
            out = count / T(double(d));
        } else {
            T nonzero = 0, differing = 0;
            for (yxSize c = 0; c < d; ++c) {
                if (x[c] != 0 || y[c] != 0) {
                    nonzero = nonzero + T(1);
                    if (x[c] != y[c]) differing = differing + T(1);
                }
            }
            out =
                d == 0 || nonzero == 0 ? std::numeric_limits<T>::quiet_NaN() : differing / nonzero;
        }
    } else if (d == 0) {
        out = cosFamily(m) ? T(1) : T(0);  // no coordinates: the BLAS is not called
    } else {
        return false;  // "mah" and the cosine family run through the BLAS
    }
    return true;
}

template <class T>
void checkAllPairsValues(const Decoded& dc, const yxArray* x, const yxArray* y, const yxArray* D) {
    const T* xd = static_cast<const T*>(hostData(x));
    const T* yd = static_cast<const T*>(hostData(y));
    const T* dd = static_cast<const T*>(hostData(D));
    for (yxSize i = 0; i < dc.ny; ++i) {
        for (yxSize j = 0; j < dc.nx; ++j) {
            T want;
            if (!referencePair<T>(dc, xd + std::size_t(j) * dc.d, yd + std::size_t(i) * dc.d, want))
                return;
            T got = dd[std::size_t(i) * dc.nx + j];
            require(sameNumber(double(got), double(want)),
                    "all-pairs " + dc.code + " D(" + std::to_string(j) + "," + std::to_string(i) +
                        ") = " + std::to_string(got) + ", reference " + std::to_string(want));
        }
    }
}

// ---- output checks ----

void checkNumericShape(const yxArray* a, std::uint64_t rows, std::uint64_t cols, yxClassID cls,
                       const char* what) {
    require(a != nullptr, std::string(what) + " missing");
    require(hostClassId(a) == cls, std::string(what) + " has the wrong class");
    require(!hostIsComplex(a) && !hostIsSparse(a), std::string(what) + " is complex or sparse");
    require(dimsOf(a) == (std::vector<std::uint64_t>{rows, cols}),
            std::string(what) + " has the wrong size");
}

bool allZero(const yxArray* a) {
    for (yxSize i = 0; i < yxGetNumberOfElements(a); ++i)
        if (at(a, i) != 0 || std::signbit(at(a, i))) return false;
    return true;
}

// Indices of one column or list: whole numbers in 1..nx, each at most once.
void checkIndices(const std::vector<double>& idx, yxSize nx, const std::string& what) {
    std::vector<bool> seen(nx, false);
    for (double v : idx) {
        require(v >= 1 && v <= nx && v == std::floor(v), what + ": index out of range");
        require(!seen[std::size_t(v - 1)], what + ": index repeated");
        seen[std::size_t(v - 1)] = true;
    }
}

// Numbers first (ascending, or descending when descending is set), then NaN; equal numbers in
// ascending index order when byIndex is set.
void checkOrder(const std::vector<double>& dist, const std::vector<double>* idx, bool descending,
                bool byIndex, const std::string& what) {
    bool sawNaN = false;
    for (std::size_t r = 0; r < dist.size(); ++r) {
        if (std::isnan(dist[r])) {
            sawNaN = true;
            continue;
        }
        require(!sawNaN, what + ": a number after a NaN");
        if (r == 0) continue;
        double a = dist[r - 1], b = dist[r];
        require(descending ? a >= b : a <= b, what + ": distances out of order");
        if (byIndex && idx && a == b)
            require((*idx)[r - 1] < (*idx)[r], what + ": tie out of order");
    }
}

std::vector<double> column(const yxArray* a, yxSize rows, yxSize col) {
    std::vector<double> v(rows);
    for (yxSize r = 0; r < rows; ++r) v[r] = at(a, std::uint64_t(col) * rows + r);
    return v;
}

bool nonNegativeWeights(const Decoded& dc) {
    if (dc.code != "seu") return true;
    for (yxSize c = 0; c < dc.d; ++c)
        if (at(dc.arg, c) < 0) return false;
    return true;
}

// Nearest-K result (D and I) against the all-pairs matrix A of the same call.
void checkKNN(const Decoded& dc, const yxArray* D, const yxArray* I, const yxArray* A) {
    const yxSize k = yxSize(dc.k);
    for (yxSize q = 0; q < dc.ny; ++q) {
        const std::string what = dc.code + " nearest-K column " + std::to_string(q);
        std::vector<double> dist = column(D, k, q), idx = column(I, k, q);
        checkIndices(idx, dc.nx, what);
        const bool monotone = dc.code != "min" && nonNegativeWeights(dc);
        if (monotone) checkOrder(dist, &idx, dc.sign < 0, ranksOnStored(dc.code), what);
        if (cosFamily(dc.code)) continue;  // the all-pairs values come from the BLAS
        std::vector<double> all = column(A, dc.nx, q);
        for (yxSize r = 0; r < k; ++r)
            require(sameNumber(dist[r], all[std::size_t(idx[r] - 1)]),
                    what + ": D differs from the all-pairs value of its column");
        if (!ranksOnStored(dc.code)) continue;
        // The head of the column sorted by (sign * value, NaN last, column).
        std::vector<yxSize> order(dc.nx);
        std::iota(order.begin(), order.end(), 0u);
        auto key = [&](yxSize j) { return dc.sign * all[j]; };
        std::stable_sort(order.begin(), order.end(), [&](yxSize a, yxSize b) {
            double ka = key(a), kb = key(b);
            if (std::isnan(ka) || std::isnan(kb)) return !std::isnan(ka) && std::isnan(kb);
            return ka < kb;
        });
        for (yxSize r = 0; r < k; ++r)
            require(idx[r] == order[r] + 1.0, what + ": not the head of the sorted column");
    }
}

void checkRadius(const Decoded& dc, const yxArray* Dc, const yxArray* Ic, const yxArray* A) {
    const bool isKnown = known(dc.code);
    for (yxSize q = 0; q < dc.ny; ++q) {
        const std::string what = dc.code + " radius cell " + std::to_string(q);
        const yxArray* d = yx::host::getCell(Dc, q);
        const yxArray* i = Ic ? yx::host::getCell(Ic, q) : nullptr;
        if (!isKnown) {
            require(d == nullptr && i == nullptr, what + ": set for an unknown code");
            continue;
        }
        require(d != nullptr && (!Ic || i != nullptr), what + ": not set");
        const yxSize n = yxGetN(d);
        checkNumericShape(d, 1, n, dc.cls, "radius distances");
        if (Ic) checkNumericShape(i, 1, n, yxDOUBLE_CLASS, "radius indices");
        std::vector<double> dist = column(d, n, 0);
        // A NaN pair value is never admitted, but an admitted value can still become NaN:
        // under "seu" the root of a negative weighted sum, under "min" with a NaN exponent
        // the root of a sum that passed (no coordinates: 0 <= 1^NaN = 1, then 0^NaN).
        const bool nanRoot = dc.code == "seu" || (dc.code == "min" && std::isnan(dc.exponent));
        for (double v : dist)
            require(!std::isnan(v) || nanRoot, what + ": a NaN distance was admitted");
        if (!Ic) continue;
        std::vector<double> idx = column(i, n, 0);
        checkIndices(idx, dc.nx, what);
        checkOrder(dist, &idx, false, true, what);
        if (cosFamily(dc.code)) continue;
        std::vector<double> all = column(A, dc.nx, q);
        for (yxSize r = 0; r < n; ++r)
            require(sameNumber(dist[r], all[std::size_t(idx[r] - 1)]),
                    what + ": distance differs from the all-pairs value of its column");
        if (!ranksOnStored(dc.code)) continue;
        std::vector<bool> in(dc.nx, false);
        for (double v : idx) in[std::size_t(v - 1)] = true;
        for (yxSize j = 0; j < dc.nx; ++j)
            require(in[j] == (all[j] <= dc.radius), what + ": admitted set differs");
    }
}

bool callocFaultReaches(const Decoded& dc) {
    return known(dc.code) && (dc.code == "che" || dc.code == "ham" || dc.code == "jac");
}

void checkError(const Call& c, const Decoded& dc, const std::string& want, const Outcome& o) {
    const std::string what = "call with " + std::to_string(c.in.size()) + " inputs, nlhs " +
                             std::to_string(c.nlhs) + ", code '" + dc.code + "'";
    if (!want.empty()) {
        require(!o.ok && o.id == want,
                what + ": expected " + want + ", got " + (o.ok ? std::string("success") : o.id));
        return;
    }
    const bool queries = dc.nx > 0 && dc.ny > 0;
    if (c.fault == Fault::MallocEx && dc.code == "mah" && known("mah") && dc.d > 0) {
        // The Mahalanobis scratch request fails: the call reports the bytes it asked for.
        if (o.ok && !queries) return;
        require(!o.ok && o.id == kId + "MemoryLessThanXBytes",
                what + ": expected MemoryLessThanXBytes, got " + (o.ok ? "success" : o.id));
        const std::string bytes = std::to_string(std::uint64_t(dc.d) * (dc.single ? 4 : 8));
        require(o.message.find(" " + bytes + " ") != std::string::npos,
                what + ": message does not name " + bytes + " bytes: " + o.message);
        return;
    }
    if (c.fault == Fault::Calloc && !o.ok) {
        require(o.id == "yx:host:OutOfMemory", what + ": calloc fault gave " + o.id);
        return;
    }
    if (c.fault == Fault::Calloc && callocFaultReaches(dc) && c.callocAfter < 2 && queries)
        fail(what + ": the NaN flags were allocated although yxCalloc was failing");
    require(o.ok, what + ": expected success, got " + o.id + " (" + o.message + ")");
}

std::vector<const yxArray*> withoutModeInputs(const std::vector<const yxArray*>& in,
                                              const yxArray* empty) {
    std::vector<const yxArray*> v(in);
    v[4] = empty;
    v[5] = empty;
    return v;
}

void checkSuccess(const Call& c, const Decoded& dc, const Outcome& o) {
    const std::size_t slots = std::size_t(c.nlhs < 1 ? 1 : c.nlhs);
    require(o.out.size() == slots, "wrong number of output slots");
    require(o.out[0] != nullptr, "output 1 not set");
    require((slots > 1) == (o.out.size() > 1 && o.out[1] != nullptr), "output 2 set wrongly");
    const bool isKnown = known(dc.code);

    // The same call with both outputs: output 1 must not depend on whether I was requested, and
    // repeating a call gives the same bits.
    Outcome full = callModule("proxima", 2, c.in);
    require(full.ok, "the call with two outputs failed: " + full.id);
    require(sameArray(o.out[0].get(), full.out[0].get()),
            "output 1 changes with the number of outputs or between runs");
    const yxArray* D = full.out[0].get();
    const yxArray* I = full.out[1].get();

    if (dc.radiusMode) {
        for (const yxArray* cell : {D, I}) {
            require(hostClassId(cell) == yxCELL_CLASS, "radius output is not a cell array");
            require(dimsOf(cell) == (std::vector<std::uint64_t>{1, dc.ny}),
                    "radius cell array has the wrong size");
        }
    } else {
        checkNumericShape(D, dc.k, dc.ny, dc.cls, "D");
        checkNumericShape(I, dc.k, dc.ny, yxDOUBLE_CLASS, "I");
        if (!isKnown) {
            require(allZero(D) && allZero(I), "an unknown code wrote its outputs");
            return;
        }
    }
    if (dc.sign == 0 && !dc.radiusMode) {
        require(allZero(I), "all-pairs output 2 is not zero");
        if (dc.single)
            checkAllPairsValues<float>(dc, c.in[0], c.in[1], D);
        else
            checkAllPairsValues<double>(dc, c.in[0], c.in[1], D);
        return;
    }
    Arr empty(yx::host::createArray(yxDOUBLE_CLASS, {0, 0}));
    Outcome all = callModule("proxima", 1, withoutModeInputs(c.in, empty.get()));
    require(all.ok, "the all-pairs call of the same inputs failed: " + all.id);
    if (dc.radiusMode)
        checkRadius(dc, D, I, all.out[0].get());
    else
        checkKNN(dc, D, I, all.out[0].get());
}

// Whether the module and the checks below would spend too long on the call: pairs times
// coordinates (a point with no coordinates still costs a pair), and pairs alone, since a
// radius call can list every pair.
bool tooLarge(const Call& c) {
    if (c.in.size() < 2) return false;
    const std::uint64_t d = hostNumRows(c.in[0]);
    const std::uint64_t pairs = std::uint64_t(yxGetN(c.in[0])) * yxGetN(c.in[1]);
    return pairs > kMaxPairs || pairs * std::max<std::uint64_t>(d, 1) > kMaxWork;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    loadModules({"proxima"});
    probeCodes();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Call c = decodeCall(data, size);
    if (tooLarge(c)) return -1;
    MemoryGuard guard;
    {
        Decoded dc;
        const std::string want = expectedError(c.nlhs, c.in, dc);
        Outcome o = callModule("proxima", c.nlhs, c.in, c.fault, c.callocAfter);
        checkError(c, dc, want, o);
        if (o.ok && c.fault == Fault::None) checkSuccess(c, dc, o);
    }
    guard.check("a proxima call");
    return 0;
}
