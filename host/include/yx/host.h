// The host side of the array library: what a host program (the Python front, the tests, the
// command line) uses to build inputs, call a module and take its outputs. Modules never include
// this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "yx/array.h"

namespace yx { namespace host {

// A host error as the host reports it to its own callers: an identifier such as
// "quant:proxima:TooFewInputs" and a message text.
class YX_API Error : public std::runtime_error {
public:
    Error(std::string identifier, std::string message);
    ~Error() override;
    const std::string& identifier() const { return identifier_; }
    const std::string& message() const { return message_; }

private:
    std::string identifier_;
    std::string message_;
};

// Bytes per element of a class (2 for char, 1 for logical; 0 for cells and unknown classes).
YX_API std::size_t elementSize(yxClassID cls);
YX_API bool isNumericClass(yxClassID cls);  // logical, double, single and the integer classes

// Array construction for hosts. These throw Error (identifiers "yx:host:ArrayTooLarge",
// "yx:host:OutOfMemory", "yx:host:BadArgument") instead of ending a module call.
// dims may have any length; fewer than two dimensions are padded with 1, trailing dimensions of
// size 1 beyond the second are dropped.
YX_API yxArray* createArray(yxClassID cls, const std::vector<std::uint64_t>& dims,
                            bool complex = false);
// Numeric array over caller-owned data (no copy); the host never writes or frees it. The data
// must outlive the array. imag may be null.
YX_API yxArray* wrapArray(yxClassID cls, const std::vector<std::uint64_t>& dims, const void* real,
                          const void* imag = nullptr);
YX_API yxArray* createCharRow(const std::u16string& text);
YX_API yxArray* createCharRowUtf8(const std::string& utf8);
YX_API yxArray* createCell(const std::vector<std::uint64_t>& dims);
YX_API void setSparse(yxArray* a, bool sparse);
// A sparse m-by-n double array (complex when im is given) of nnz stored entries: entry k is
// re[k] (+ i im[k]) at 0-based row rows[k] and column cols[k]. The array keeps the entries and
// makes its dense data only when it is first read (hostData, imagData, releaseData), so a module
// that refuses sparse input never pays for the dense form of a large matrix. The dense data is
// the sum of the entries at each position, added in the given order to zero: entries at one
// position add up, and a stored -0.0 reads as 0.0. Throws Error "yx:host:BadArgument" when an
// entry lies outside the array.
YX_API yxArray* createSparse(std::uint64_t m, std::uint64_t n, std::uint64_t nnz,
                             const std::uint64_t* rows, const std::uint64_t* cols, const double* re,
                             const double* im = nullptr);
YX_API void* imagData(const yxArray* a);  // null when the array is real
YX_API yxArray* getCell(const yxArray* cell, yxSize index);
// Stores value into a cell (the cell owns it afterwards). Throws Error on a bad index.
YX_API void setCell(yxArray* cell, yxSize index, yxArray* value);
YX_API void destroyArray(yxArray* a);  // null is ignored; destroys cell elements too
YX_API bool ownsData(const yxArray* a);
// Takes the real (or imaginary) data block out of an array that owns its data; the caller frees
// it with freeData. The array keeps its dims but no data afterwards. Null when there is none.
YX_API void* releaseData(yxArray* a);
YX_API void* releaseImagData(yxArray* a);
YX_API void freeData(void* p);

// Counters for tests: live host memory blocks (yxCalloc, yxMallocEx, yxArrayToString) and live
// host arrays. "reclaimed" counts what the host had to release itself at the end of module calls
// because the module left it behind (arrays never stored in a slot or cell, blocks never freed).
struct MemoryCounts {
    std::int64_t blocks;
    std::int64_t arrays;
    std::int64_t reclaimedBlocks;
    std::int64_t reclaimedArrays;
};
YX_API MemoryCounts memoryCounts();

// Fault injection: while set, yxMallocEx returns null (and yxCalloc fails after
// setFailCallocAfter(n) further successful calls, n < 0 meaning never).
YX_API void setFailMallocEx(bool fail);
YX_API bool failMallocEx();
YX_API void setFailCallocAfter(long long n);

// Module search path: the host's own module folders first, then the entries of the environment
// variable YX_PATH (colon-separated), each searched for NAME.so. A name holding a '/' is a path.
// YX_PATH is read once, when the first folder is added or the path is first asked for; relative
// folders (there and in addModuleFolder) are made absolute then, against the current folder. A
// module is loaded once per file, whatever path names it, and a path goes on naming the module
// it first named (a link changed later is not followed). Names and folders holding a NUL are
// refused ("yx:host:BadArgument").
YX_API void addModuleFolder(const std::string& folder);
YX_API std::vector<std::string> moduleSearchPath();
YX_API std::string resolveModule(const std::string& nameOrPath);  // throws Error when not found

namespace detail {
struct StopAccess;
}

// Stops a module call from another thread. A call given a stop runs the module under a task group
// context of its own, which the module's parallel algorithms (oneTBB) take as their parent;
// request() cancels it, so the tasks not yet started are skipped and the algorithms return
// early. When the module has returned, the call discards its outputs, releases what the module
// made and throws Error "yx:host:Interrupted". Modules need not look for the stop: a task already
// running and the module's own sequential code run on to their end, so a module without parallel
// algorithms stops only there. A module whose tasks run long looks for it in them: the context
// a task runs under (tbb::task::current_context()) is cancelled with the call's
// (is_group_execution_cancelled()), and what the module then leaves unfinished is discarded.
// The calls a module makes through callModule run under the calling call's context, so a stop
// reaches them too. A stop stays requested: a call given it afterwards does not run the module.
// One call at a time may run under a stop.
class YX_API CallStop {
public:
    CallStop();
    ~CallStop();
    CallStop(const CallStop&) = delete;
    CallStop& operator=(const CallStop&) = delete;
    void request();  // any thread, any time
    bool requested();

private:
    friend struct detail::StopAccess;
    std::mutex mutex_;
    bool requested_ = false;
    void* running_ = nullptr;  // the call's task group context while the module runs
};

// Calls a module's yxeFunction with nlhs requested outputs. Returns max(1, nlhs) slots, each an
// array the caller now owns or null where the module left the slot empty. On a host error, any
// exception escaping the module or a stop, every output is destroyed and Error is thrown. Inputs
// stay owned by the caller. Safe to call from several threads at once. A module may call other
// modules so: the outputs it gets are then its own, as if it had created them.
YX_API std::vector<yxArray*> callModule(const std::string& nameOrPath, int nlhs,
                                        const std::vector<const yxArray*>& inputs,
                                        CallStop* stop = nullptr);

// A module's entry point, resolved and loaded as callModule does it; throws Error when not found.
// A program calling one module many times finds it once so, and calls it through the overload
// below, which then works on no path at all.
using ModuleEntry = void (*)(int nlhs, yxArray* plhs[], int nrhs, const yxArray* prhs[]);
YX_API ModuleEntry loadModule(const std::string& nameOrPath);
YX_API std::vector<yxArray*> callModule(ModuleEntry module, int nlhs,
                                        const std::vector<const yxArray*>& inputs,
                                        CallStop* stop = nullptr);

// Worker threads, for the whole process. A module call runs its parallel algorithms (oneTBB) on
// the calling thread and the scheduler's workers; setMaxThreads(n) lets at most n threads, the
// calling thread included, take part in any call, and n <= 0 (or n at or above
// availableThreads()) lifts the cap, which is also the default: all the cores the process may
// run on. Calls that start afterwards run under the new cap; the modules' results do not depend
// on it. The cap is one tbb::global_control held by the host, and oneTBB runs with the smallest
// of all those alive, so a program holding its own (a test's, a fuzzer's) lowers it further
// without maxThreads seeing it. Safe to call from several threads at once; nothing here runs in
// a module, which must leave the threads to its host.
YX_API void setMaxThreads(int n);
YX_API int maxThreads();        // the cap, or availableThreads() when there is none
YX_API int availableThreads();  // the cores in the process's affinity mask, as oneTBB counts them

}}  // namespace yx::host

// The thread cap and the host's version as plain C functions of libyx, for controllers that find
// the library among the loaded ones and call it by symbol (the Python front's threadpoolctl
// controller): yx_host_set_num_threads(n) is setMaxThreads(n), yx_host_get_num_threads()
// maxThreads(). The version is the CMake project's, such as "0.1.0". None of them throws.
extern "C" {
YX_API int yx_host_get_num_threads(void);
YX_API void yx_host_set_num_threads(int n);
YX_API const char* yx_host_version(void);
}
