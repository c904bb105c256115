// The rollmid module through the host: the order of its checks, the identifiers and texts of its
// errors, how K, DIM and the option words are read, the layout it derives and the outputs it
// creates. Values are compared with the drivers called directly on the expected layout, which
// the driver tests hold to the window definition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "rollmid/short_median.h"
#include "support.h"

namespace {

using yxt::Arr;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

Arr complexDoubles(std::vector<std::uint64_t> dims) {
    return Arr(yx::host::createArray(yxDOUBLE_CLASS, dims, true));
}

Arr sparse(Arr a) {
    yx::host::setSparse(a.get(), true);
    return a;
}

Arr ofClass(yxClassID cls) { return Arr(yx::host::createArray(cls, {2, 2})); }

std::vector<const yxArray*> ptrs(const std::vector<Arr>& args) {
    std::vector<const yxArray*> p;
    for (const Arr& a : args) p.push_back(a.get());
    return p;
}

struct ErrorCase {
    const char* what;
    std::vector<Arr> (*inputs)();
    const char* identifier;
    const char* text;
};

const char* const kNotEnough = "wave:rollmid:NotEnoughInputArguments";
const char* const kTooMany = "wave:rollmid:TooManyInputArguments";
const char* const kFloat = "wave:rollmid:InputMustBeFloat";
const char* const kReal = "wave:rollmid:InputMustBeReal";
const char* const kSparse = "wave:rollmid:InputMustNotBeSparse";
const char* const kLength = "wave:rollmid:InvalidLength";
const char* const kDim = "wave:rollmid:InvalidDimension";
const char* const kNotEnoughText = "Not enough input arguments";
const char* const kTooManyText = "Too many input arguments";
const char* const kFloatText = "X must be of class 'single' or 'double'";
const char* const kRealText = "X must be real valued";
const char* const kSparseText = "X cannot be a sparse matrix";
const char* const kLengthText = "K must be a scalar nonnegative integer";
const char* const kDimText = "DIM must be either empty or be a scalar positive integer";

std::vector<Arr> list(Arr a) {
    std::vector<Arr> v;
    v.push_back(std::move(a));
    return v;
}
template <class... More>
std::vector<Arr> list(Arr a, More... more) {
    std::vector<Arr> v = list(std::move(more)...);
    v.insert(v.begin(), std::move(a));
    return v;
}

Arr row() { return yxt::doubles({1, 2, 3, 4}, {1, 4}); }

// Each case fails the check it names and, where it can, later checks too, so the order shows.
const ErrorCase kErrors[] = {
    {"no inputs", [] { return std::vector<Arr>(); }, kNotEnough, kNotEnoughText},
    {"one input", [] { return list(row()); }, kNotEnough, kNotEnoughText},
    {"seven inputs, X invalid too",
     [] {
         return list(yxt::text("x"), yxt::scalar(-1), yxt::scalar(0), yxt::text("same"),
                     yxt::text("same"), yxt::text("same"), yxt::text("same"));
     },
     kTooMany, kTooManyText},
    {"char X", [] { return list(yxt::text("abc"), yxt::scalar(3)); }, kFloat, kFloatText},
    {"int32 X, K invalid too", [] { return list(ofClass(yxINT32_CLASS), yxt::scalar(-1)); }, kFloat,
     kFloatText},
    {"logical X", [] { return list(ofClass(yxLOGICAL_CLASS), yxt::scalar(3)); }, kFloat,
     kFloatText},
    {"cell X", [] { return list(Arr(yx::host::createCell({1, 2})), yxt::scalar(3)); }, kFloat,
     kFloatText},
    {"complex X, K invalid too", [] { return list(complexDoubles({2, 2}), yxt::scalar(2.5)); },
     kReal, kRealText},
    {"complex sparse X", [] { return list(sparse(complexDoubles({2, 2})), yxt::scalar(3)); }, kReal,
     kRealText},
    {"sparse X, K invalid too", [] { return list(sparse(row()), yxt::scalar(kNaN)); }, kSparse,
     kSparseText},
    {"K 2.5", [] { return list(row(), yxt::scalar(2.5)); }, kLength, kLengthText},
    {"K -1", [] { return list(row(), yxt::scalar(-1)); }, kLength, kLengthText},
    {"K NaN", [] { return list(row(), yxt::scalar(kNaN)); }, kLength, kLengthText},
    {"K +Inf", [] { return list(row(), yxt::scalar(kInf)); }, kLength, kLengthText},
    {"K [3 4]", [] { return list(row(), yxt::doubles({3, 4}, {1, 2})); }, kLength, kLengthText},
    {"K empty", [] { return list(row(), yxt::empty()); }, kLength, kLengthText},
    {"K 2^32", [] { return list(row(), yxt::scalar(4294967296.0)); }, kLength, kLengthText},
    {"K invalid, DIM invalid too", [] { return list(row(), yxt::scalar(-3), yxt::scalar(0)); },
     kLength, kLengthText},
    {"DIM 0", [] { return list(row(), yxt::scalar(3), yxt::scalar(0)); }, kDim, kDimText},
    {"DIM 1.5", [] { return list(row(), yxt::scalar(3), yxt::scalar(1.5)); }, kDim, kDimText},
    {"DIM -2", [] { return list(row(), yxt::scalar(3), yxt::scalar(-2)); }, kDim, kDimText},
    {"DIM +Inf", [] { return list(row(), yxt::scalar(3), yxt::scalar(kInf)); }, kDim, kDimText},
    {"DIM NaN", [] { return list(row(), yxt::scalar(3), yxt::scalar(kNaN)); }, kDim, kDimText},
    {"DIM [1 2]", [] { return list(row(), yxt::scalar(3), yxt::doubles({1, 2}, {1, 2})); }, kDim,
     kDimText},
    {"DIM 2^32", [] { return list(row(), yxt::scalar(3), yxt::scalar(4294967296.0)); }, kDim,
     kDimText},
};

TEST(RollmidEntry, ErrorsInTheirOrder) {
    for (const ErrorCase& c : kErrors) {
        const std::vector<Arr> in = c.inputs();
        const auto before = yxt::counts();
        try {
            yxt::call("rollmid", 2, ptrs(in));
            ADD_FAILURE() << c.what << ": no error";
        } catch (const yx::host::Error& e) {
            EXPECT_EQ(e.identifier(), c.identifier) << c.what;
            EXPECT_EQ(e.message(), c.text) << c.what;
        }
        const auto after = yxt::counts();
        EXPECT_EQ(after.blocks, before.blocks) << c.what;
        EXPECT_EQ(after.arrays, before.arrays) << c.what;
        EXPECT_EQ(after.reclaimedBlocks, before.reclaimedBlocks) << c.what;
        EXPECT_EQ(after.reclaimedArrays, before.reclaimedArrays) << c.what;
    }
}

// What the module should compute for a call: the layout and the options it should derive.
struct Expected {
    yxSize stride;
    yxSize len;
    yxSize K;
    yxSize nAfter;
    bool zeropad;
    bool omitnan;
};

template <class T>
void expectOutputs(const char* what, const std::vector<Arr>& in, const Expected& e) {
    const yxArray* x = in[0].get();
    const std::vector<T> xs = yxt::values<T>(x);
    const yxSize n = yxSize(xs.size());
    std::vector<T> m(n), s(n);
    rollmid::medianMadShort<T>(xs.data(), {n, e.stride, e.len},
                               {e.K, e.nAfter, e.zeropad, e.omitnan}, m.data(), s.data());
    const std::vector<Arr> out = yxt::call("rollmid", 2, ptrs(in));
    ASSERT_EQ(out.size(), 2u) << what;
    for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(out[k]) << what;
        EXPECT_EQ(hostClassId(out[k].get()), hostClassId(x)) << what;
        EXPECT_EQ(yxt::dims(out[k].get()), yxt::dims(x)) << what;
    }
    const std::vector<T> m1 = yxt::values<T>(out[0].get());
    const std::vector<T> s1 = yxt::values<T>(out[1].get());
    for (yxSize i = 0; i < n; ++i) {
        EXPECT_TRUE(m1[i] == m[i] || (std::isnan(m1[i]) && std::isnan(m[i])))
            << what << " median at " << i << ": " << m1[i] << " vs " << m[i];
        EXPECT_TRUE(s1[i] == s[i] || (std::isnan(s1[i]) && std::isnan(s[i])))
            << what << " deviation at " << i << ": " << s1[i] << " vs " << s[i];
    }
}

