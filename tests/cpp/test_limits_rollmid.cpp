// rollmid with element offsets past 2^31, at the level of one fiber: a whole array that large
// would not fit the machine, but one fiber whose positions lie 2^29 elements apart reaches
// offsets of 3 * 2^30 with a few touched pages. The data and the outputs are reserved address
// space (never backed except where written), so every engine is run over the same fiber at a
// huge stride and at stride 1, and the two runs must agree.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "rollmid/long_median.h"
#include "rollmid/short_median.h"
#include "rollmid/window.h"

namespace {

constexpr yxSize kStride = yxSize(1) << 29;
constexpr yxSize kLen = 7;  // offsets up to 6 * 2^29 = 3 * 2^30, span 7 * 2^29 < 2^32

// An untouched anonymous mapping of n elements.
template <class T>
class Reserved {
public:
    explicit Reserved(std::uint64_t n) : bytes_(n * sizeof(T)) {
        void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        data_ = p == MAP_FAILED ? nullptr : static_cast<T*>(p);
    }
    ~Reserved() {
        if (data_) munmap(data_, bytes_);
    }
    Reserved(const Reserved&) = delete;
    Reserved& operator=(const Reserved&) = delete;
    T* get() const { return data_; }

private:
    std::size_t bytes_;
    T* data_;
};

template <class T>
class RollmidOffsets : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(RollmidOffsets, ElementTypes, );

struct Window {
    yxSize K, nAfter;
    bool zeropad, omitnan;
};

const Window kWindows[] = {{3, 1, false, false}, {4, 1, true, true},    {5, 4, false, true},
                           {6, 0, true, false},  {12, 6, false, false}, {12, 11, true, true},
                           {16, 8, false, true}, {17, 0, true, false}};

// Runs each engine on one fiber of stride `stride` starting at fiber[0]; out1/out2 likewise.
template <class T>
void allEngines(const T* fiber, yxSize stride, const Window& w, T* out1s, T* out2s, T* out1l,
                T* out1m, T* out2m) {
    const rollmid::WindowShape shape(w.K, w.nAfter, w.zeropad, w.omitnan);
    const rollmid::FiberLayout fibers{stride * kLen, stride, kLen};
    std::vector<T> buf(std::min(w.K, kLen));
    rollmid::fiberMedianShort(fiber, fibers, shape, buf.data(), out1s, out2s);
    rollmid::SortedBlock<T> a(w.K, w.zeropad), b(w.K, w.zeropad);
    rollmid::RankCursor<T> median(&a, &b), lo(&a, &b), hi(&a, &b);
    rollmid::fiberMedianLong(fiber, fibers, shape, a, b, median, out1l);
    rollmid::fiberMedianMadLong(fiber, fibers, shape, a, b, median, lo, hi, out1m, out2m);
}

bool same(double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); }

}  // namespace

TYPED_TEST(RollmidOffsets, FiberPastTwoToThe31EqualsContiguousFiber) {
    using T = TypeParam;
    const std::uint64_t n = std::uint64_t(kStride) * kLen;
    Reserved<T> data(n);
    Reserved<T> o1s(n), o2s(n), o1l(n), o1m(n), o2m(n);
    ASSERT_TRUE(data.get() && o1s.get() && o2s.get() && o1l.get() && o1m.get() && o2m.get());

    const T values[kLen] = {T(4), T(-1), std::numeric_limits<T>::quiet_NaN(), T(2.5), T(2.5),
                            T(9), T(-3)};
    for (yxSize j = 0; j < kLen; ++j) data.get()[std::uint64_t(j) * kStride] = values[j];

    for (const Window& w : kWindows) {
        SCOPED_TRACE("K " + std::to_string(w.K) + ", nAfter " + std::to_string(w.nAfter));
        T c1s[kLen], c2s[kLen], c1l[kLen], c1m[kLen], c2m[kLen];
        allEngines(values, 1, w, c1s, c2s, c1l, c1m, c2m);
        allEngines(data.get(), kStride, w, o1s.get(), o2s.get(), o1l.get(), o1m.get(), o2m.get());
        for (yxSize j = 0; j < kLen; ++j) {
            const std::uint64_t at = std::uint64_t(j) * kStride;
            EXPECT_TRUE(same(o1s.get()[at], c1s[j])) << "short median at " << j;
            EXPECT_TRUE(same(o2s.get()[at], c2s[j])) << "short deviation at " << j;
            EXPECT_TRUE(same(o1l.get()[at], c1l[j])) << "long median at " << j;
            EXPECT_TRUE(same(o1m.get()[at], c1m[j])) << "long median (two outputs) at " << j;
            EXPECT_TRUE(same(o2m.get()[at], c2m[j])) << "long deviation at " << j;
            // The engines agree with each other too.
            EXPECT_TRUE(same(c1s[j], c1l[j]) && same(c1s[j], c1m[j]) && same(c2s[j], c2m[j]))
                << "engines disagree at " << j;
        }
    }
}

// The fiber walk over an array of 2^32 - 1 elements visits every fiber start once, in order, and
// stops: no 32-bit sum of starts and spans may wrap around.
TEST(RollmidWalk, VisitsEveryFiberOfTheLargestArray) {
    struct Case {
        yxSize numel, stride, len;
    };
    for (const Case& c : {Case{4294967295u, 65535, 65537}, Case{4294967295u, 1, 4294967295u},
                          Case{4294967295u, 3, 1431655765}, Case{4294967295u, 255, 16843009}}) {
        std::uint64_t count = 0, last = 0;
        bool ordered = true;
        rollmid::forEachFiber({c.numel, c.stride, c.len}, [&](std::uint64_t b) {
            if (count > 0 && b <= last) ordered = false;
            last = b;
            ++count;
        });
        EXPECT_EQ(count, std::uint64_t(c.numel) / c.len) << c.stride;
        EXPECT_TRUE(ordered) << c.stride;
        EXPECT_LT(last, c.numel);
    }
}
