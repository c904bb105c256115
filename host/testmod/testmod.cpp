// yxtest: a module that exercises every host operation, so the host can be tested before (and
// independently of) the real modules. The first input is a command word; see the table below.
//
//   "echo" a, b, ...      outputs are deep copies of the inputs
//   "info" a              [class, ndims, rows, N, numel, isEmpty, isSparse, isComplex, scalar]
//                         and the dims as a double row
//   "string" a, buflen    the text yxGetString gives with that buffer length, and yxArrayToString
//   "error" id, text      creates its outputs, then raises the host error (id, text)
//   "msgid" name [, arg]  raises the message-identifier exception "yx:test:<name>" [with arg]
//   "throw" kind          throws "bad_alloc", "runtime" or "int" out of yxeFunction
//   "calloc" n            allocates and frees n host blocks, returns n
//   "mallocex" bytes      1 when yxMallocEx gave a block (freed again), else 0
//   "leak"                leaves an array and a host block behind
//   "cells" m, n          an m-by-n cell whose element i is the 1x1 double i+1
//   "create" cls, dims... yxCreateNumericArray of that class and dims
//   "sum" a               1x1 double: the sum of a double array
//   "slots" k             fills only output slot k (1-based)
//   "spin" n              creates its output and a host block, then runs a parallel loop of n
//                         steps of a millisecond each; the output is n
//   "spun"                [steps begun, steps ended] of the latest "spin", running or not
//   "nest" name, args...  calls module name with args through the host; its outputs are ours
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "fl/except.h"
#include "yx/array.h"
#include "yx/ext.h"
#include "yx/host.h"

namespace {

struct TestTag {};
using TestException = fl::except::Exception<TestTag, std::exception, void>;

yxArray* scalarOut(double v) {
    yxArray* a = yxCreateNumericMatrix(1, 1, yxDOUBLE_CLASS, yxREAL);
    *static_cast<double*>(hostData(a)) = v;
    return a;
}

yxArray* rowOut(const std::vector<double>& v) {
    yxArray* a = yxCreateNumericMatrix(1, static_cast<yxSize>(v.size()), yxDOUBLE_CLASS, yxREAL);
    if (!v.empty()) std::memcpy(hostData(a), v.data(), v.size() * sizeof(double));
    return a;
}

std::string word(const yxArray* a) {
    char* s = yxArrayToString(a);
    if (!s) yxeErrMsgIdAndTxt("yx:test:BadInput", "expected a text input");
    std::string w(s);
    yxFree(s);
    return w;
}

yxArray* copyOf(const yxArray* a) {
    yxClassID cls = hostClassId(a);
    if (cls == yxCELL_CLASS) {
        const yxSize* d = hostDims(a);
        std::vector<std::uint64_t> dims(d, d + hostNumDims(a));
        yxArray* c = yx::host::createCell(dims);
        for (yxSize i = 0; i < yxGetNumberOfElements(a); ++i)
            if (yxArray* e = yx::host::getCell(a, i)) yxSetCell(c, i, copyOf(e));
        return c;
    }
    std::size_t bytes = std::size_t{yxGetNumberOfElements(a)} * yx::host::elementSize(cls);
    yxArray* c;
    if (cls == yxCHAR_CLASS) {
        const yxSize* d = hostDims(a);
        c = yx::host::createArray(cls, std::vector<std::uint64_t>(d, d + hostNumDims(a)));
    } else {
        c = yxCreateNumericArray(hostNumDims(a), hostDims(a), cls,
                                 hostIsComplex(a) ? yxCOMPLEX : yxREAL);
    }
    if (bytes) {
        std::memcpy(hostData(c), hostData(a), bytes);
        if (hostIsComplex(a)) std::memcpy(yx::host::imagData(c), yx::host::imagData(a), bytes);
    }
    yx::host::setSparse(c, hostIsSparse(a));
    return c;
}

std::atomic<long> gStepsBegun{0}, gStepsEnded{0};

// Work that only the task scheduler can cut short: the loop never asks whether to stop.
void spin(long steps) {
    gStepsBegun = 0;
    gStepsEnded = 0;
    tbb::parallel_for(
        tbb::blocked_range<long>(0, steps, 1),
        [](const tbb::blocked_range<long>& r) {
            for (long i = r.begin(); i < r.end(); ++i) {
                ++gStepsBegun;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++gStepsEnded;
            }
        },
        tbb::simple_partitioner());
}

void need(int nrhs, int n) {
    if (nrhs < n) yxeErrMsgIdAndTxt("yx:test:TooFewInputs", "this command needs %d inputs", n);
}

}  // namespace

