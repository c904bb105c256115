// proxima's argument contract through the loader: which identifier a faulty call gets (first
// failing check wins), how K, the radius and the code are decoded, which outputs are created,
// and that nothing is left behind.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "proxima_testing.h"
#include "support.h"

using yxt::Arr;

namespace {

using proxima_testing::NoHostLeftovers;

// Some case tables below also use NaN as a marker for "leave this input empty". The radius-mode
// table is different: there NaN is passed on as a real radius value.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The six inputs of a call: X is 2-by-3, Y 2-by-2, code "euc", the rest empty.
struct Inputs {
    // Values are column-major and each column is a point, so X holds (0,0), (1,0), (0,1) and Y
    // holds (0,0), (3,4). The first query's distances are therefore 0, 1, 1 and the second's 5,
    // sqrt(20), sqrt(18); later tests rely on these numbers.
    Arr x = yxt::doubles({0, 0, 1, 0, 0, 1}, {2, 3});
    Arr y = yxt::doubles({0, 0, 3, 4}, {2, 2});
    Arr code = yxt::text("euc");
    Arr arg = yxt::empty();
    Arr k = yxt::empty();
    Arr radius = yxt::empty();

    // The order here is the positional order of the call. The pointers are borrowed from the
    // members, so the struct must outlive the vector, and a member must be replaced before this is
    // called, not after.
    std::vector<const yxArray*> all() const {
        return {x.get(), y.get(), code.get(), arg.get(), k.get(), radius.get()};
    }
};

// The last argument asks the host for a complex array. The values do not matter, since these
// arrays are used for calls that must be refused.
Arr complexDoubles(std::vector<std::uint64_t> dims) {
    return Arr(yx::host::createArray(yxDOUBLE_CLASS, dims, true));
}

// Sets the sparse mark on an existing array and hands it back, so class and dimensions stay as
// they were and sparseness is the one thing that changes.
Arr sparse(Arr a) {
    yx::host::setSparse(a.get(), true);
    return a;
}

// The tables hold bare identifier names; this adds the prefix that the raised errors carry.
std::string id(const char* name) { return std::string("quant:proxima:") + name; }

// Every test leaves no host block or array behind, raising calls included, and the host has
// nothing to reclaim.
class ProximaContract : public NoHostLeftovers {};

// One faulty call: `change` edits a fresh set of valid inputs, `nInputs` then cuts the argument
// list to that length, and `expected` is the identifier without its prefix.
struct ErrorCase {
    const char* what;
    std::function<void(Inputs&)> change;
    int nlhs;
    std::size_t nInputs;
    const char* expected;
};

}  // namespace

