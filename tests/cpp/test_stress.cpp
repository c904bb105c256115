// Many host threads calling proxima and rollmid at once. Every module call must give exactly what
// the same call gives alone (outputs bit for bit, or the same error identifier), and host memory
// must be where it was once the threads have finished: no call may leak, leave something for the
// host to reclaim, or be disturbed by a call running beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <tbb/global_control.h>

#include "proxima/entry/codes.h"
#include "same_array.h"
#include "support.h"

using yxt::Arr;

namespace {

// One call: its module, inputs (owned by the table) and requested outputs.
struct Case {
    std::string name;
    const char* module;
    int nlhs;
    std::vector<const yxArray*> in;
};

// What a call gave: the outputs, or the identifier of the host error it ended with.
struct Result {
    std::string error;
    std::vector<Arr> out;
};

Result run(const Case& c) {
    Result r;
    try {
        r.out = yxt::call(c.module, c.nlhs, c.in);
    } catch (const yx::host::Error& e) {
        r.error = e.identifier();
    }
    return r;
}

bool sameResult(const Result& a, const Result& b) {
    if (a.error != b.error || a.out.size() != b.out.size()) return false;
    for (std::size_t i = 0; i < a.out.size(); ++i)
        if (!yxt::sameArray(a.out[i].get(), b.out[i].get())) return false;
    return true;
}

// The inputs of the table, owned here, with random data that has ties, NaN and infinities.
class Inputs {
public:
    const yxArray* keep(Arr a) {
        owned_.push_back(std::move(a));
        return owned_.back().get();
    }

    const yxArray* points(yxClassID cls, std::uint64_t d, std::uint64_t n, bool binary = false) {
        std::vector<double> v(d * n);
        for (auto& x : v) x = binary ? double(rng_() % 2) : double(int(rng_() % 41) - 20) / 4;
        if (!binary && v.size() > 7) v[7] = std::numeric_limits<double>::quiet_NaN();
        return numeric(cls, v, {d, n});
    }

    const yxArray* signal(yxClassID cls, std::vector<std::uint64_t> dims) {
        std::uint64_t n = 1;
        for (auto s : dims) n *= s;
        std::vector<double> v(n);
        for (auto& x : v) x = double(int(rng_() % 1001) - 500) / 8;
        for (std::uint64_t i = 13; i < n; i += 97) v[i] = std::numeric_limits<double>::quiet_NaN();
        if (n > 50) v[50] = std::numeric_limits<double>::infinity();
        return numeric(cls, v, dims);
    }

    const yxArray* numeric(yxClassID cls, const std::vector<double>& v,
                           std::vector<std::uint64_t> dims) {
        if (cls == yxSINGLE_CLASS)
            return keep(yxt::singles(std::vector<float>(v.begin(), v.end()), dims));
        return keep(yxt::doubles(v, dims));
    }

