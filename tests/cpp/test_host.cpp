// The host layer through the test module: inspection, creation, cells, memory, errors and the
// loader's call boundary.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "fl/except.h"
#include "support.h"

using yxt::Arr;

namespace {

// Asks the test module to describe the array as it sees it through the module API. The numbers are
// copied out before the output array is destroyed; their order is the one listed in the Inspection
// test.
std::vector<double> info(const yxArray* a) {
    auto t = yxt::text("info");
    auto out = yxt::call("yxtest", 1, {t.get(), a});
    return yxt::values<double>(out[0].get());
}

// Every test must leave no host block or array behind.
class HostTest : public ::testing::Test {
protected:
    // The snapshot is taken before the test body builds anything. The body's local Arr handles are
    // destroyed before TearDown runs, so they do not count as left behind.
    void SetUp() override { before_ = yxt::counts(); }
    void TearDown() override {
        auto after = yxt::counts();
        EXPECT_EQ(after.blocks, before_.blocks);
        EXPECT_EQ(after.arrays, before_.arrays);
    }
    yx::host::MemoryCounts before_{};
};

}  // namespace

TEST_F(HostTest, Inspection) {
    // class, ndims, rows, N, numel, isEmpty, isSparse, isComplex, scalar
    auto m = yxt::doubles({2.5, 1, 2, 3, 4, 5}, {2, 3});
    EXPECT_EQ(info(m.get()), (std::vector<double>{6, 2, 2, 3, 6, 0, 0, 0, 2.5}));

    auto cube = yxt::zeros(yxSINGLE_CLASS, {3, 4, 5});
    // N is the product of the dims after the first: 4 * 5 = 20 columns of 3 rows, 60 elements.
    EXPECT_EQ(info(cube.get()), (std::vector<double>{7, 3, 3, 20, 60, 0, 0, 0, 0}));

    auto e = yxt::zeros(yxDOUBLE_CLASS, {0, 3});
    // An empty array keeps its column count of 3, and its scalar reads as 0 although there is no
    // element to read.
    EXPECT_EQ(info(e.get()), (std::vector<double>{6, 2, 0, 3, 0, 1, 0, 0, 0}));

    Arr c(yx::host::createArray(yxDOUBLE_CLASS, {2, 2}, true));
    yx::host::setSparse(c.get(), true);
    EXPECT_EQ(info(c.get()), (std::vector<double>{6, 2, 2, 2, 4, 0, 1, 1, 0}));

    Arr i8(yx::host::createArray(yxINT8_CLASS, {1, 1}));
    *static_cast<std::int8_t*>(hostData(i8.get())) = -7;
    // Entry 8 is the scalar, here converted from int8 to double with its sign kept.
    EXPECT_EQ(info(i8.get())[8], -7);

    auto t = yxt::text("ab");
    EXPECT_EQ(info(t.get()), (std::vector<double>{4, 2, 1, 2, 2, 0, 0, 0, 'a'}));
}

// Dims are padded to at least two and trailing ones beyond the second are dropped, while a one
// between other dims stays: {5} becomes 5 by 1, {2, 3, 1, 1} becomes 2 by 3, and {2, 1, 4} is
// unchanged.
TEST_F(HostTest, DimsAreNormalised) {
    Arr v(yx::host::createArray(yxDOUBLE_CLASS, {5}));
    EXPECT_EQ(yxt::dims(v.get()), (std::vector<std::uint64_t>{5, 1}));
    Arr t(yx::host::createArray(yxDOUBLE_CLASS, {2, 3, 1, 1}));
    EXPECT_EQ(yxt::dims(t.get()), (std::vector<std::uint64_t>{2, 3}));
    Arr k(yx::host::createArray(yxDOUBLE_CLASS, {2, 1, 4}));
    EXPECT_EQ(yxt::dims(k.get()), (std::vector<std::uint64_t>{2, 1, 4}));
}