TEST_F(ProximaContract, EachFaultGetsTheIdentifierOfTheFirstFailingCheck) {
    // Cases with two faults at once pin the order of the checks. They show too few inputs before
    // too many outputs, then sparse or complex before class, class and row count before the
    // argument's class, that before the argument's size, and the size before K. A reordering of
    // checks in the engine shows up here even when each check still works alone.
    const std::vector<ErrorCase> cases = {
        {"no inputs", [](Inputs&) {}, 1, 0, "TooFewInputs"},
        {"five inputs", [](Inputs&) {}, 1, 5, "TooFewInputs"},
        {"five inputs, three outputs", [](Inputs&) {}, 3, 5, "TooFewInputs"},
        {"three outputs", [](Inputs&) {}, 3, 6, "TooManyOutputs"},
        {"three outputs, sparse X", [](Inputs& in) { in.x = sparse(std::move(in.x)); }, 3, 6,
         "TooManyOutputs"},
        {"sparse X", [](Inputs& in) { in.x = sparse(std::move(in.x)); }, 1, 6,
         "SparseOrComplexInput"},
        {"sparse Y", [](Inputs& in) { in.y = sparse(std::move(in.y)); }, 1, 6,
         "SparseOrComplexInput"},
        {"complex X", [](Inputs& in) { in.x = complexDoubles({2, 3}); }, 1, 6,
         "SparseOrComplexInput"},
        {"complex Y", [](Inputs& in) { in.y = complexDoubles({2, 2}); }, 1, 6,
         "SparseOrComplexInput"},
        {"sparse X, single Y",
         [](Inputs& in) {
             // Two faults in one call: X is sparse and the classes differ. The sparse check has to
             // win.
             in.x = sparse(std::move(in.x));
             in.y = yxt::singles({0, 0}, {2, 1});
         },
         1, 6, "SparseOrComplexInput"},
        {"double X, single Y", [](Inputs& in) { in.y = yxt::singles({0, 0}, {2, 1}); }, 1, 6,
         "BadInputType"},
        {"single X, double Y", [](Inputs& in) { in.x = yxt::singles({0, 0}, {2, 1}); }, 1, 6,
         "BadInputType"},
        {"int32 X and Y",
         [](Inputs& in) {
             // X and Y share a class and keep matching rows, so the unsupported class itself is
             // the fault, not a mismatch between the two.
             in.x = yxt::zeros(yxINT32_CLASS, {2, 3});
             in.y = yxt::zeros(yxINT32_CLASS, {2, 2});
         },
         1, 6, "BadInputType"},
        {"text X and Y",
         [](Inputs& in) {
             in.x = yxt::text("ab");
             in.y = yxt::text("cd");
         },
         1, 6, "BadInputType"},
        {"mixed classes with a mixed metric argument",
         [](Inputs& in) {
             // The argument agrees with Y but not with X, so both class checks would fail; the one
             // on X and Y comes first.
             in.y = yxt::singles({0, 0}, {2, 1});
             in.arg = yxt::singles({1});
         },
         1, 6, "BadInputType"},
        {"rows of Y differ", [](Inputs& in) { in.y = yxt::doubles({0, 0, 0}, {3, 1}); }, 1, 6,
         "XYDimsMismatch"},
        {"rows differ, argument of another class",
         [](Inputs& in) {
             // Y has three rows against X's two, and the argument is single beside double points.
             // The row mismatch is reported first.
             in.y = yxt::doubles({0, 0, 0}, {3, 1});
             in.arg = yxt::singles({1, 1});
         },
         1, 6, "XYDimsMismatch"},
        {"euc with a single argument", [](Inputs& in) { in.arg = yxt::singles({1}); }, 1, 6,
         "MixedInputTypes"},
        {"unknown code with an int32 argument",
         [](Inputs& in) {
             // The argument's class is checked even when the code names no metric, so an unknown
             // code does not excuse a mismatched argument.
             in.code = yxt::text("xyz");
             in.arg = yxt::zeros(yxINT32_CLASS, {1, 1});
         },
         1, 6, "MixedInputTypes"},
        {"seu with too few weights of another class",
         [](Inputs& in) {
             // One single-precision weight for two rows is wrong in both class and count; the
             // class is reported.
             in.code = yxt::text("seu");
             in.arg = yxt::singles({1});
         },
         1, 6, "MixedInputTypes"},
        {"argument of another class, K = 0",
         [](Inputs& in) {
             in.arg = yxt::singles({1});
             in.k = yxt::scalar(0);
         },
         1, 6, "MixedInputTypes"},
        {"seu with one weight for two rows",
         [](Inputs& in) {
             in.code = yxt::text("seu");
             in.arg = yxt::doubles({1});
         },
         1, 6, "MetricArgTooSmall"},
        {"seu without weights", [](Inputs& in) { in.code = yxt::text("seu"); }, 1, 6,
         "MetricArgTooSmall"},
        {"mah with three matrix values for two rows",
         [](Inputs& in) {
             // Two rows call for a 2-by-2 matrix, which is four values, so three are one short.
             in.code = yxt::text("mah");
             in.arg = yxt::doubles({1, 0, 1});
         },
         1, 6, "MetricArgTooSmall"},
        {"seu without weights, K = 0",
         [](Inputs& in) {
             in.code = yxt::text("seu");
             in.k = yxt::scalar(0);
         },
         1, 6, "MetricArgTooSmall"},
        {"K = 0", [](Inputs& in) { in.k = yxt::scalar(0); }, 1, 6, "numDistsTooSmall"},
        {"K = 0.5", [](Inputs& in) { in.k = yxt::scalar(0.5); }, 1, 6, "numDistsTooSmall"},
        {"K = -0.9", [](Inputs& in) { in.k = yxt::scalar(-0.9); }, 1, 6, "numDistsTooSmall"},
        {"K = NaN", [](Inputs& in) { in.k = yxt::scalar(kNaN); }, 1, 6, "numDistsTooSmall"},
        {"K = Inf", [](Inputs& in) { in.k = yxt::scalar(kInf); }, 1, 6, "numDistsTooSmall"},
        {"K = -Inf", [](Inputs& in) { in.k = yxt::scalar(-kInf); }, 1, 6, "numDistsTooSmall"},
        {"K = 0 with a radius",
         [](Inputs& in) {
             // A radius of 1 would select radius mode, where K plays no part in the result, yet a
             // K of 0 is still refused.
             in.k = yxt::scalar(0);
             in.radius = yxt::scalar(1);
         },
         1, 6, "numDistsTooSmall"},
        {"all pairs of 46341 by 46341",
         [](Inputs& in) {
             // 46341 * 46341 = 2147488281, just above 2^31 - 1 = 2147483647. With zero rows the
             // inputs hold no elements, so the huge column counts cost no memory.
             in.x = yxt::zeros(yxDOUBLE_CLASS, {0, 46341});
             in.y = yxt::zeros(yxDOUBLE_CLASS, {0, 46341});
         },
         1, 6, "OutputTooLarge"},
        {"K = 2147483647 for one query",
         [](Inputs& in) {
             // The magnitude 3e9 is clamped to the 2147483647 columns of X, and times one query
             // that is exactly 2^31 - 1, which is already too large. The negative sign does not
             // get round the limit.
             in.x = yxt::zeros(yxSINGLE_CLASS, {0, 2147483647u});
             in.y = yxt::zeros(yxSINGLE_CLASS, {0, 1});
             in.k = yxt::scalar(-3e9);
         },
         1, 6, "OutputTooLarge"},
    };
    for (const ErrorCase& c : cases) {
        // Inputs are rebuilt for every case, so no change carries over into the next one.
        Inputs in;
        c.change(in);
        // The pointers are taken after the change, because a change may replace the very array
        // that a pointer would refer to.
        std::vector<const yxArray*> args = in.all();
        args.resize(c.nInputs);
        EXPECT_EQ(yxt::errorId("proxima", c.nlhs, args), id(c.expected)) << c.what;
    }
}