std::vector<double> iota(std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = double((i * 7919) % 23) - 11;
    return v;
}

struct ParseCase {
    const char* what;
    std::vector<Arr> (*inputs)();
    Expected expected;
};

const ParseCase kParses[] = {
    {"two inputs: default dimension, centred window",
     [] { return list(yxt::doubles(iota(12), {3, 4}), yxt::scalar(3)); },
     {1, 3, 3, 1, false, false}},
    {"1-by-5 works along dimension 2",
     [] { return list(yxt::doubles(iota(5), {1, 5}), yxt::scalar(3)); },
     {1, 5, 3, 1, false, false}},
    {"3-by-4 along dimension 2",
     [] { return list(yxt::doubles(iota(12), {3, 4}), yxt::scalar(3), yxt::scalar(2)); },
     {3, 4, 3, 1, false, false}},
    {"2-by-3-by-4 along dimension 3",
     [] { return list(yxt::doubles(iota(24), {2, 3, 4}), yxt::scalar(2), yxt::scalar(3)); },
     {6, 4, 2, 1, false, false}},
    {"2-by-3-by-4 along dimension 2",
     [] { return list(yxt::doubles(iota(24), {2, 3, 4}), yxt::scalar(2), yxt::scalar(2)); },
     {2, 3, 2, 1, false, false}},
    {"1-by-1-by-4 by default along dimension 3",
     [] { return list(yxt::doubles(iota(4), {1, 1, 4}), yxt::scalar(3)); },
     {1, 4, 3, 1, false, false}},
    {"all sizes 1: dimension 1",
     [] { return list(yxt::doubles({5}, {1, 1}), yxt::scalar(3)); },
     {1, 1, 3, 1, false, false}},
    {"DIM beyond the dimensions: every element its own fiber",
     [] {
         return list(yxt::doubles(iota(12), {3, 4}), yxt::scalar(3), yxt::scalar(3),
                     yxt::text("zeropad"));
     },
     {12, 1, 3, 1, true, false}},
    {"DIM [] uses the default",
     [] { return list(yxt::doubles(iota(5), {1, 5}), yxt::scalar(4), yxt::empty()); },
     {1, 5, 4, 2, false, false}},
    {"a word in position 3 is an option, not DIM",
     [] { return list(yxt::doubles(iota(5), {1, 5}), yxt::scalar(3), yxt::text("zeropad")); },
     {1, 5, 3, 1, true, false}},
    {"final then initial: final",
     [] {
         return list(yxt::doubles(iota(9), {9, 1}), yxt::scalar(4), yxt::text("final"),
                     yxt::text("initial"));
     },
     {1, 9, 4, 3, false, false}},
    {"same ends the scan",
     [] {
         return list(yxt::doubles(iota(9), {9, 1}), yxt::scalar(5), yxt::text("same"),
                     yxt::text("initial"));
     },
     {1, 9, 5, 2, false, false}},
    {"central, even K",
     [] { return list(yxt::doubles(iota(9), {9, 1}), yxt::scalar(4), yxt::text("central")); },
     {1, 9, 4, 1, false, false}},
    {"central, odd K",
     [] { return list(yxt::doubles(iota(9), {9, 1}), yxt::scalar(5), yxt::text("central")); },
     {1, 9, 5, 2, false, false}},
    {"options around the endpoint word, DIM given",
     [] {
         return list(yxt::doubles(iota(9), {9, 1}), yxt::scalar(4), yxt::scalar(1),
                     yxt::text("omitnan"), yxt::text("initial"), yxt::text("zeropad"));
     },
     {1, 9, 4, 0, true, true}},
    {"letter case matters, unknown words and numbers after position 3 are ignored",
     [] {
         return list(yxt::doubles(iota(9), {9, 1}), yxt::scalar(4), yxt::text("Initial"),
                     yxt::scalar(7), yxt::text("ZEROPAD"), yxt::text("nothing"));
     },
     {1, 9, 4, 2, false, false}},
    {"repeated words",
     [] {
         return list(yxt::doubles(iota(9), {9, 1}), yxt::scalar(3), yxt::text("omitnan"),
                     yxt::text("omitnan"), yxt::text("final"), yxt::text("final"));
     },
     {1, 9, 3, 2, false, true}},
    {"K as a 1-by-1 single",
     [] { return list(yxt::doubles(iota(9), {9, 1}), yxt::singles({3})); },
     {1, 9, 3, 1, false, false}},
    {"K 0",
     [] { return list(yxt::doubles(iota(6), {2, 3}), yxt::scalar(0), yxt::text("central")); },
     {1, 2, 0, 0, false, false}},
    {"K far beyond the fiber",
     [] { return list(yxt::doubles(iota(6), {6, 1}), yxt::scalar(1001.0)); },
     {1, 6, 1001u, 500u, false, false}},
    {"K far beyond the fiber, zeropad, final",
     [] {
         return list(yxt::doubles(iota(6), {6, 1}), yxt::scalar(1000.0), yxt::text("zeropad"),
                     yxt::text("final"));
     },
     {1, 6, 1000u, 999u, true, false}},
};

