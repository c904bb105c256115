// Host-private definitions shared by the host libraries' sources.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "yx/array.h"

struct yxArray {
    yxClassID cls = yxDOUBLE_CLASS;
    std::vector<yxSize> dims;
    std::uint64_t numel = 0;
    void* real = nullptr;   // numeric and char data, column-major
    void* imag = nullptr;   // imaginary part of complex numeric arrays
    bool ownsData = true;   // false for arrays wrapped around a host caller's data
    bool sparse = false;
    std::vector<yxArray*> cells;  // elements of a cell array, owned (null = empty)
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

// Frees a yxCalloc-style block without touching the call context.
void freeBlockRaw(void* p);

}}}  // namespace yx::host::detail