TEST_F(ProximaContract, ErrorsCarryTheHostsText) {
    Inputs in;
    in.k = yxt::scalar(0);
    try {
        yxt::call("proxima", 1, in.all());
        FAIL() << "no error";
    } catch (const yx::host::Error& e) {
        // Checked on the exception itself, since the message text is not visible through the
        // identifier helper that the table test uses.
        EXPECT_EQ(e.identifier(), id("numDistsTooSmall"));
        EXPECT_FALSE(e.message().empty());
    }
}

// K x ny at the guard's boundary passes in every mode, and radius mode never checks it. An
// unrecognised code keeps the outputs untouched (a host that cannot reserve the address space
// reports its own identifier, which also shows the guard let the call through).
TEST_F(ProximaContract, OutputGuardIsAtTwoToTheThirtyOneMinusOne) {
    // `k` is NaN where K stays empty. A `radius` of -1 is a real input that does not select radius
    // mode, while 0 does.
    struct Case {
        const char* what;
        std::uint64_t nx, ny;
        double k, radius;
    };
    // 1073741823 * 2 = 2147483646 is the largest even product below 2^31 - 1 and must pass,
    // whether the row count comes from K or from X. The last case has 2147488281 pairs, which the
    // all-pairs guard refuses, but radius mode creates one cell per query instead of a matrix.
    const Case cases[] = {
        {"K x ny = 2147483646", 1073741823u, 2, 1073741823.0, -1},
        {"nx x ny = 2147483646, all pairs", 2, 1073741823u, kNaN, -1},
        {"radius mode above the limit", 46341, 46341, kNaN, 0},
    };
    for (const Case& c : cases) {
        Inputs in;
        // Zero rows keep the inputs free of elements. Single precision halves the output to be
        // reserved, which is still about 8.6e9 bytes for 2147483646 values.
        in.x = yxt::zeros(yxSINGLE_CLASS, {0, c.nx});
        in.y = yxt::zeros(yxSINGLE_CLASS, {0, c.ny});
        in.code = yxt::text("xyz");
        if (!std::isnan(c.k)) in.k = yxt::scalar(c.k);
        in.radius = yxt::scalar(c.radius);
        const std::string got = yxt::errorId("proxima", 1, in.all());
        // An empty string means the call raised nothing. The host's out-of-memory identifier is
        // accepted too, but the guard's own identifier would fail the test.
        EXPECT_TRUE(got.empty() || got == "yx:host:OutOfMemory") << c.what << ": " << got;
    }
}

