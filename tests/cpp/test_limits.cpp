// The modules at the edges of what they can hold: the output-size guard at its exact boundary,
// dimensions near the 32-bit limit, allocation failures injected into host memory, and
// allocations too large for the machine (run in a child process with a limit on its address
// space). Each call must end in a result or a host error, never a crash, and must leave nothing
// for the host to reclaim.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support.h"

using yxt::Arr;

namespace {

using yxt::kSanitized;

// A point set without coordinates: d = 0 rows and n columns take no memory however large n is.
Arr noCoordinates(yxClassID cls, std::uint64_t n) { return yxt::zeros(cls, {0, n}); }

// Host memory must be where it was, and nothing may have been left for the host to reclaim.
class Limits : public ::testing::Test {
protected:
    void SetUp() override { before_ = yxt::counts(); }
    void TearDown() override {
        yx::host::setFailMallocEx(false);
        yx::host::setFailCallocAfter(-1);
        auto after = yxt::counts();
        EXPECT_EQ(after.blocks, before_.blocks);
        EXPECT_EQ(after.arrays, before_.arrays);
        EXPECT_EQ(after.reclaimedBlocks, before_.reclaimedBlocks);
        EXPECT_EQ(after.reclaimedArrays, before_.reclaimedArrays);
    }
    yx::host::MemoryCounts before_{};
};

std::string callError(const std::string& module, int nlhs, const std::vector<const yxArray*>& in,
                      std::string* message = nullptr) {
    try {
        yxt::call(module, nlhs, in);
    } catch (const yx::host::Error& e) {
        if (message) *message = e.message();
        return e.identifier();
    }
    return "";
}

}  // namespace

// K * ny >= 2147483647 is refused in the numeric modes, one below passes. The code "xyz" computes
// nothing, so a passing call only creates its (lazily zero-filled) output; single precision keeps
// that at 8 GiB of address space, of which nothing is touched.
TEST_F(Limits, OutputSizeGuardAtItsBoundary) {
    struct Case {
        std::uint64_t nx, ny;
        double k;       // NaN: no K (all pairs, K = nx)
        double radius;  // negative: no radius
        const char* error;
    };
    const double none = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {1073741823, 2, none, -1, ""},                              // nx * ny = 2^31 - 2
        {2147483647, 1, none, -1, "quant:proxima:OutputTooLarge"},  // 2^31 - 1
        {1073741824, 2, none, -1, "quant:proxima:OutputTooLarge"},  // 2^31
        {2147483648, 1, 2147483646, -1, ""},                        // K * ny = 2^31 - 2
        {2147483648, 1, -2147483647, -1, "quant:proxima:OutputTooLarge"},
        {2147483648, 1, 1e12, -1, "quant:proxima:OutputTooLarge"},  // saturates, then nx
        {4294967295, 1, none, 0, ""},                               // radius mode: no guard
        {4294967295, 1, 4294967295, 1, ""},
    };
    auto code = yxt::text("xyz");
    auto empty = yxt::empty();
    for (const Case& c : cases) {
        SCOPED_TRACE("nx " + std::to_string(c.nx) + ", ny " + std::to_string(c.ny) + ", K " +
                     std::to_string(c.k));
        for (yxClassID cls : {yxSINGLE_CLASS, yxDOUBLE_CLASS}) {
            if (!*c.error && c.radius < 0 && cls == yxDOUBLE_CLASS) continue;  // 16 GiB
            auto x = noCoordinates(cls, c.nx), y = noCoordinates(cls, c.ny);
            auto k = std::isnan(c.k) ? yxt::empty() : yxt::scalar(c.k);
            auto r = c.radius < 0 ? yxt::empty() : yxt::scalar(c.radius);
            std::vector<const yxArray*> in{x.get(),     y.get(), code.get(),
                                           empty.get(), k.get(), r.get()};
            if (*c.error) {
                EXPECT_EQ(callError("proxima", 1, in), c.error);
                continue;
            }
            auto out = yxt::call("proxima", 1, in);
            const std::uint64_t rows =
                std::isnan(c.k) ? c.nx : std::min<std::uint64_t>(c.nx, std::uint64_t(c.k));
            if (c.radius >= 0)
                EXPECT_EQ(yxt::dims(out[0].get()), (std::vector<std::uint64_t>{1, c.ny}));
            else
                EXPECT_EQ(yxt::dims(out[0].get()), (std::vector<std::uint64_t>{rows, c.ny}));
        }
    }
}

