// The process-wide cap on the worker threads of module calls, and its C face.
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include "yx/host.h"

namespace yx { namespace host {

namespace {

std::mutex gCapMutex;
// Never destroyed at exit: the scheduler's workers may still be winding down when the host
// library's static objects go, and the process ends with the cap anyway.
tbb::global_control* gCap = nullptr;
int gCapValue = 0;

}  // namespace

int availableThreads() { return tbb::info::default_concurrency(); }

void setMaxThreads(int n) {
    const bool capped = n >= 1 && n < availableThreads();
    std::lock_guard<std::mutex> lock(gCapMutex);
    if (capped ? gCap && gCapValue == n : !gCap) return;
    // The new cap exists before the old one goes, so no call starting in between runs uncapped.
    std::unique_ptr<tbb::global_control> next;
    if (capped)
        next = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                     static_cast<std::size_t>(n));
    delete gCap;
    gCap = next.release();
    gCapValue = capped ? n : 0;
}

int maxThreads() {
    {
        std::lock_guard<std::mutex> lock(gCapMutex);
        if (gCap) return gCapValue;
    }
    return availableThreads();
}

}}  // namespace yx::host

extern "C" {

int yx_host_get_num_threads(void) { return yx::host::maxThreads(); }

void yx_host_set_num_threads(int n) {
    try {
        yx::host::setMaxThreads(n);
    } catch (const std::exception& e) {
        // Only an allocation can fail; the C interface has no way to say so but to leave the cap.
        std::fprintf(stderr, "libyx: the thread cap stays at %d: %s\n", yx::host::maxThreads(),
                     e.what());
    }
}

const char* yx_host_version(void) { return YX_VERSION; }

}  // extern "C"
