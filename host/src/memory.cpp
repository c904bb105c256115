// Host memory: yxCalloc/yxFree for the calling thread, yxMallocEx/yxFreeEx for any thread, and
// the counters and fault injection the tests use.
#include <cstdlib>

#include "internal.h"
#include "yx/host.h"

namespace yx { namespace host {

namespace detail {

Counters& counters() {
    static Counters c;
    return c;
}

void freeBlockRaw(void* p) {
    if (!p) return;
    std::free(p);
    counters().blocks.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace detail

namespace {
std::atomic<bool> gFailMallocEx{false};
std::atomic<long long> gFailCallocAfter{-1};

// True when the calloc fault injection says this request must fail.
bool callocShouldFail() {
    long long n = gFailCallocAfter.load();
    while (n >= 0) {
        if (n == 0) return true;
        if (gFailCallocAfter.compare_exchange_weak(n, n - 1)) return false;
    }
    return false;
}
}  // namespace

MemoryCounts memoryCounts() {
    auto& c = detail::counters();
    return {c.blocks.load(), c.arrays.load(), c.reclaimedBlocks.load(), c.reclaimedArrays.load()};
}

void setFailMallocEx(bool fail) { gFailMallocEx.store(fail); }
bool failMallocEx() { return gFailMallocEx.load(); }
void setFailCallocAfter(long long n) { gFailCallocAfter.store(n < 0 ? -1 : n); }

}}  // namespace yx::host

using yx::host::detail::counters;

void* yxCalloc(std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size)
        yx::host::detail::raise("yx:host:OutOfMemory",
                                "Out of memory: the requested block is too large.");
    // A zero-byte request still yields a distinct block, so that null always means failure.
    std::size_t n = count * size == 0 ? 1 : count;
    std::size_t s = count * size == 0 ? 1 : size;
    void* p = yx::host::callocShouldFail() ? nullptr : std::calloc(n, s);
    if (!p)
        yx::host::detail::raise("yx:host:OutOfMemory", "Out of memory: a block of " +
                                                           std::to_string(count * size) +
                                                           " bytes could not be allocated.");
    counters().blocks.fetch_add(1, std::memory_order_relaxed);
    if (auto* ctx = yx::host::detail::currentCall()) ctx->blocks.insert(p);
    return p;
}

void yxFree(void* p) {
    if (!p) return;
    if (auto* ctx = yx::host::detail::currentCall()) ctx->blocks.erase(p);
    yx::host::detail::freeBlockRaw(p);
}

void* yxMallocEx(std::size_t size) {
    if (yx::host::failMallocEx()) return nullptr;
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p) counters().blocks.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void yxFreeEx(void* p) { yx::host::detail::freeBlockRaw(p); }