// Sizes whose products overflow 32 bits: the metric argument "mah" reads d * d values, which for
// d = 65536 is 2^32 (0 in 32 bits), and point sets of 2^32 - 1 rows or columns.
TEST_F(Limits, DimensionsNearThe32BitLimit) {
    auto empty = yxt::empty();
    {
        // 65536 coordinates, one point each: the d * d check must not wrap to 0.
        auto x = yxt::zeros(yxDOUBLE_CLASS, {65536, 1});
        auto one = yxt::scalar(1);
        auto mah = yxt::text("mah");
        EXPECT_EQ(callError("proxima", 1,
                            {x.get(), x.get(), mah.get(), one.get(), empty.get(), empty.get()}),
                  "quant:proxima:MetricArgTooSmall");
    }
    {
        // 2^32 - 1 coordinates and no points: nothing to compute, but d * d and d * sizeof(T) do
        // not fit in 32 bits.
        auto x = yxt::zeros(yxDOUBLE_CLASS, {4294967295u, 0});
        struct Case {
            const char* code;
            const char* error;
        };
        for (const Case& c : {Case{"euc", ""}, Case{"che", ""}, Case{"cos", ""},
                              Case{"seu", "quant:proxima:MetricArgTooSmall"},
                              Case{"mah", "quant:proxima:MetricArgTooSmall"}}) {
            auto code = yxt::text(c.code);
            for (double k : {0.0, 3.0}) {
                auto kk = k == 0 ? yxt::empty() : yxt::scalar(k);
                EXPECT_EQ(
                    callError("proxima", 2,
                              {x.get(), x.get(), code.get(), empty.get(), kk.get(), empty.get()}),
                    c.error)
                    << c.code;
            }
        }
    }
    {
        // rollmid on empty arrays with huge sizes: outputs of the same size, nothing computed.
        for (std::vector<std::uint64_t> dims : {std::vector<std::uint64_t>{0, 4294967295u},
                                                std::vector<std::uint64_t>{0, 65535, 65537},
                                                std::vector<std::uint64_t>{4294967295u, 0}}) {
            auto x = yxt::zeros(yxSINGLE_CLASS, dims);
            auto k = yxt::scalar(5);
            for (double dim : {0.0, 1.0, 2.0, 3.0, 4294967295.0}) {
                auto d = dim == 0 ? yxt::empty() : yxt::scalar(dim);
                auto out = yxt::call("rollmid", 2, {x.get(), k.get(), d.get()});
                EXPECT_EQ(yxt::dims(out[0].get()), dims);
                EXPECT_EQ(yxt::dims(out[1].get()), dims);
            }
        }
    }
    {
        // DIM of 2^32 - 1 is valid (every element its own fiber); 2^32 is not, nor is such a K.
        auto x = yxt::doubles({1, -2, std::nan(""), 4, 5, 6}, {2, 3});
        auto k1 = yxt::scalar(1), k3 = yxt::scalar(3), big = yxt::scalar(4294967296.0);
        auto dimMax = yxt::scalar(4294967295.0);
        auto zeropad = yxt::text("zeropad");
        auto out = yxt::call("rollmid", 2, {x.get(), k1.get(), dimMax.get()});
        auto med = yxt::values<double>(out[0].get());
        EXPECT_EQ(med[1], -2);
        EXPECT_TRUE(std::isnan(med[2]));
        EXPECT_EQ(yxt::values<double>(out[1].get())[5], 0);
        out = yxt::call("rollmid", 1, {x.get(), k3.get(), dimMax.get(), zeropad.get()});
        EXPECT_EQ(yxt::values<double>(out[0].get())[4], 0);  // median of {5, 0, 0}
        EXPECT_EQ(callError("rollmid", 1, {x.get(), k3.get(), big.get()}),
                  "wave:rollmid:InvalidDimension");
        EXPECT_EQ(callError("rollmid", 1, {x.get(), big.get()}), "wave:rollmid:InvalidLength");
    }
}