TEST_F(ProximaContract, KIsTruncatedSaturatedAndClamped) {
    // `rows` is the expected number of neighbours. `first` tells the sort direction: 0 for nearest
    // first with a positive K, 1 for farthest first with a negative one.
    struct Case {
        double k;
        std::uint64_t rows;
        double first;  // first distance of query (0, 0) against X's columns at 0, 1, 1
    };
    // -2.2 gives 2 rows, so the fraction is cut toward zero; rounding down would give 3. K = 4 is
    // clamped to the 3 columns of X. 4294967296 is 2^32 and would wrap to 0 in 32 bits, 4294967297
    // would wrap to 1, and -1099511627776 is -2^40 with all low 32 bits zero, so these three catch
    // a conversion that wraps instead of saturating.
    const Case cases[] = {
        {2.7, 2, 0},
        {1, 1, 0},
        {-3, 3, 1},
        {-2.2, 2, 1},
        {4, 3, 0},
        {4294967296.0, 3, 0},
        {4294967297.0, 3, 0},
        {-1099511627776.0, 3, 1},
    };
    for (const Case& c : cases) {
        Inputs in;
        // A single query makes both outputs one column, so their dimensions show the decoded K
        // directly.
        in.y = yxt::doubles({0, 0}, {2, 1});
        in.k = yxt::scalar(c.k);
        auto out = yxt::call("proxima", 2, in.all());
        EXPECT_EQ(yxt::dims(out[0].get()), (std::vector<std::uint64_t>{c.rows, 1})) << c.k;
        EXPECT_EQ(yxt::dims(out[1].get()), (std::vector<std::uint64_t>{c.rows, 1})) << c.k;
        EXPECT_EQ(yxt::values<double>(out[0].get())[0], c.first) << c.k;
    }
}