    const yxArray* scalar(double v) { return keep(yxt::scalar(v)); }
    const yxArray* text(const std::string& s) { return keep(yxt::text(s)); }
    const yxArray* empty() { return keep(yxt::empty()); }

private:
    std::mt19937 rng_{20240611};
    std::vector<Arr> owned_;
};

std::vector<Case> proximaCases(Inputs& in) {
    std::vector<Case> cases;
    for (yxClassID cls : {yxDOUBLE_CLASS, yxSINGLE_CLASS}) {
        const std::string p = cls == yxDOUBLE_CLASS ? "double " : "single ";
        const std::uint64_t d = 6;
        const yxArray* X = in.points(cls, d, 400);
        const yxArray* Y = in.points(cls, d, 60);
        const yxArray* Xb = in.points(cls, d, 300, true);
        const yxArray* Yb = in.points(cls, d, 40, true);
        const yxArray* none = in.empty();
        std::vector<double> w = {1, 0.5, 2, 1, 0.25, 3};
        std::vector<double> m(d * d, 0);
        for (std::uint64_t r = 0; r < d; ++r)
            for (std::uint64_t c = r; c < d; ++c) m[r + c * d] = r == c ? 1.0 : 0.125;
        // Every code of the table, with an argument of the kind it reads; the matching
        // families on 0/1 points, where their distances tie.
        const auto argOf = [&](quant::proxima::ArgKind kind) {
            using quant::proxima::ArgKind;
            if (kind == ArgKind::Weights) return in.numeric(cls, w, {d, 1});
            if (kind == ArgKind::Exponent) return in.scalar(3);
            if (kind == ArgKind::Matrix) return in.numeric(cls, m, {d, d});
            return none;
        };
        struct Mode {
            const char* name;
            const yxArray* k;
            const yxArray* radius;
        };
        const Mode modes[] = {{"all pairs", none, none},
                              {"5 nearest", in.scalar(5), none},
                              {"3 farthest", in.scalar(-3), none},
                              {"radius", none, in.scalar(2.5)}};
        for (const quant::proxima::MetricCode& mt : quant::proxima::kMetricCodes) {
            if (mt.engineOnly) continue;  // no module call computes them
            using quant::proxima::Family;
            const bool binary = mt.family == Family::Hamming || mt.family == Family::Jaccard;
            for (const Mode& md : modes) {
                const yxArray* x = binary ? Xb : X;
                const yxArray* y = binary ? Yb : Y;
                cases.push_back({p + mt.code + " " + md.name,
                                 "proxima",
                                 2,
                                 {x, y, in.text(mt.code), argOf(mt.arg), md.k, md.radius}});
            }
        }
        cases.push_back({p + "TooFewInputs", "proxima", 1, {X, Y, in.text("euc")}});
        cases.push_back({p + "XYDimsMismatch",
                         "proxima",
                         1,
                         {X, in.points(cls, d + 1, 3), in.text("euc"), none, none, none}});
        cases.push_back({p + "numDistsTooSmall",
                         "proxima",
                         2,
                         {X, Y, in.text("cit"), none, in.scalar(0.5), none}});
        cases.push_back({p + "MetricArgTooSmall",
                         "proxima",
                         1,
                         {X, Y, in.text("mah"), in.numeric(cls, {1, 2}, {2, 1}), none, none}});
        cases.push_back(
            {p + "unknown code", "proxima", 2, {X, Y, in.text("xyz"), none, in.scalar(4), none}});
    }
    cases.push_back({"BadInputType",
                     "proxima",
                     1,
                     {in.points(yxDOUBLE_CLASS, 2, 3), in.points(yxSINGLE_CLASS, 2, 3),
                      in.text("euc"), in.empty(), in.empty(), in.empty()}});
    return cases;
}

std::vector<Case> rollmidCases(Inputs& in) {
    std::vector<Case> cases;
    for (yxClassID cls : {yxDOUBLE_CLASS, yxSINGLE_CLASS}) {
        const std::string p = cls == yxDOUBLE_CLASS ? "double " : "single ";
        const yxArray* x = in.signal(cls, {1, 3000});
        const yxArray* cube = in.signal(cls, {7, 40, 5});
        struct Window {
            double k;
            int nlhs;
        };
        // Both sides of both switches between the short and the long family.
        for (Window w : {Window{5, 1}, Window{11, 1}, Window{12, 1}, Window{31, 1}, Window{7, 2},
                         Window{15, 2}, Window{16, 2}, Window{41, 2}}) {
            const std::string k = std::to_string(int(w.k)) + (w.nlhs == 2 ? " with deviation" : "");
            cases.push_back({p + "K " + k, "rollmid", w.nlhs, {x, in.scalar(w.k)}});
            cases.push_back(
                {p + "K " + k + " omitnan zeropad central",
                 "rollmid",
                 w.nlhs,
                 {x, in.scalar(w.k), in.text("omitnan"), in.text("zeropad"), in.text("central")}});
            cases.push_back({p + "K " + k + " along dim 2 final",
                             "rollmid",
                             w.nlhs,
                             {cube, in.scalar(w.k), in.scalar(2), in.text("final")}});
        }
        cases.push_back({p + "InvalidLength", "rollmid", 1, {x, in.scalar(2.5)}});
        cases.push_back({p + "InvalidDimension", "rollmid", 1, {x, in.scalar(3), in.scalar(0)}});
    }
    cases.push_back({"InputMustBeFloat", "rollmid", 1, {in.text("abc"), in.scalar(3)}});
    cases.push_back({"NotEnoughInputArguments", "rollmid", 1, {in.scalar(1)}});
    return cases;
}

}  // namespace

TEST(Stress, ConcurrentCallsEqualSerialCallsAndLeakNothing) {
    // The system's task library is not built with ThreadSanitizer, which therefore cannot see how
    // a worker's task is ordered after its spawn and reports every parallel loop. Under it the
    // loops run on the calling threads alone: what is checked then is that concurrent calls do
    // not interact. The parallel loops themselves are held to the serial results in the other
    // builds.
    std::unique_ptr<tbb::global_control> callersOnly;
    if (yxt::kThreadSanitizer)
        callersOnly =
            std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, 1);
    Inputs inputs;
    std::vector<Case> cases = proximaCases(inputs);
    for (Case& c : rollmidCases(inputs)) cases.push_back(std::move(c));

    std::vector<Result> serial;
    for (const Case& c : cases) serial.push_back(run(c));
    // The table is meant to mix successes and failures of both modules.
    ASSERT_TRUE(serial.front().error.empty()) << serial.front().error;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string& n = cases[i].name;
        if (n.find("K ") != std::string::npos || n.find(" all pairs") != std::string::npos) {
            ASSERT_TRUE(serial[i].error.empty()) << n << ": " << serial[i].error;
        }
    }

    const auto before = yxt::counts();
    const unsigned nThreads = std::max(16u, std::thread::hardware_concurrency());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::atomic<long> calls{0};
    std::mutex mu;
    std::vector<std::string> mismatches;

    std::vector<std::thread> threads;
    for (unsigned t = 0; t < nThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            std::vector<std::size_t> order(cases.size());
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
            // At least one pass, then until the deadline: every thread meets every case
            // while the others run something else.
            for (int pass = 0; pass < 1 || std::chrono::steady_clock::now() < deadline; ++pass) {
                std::shuffle(order.begin(), order.end(), rng);
                for (std::size_t i : order) {
                    Result r = run(cases[i]);
                    calls.fetch_add(1, std::memory_order_relaxed);
                    if (!sameResult(r, serial[i])) {
                        std::lock_guard<std::mutex> lock(mu);
                        mismatches.push_back(cases[i].name +
                                             (r.error.empty() ? "" : ": " + r.error));
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " calls differ from the serial run, "
                                    << "the first: " << mismatches.front();
    const auto after = yxt::counts();
    EXPECT_EQ(after.blocks, before.blocks);
    EXPECT_EQ(after.arrays, before.arrays);
    EXPECT_EQ(after.reclaimedBlocks, before.reclaimedBlocks);
    EXPECT_EQ(after.reclaimedArrays, before.reclaimedArrays);
    std::printf("%u threads, %ld calls of %zu cases\n", nThreads, calls.load(), cases.size());
}
