// Host-private definitions shared by the host libraries' sources.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "yx/array.h"

namespace yx { namespace host { namespace detail {

// The stored entries of a sparse array made by createSparse, as they were given. The dense data
// is made from them once, by whichever thread reads it first; several calls may read one input.
struct SparseEntries {
    std::vector<yxSize> rows, cols;
    std::vector<double> re, im;
    bool complex = false;
    std::mutex mutex;
    std::atomic<bool> dense{false};
};

}}}  // namespace yx::host::detail

struct yxArray {
    yxClassID cls = yxDOUBLE_CLASS;
    std::vector<yxSize> dims;
    std::uint64_t numel = 0;
    void* real = nullptr;  // numeric and char data, column-major
    void* imag = nullptr;  // imaginary part of complex numeric arrays
    bool ownsData = true;  // false for arrays wrapped around a host caller's data
    bool sparse = false;
    std::vector<yxArray*> cells;  // elements of a cell array, owned (null = empty)
    std::unique_ptr<yx::host::detail::SparseEntries> entries;  // real and imag null until dense
};

namespace yx { namespace host { namespace detail {

// Thrown by the host to unwind a module call. It deliberately does not derive from
// std::exception so that module code catching standard exceptions cannot swallow it.
struct YX_API Unwind {
    std::string identifier;
    std::string message;
};

// What a module call has created and not yet handed over: arrays not stored in a slot or a cell,
// and yxCalloc blocks not freed. The loader releases whatever is left when the call ends. Only
// the thread that runs the call has a context; worker threads have none.
struct CallContext {
    std::unordered_set<yxArray*> arrays;
    std::unordered_set<void*> blocks;
};
CallContext* currentCall();
void setCurrentCall(CallContext* ctx);

// Ends the current module call with a host error, or throws yx::host::Error when no module call
// runs on this thread (a host program building arrays).
[[noreturn]] YX_API void raise(const std::string& identifier, const std::string& message);

struct Counters {
    std::atomic<std::int64_t> blocks{0};
    std::atomic<std::int64_t> arrays{0};
    std::atomic<std::int64_t> reclaimedBlocks{0};
    std::atomic<std::int64_t> reclaimedArrays{0};
};
Counters& counters();

// A new array of validated dims and no data, counted and owned by the current call if any.
yxArray* newShell(yxClassID cls, const std::uint64_t* dims, std::size_t ndims);
// Data blocks of arrays (zeroed, never null; a failure raises "yx:host:OutOfMemory").
void* allocData(std::uint64_t numel, std::size_t elem);
void releaseBlock(void* p);

// Makes the dense data of an array made from sparse entries, if not made yet; the array's data
// pointers may be read after it. Other arrays are left as they are.
void ensureDense(const yxArray* a);
// The element (0, 0) of an array made from sparse entries, without making its dense data.
double firstEntry(const yxArray* a);

// Frees a yxCalloc-style block without touching the call context.
void freeBlockRaw(void* p);

}}}  // namespace yx::host::detail
