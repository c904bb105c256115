// The host's process-wide cap on worker threads (yx::host::setMaxThreads and its C functions):
// the cap is what oneTBB runs with, combines with a program's own global_control by taking the
// smaller, and can be changed from several threads at once.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include "yx/host.h"

namespace {

std::size_t activeParallelism() {
    return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
}

class ThreadCapTest : public ::testing::Test {
protected:
    void TearDown() override { yx::host::setMaxThreads(0); }
    const int all_ = yx::host::availableThreads();
    const std::size_t uncapped_ = activeParallelism();
};

TEST_F(ThreadCapTest, SetValuesAndWhatTheyMean) {
    ASSERT_GE(all_, 1);
    EXPECT_EQ(yx::host::maxThreads(), all_);
    struct Case {
        int set;
        int expected;
        bool capped;
    };
    std::vector<Case> cases = {{1, 1, all_ > 1},
                               {0, all_, false},
                               {-3, all_, false},
                               {all_, all_, false},
                               {all_ + 5, all_, false}};
    if (all_ > 2) cases.push_back({2, 2, true});
    for (const Case& c : cases) {
        SCOPED_TRACE("setMaxThreads(" + std::to_string(c.set) + ")");
        yx::host::setMaxThreads(c.set);
        EXPECT_EQ(yx::host::maxThreads(), c.expected);
        EXPECT_EQ(activeParallelism(), c.capped ? std::size_t(c.expected) : uncapped_);
    }
}

TEST_F(ThreadCapTest, OneThreadRunsEveryIteration) {
    yx::host::setMaxThreads(1);
    std::mutex mutex;
    std::set<std::thread::id> seen;
    tbb::parallel_for(tbb::blocked_range<int>(0, 10000, 1), [&](const tbb::blocked_range<int>&) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(seen, std::set<std::thread::id>{std::this_thread::get_id()});
}

// The fuzzers and some tests hold a global_control of their own; neither side may loosen the other.
TEST_F(ThreadCapTest, TheSmallerOfTwoControlsHolds) {
    if (all_ < 3) GTEST_SKIP() << "needs three cores";
    {
        tbb::global_control program(tbb::global_control::max_allowed_parallelism, 1);
        yx::host::setMaxThreads(2);
        EXPECT_EQ(activeParallelism(), 1u);
    }
    EXPECT_EQ(activeParallelism(), 2u);
    yx::host::setMaxThreads(1);
    {
        tbb::global_control program(tbb::global_control::max_allowed_parallelism, 2);
        EXPECT_EQ(activeParallelism(), 1u);
    }
    EXPECT_EQ(activeParallelism(), 1u);
    EXPECT_EQ(yx::host::maxThreads(), 1);
}

TEST_F(ThreadCapTest, CFunctionsAreTheCap) {
    yx_host_set_num_threads(1);
    EXPECT_EQ(yx::host::maxThreads(), 1);
    EXPECT_EQ(yx_host_get_num_threads(), 1);
    yx_host_set_num_threads(-1);
    EXPECT_EQ(yx_host_get_num_threads(), all_);
    // Numbers joined by single dots, as "0.1.0". (No <regex>: GCC's -O1 sanitizer builds warn
    // inside it.)
    const std::string version = yx_host_version();
    bool ok = !version.empty() && version.front() != '.' && version.back() != '.' &&
              version.find("..") == std::string::npos;
    for (char c : version) ok = ok && (c == '.' || (c >= '0' && c <= '9'));
    EXPECT_TRUE(ok) << version;
}

TEST_F(ThreadCapTest, ConcurrentChangesLeaveOneCap) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                yx::host::setMaxThreads((t + i) % 4);
                EXPECT_GE(yx::host::maxThreads(), 1);
            }
        });
    for (auto& t : threads) t.join();
    const int cap = yx::host::maxThreads();
    EXPECT_EQ(activeParallelism(), cap < all_ ? std::size_t(cap) : uncapped_);
}

}  // namespace
