// Stopping module calls from another thread (yx::host::CallStop): the host cancels the task
// group context the module's parallel algorithms run under, and the call ends with
// "yx:host:Interrupted" and nothing left behind. The test module's "spin" loop never asks
// whether to stop, so only the scheduler can cut it short.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tbb/global_control.h>

#include "support.h"

using yxt::Arr;

namespace {

constexpr double kLongSpin = 100000;  // steps of a millisecond: minutes on one thread

// Every test leaves the host as it found it: no block or array alive, nothing to reclaim.
class StopTest : public ::testing::Test {
protected:
    static std::vector<std::int64_t> tally(const yx::host::MemoryCounts& c) {
        return {c.blocks, c.arrays, c.reclaimedBlocks, c.reclaimedArrays};
    }
    void TearDown() override { EXPECT_EQ(tally(yxt::counts()), tally(before_)); }
    yx::host::MemoryCounts before_ = yxt::counts();
    // ThreadSanitizer cannot see how the uninstrumented task library orders a stolen task after
    // its spawn, so under it the loops run on the calling threads alone (as in test_stress.cpp);
    // a stop still reaches them from the other threads.
    std::unique_ptr<tbb::global_control> callersOnly_ =
        yxt::kThreadSanitizer
            ? std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, 1)
            : nullptr;
};

// The error identifier of a call under stop ("" when it returned).
std::string stoppedCall(yx::host::CallStop& stop, const std::vector<const yxArray*>& in,
                        int nlhs = 1, const char* module = "yxtest") {
    yx::host::addModuleFolder(YX_TEST_MODULE_DIR);
    try {
        for (yxArray* a : yx::host::callModule(module, nlhs, in, &stop)) yx::host::destroyArray(a);
    } catch (const yx::host::Error& e) {
        return e.identifier();
    }
    return "";
}

std::vector<double> spun() {
    auto cmd = yxt::text("spun");
    return yxt::values<double>(yxt::call("yxtest", 1, {cmd.get()})[0].get());
}

// Runs the call on a thread of its own, requests the stop once its loop has begun, and gives
// the call's error identifier.
std::string stopWhileSpinning(const std::vector<const yxArray*>& in) {
    auto cmd = yxt::text("spin");
    auto none = yxt::scalar(0);
    yxt::call("yxtest", 1, {cmd.get(), none.get()});  // nothing begun so far
    yx::host::CallStop stop;
    std::string id = "unfinished";
    std::thread caller([&] { id = stoppedCall(stop, in); });
    while (spun()[0] == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop.request();
    caller.join();
    return id;
}

}  // namespace

TEST_F(StopTest, AStopBeforeTheCallKeepsTheModuleFromRunning) {
    yx::host::CallStop stop;
    stop.request();
    auto leak = yxt::text("leak");  // would leave an array and a block for the host to reclaim
    EXPECT_EQ(stoppedCall(stop, {leak.get()}), "yx:host:Interrupted");
    EXPECT_TRUE(stop.requested());
}

TEST_F(StopTest, AStopEndsAParallelLoopEarlyAndReleasesTheOutputs) {
    auto cmd = yxt::text("spin");
    auto steps = yxt::scalar(kLongSpin);
    EXPECT_EQ(stopWhileSpinning({cmd.get(), steps.get()}), "yx:host:Interrupted");
    EXPECT_LT(spun()[1], kLongSpin);
}

TEST_F(StopTest, AStopReachesTheCallsTheModuleMakes) {
    auto nest = yxt::text("nest"), module = yxt::text("yxtest"), cmd = yxt::text("spin");
    auto steps = yxt::scalar(kLongSpin);
    EXPECT_EQ(stopWhileSpinning({nest.get(), module.get(), cmd.get(), steps.get()}),
              "yx:host:Interrupted");
    EXPECT_LT(spun()[1], kLongSpin);
}

TEST_F(StopTest, AStopUnusedOrTooLateChangesNothing) {
    yx::host::CallStop stop;
    auto cmd = yxt::text("spin");
    auto steps = yxt::scalar(50);
    EXPECT_EQ(stoppedCall(stop, {cmd.get(), steps.get()}), "");
    EXPECT_EQ(spun(), (std::vector<double>{50, 50}));
    stop.request();  // the call has ended
    // A stop stays requested.
    EXPECT_EQ(stoppedCall(stop, {cmd.get(), steps.get()}), "yx:host:Interrupted");
}

TEST_F(StopTest, CallsUnderTheirOwnStopsFromManyThreads) {
    // Even threads are stopped in a long loop, odd ones run a short one to its end.
    constexpr int kThreads = 8;
    std::vector<yx::host::CallStop> stops(kThreads);
    std::vector<std::string> ids(kThreads, "unfinished");
    std::vector<std::thread> threads;
    auto cmd = yxt::text("spin");
    auto longSpin = yxt::scalar(kLongSpin), shortSpin = yxt::scalar(20);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const yxArray* steps = t % 2 ? shortSpin.get() : longSpin.get();
            ids[static_cast<std::size_t>(t)] =
                stoppedCall(stops[static_cast<std::size_t>(t)], {cmd.get(), steps});
        });
    for (int t = 0; t < kThreads; t += 2) stops[static_cast<std::size_t>(t)].request();
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(ids[static_cast<std::size_t>(t)], t % 2 ? "" : "yx:host:Interrupted") << t;
}