TEST_F(HostTest, Strings) {
    auto s = yxt::text("euclidean");
    auto cmd = yxt::text("string");
    struct Case {
        double buflen;
        std::string got;
    };
    // The buffer length includes the terminating NUL, so 4 leaves room for "euc" and 1 for nothing
    // but the NUL. The second output is the whole text whatever the length.
    for (const Case& c : {Case{4, "euc"}, Case{1, ""}, Case{20, "euclidean"}, Case{0, ""}}) {
        auto len = yxt::scalar(c.buflen);
        auto out = yxt::call("yxtest", 2, {cmd.get(), s.get(), len.get()});
        char* got = yxArrayToString(out[0].get());
        char* whole = yxArrayToString(out[1].get());
        EXPECT_EQ(std::string(got), c.got) << c.buflen;
        EXPECT_EQ(std::string(whole), "euclidean");
        // yxArrayToString hands its string to the caller, who returns it with yxFree.
        yxFree(got);
        yxFree(whole);
    }
    // Not text: yxGetString leaves an empty text, yxArrayToString gives nothing.
    auto num = yxt::scalar(3);
    auto len = yxt::scalar(4);
    auto out = yxt::call("yxtest", 2, {cmd.get(), num.get(), len.get()});
    EXPECT_EQ(yxGetNumberOfElements(out[0].get()), 0u);
    // A NUL inside: no C string either way, where a copy would end at the NUL.
    auto withNul = yxt::text(std::string("zero\0pad", 8));
    char buf[16];
    // The buffer of 16 would hold the 8 characters, so the result 1 comes from the NUL and not
    // from a lack of room.
    EXPECT_EQ(yxGetString(withNul.get(), buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(yxArrayToString(withNul.get()), nullptr);
}

TEST_F(HostTest, EchoCopiesEveryKind) {
    auto cmd = yxt::text("echo");
    auto d = yxt::doubles({1, 2, 3, 4}, {2, 2});
    auto f = yxt::singles({1.5f, -2.5f});
    Arr cplx(yx::host::createArray(yxDOUBLE_CLASS, {1, 2}, true));
    static_cast<double*>(yx::host::imagData(cplx.get()))[1] = 9;
    Arr cell(yx::host::createCell({1, 2}));
    // The cell takes over the raw text array, so nothing here destroys it. Element 0 is left unset
    // on purpose, to see that a null element comes back as null.
    yx::host::setCell(cell.get(), 1, yx::host::createCharRowUtf8("hi"));
    auto out = yxt::call("yxtest", 4, {cmd.get(), d.get(), f.get(), cplx.get(), cell.get()});
    EXPECT_EQ(yxt::values<double>(out[0].get()), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(yxt::dims(out[0].get()), (std::vector<std::uint64_t>{2, 2}));
    EXPECT_EQ(hostClassId(out[1].get()), yxSINGLE_CLASS);
    EXPECT_EQ(yxt::values<float>(out[1].get()), (std::vector<float>{1.5f, -2.5f}));
    ASSERT_TRUE(hostIsComplex(out[2].get()));
    EXPECT_EQ(static_cast<double*>(yx::host::imagData(out[2].get()))[1], 9);
    EXPECT_EQ(yx::host::getCell(out[3].get(), 0), nullptr);
    char* s = yxArrayToString(yx::host::getCell(out[3].get(), 1));
    EXPECT_EQ(std::string(s), "hi");
    yxFree(s);
}

TEST_F(HostTest, CellsOwnTheirElements) {
    auto cmd = yxt::text("cells");
    auto m = yxt::scalar(2), n = yxt::scalar(3);
    // Counted after the inputs exist, so that the difference below covers the output alone.
    auto live = yxt::counts().arrays;
    auto out = yxt::call("yxtest", 1, {cmd.get(), m.get(), n.get()});
    ASSERT_EQ(hostClassId(out[0].get()), yxCELL_CLASS);
    for (yxSize i = 0; i < 6; ++i)
        EXPECT_EQ(yxGetScalar(yx::host::getCell(out[0].get(), i)), i + 1.0);
    EXPECT_EQ(yxt::counts().arrays - live, 7);  // the cell and its six elements
}

TEST_F(HostTest, HostErrorsUnwindAndReleaseOutputs) {
    auto cmd = yxt::text("error");
    auto id = yxt::text("yx:test:Boom");
    auto txt = yxt::text("went wrong: 100%");
    // The message contains a percent sign to show that it arrives as plain text and is not
    // expanded as a format.
    try {
        yxt::call("yxtest", 2, {cmd.get(), id.get(), txt.get()});
        FAIL() << "no error";
    } catch (const yx::host::Error& e) {
        EXPECT_EQ(e.identifier(), "yx:test:Boom");
        EXPECT_EQ(e.message(), "went wrong: 100%");
    }
    // Unchanged counters mean that the arrays the module had made were released while the error
    // unwound, not collected by the host afterwards.
    EXPECT_EQ(yxt::counts().reclaimedArrays, before_.reclaimedArrays);
}

TEST_F(HostTest, MessageIdentifierExceptions) {
    auto cmd = yxt::text("msgid");
    auto name = yxt::text("Odd");
    auto arg = yxt::scalar(4000);
    auto extra = yxt::scalar(0);
    // The output count selects the route inside the module. Both routes must deliver the same
    // identifier and the same text, with the argument 4000 in it.
    for (int nlhs : {1, 2}) {  // through do_legacy_yx_error, and thrown straight out
        try {
            yxt::call("yxtest", nlhs, {cmd.get(), name.get(), arg.get(), extra.get()});
            FAIL() << "no error";
        } catch (const yx::host::Error& e) {
            EXPECT_EQ(e.identifier(), "yx:test:Odd");
            EXPECT_EQ(e.message(), "Error yx:test:Odd (4000).");
        }
    }
}

TEST_F(HostTest, CatalogueTextShowsItsArgument) {
    struct Tag {};
    // Built directly in the test, without a module call. The identifier is the component and the
    // key joined by a colon.
    fl::except::Exception<Tag, std::exception, void> e(
        fl::BaseMsgID("quant:proxima", "MemoryLessThanXBytes", {fl::MsgArg(std::uint64_t{8000})}));
    EXPECT_EQ(e.getIdentifier(), "quant:proxima:MemoryLessThanXBytes");
    EXPECT_NE(e.GetUnicodeMessageTxt().find("8000 bytes"), std::string::npos);
    // Through the standard base class, what() must still carry the identifier, for handlers that
    // know nothing of the library's own exception types.
    const std::exception& se = e;
    EXPECT_NE(std::string(se.what()).find("quant:proxima:MemoryLessThanXBytes"), std::string::npos);
    // clone returns a new object that the caller owns, hence the unique_ptr.
    std::unique_ptr<fl::except::IException> copy(e.clone());
    EXPECT_STREQ(copy->what(), se.what());
    EXPECT_EQ(e.getMsgID().args().at(0).asUInt64(), 8000u);
}

TEST_F(HostTest, EscapingExceptionsBecomeHostErrors) {
    auto cmd = yxt::text("throw");
    struct Case {
        const char* kind;
        const char* id;
    };
    // The int case covers a thrown value that does not derive from std::exception, which a handler
    // for that class alone would miss.
    for (const Case& c :
         {Case{"bad_alloc", "yx:host:OutOfMemory"}, Case{"runtime", "yx:host:UnhandledException"},
          Case{"int", "yx:host:UnhandledException"}}) {
        auto kind = yxt::text(c.kind);
        EXPECT_EQ(yxt::errorId("yxtest", 1, {cmd.get(), kind.get()}), c.id) << c.kind;
    }
}

TEST_F(HostTest, LeftoversAreReclaimed) {
    auto cmd = yxt::text("leak");
    yxt::call("yxtest", 1, {cmd.get()});
    auto after = yxt::counts();
    // The reclaimed counters accumulate over the process, so they are compared with the snapshot.
    // TearDown then checks that the live counts are back too: the leftovers were both counted and
    // freed.
    EXPECT_EQ(after.reclaimedArrays - before_.reclaimedArrays, 1);
    EXPECT_EQ(after.reclaimedBlocks - before_.reclaimedBlocks, 1);
}

TEST_F(HostTest, MemoryAndFaultInjection) {
    auto calloc = yxt::text("calloc");
    auto n = yxt::scalar(50);
    EXPECT_EQ(yxGetScalar(yxt::call("yxtest", 1, {calloc.get(), n.get()})[0].get()), 50);

    auto mx = yxt::text("mallocex");
    auto bytes = yxt::scalar(64);
    EXPECT_EQ(yxGetScalar(yxt::call("yxtest", 1, {mx.get(), bytes.get()})[0].get()), 1);
    // The fault switches belong to the host, not to a call, so each is turned off again before the
    // test ends; left on, it would break later tests in the same process.
    yx::host::setFailMallocEx(true);
    EXPECT_EQ(yxGetScalar(yxt::call("yxtest", 1, {mx.get(), bytes.get()})[0].get()), 0);
    yx::host::setFailMallocEx(false);

    // The request that returned 50 above now ends in the host's out-of-memory error. Setting -1
    // turns the countdown off.
    yx::host::setFailCallocAfter(3);
    EXPECT_EQ(yxt::errorId("yxtest", 1, {calloc.get(), n.get()}), "yx:host:OutOfMemory");
    yx::host::setFailCallocAfter(-1);
}

TEST_F(HostTest, CreationRefusesWhatItCannotHold) {
    auto cmd = yxt::text("create");
    auto dbl = yxt::scalar(yxDOUBLE_CLASS);
    auto big = yxt::scalar(70000), one = yxt::scalar(1), zero = yxt::scalar(0);
    // 70000^2 elements exceed the 32-bit element count.
    EXPECT_EQ(yxt::errorId("yxtest", 1, {cmd.get(), dbl.get(), big.get(), big.get()}),
              "yx:host:ArrayTooLarge");
    // Empty, but its column count would not fit.
    EXPECT_EQ(yxt::errorId("yxtest", 1, {cmd.get(), dbl.get(), zero.get(), big.get(), big.get()}),
              "yx:host:ArrayTooLarge");
    // The module's numeric creation call refuses the cell class, even for a harmless 1 by 1 size.
    auto cell = yxt::scalar(yxCELL_CLASS);
    EXPECT_EQ(yxt::errorId("yxtest", 1, {cmd.get(), cell.get(), one.get(), one.get()}),
              "yx:host:BadArgument");
    // Here a single dimension is already one more than the largest 32-bit value, 2^32 - 1, and the
    // host function is called directly, without a module.
    EXPECT_THROW(yx::host::createArray(yxDOUBLE_CLASS, {1ull << 32, 1}), yx::host::Error);
}

TEST_F(HostTest, SlotsAndOutputCount) {
    auto cmd = yxt::text("slots");
    auto two = yxt::scalar(2);
    // Asked for three outputs, the module fills just the second. The empty slots stay in the
    // result as nulls, so an output keeps its position.
    auto out = yxt::call("yxtest", 3, {cmd.get(), two.get()});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], nullptr);
    EXPECT_EQ(yxGetScalar(out[1].get()), 2);
    EXPECT_EQ(out[2], nullptr);
    auto one = yxt::scalar(1);
    // Even a call that asks for no outputs has one slot, so the result has size 1.
    EXPECT_EQ(yxt::call("yxtest", 0, {cmd.get(), one.get()}).size(), 1u);
}

TEST_F(HostTest, LoaderErrors) {
    auto cmd = yxt::text("sum");
    EXPECT_EQ(yxt::errorId("no_such_module", 1, {cmd.get()}), "yx:host:ModuleNotFound");
    EXPECT_EQ(yxt::errorId("/nonexistent/x.so", 1, {cmd.get()}), "yx:host:ModuleNotFound");
    // This path leads to a library that exists but is not a module, which must be told apart from
    // a missing file.
    std::string notModule = std::string(YX_TEST_MODULE_DIR) + "/../libqrfl.so";
    EXPECT_EQ(yxt::errorId(notModule, 1, {cmd.get()}), "yx:host:NoEntryPoint");
    std::string notLibrary = std::string(YX_TEST_MODULE_DIR) + "/../../yx/__missing";
    EXPECT_EQ(yxt::errorId(notLibrary, 1, {cmd.get()}), "yx:host:ModuleNotFound");
    // The explicit length 9 keeps the NUL and the "/x" after it in the string. Passed on as a C
    // string, the name would end at the NUL and load yxtest instead of being refused.
    EXPECT_EQ(yxt::errorId(std::string("yxtest\0/x", 9), 1, {cmd.get()}), "yx:host:BadArgument");
}

TEST_F(HostTest, ModulesCalledThroughTheirEntryPoint) {
    auto cmd = yxt::text("slots");
    auto two = yxt::scalar(2);
    // This call also registers the module folder, which the direct loadModule and callModule calls
    // below do not do. It has to come first when this test runs alone.
    EXPECT_EQ(yxGetScalar(yxt::call("yxtest", 2, {cmd.get(), two.get()})[1].get()), 2);
    const yx::host::ModuleEntry entry = yx::host::loadModule("yxtest");
    ASSERT_NE(entry, nullptr);
    // Loading a module again gives the same entry point.
    EXPECT_EQ(yx::host::loadModule("yxtest"), entry);
    std::vector<yxArray*> out = yx::host::callModule(entry, 2, {cmd.get(), two.get()});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], nullptr);
    EXPECT_EQ(yxGetScalar(out[1]), 2);
    // callModule returns raw arrays that the caller owns. The other slot is null, so this is the
    // one array to destroy.
    yx::host::destroyArray(out[1]);
    // Turns the outcome of a callable into text that can be compared; "no error" cannot be
    // mistaken for one of the expected identifiers.
    auto idOf = [&](auto&& call) {
        try {
            call();
        } catch (const yx::host::Error& e) {
            return std::string(e.identifier());
        }
        return std::string("no error");
    };
    EXPECT_EQ(idOf([] { yx::host::loadModule("no_such_module"); }), "yx:host:ModuleNotFound");
    EXPECT_EQ(idOf([&] { yx::host::callModule(yx::host::ModuleEntry(), 1, {cmd.get()}); }),
              "yx:host:BadArgument");
    EXPECT_EQ(idOf([&] { yx::host::callModule(entry, -1, {cmd.get()}); }), "yx:host:BadArgument");
}

