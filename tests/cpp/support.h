// Small helpers for the C++ tests: owned host arrays, building inputs, calling a module through
// the host's loader and reading outputs back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "yx/array.h"
#include "yx/host.h"

namespace yxt {

// Sanitizer builds. ThreadSanitizer cannot see into the uninstrumented task library; the
// allocators of both sanitizers (kSanitized) refuse or crash on the huge requests some tests make
// on purpose.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = kThreadSanitizer;
#endif
#else
constexpr bool kSanitized = kThreadSanitizer;
#endif

struct ArrayDeleter {
    void operator()(yxArray* a) const { yx::host::destroyArray(a); }
};
using Arr = std::unique_ptr<yxArray, ArrayDeleter>;

// Numeric arrays from column-major values (dims default to a column of values.size()).
Arr doubles(const std::vector<double>& values, std::vector<std::uint64_t> dims = {});
Arr singles(const std::vector<float>& values, std::vector<std::uint64_t> dims = {});
Arr scalar(double v);
Arr empty();  // 0-by-0 double
Arr text(const std::string& s);
Arr zeros(yxClassID cls, std::vector<std::uint64_t> dims);

// Calls module (a name on the search path, e.g. "proxima") with the given inputs. Outputs are
// max(1, nlhs) owned arrays (null where the module left a slot empty). A host error is thrown
// as yx::host::Error.
std::vector<Arr> call(const std::string& module, int nlhs, const std::vector<const yxArray*>& in);
// Same, but returns the identifier of the host error the call raised ("" when none).
std::string errorId(const std::string& module, int nlhs, const std::vector<const yxArray*>& in);

template <class T>
std::vector<T> values(const yxArray* a) {
    const T* p = static_cast<const T*>(hostData(a));
    yxSize n = yxGetNumberOfElements(a);
    return p ? std::vector<T>(p, p + n) : std::vector<T>();
}
std::vector<std::uint64_t> dims(const yxArray* a);

// Live host blocks and arrays now (for leak checks around a call).
yx::host::MemoryCounts counts();

}  // namespace yxt