TEST_F(StopTest, ACalledModulesOutputsAreTheCallersOwn) {
    auto nest = yxt::text("nest"), module = yxt::text("yxtest"), cells = yxt::text("cells");
    auto m = yxt::scalar(2), n = yxt::scalar(3);
    auto out = yxt::call("yxtest", 1, {nest.get(), module.get(), cells.get(), m.get(), n.get()});
    ASSERT_EQ(hostClassId(out[0].get()), yxCELL_CLASS);
    EXPECT_EQ(yxGetScalar(yx::host::getCell(out[0].get(), 5)), 6);
    auto err = yxt::text("error"), id = yxt::text("yx:test:Inner");
    EXPECT_EQ(yxt::errorId("yxtest", 1, {nest.get(), module.get(), err.get(), id.get(), id.get()}),
              "yx:test:Inner");
}

// proxima cut short in each of its modes: whatever its parallel loops left undone, the call ends
// with the stop's error and everything it made released (the sanitizer builds check the rest).
// The stop comes after a while or before the call; either way the outcome is the same.
TEST_F(StopTest, ProximaCutShortInEachMode) {
    constexpr std::uint64_t kPoints = 3000, kDims = 32;
    std::vector<double> values(kPoints * kDims);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = double((i * 7919) % 1000) / 999;
    auto x = yxt::doubles(values, {kDims, kPoints});
    auto code = yxt::text("minkowski");
    auto p = yxt::scalar(1.5), none = yxt::empty();
    auto k = yxt::scalar(5), far = yxt::scalar(-5), radius = yxt::scalar(2.5);
    yx::host::addModuleFolder(YX_TEST_MODULE_DIR);
    struct Mode {
        const char* name;
        const yxArray* k;
        const yxArray* radius;
    };
    for (const Mode& m :
         {Mode{"all pairs", none.get(), none.get()}, Mode{"nearest", k.get(), none.get()},
          Mode{"farthest", far.get(), none.get()}, Mode{"radius", none.get(), radius.get()}}) {
        yx::host::CallStop stop;
        std::string id = "unfinished";
        std::thread caller([&] {
            try {
                auto out = yx::host::callModule(
                    "proxima", 2, {x.get(), x.get(), code.get(), p.get(), m.k, m.radius}, &stop);
                for (yxArray* a : out) yx::host::destroyArray(a);
                id = "";
            } catch (const yx::host::Error& e) {
                id = e.identifier();
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.request();
        caller.join();
        EXPECT_TRUE(id == "yx:host:Interrupted" || id.empty()) << m.name << ": " << id;
    }
}

// proxima in a long scan: Mahalanobis over long points on one thread, where a task body takes
// its 64 queries through the whole of X (half a minute; four such bodies in all). The stop comes
// once the first body has begun (its scratch vector is the first host block of the call), and
// the call ends with the stop's error long before that body could have ended.
TEST_F(StopTest, ProximaSeesAStopInTheMiddleOfATask) {
    constexpr std::uint64_t kDims = 2048, kPoints = 4096, kQueries = 256;
    const tbb::global_control oneThread(tbb::global_control::max_allowed_parallelism, 1);
    auto x = yxt::zeros(yxSINGLE_CLASS, {kDims, kPoints});
    auto y = yxt::zeros(yxSINGLE_CLASS, {kDims, kQueries});
    auto matrix = yxt::zeros(yxSINGLE_CLASS, {kDims, kDims});
    float* xs = static_cast<float*>(hostData(x.get()));
    for (std::size_t i = 0; i < kDims * kPoints; ++i) xs[i] = float((i * 7919) % 1000) / 999;
    std::copy_n(xs, kDims * kQueries, static_cast<float*>(hostData(y.get())));
    float* m = static_cast<float*>(hostData(matrix.get()));
    for (std::size_t j = 0; j < kDims; ++j)  // the whole upper triangle, none of it zero
        for (std::size_t i = 0; i <= j; ++i) m[j * kDims + i] = 1.0f / float(1 + i + j);
    auto code = yxt::text("mah");
    auto k = yxt::scalar(3), radius = yxt::scalar(0), none = yxt::empty();
    struct Mode {
        const char* name;
        const yxArray* k;
        const yxArray* radius;
    };
    for (const Mode& mode :
         {Mode{"nearest", k.get(), none.get()}, Mode{"radius", none.get(), radius.get()}}) {
        yx::host::CallStop stop;
        const std::int64_t blocks = yxt::counts().blocks;
        std::promise<std::string> ended;
        std::future<std::string> id = ended.get_future();
        std::thread caller([&] {
            ended.set_value(
                stoppedCall(stop, {x.get(), y.get(), code.get(), matrix.get(), mode.k, mode.radius},
                            2, "proxima"));
        });
        while (yxt::counts().blocks == blocks &&
               id.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        }
        stop.request();
        // Milliseconds once the scan looks; a body that did not would take half a minute.
        EXPECT_EQ(id.wait_for(std::chrono::seconds(15)), std::future_status::ready)
            << mode.name << ": the stop was not seen within the task";
        caller.join();
        EXPECT_EQ(id.get(), "yx:host:Interrupted") << mode.name;
    }
}