TEST_F(HostTest, ConcurrentCalls) {
    std::vector<std::thread> threads;
    // One int per thread: separate ints can be written concurrently without a data race, which the
    // packed bits of a vector<bool> would not allow. A thread that meets a wrong result returns
    // early and leaves its 0.
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &ok] {
            auto cmd = yxt::text("sum");
            std::vector<double> v(1000, t);
            auto a = yxt::doubles(v);
            // Successful and failing calls alternate, so errors unwind in some threads while
            // others are computing. The sum of 1000 copies of t is exact in double, which allows
            // the plain comparison.
            for (int i = 0; i < 200; ++i) {
                if (yxGetScalar(yxt::call("yxtest", 1, {cmd.get(), a.get()})[0].get()) !=
                    1000.0 * t)
                    return;
                // The text "sum" is reused as both identifier and message of the error, hence the
                // identifier expected here.
                auto err = yxt::text("error");
                if (yxt::errorId("yxtest", 1, {err.get(), cmd.get(), cmd.get()}) != "sum") return;
            }
            ok[static_cast<std::size_t>(t)] = 1;
        });
    }
    // Joining comes before ok is read and before TearDown counts blocks, as running threads still
    // change both.
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok, std::vector<int>(8, 1));
}

// Small blocks come from the heap, large ones from fresh mappings; both start zeroed and are
// given back through either way out (destroying the array, or releasing its data and freeing it),
// after the previous large block was freed too (the heap would then hand out that block again).
TEST_F(HostTest, DataBlocksOfEverySizeStartZeroedAndAreFreed) {
    // Round 0 lets the Arr destroy the dirtied blocks, round 1 releases and frees them by hand.
    // 131063 doubles take 1048504 bytes, 72 fewer than the 1 MiB of 131072 doubles, so sizes just
    // below and exactly at 1 MiB are both tried.
    for (int round = 0; round < 2; ++round)
        for (std::uint64_t n : {std::uint64_t{1}, std::uint64_t{1000}, std::uint64_t{131063},
                                std::uint64_t{131072}, std::uint64_t{3} << 20}) {
            Arr a(yx::host::createArray(yxDOUBLE_CLASS, {n, 1}, true));
            for (void* block : {hostData(a.get()), yx::host::imagData(a.get())}) {
                auto* v = static_cast<double*>(block);
                // Samples the block at a stride to keep the large sizes quick, 769 reads for 3 <<
                // 20 elements; the last element is checked separately.
                for (std::uint64_t i = 0; i < n; i += 4093) ASSERT_EQ(v[i], 0.0) << n;
                ASSERT_EQ(v[n - 1], 0.0) << n;
                v[0] = v[n - 1] = 1;  // dirty the block for the next round
            }
            if (round == 1) {
                // Releasing detaches the block from the array, which is still destroyed at the end
                // of the scope, so the block has to be freed here.
                yx::host::freeData(yx::host::releaseData(a.get()));
                yx::host::freeData(yx::host::releaseImagData(a.get()));
            }
        }
}