// Failing yxMallocEx reaches the Mahalanobis scratch vector, in every mode and precision: the call
// reports the bytes it asked for (d times the element size). With d = 0 nothing is needed and
// the call succeeds with zero distances.
TEST_F(Limits, MahalanobisScratchFailure) {
    auto code = yxt::text("mah");
    auto empty = yxt::empty();
    for (yxClassID cls : {yxDOUBLE_CLASS, yxSINGLE_CLASS}) {
        const std::uint64_t elem = cls == yxDOUBLE_CLASS ? 8 : 4;
        for (std::uint64_t d : {0, 1, 5, 1000}) {
            auto x = yxt::zeros(cls, {d, 7});
            auto y = yxt::zeros(cls, {d, 3});
            auto m = yxt::zeros(cls, {d, d});
            auto k = yxt::scalar(2);
            auto r = yxt::scalar(1);
            struct Mode {
                const char* name;
                const yxArray* k;
                const yxArray* r;
            };
            for (const Mode& mode :
                 {Mode{"all pairs", empty.get(), empty.get()},
                  Mode{"nearest", k.get(), empty.get()}, Mode{"radius", empty.get(), r.get()}}) {
                for (int nlhs : {1, 2}) {
                    SCOPED_TRACE(std::string(mode.name) + ", d " + std::to_string(d) +
                                 (cls == yxSINGLE_CLASS ? ", single" : ", double"));
                    std::vector<const yxArray*> in{x.get(), y.get(), code.get(),
                                                   m.get(), mode.k,  mode.r};
                    yx::host::setFailMallocEx(true);
                    std::string message;
                    const std::string id = callError("proxima", nlhs, in, &message);
                    yx::host::setFailMallocEx(false);
                    if (d == 0) {
                        EXPECT_EQ(id, "");
                        continue;
                    }
                    EXPECT_EQ(id, "quant:proxima:MemoryLessThanXBytes");
                    const std::string bytes = std::to_string(d * elem);
                    EXPECT_NE(message.find(" " + bytes + " "), std::string::npos) << message;
                }
            }
        }
    }
}

// yxCalloc failing at its first or second call reaches the NaN flags of "che", "ham" and "jac":
// the call ends with the host's out-of-memory error, and the flags already allocated are
// released by the module, not reclaimed by the host (the fixture checks). From the third call
// on nothing fails and the result is the fault-free one.
TEST_F(Limits, NaNFlagAllocationFailure) {
    auto x = yxt::doubles({0, 1, 1, 0, 1, 1, std::nan(""), 0}, {2, 4});
    auto y = yxt::doubles({1, 1, 0, 0, 1, 0}, {2, 3});
    auto empty = yxt::empty();
    auto k = yxt::scalar(2);
    auto r = yxt::scalar(0.5);
    for (const char* name : {"che", "ham", "jac"}) {
        auto code = yxt::text(name);
        for (const yxArray* mode : {empty.get(), k.get(), r.get()}) {
            const bool radius = mode == r.get();
            std::vector<const yxArray*> in{x.get(),
                                           y.get(),
                                           code.get(),
                                           empty.get(),
                                           radius ? empty.get() : mode,
                                           radius ? mode : empty.get()};
            auto clean = yxt::call("proxima", 2, in);
            for (int after : {0, 1, 2}) {
                SCOPED_TRACE(std::string(name) + ", calloc fails after " + std::to_string(after));
                yx::host::setFailCallocAfter(after);
                std::vector<Arr> out;
                std::string id;
                try {
                    out = yxt::call("proxima", 2, in);
                } catch (const yx::host::Error& e) {
                    id = e.identifier();
                }
                yx::host::setFailCallocAfter(-1);
                if (after < 2) {
                    EXPECT_EQ(id, "yx:host:OutOfMemory");
                    continue;
                }
                ASSERT_EQ(id, "");
                for (int i = 0; i < 2; ++i) {
                    if (radius) {
                        EXPECT_EQ(yxt::values<double>(yx::host::getCell(out[i].get(), 1)),
                                  yxt::values<double>(yx::host::getCell(clean[i].get(), 1)));
                    } else {
                        auto a = yxt::values<double>(out[i].get());
                        auto b = yxt::values<double>(clean[i].get());
                        ASSERT_EQ(a.size(), b.size());
                        for (std::size_t j = 0; j < a.size(); ++j)
                            EXPECT_TRUE(a[j] == b[j] || (std::isnan(a[j]) && std::isnan(b[j])));
                    }
                }
            }
        }
    }
}