YXE_EXPORT void yxeFunction(int nlhs, yxArray* plhs[], int nrhs, const yxArray* prhs[]) {
    need(nrhs, 1);
    const std::string cmd = word(prhs[0]);
    const int slots = nlhs < 1 ? 1 : nlhs;

    if (cmd == "echo") {
        for (int i = 1; i < nrhs && i - 1 < slots; ++i) plhs[i - 1] = copyOf(prhs[i]);
    } else if (cmd == "info") {
        need(nrhs, 2);
        const yxArray* a = prhs[1];
        plhs[0] = rowOut({double(hostClassId(a)), double(hostNumDims(a)), double(hostNumRows(a)),
                          double(yxGetN(a)), double(yxGetNumberOfElements(a)), double(yxIsEmpty(a)),
                          double(hostIsSparse(a)), double(hostIsComplex(a)), yxGetScalar(a)});
        if (nlhs > 1) {
            std::vector<double> d(hostDims(a), hostDims(a) + hostNumDims(a));
            plhs[1] = rowOut(d);
        }
    } else if (cmd == "string") {
        need(nrhs, 3);
        auto len = static_cast<yxSize>(yxGetScalar(prhs[2]));
        std::vector<char> buf(len + 1u, 'X');
        yxGetString(prhs[1], buf.data(), len);
        plhs[0] = yx::host::createCharRowUtf8(len ? std::string(buf.data()) : std::string());
        if (nlhs > 1) {
            char* s = yxArrayToString(prhs[1]);
            plhs[1] = yx::host::createCharRowUtf8(s ? s : "");
            yxFree(s);
        }
    } else if (cmd == "error") {
        need(nrhs, 3);
        for (int i = 0; i < slots; ++i) plhs[i] = scalarOut(i);
        const std::string id = word(prhs[1]), text = word(prhs[2]);
        yxeErrMsgIdAndTxt(id.c_str(), "%s", text.c_str());
    } else if (cmd == "msgid") {
        need(nrhs, 2);
        std::vector<fl::MsgArg> args;
        if (nrhs > 2) args.emplace_back(static_cast<std::uint64_t>(yxGetScalar(prhs[2])));
        TestException e(fl::BaseMsgID("yx:test", word(prhs[1]), args));
        if (nlhs >= 2 && nrhs > 3) e.throwCopy();  // the path where the host call comes back
        do_legacy_yx_error(e);
    } else if (cmd == "throw") {
        need(nrhs, 2);
        const std::string kind = word(prhs[1]);
        plhs[0] = scalarOut(1);
        if (kind == "bad_alloc") throw std::bad_alloc();
        if (kind == "runtime") throw std::runtime_error("raised by the test module");
        throw 42;
    } else if (cmd == "calloc") {
        need(nrhs, 2);
        auto n = static_cast<std::size_t>(yxGetScalar(prhs[1]));
        std::vector<void*> blocks;
        for (std::size_t i = 0; i < n; ++i) blocks.push_back(yxCalloc(16, 8));
        for (void* p : blocks) yxFree(p);
        plhs[0] = scalarOut(double(n));
    } else if (cmd == "mallocex") {
        need(nrhs, 2);
        void* p = yxMallocEx(static_cast<std::size_t>(yxGetScalar(prhs[1])));
        plhs[0] = scalarOut(p ? 1 : 0);
        yxFreeEx(p);
    } else if (cmd == "leak") {
        yxCreateNumericMatrix(2, 2, yxDOUBLE_CLASS, yxREAL);
        yxCalloc(4, 4);
        plhs[0] = scalarOut(0);
    } else if (cmd == "cells") {
        need(nrhs, 3);
        auto m = static_cast<yxSize>(yxGetScalar(prhs[1]));
        auto n = static_cast<yxSize>(yxGetScalar(prhs[2]));
        yxArray* c = yxCreateCellMatrix(m, n);
        plhs[0] = c;
        for (yxSize i = 0; i < yxGetNumberOfElements(c); ++i) yxSetCell(c, i, scalarOut(i + 1.0));
    } else if (cmd == "create") {
        need(nrhs, 3);
        auto cls = static_cast<yxClassID>(static_cast<int>(yxGetScalar(prhs[1])));
        std::vector<yxSize> dims;
        for (int i = 2; i < nrhs; ++i) dims.push_back(static_cast<yxSize>(yxGetScalar(prhs[i])));
        plhs[0] = yxCreateNumericArray(static_cast<yxSize>(dims.size()), dims.data(), cls, yxREAL);
    } else if (cmd == "sum") {
        need(nrhs, 2);
        if (hostClassId(prhs[1]) != yxDOUBLE_CLASS)
            yxeErrMsgIdAndTxt("yx:test:BadInput", "sum needs a double array");
        const double* p = static_cast<const double*>(hostData(prhs[1]));
        double s = 0;
        for (yxSize i = 0; i < yxGetNumberOfElements(prhs[1]); ++i) s += p[i];
        plhs[0] = scalarOut(s);
    } else if (cmd == "slots") {
        need(nrhs, 2);
        auto k = static_cast<int>(yxGetScalar(prhs[1]));
        if (k >= 1 && k <= slots) plhs[k - 1] = scalarOut(k);
    } else if (cmd == "spin") {
        need(nrhs, 2);
        const double steps = yxGetScalar(prhs[1]);
        plhs[0] = scalarOut(steps);
        void* block = yxCalloc(64, 8);
        spin(static_cast<long>(steps));
        yxFree(block);
    } else if (cmd == "spun") {
        plhs[0] = rowOut({double(gStepsBegun.load()), double(gStepsEnded.load())});
    } else if (cmd == "nest") {
        need(nrhs, 2);
        const std::string name = word(prhs[1]);
        std::vector<yxArray*> got;
        try {
            got = yx::host::callModule(name, nlhs,
                                       std::vector<const yxArray*>(prhs + 2, prhs + nrhs));
        } catch (const yx::host::Error& e) {
            yxeErrMsgIdAndTxt(e.identifier().c_str(), "%s", e.message().c_str());
        }
        for (int i = 0; i < slots; ++i) plhs[i] = got[static_cast<std::size_t>(i)];
    } else {
        yxeErrMsgIdAndTxt("yx:test:UnknownCommand", "unknown command '%s'", cmd.c_str());
    }
}