// K up to 2^32 - 1 is a valid length, but under zero fill the long family's scratch grows with
// K: such a call ends in a clean allocation failure rather than in a short buffer.
TEST(RollmidEntry, LengthNear2To32EndsInAllocationFailure) {
    for (int nlhs : {1, 2}) {
        for (const char* word : {"same", "final"}) {
            const std::vector<Arr> in =
                list(yxt::doubles(iota(6), {6, 1}), yxt::scalar(4294967295.0), yxt::text("zeropad"),
                     yxt::text(word));
            EXPECT_EQ(yxt::errorId("rollmid", nlhs, ptrs(in)), "yx:host:OutOfMemory") << word;
        }
    }
}

TEST(RollmidEntry, ReadsKDimAndWords) {
    for (const ParseCase& c : kParses) expectOutputs<double>(c.what, c.inputs(), c.expected);
}

TEST(RollmidEntry, SinglePrecisionStaysSingle) {
    const std::vector<float> v = {1, 5, 2, 8, std::nanf(""), 3, 3e38f, 3e38f};
    expectOutputs<float>("single", list(yxt::singles(v, {1, 8}), yxt::scalar(2)),
                         {1, 8, 2, 1, false, false});
    // The even median of 3e38 and 3e38 overflows in single precision.
    const std::vector<Arr> out =
        yxt::call("rollmid", 1, ptrs(list(yxt::singles(v, {1, 8}), yxt::scalar(2))));
    EXPECT_EQ(yxt::values<float>(out[0].get())[6], std::numeric_limits<float>::infinity());
}

