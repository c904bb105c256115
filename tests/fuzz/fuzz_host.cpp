// Fuzzes the host layer through its test module: the decoded inputs go through "echo" (every
// output must be a deep copy of its input), "info" (what a module sees of an array must agree
// with the array) and "string" (yxGetString with any buffer length, and yxArrayToString), each
// with host memory back where it was afterwards.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_call.h"

using namespace yxfuzz;

namespace {

void checkEcho(const Call& c, const Outcome& o) {
    require(o.ok, "echo failed: " + o.id);
    const std::size_t slots = std::size_t(c.nlhs < 1 ? 1 : c.nlhs);
    require(o.out.size() == slots, "echo: wrong number of slots");
    for (std::size_t i = 0; i < slots; ++i) {
        if (i < c.in.size())
            require(sameArray(o.out[i].get(), c.in[i]),
                    "echo: output " + std::to_string(i) + " is not a copy of its input");
        else
            require(o.out[i] == nullptr, "echo: slot without input was set");
    }
}

void checkInfo(const yxArray* a, const Outcome& o) {
    require(o.ok, "info failed: " + o.id);
    const yxArray* r = o.out[0].get();
    require(yxGetNumberOfElements(r) == 9, "info: wrong length");
    std::uint64_t numel = 1, cols = 1;
    const auto d = dimsOf(a);
    for (std::size_t i = 0; i < d.size(); ++i) {
        numel *= d[i];
        if (i > 0) cols *= d[i];
    }
    require(d.size() >= 2, "an array with fewer than two dimensions");
    require(d.size() == 2 || d.back() != 1, "a trailing dimension of size 1 was kept");
    const double want[8] = {double(hostClassId(a)),
                            double(d.size()),
                            double(d[0]),
                            double(cols),
                            double(numel),
                            double(numel == 0),
                            double(hostIsSparse(a)),
                            double(hostIsComplex(a))};
    for (int i = 0; i < 8; ++i)
        require(at(r, yxSize(i)) == want[i], "info: field " + std::to_string(i) + " disagrees");
    if (o.out.size() > 1 && o.out[1]) {
        const yxArray* dv = o.out[1].get();
        require(yxGetNumberOfElements(dv) == d.size(), "info: dims of the wrong length");
        for (std::size_t i = 0; i < d.size(); ++i)
            require(at(dv, yxSize(i)) == double(d[i]), "info: dims disagree");
    }
}

// A text holding a NUL anywhere has no C string: both calls give an empty text for it.
bool holdsNul(const yxArray* a) {
    const auto* c = static_cast<const char16_t*>(hostData(a));
    for (yxSize i = 0; i < yxGetNumberOfElements(a); ++i)
        if (c[i] == 0) return true;
    return false;
}

// yxGetString keeps at most buflen - 1 characters, each below 0x100 as itself and any other as '?'.
void checkString(const yxArray* a, yxSize buflen, const Outcome& o) {
    require(o.ok, "string failed: " + o.id);
    const bool cString = isText(a) && !holdsNul(a);
    std::string want;
    if (cString && buflen > 0) {
        const auto* c = static_cast<const char16_t*>(hostData(a));
        for (yxSize i = 0; i < yxGetNumberOfElements(a) && i + 1 < buflen; ++i)
            want += c[i] < 0x100 ? char(c[i]) : '?';
    }
    // The test module turns the buffer into a char row through UTF-8: compare through the same.
    Arr expect(yx::host::createCharRowUtf8(want));
    require(cText(o.out[0].get()) == cText(expect.get()), "string: yxGetString disagrees");
    if (o.out.size() > 1 && o.out[1]) {
        // The module's copy through yxArrayToString reads as the same text, or as none.
        Arr none(yx::host::createCharRowUtf8(""));
        require(cText(o.out[1].get()) == cText(cString ? a : none.get()),
                "string: yxArrayToString disagrees");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    loadModules({"yxtest"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t command = data[0] % 3;
    Call c = decodeCall(data + 1, size - 1);
    MemoryGuard guard;
    {
        Arr cmd(yx::host::createCharRowUtf8(command == 0   ? "echo"
                                            : command == 1 ? "info"
                                                           : "string"));
        std::vector<const yxArray*> in{cmd.get()};
        if (command == 0) {
            in.insert(in.end(), c.in.begin(), c.in.end());
            Outcome o = callModule("yxtest", c.nlhs, in);
            checkEcho(c, o);
        } else if (!c.in.empty()) {
            in.push_back(c.in[0]);
            Arr len(yx::host::createArray(yxDOUBLE_CLASS, {1, 1}));
            const yxSize buflen = yxSize(c.in.size() > 1 ? yxGetNumberOfElements(c.in[1]) % 16 : 4);
            *static_cast<double*>(hostData(len.get())) = buflen;
            if (command == 2) in.push_back(len.get());
            Outcome o = callModule("yxtest", 2, in);
            if (command == 1)
                checkInfo(c.in[0], o);
            else
                checkString(c.in[0], buflen, o);
        }
    }
    guard.check("a yxtest call");
    return 0;
}
