/*
 * Builds the tests' input arrays and calls modules through the host's loader, holding each raw
 * array it gets in an Arr, whose deleter destroys it. The folder of test modules is registered
 * before the first load, and errorId goes through call, so neither needs setup by the test.
 */
#include "support.h"

#include <cstring>

namespace yxt {

namespace {
template <class T>
Arr numeric(yxClassID cls, const std::vector<T>& values, std::vector<std::uint64_t> dims) {
    if (dims.empty()) dims = {values.size(), 1};
    Arr a(yx::host::createArray(cls, dims));
    // Raw bytes are copied unchecked, so T must be the element type of cls and dims must give at
    // least values.size() elements.
    if (!values.empty()) std::memcpy(hostData(a.get()), values.data(), values.size() * sizeof(T));
    return a;
}

void ensureFolder() {
    // A function-local static is initialised once even when threads race here, as they may when
    // several make their first call together.
    static const bool once = [] {
        yx::host::addModuleFolder(YX_TEST_MODULE_DIR);
        return true;
    }();
    (void)once;
}
}  // namespace

Arr doubles(const std::vector<double>& values, std::vector<std::uint64_t> dims) {
    return numeric(yxDOUBLE_CLASS, values, std::move(dims));
}
Arr singles(const std::vector<float>& values, std::vector<std::uint64_t> dims) {
    return numeric(yxSINGLE_CLASS, values, std::move(dims));
}
Arr scalar(double v) { return doubles({v}, {1, 1}); }
Arr empty() { return Arr(yx::host::createArray(yxDOUBLE_CLASS, {0, 0})); }
Arr text(const std::string& s) { return Arr(yx::host::createCharRowUtf8(s)); }
Arr zeros(yxClassID cls, std::vector<std::uint64_t> dims) {
    return Arr(yx::host::createArray(cls, dims));
}

std::vector<Arr> call(const std::string& module, int nlhs, const std::vector<const yxArray*>& in) {
    ensureFolder();
    std::vector<yxArray*> raw = yx::host::callModule(module, nlhs, in);
    std::vector<Arr> out;
    for (yxArray* a : raw) out.emplace_back(a);
    return out;
}

std::string errorId(const std::string& module, int nlhs, const std::vector<const yxArray*>& in) {
    try {
        call(module, nlhs, in);
    } catch (const yx::host::Error& e) {
        return e.identifier();
    }
    return "";
}

std::vector<std::uint64_t> dims(const yxArray* a) {
    return std::vector<std::uint64_t>(hostDims(a), hostDims(a) + hostNumDims(a));
}

yx::host::MemoryCounts counts() { return yx::host::memoryCounts(); }

}  // namespace yxt