// The worked example: X = [1 5 2 8 NaN 3], K = 3, each option pair.
TEST(RollmidEntry, WorkedExample) {
    const std::vector<double> x = {1, 5, 2, 8, kNaN, 3};
    struct Row {
        std::vector<const char*> words;
        std::vector<double> median;
    };
    const Row rows[] = {
        {{}, {3, 2, 5, kNaN, kNaN, kNaN}},
        {{"omitnan"}, {3, 2, 5, 5, 5.5, 3}},
        {{"zeropad"}, {1, 2, 5, kNaN, kNaN, kNaN}},
        {{"zeropad", "omitnan"}, {1, 2, 5, 5, 5.5, 1.5}},
    };
    for (const Row& r : rows) {
        std::vector<Arr> in = list(yxt::doubles(x, {1, 6}), yxt::scalar(3));
        for (const char* w : r.words) in.push_back(yxt::text(w));
        const std::vector<Arr> out = yxt::call("rollmid", 2, ptrs(in));
        const std::vector<double> m = yxt::values<double>(out[0].get());
        for (int i = 0; i < 6; ++i) {
            EXPECT_TRUE(m[i] == r.median[i] || (std::isnan(m[i]) && std::isnan(r.median[i])))
                << r.words.size() << " words, at " << i << ": " << m[i];
        }
        if (r.words.empty()) {
            const std::vector<double> s = yxt::values<double>(out[1].get());
            EXPECT_EQ(s[0], 2);
            EXPECT_EQ(s[1], 1);
            EXPECT_EQ(s[2], 3);
        }
    }
}

// One output also when none is requested; two for two or more (a third slot stays empty).
TEST(RollmidEntry, OutputsRequested) {
    const Arr x = yxt::doubles({4, 1, 3, 2}, {4, 1});
    const Arr k = yxt::scalar(3);
    const std::vector<double> median = {2.5, 3, 2, 2.5};
    for (int nlhs : {0, 1, 2, 3}) {
        const auto before = yxt::counts();
        {
            const std::vector<Arr> out = yxt::call("rollmid", nlhs, {x.get(), k.get()});
            ASSERT_EQ(out.size(), std::size_t(std::max(1, nlhs)));
            EXPECT_EQ(yxt::values<double>(out[0].get()), median) << nlhs;
            if (nlhs >= 2) {
                EXPECT_EQ(yxt::values<double>(out[1].get()), (std::vector<double>{1.5, 1, 1, 0.5}));
            }
            if (nlhs == 3) {
                EXPECT_FALSE(out[2]);
            }
        }
        const auto after = yxt::counts();
        EXPECT_EQ(after.arrays, before.arrays) << nlhs;
        EXPECT_EQ(after.blocks, before.blocks) << nlhs;
        EXPECT_EQ(after.reclaimedArrays, before.reclaimedArrays) << nlhs;
        EXPECT_EQ(after.reclaimedBlocks, before.reclaimedBlocks) << nlhs;
    }
}

// Empty X: outputs of X's size and class, nothing computed.
TEST(RollmidEntry, EmptyInputs) {
    struct Case {
        std::vector<std::uint64_t> dims;
        yxClassID cls;
    };
    for (const Case& c : {Case{{0, 3}, yxDOUBLE_CLASS}, Case{{0, 0}, yxSINGLE_CLASS},
                          Case{{3, 0, 2}, yxDOUBLE_CLASS}, Case{{2, 3, 0}, yxSINGLE_CLASS}}) {
        const Arr x = yxt::zeros(c.cls, c.dims);
        for (double dim : {1.0, 2.0, 3.0, 5.0}) {
            const Arr k = yxt::scalar(3);
            const Arr d = yxt::scalar(dim);
            const std::vector<Arr> out = yxt::call("rollmid", 2, {x.get(), k.get(), d.get()});
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(yxt::dims(out[i].get()), yxt::dims(x.get()));
                EXPECT_EQ(hostClassId(out[i].get()), c.cls);
            }
        }
    }
}

}  // namespace