// rollmid reads each option word through a yxCalloc'd copy: a failure at any of them ends the
// call with the host's out-of-memory error, and the copies already made are released.
TEST_F(Limits, OptionWordAllocationFailure) {
    auto x = yxt::doubles({3, 1, 4, 1, 5, 9, 2, 6}, {1, 8});
    auto k = yxt::scalar(3);
    auto a = yxt::text("zeropad"), b = yxt::text("central"), c = yxt::text("omitnan");
    for (int nlhs : {1, 2}) {
        for (int after = 0; after < 12; ++after) {
            yx::host::setFailCallocAfter(after);
            const std::string id =
                callError("rollmid", nlhs, {x.get(), k.get(), a.get(), b.get(), c.get()});
            yx::host::setFailCallocAfter(-1);
            EXPECT_TRUE(id.empty() || id == "yx:host:OutOfMemory") << after << ": " << id;
        }
    }
    yx::host::setFailCallocAfter(0);
    EXPECT_EQ(callError("rollmid", 1, {x.get(), k.get(), a.get()}), "yx:host:OutOfMemory");
}

// Allocations too large for the machine, each in a child process whose address space is limited
// to a few GiB, so that the failure happens at once instead of after swapping: the call must end
// with the host error named (or succeed where the module needs less), never crash.
class MemoryLimited : public ::testing::Test {
protected:
    void SetUp() override {
        if (kSanitized) GTEST_SKIP() << "sanitizers reserve address space and abort on failure";
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

namespace {

constexpr rlim_t kLimit = rlim_t(6) << 30;

// Limits the address space, runs check and exits 0 when it returned "" (else prints it).
[[noreturn]] void runLimited(const std::function<std::string()>& check) {
    struct rlimit rl;
    rl.rlim_cur = rl.rlim_max = kLimit;
    setrlimit(RLIMIT_AS, &rl);
    const std::string why = check();
    if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(why.empty() ? 0 : 1);
}

#define EXPECT_IN_LIMITED_CHILD(check) \
    EXPECT_EXIT(runLimited(check), ::testing::ExitedWithCode(0), "")

// The outcome of a call in the child: "" when it ended with one of the allowed identifiers (an
// empty one meaning success) and left host memory as it was, else a description.
std::string endsWith(const std::string& module, int nlhs, const std::vector<const yxArray*>& in,
                     const std::vector<std::string>& allowed) {
    auto before = yxt::counts();
    std::string message;
    const std::string id = callError(module, nlhs, in, &message);
    auto after = yxt::counts();
    if (after.blocks != before.blocks || after.arrays != before.arrays ||
        after.reclaimedBlocks != before.reclaimedBlocks ||
        after.reclaimedArrays != before.reclaimedArrays)
        return "host memory changed (" + id + ")";
    for (const auto& a : allowed)
        if (id == a) return "";
    return "unexpected outcome '" + id + "': " + message;
}

}  // namespace

// Results that memory cannot hold: every pair of 40000 identical points is within radius 0
// (1.6e9 records for the lists), and "mah" asked for 2^28 nearest neighbours reserves a heap of
// 4 GiB next to 4 GiB of inputs and outputs; "mah" turns the failure into its own identifier.
// One child each, so that one's leftovers in the allocator do not starve the other.
TEST_F(MemoryLimited, HugeRadiusLists) {
    EXPECT_IN_LIMITED_CHILD(([] {
        auto x = yxt::zeros(yxDOUBLE_CLASS, {1, 40000});
        auto empty = yxt::empty();
        auto r = yxt::scalar(0);
        auto euc = yxt::text("euc");
        return endsWith("proxima", 2,
                        {x.get(), x.get(), euc.get(), empty.get(), empty.get(), r.get()},
                        {"yx:host:OutOfMemory"});
    }));
}

TEST_F(MemoryLimited, HugeMahalanobisHeap) {
    EXPECT_IN_LIMITED_CHILD(([] {
        auto empty = yxt::empty();
        auto x = yxt::zeros(yxDOUBLE_CLASS, {1, 268435456});
        auto y = yxt::zeros(yxDOUBLE_CLASS, {1, 1});
        auto mah = yxt::text("mah");
        auto m = yxt::scalar(1);
        auto k = yxt::scalar(268435456);
        return endsWith("proxima", 1, {x.get(), y.get(), mah.get(), m.get(), k.get(), empty.get()},
                        {"quant:proxima:MemoryLessThanXBytes"});
    }));
}

// Outputs the host cannot allocate: all pairs of 2^30 by 2 points (8 GiB of single), and 2^28
// nearest neighbours of 2 queries (2 GiB of D, 4 GiB of I).
TEST_F(MemoryLimited, OutputsTooLargeForMemory) {
    EXPECT_IN_LIMITED_CHILD(([] {
        auto empty = yxt::empty();
        auto euc = yxt::text("euc");
        auto x = noCoordinates(yxSINGLE_CLASS, 1073741823), y = noCoordinates(yxSINGLE_CLASS, 2);
        std::string why = endsWith(
            "proxima", 1, {x.get(), y.get(), euc.get(), empty.get(), empty.get(), empty.get()},
            {"yx:host:OutOfMemory"});
        if (!why.empty()) return "all pairs: " + why;
        auto xd = noCoordinates(yxDOUBLE_CLASS, 268435456), yd = noCoordinates(yxDOUBLE_CLASS, 2);
        auto k = yxt::scalar(268435456);
        why = endsWith("proxima", 2,
                       {xd.get(), yd.get(), euc.get(), empty.get(), k.get(), empty.get()},
                       {"yx:host:OutOfMemory"});
        return why.empty() ? why : "nearest: " + why;
    }));
}

// rollmid's scratch memory grows with K whatever the size of X: K near 2^31 and 2^32 must end
// with the host's out-of-memory error (or give the right values, should the module need less).
TEST_F(MemoryLimited, HugeRollmidWindow) {
    EXPECT_IN_LIMITED_CHILD(([] {
        auto x = yxt::doubles({4, 1, 3, 2, 5}, {1, 5});
        auto xs = yxt::singles({4, 1, 3, 2, 5}, {1, 5});
        const auto before = yxt::counts();
        for (double k : {2147483647.0, 2147483648.0, 4294967294.0, 4294967295.0}) {
            auto kk = yxt::scalar(k);
            for (const yxArray* in : {x.get(), xs.get()}) {
                for (int nlhs : {1, 2}) {
                    std::vector<Arr> out;
                    std::string id;
                    try {
                        out = yxt::call("rollmid", nlhs, {in, kk.get()});
                    } catch (const yx::host::Error& e) {
                        id = e.identifier();
                    }
                    if (id == "yx:host:OutOfMemory") continue;
                    if (!id.empty()) return "K " + std::to_string(k) + ": " + id;
                    // Every window holds the whole fiber: median 3, deviation 1.
                    for (yxSize i = 0; i < 5; ++i) {
                        if (yxGetScalar(out[0].get()) != 3) return std::string("wrong median");
                        if (nlhs == 2 && yxGetScalar(out[1].get()) != 1)
                            return std::string("wrong deviation");
                    }
                }
            }
        }
        const auto after = yxt::counts();
        if (after.blocks != before.blocks || after.arrays != before.arrays ||
            after.reclaimedBlocks != before.reclaimedBlocks ||
            after.reclaimedArrays != before.reclaimedArrays)
            return std::string("host memory changed");
        return std::string();
    }));
}