// A sparse array made from its entries reads as the dense matrix that adds them up in their
// order (so -0.0 reads as 0.0), and is only made dense when its data is read.
TEST_F(HostTest, SparseArraysFromEntries) {
    // The entries are (0,0) = 1.5, (2,1) = -0.0, (0,0) = 2.0 and (0,1) = -0.0. The repeated
    // position adds up to 3.5; in column-major order (0,1) is element 3 and (2,1) is element 5.
    const std::vector<std::uint64_t> rows{0, 2, 0, 0}, cols{0, 1, 0, 1};
    const std::vector<double> re{1.5, -0.0, 2.0, -0.0}, im{1, 2, 3, 4};
    Arr s(yx::host::createSparse(3, 2, 4, rows.data(), cols.data(), re.data()));
    EXPECT_EQ(info(s.get()), (std::vector<double>{6, 2, 3, 2, 6, 0, 1, 0, 3.5}));
    auto echo = yxt::text("echo");
    auto dense = yxt::call("yxtest", 1, {echo.get(), s.get()});
    const auto values = yxt::values<double>(dense[0].get());
    EXPECT_EQ(values, (std::vector<double>{3.5, 0, 0, 0, 0, 0}));
    // The comparison above cannot see this, because -0.0 == 0.0.
    EXPECT_FALSE(std::signbit(values[3]) || std::signbit(values[5]));
    EXPECT_TRUE(hostIsSparse(dense[0].get()));

    Arr c(yx::host::createSparse(3, 2, 4, rows.data(), cols.data(), re.data(), im.data()));
    EXPECT_TRUE(hostIsComplex(c.get()));
    const auto* imag = static_cast<const double*>(yx::host::imagData(c.get()));
    // Imaginary parts add up in the same way: 1 + 3 = 4 at element 0, 4 at element 3 and 2 at
    // element 5.
    EXPECT_EQ(std::vector<double>(imag, imag + 6), (std::vector<double>{4, 0, 0, 4, 0, 2}));

    // Far too large to be made dense, yet refused by a module that refuses sparse input.
    Arr huge(yx::host::createSparse(40000, 40000, 0, nullptr, nullptr, nullptr));
    // 40000 * 40000 is 1.6e9 elements, within the 32-bit count but 12.8 GB as dense doubles, so
    // describing the array must not expand it.
    EXPECT_EQ(info(huge.get()), (std::vector<double>{6, 2, 40000, 40000, 1.6e9, 0, 1, 0, 0}));
    auto metric = yxt::text("euclidean");
    auto none = yxt::empty();
    EXPECT_EQ(
        yxt::errorId("proxima", 1,
                     {huge.get(), huge.get(), metric.get(), none.get(), none.get(), none.get()}),
        "quant:proxima:SparseOrComplexInput");

    // Row indices start at zero, so 3 is one past the last row of a 3 by 2 matrix.
    const std::uint64_t outside = 3, zero = 0;
    EXPECT_THROW(yx::host::createSparse(3, 2, 1, &outside, &zero, re.data()), yx::host::Error);
}