TEST_F(ProximaContract, NoColumnsWithAKGivesEmptyColumns) {
    Inputs in;
    in.x = yxt::zeros(yxDOUBLE_CLASS, {2, 0});
    // K = 5 is valid as given and is then clamped to the 0 columns of X. That is no error, unlike
    // a K passed as 0, so the lower bound is tested before the clamp.
    in.k = yxt::scalar(5);
    auto out = yxt::call("proxima", 2, in.all());
    EXPECT_EQ(yxt::dims(out[0].get()), (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(yxt::dims(out[1].get()), (std::vector<std::uint64_t>{0, 2}));
}

// The mode follows the radius in the element type: >= 0 is radius mode, NaN is not.
TEST_F(ProximaContract, RadiusDecidesTheModeInTheElementType) {
    // `single` picks the class of the points, while the radius is passed as a double in either
    // case. `cells` is true when radius mode is expected, recognised by a cell output.
    struct Case {
        const char* what;
        bool single;
        double radius;
        bool cells;
    };
    // -1e-50 is the telling value. Double represents it as a negative number, but it is far below
    // the smallest single-precision subnormal, about 1.4e-45, so it becomes -0 there, and -0 >= 0
    // holds. Comparing before the conversion would choose the wrong mode.
    const Case cases[] = {
        {"radius 0", false, 0, true},
        {"radius 1e300", false, 1e300, true},
        {"radius -0.5", false, -0.5, false},
        {"NaN radius", false, kNaN, false},
        {"-1e-50 is negative in double", false, -1e-50, false},
        {"-1e-50 rounds to -0 in single", true, -1e-50, true},
        {"NaN radius in single", true, kNaN, false},
    };
    for (const Case& c : cases) {
        Inputs in;
        if (c.single) {
            in.x = yxt::singles({0, 0, 1, 0, 0, 1}, {2, 3});
            in.y = yxt::singles({0, 0, 3, 4}, {2, 2});
        }
        in.radius = yxt::scalar(c.radius);
        auto out = yxt::call("proxima", 1, in.all());
        EXPECT_EQ(hostClassId(out[0].get()) == yxCELL_CLASS, c.cells) << c.what;
    }
    // A radius of -0 in single precision is a radius of 0: only the duplicate of (0, 0).
    Inputs in;
    // The third column is now (0,0) as well, so columns 1 and 3 lie at distance 0 from the query
    // and column 2 at distance 1.
    in.x = yxt::singles({0, 0, 1, 0, 0, 0}, {2, 3});
    in.y = yxt::singles({0, 0}, {2, 1});
    in.radius = yxt::scalar(-1e-50);
    auto out = yxt::call("proxima", 2, in.all());
    auto idx = yx::host::getCell(out[1].get(), 0);
    // Indices are one-based, and the two points at equal distance come in ascending order.
    EXPECT_EQ(yxt::values<double>(idx), (std::vector<double>{1, 3}));
}

// Only three characters are read and compared exactly; anything else computes nothing.
TEST_F(ProximaContract, MetricCodeIsItsFirstThreeCharacters) {
    struct Case {
        const char* text;  // null: input 3 is a number
        bool computes;
    };
    const Case cases[] = {
        {"euc", true}, {"euclidean", true}, {"eucXYZ", true}, {"EUC", false},   {"Euc", false},
        {"eu", false}, {"e", false},        {"", false},      {nullptr, false},
    };
    for (const Case& c : cases) {
        Inputs in;
        // A number in the code's place is accepted without an error; it just matches no metric.
        in.code = c.text ? yxt::text(c.text) : yxt::scalar(101);
        auto out = yxt::call("proxima", 1, in.all());
        const std::vector<double> d = yxt::values<double>(out[0].get());
        ASSERT_EQ(d.size(), 6u);
        // Entry 3 is the first X column against the second query, (0,0) to (3,4), which is 5 once
        // computed and 0 if the output was left as created. Entry 0 could not tell the two apart,
        // because its true distance is 0.
        EXPECT_EQ(d[3] == 5.0, c.computes) << (c.text ? c.text : "(number)");
    }
}

// A code that names no family computes nothing in any mode: the outputs stay as created.
TEST_F(ProximaContract, UnrecognisedCodesLeaveTheOutputsAsCreated) {
    // These fail to match for different reasons: no such metric, wrong case, and too few
    // characters.
    for (const char* code : {"abc", "MAH", "co", "Cit"}) {
        // Mode 0 is all pairs, mode 1 the two farthest and mode 2 a radius search. A radius of 10
        // would include every pair, so empty results cannot come from the radius being too small.
        for (int mode = 0; mode < 3; ++mode) {
            Inputs in;
            in.code = yxt::text(code);
            if (mode == 1) in.k = yxt::scalar(-2);
            if (mode == 2) in.radius = yxt::scalar(10);
            auto out = yxt::call("proxima", 2, in.all());
            if (mode == 2) {
                // An untouched cell reads as null, which differs from a cell holding an empty
                // array.
                for (int o = 0; o < 2; ++o)
                    for (yxSize i = 0; i < 2; ++i)
                        EXPECT_EQ(yx::host::getCell(out[o].get(), i), nullptr) << code;
                // Cell outputs hold no numbers of their own, so the checks on dimensions and zeros
                // below do not apply to them.
                continue;
            }
            // K = -2 gives 2 rows; without K there is one row for each of the 3 columns of X.
            const std::uint64_t rows = mode == 1 ? 2 : 3;
            for (int o = 0; o < 2; ++o) {
                EXPECT_EQ(yxt::dims(out[o].get()), (std::vector<std::uint64_t>{rows, 2})) << code;
                for (double v : yxt::values<double>(out[o].get())) EXPECT_EQ(v, 0) << code;
            }
        }
    }
}

TEST_F(ProximaContract, MetricArgumentRules) {
    // "min" takes its exponent from an argument of any class; an empty argument is allowed.
    for (auto makeArg : std::vector<std::function<Arr()>>{
             [] { return yxt::text("p"); }, [] { return yxt::zeros(yxINT8_CLASS, {1, 1}); },
             [] { return yxt::singles({3}); }, [] { return yxt::empty(); }}) {
        // X and Y are double here, so a text, int8 or single argument would raise MixedInputTypes
        // under "euc". This checks acceptance alone and not the distances.
        Inputs in;
        in.code = yxt::text("min");
        in.arg = makeArg();
        EXPECT_EQ(yxt::errorId("proxima", 1, in.all()), "");
    }
    // An empty argument of any class is no argument; seu with d = 0 needs no weights.
    Inputs in;
    // A 0-by-3 array has no elements, so its int16 class is not compared with that of the points.
    in.arg = yxt::zeros(yxINT16_CLASS, {0, 3});
    EXPECT_EQ(yxt::errorId("proxima", 1, in.all()), "");
    Inputs none;
    // With zero rows the required weight count is 0, which a missing argument meets. The six pairs
    // of empty points are all at distance 0.
    none.code = yxt::text("seu");
    none.x = yxt::zeros(yxDOUBLE_CLASS, {0, 3});
    none.y = yxt::zeros(yxDOUBLE_CLASS, {0, 2});
    auto out = yxt::call("proxima", 1, none.all());
    EXPECT_EQ(yxt::values<double>(out[0].get()), std::vector<double>(6, 0.0));
    // More weights than rows are fine: the first d are used.
    Inputs more;
    more.code = yxt::text("seu");
    more.arg = yxt::doubles({4, 1, 100}, {1, 3});
    out = yxt::call("proxima", 1, more.all());
    // Weights multiply the squared differences: 4 * 3^2 + 1 * 4^2 = 52 for (0,0) to (3,4). The
    // third weight, 100, must leave no trace in the result.
    EXPECT_EQ(yxt::values<double>(out[0].get())[3], std::sqrt(4.0 * 9 + 16));
}

TEST_F(ProximaContract, OutputsPerModeAndCount) {
    // `dims0` is expected of both outputs, since the second is always created in the shape of the
    // first.
    struct Case {
        const char* what;
        int nlhs;
        double k, radius;  // NaN: input empty
        // `cls1` is read when two outputs are requested; yxUNKNOWN_CLASS fills the place
        // otherwise.
        yxClassID cls0, cls1;
        std::vector<std::uint64_t> dims0;
    };
    // All pairs give 3 rows by 2 queries, K = 2 gives 2 by 2, and radius mode gives 1 by 2 cells.
    // In the last row both K and the radius are set, and the 1-by-2 cells show that the radius
    // wins.
    const Case cases[] = {
        {"all pairs, no outputs requested", 0, kNaN, kNaN, yxDOUBLE_CLASS, yxUNKNOWN_CLASS, {3, 2}},
        {"all pairs, one output", 1, kNaN, kNaN, yxDOUBLE_CLASS, yxUNKNOWN_CLASS, {3, 2}},
        {"all pairs, two outputs", 2, kNaN, kNaN, yxDOUBLE_CLASS, yxDOUBLE_CLASS, {3, 2}},
        {"nearest, one output", 1, 2, kNaN, yxDOUBLE_CLASS, yxUNKNOWN_CLASS, {2, 2}},
        {"nearest, two outputs", 2, 2, kNaN, yxDOUBLE_CLASS, yxDOUBLE_CLASS, {2, 2}},
        {"radius, one output", 1, kNaN, 1, yxCELL_CLASS, yxUNKNOWN_CLASS, {1, 2}},
        {"radius, two outputs", 2, kNaN, 1, yxCELL_CLASS, yxCELL_CLASS, {1, 2}},
        {"K and radius: radius", 2, 2, 1, yxCELL_CLASS, yxCELL_CLASS, {1, 2}},
    };
    for (const Case& c : cases) {
        Inputs in;
        if (!std::isnan(c.k)) in.k = yxt::scalar(c.k);
        if (!std::isnan(c.radius)) in.radius = yxt::scalar(c.radius);
        auto out = yxt::call("proxima", c.nlhs, in.all());
        // Even with no output requested one array is returned, so the expected count is at least
        // 1. The assertion comes first because the lines below index into the list.
        ASSERT_EQ(out.size(), static_cast<std::size_t>(std::max(1, c.nlhs))) << c.what;
        ASSERT_NE(out[0], nullptr) << c.what;
        EXPECT_EQ(hostClassId(out[0].get()), c.cls0) << c.what;
        EXPECT_EQ(yxt::dims(out[0].get()), c.dims0) << c.what;
        if (c.nlhs == 2) {
            EXPECT_EQ(hostClassId(out[1].get()), c.cls1) << c.what;
            EXPECT_EQ(yxt::dims(out[1].get()), c.dims0) << c.what;
        }
    }
    // The second all-pairs output stays zero.
    Inputs in;
    auto out = yxt::call("proxima", 2, in.all());
    EXPECT_EQ(yxt::values<double>(out[1].get()), std::vector<double>(6, 0.0));
}

TEST_F(ProximaContract, ExtraInputsAreIgnoredAndPointsMayHaveMoreDimensions) {
    Inputs in;
    std::vector<const yxArray*> args = in.all();
    auto extra = yxt::text("ignored");
    // The same array is passed twice, making eight inputs. The list borrows its pointer, so
    // `extra` has to live until the call returns.
    args.push_back(extra.get());
    args.push_back(extra.get());
    auto out = yxt::call("proxima", 1, args);
    EXPECT_EQ(yxt::values<double>(out[0].get()),
              (std::vector<double>{0, 1, 1, 5, std::sqrt(20.0), std::sqrt(18.0)}));

    // A 3-by-4-by-5 X is 20 points of 3 coordinates.
    Inputs cube;
    // Dimensions after the first are folded together, 4 * 5 = 20 columns. All points are zero and
    // (1,2,2) has length sqrt(1 + 4 + 4) = 3, so every distance is 3.
    cube.x = yxt::zeros(yxDOUBLE_CLASS, {3, 4, 5});
    cube.y = yxt::doubles({1, 2, 2}, {3, 1});
    out = yxt::call("proxima", 1, cube.all());
    EXPECT_EQ(yxt::dims(out[0].get()), (std::vector<std::uint64_t>{20, 1}));
    EXPECT_EQ(yxt::values<double>(out[0].get()), std::vector<double>(20, 3.0));
}
