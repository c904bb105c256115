// Host arrays: inspection, creation and cells, for modules and for host programs.
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "internal.h"
#include "yx/host.h"

using yx::host::detail::counters;
using yx::host::detail::currentCall;
using yx::host::detail::raise;

namespace yx { namespace host {

std::size_t elementSize(yxClassID cls) {
    switch (cls) {
        case yxLOGICAL_CLASS:
        case yxINT8_CLASS:
        case yxUINT8_CLASS:
            return 1;
        case yxCHAR_CLASS:
        case yxINT16_CLASS:
        case yxUINT16_CLASS:
            return 2;
        case yxSINGLE_CLASS:
        case yxINT32_CLASS:
        case yxUINT32_CLASS:
            return 4;
        case yxDOUBLE_CLASS:
        case yxINT64_CLASS:
        case yxUINT64_CLASS:
            return 8;
        default:
            return 0;
    }
}

bool isNumericClass(yxClassID cls) {
    return cls == yxLOGICAL_CLASS || (cls >= yxDOUBLE_CLASS && cls <= yxUINT64_CLASS);
}

namespace {

constexpr std::uint64_t kMaxElements = std::numeric_limits<yxSize>::max();

// Validated dims: at least two, trailing ones beyond the second dropped, every size and the
// element count within the host's 32-bit size type.
std::vector<yxSize> normalDims(const std::uint64_t* dims, std::size_t ndims, std::uint64_t& numel) {
    std::vector<std::uint64_t> d(dims, dims + ndims);
    while (d.size() < 2) d.push_back(1);
    while (d.size() > 2 && d.back() == 1) d.pop_back();
    // The product of the nonzero sizes must fit too: the column count of an empty array is a
    // product of the later sizes and has to be representable.
    std::uint64_t nonzero = 1;
    numel = 1;
    for (std::uint64_t s : d) {
        if (s > kMaxElements)
            raise("yx:host:ArrayTooLarge",
                  "Array dimension " + std::to_string(s) + " exceeds the host's size limit.");
        numel *= s;
        if (s != 0) {
            nonzero *= s;
            if (nonzero > kMaxElements)
                raise("yx:host:ArrayTooLarge",
                      "The requested array has more elements than the host can index (at most " +
                          std::to_string(kMaxElements) + ").");
        }
    }
    return std::vector<yxSize>(d.begin(), d.end());
}

// A large output is written once, soon after creation; with 4 KiB pages most of that first
// write is page faults (7 ms for an 8 MB output on a virtual machine, against 2 ms with the
// advice). Transparent huge pages cut them by 512, so every whole huge page inside the block is
// advised. The advice is only a hint: where the kernel has no huge pages to give, nothing
// changes.
void adviseHugePages(void* p, std::size_t bytes) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Every data block starts kHeader bytes into its allocation, behind a header that says how it
// was made. Blocks of kMapFrom bytes or more are mapped from the kernel: malloc serves such sizes
// from its heap once a block of the size has been freed (its mmap threshold follows the largest
// freed block), and calloc then clears them with memset on the calling thread, 3 ms for a 32 MB
// output. A fresh mapping is zero pages that the threads filling the output touch first, in
// parallel. Sanitizer builds keep every block on malloc, whose blocks they guard.
constexpr std::size_t kHeader = 64;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kMapFrom = std::numeric_limits<std::size_t>::max();
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kMapFrom = std::numeric_limits<std::size_t>::max();
#else
constexpr std::size_t kMapFrom = std::size_t{1} << 20;
#endif
#else
constexpr std::size_t kMapFrom = std::size_t{1} << 20;
#endif

struct BlockHeader {
    std::size_t mappedBytes;  // 0: from calloc
};

}  // namespace

namespace detail {

void* allocData(std::uint64_t numel, std::size_t elem) {
    // At least one element, so that data pointers are never null. The element count is bounded
    // by the size checks, so the byte count cannot wrap.
    const std::size_t payload =
        static_cast<std::size_t>(numel == 0 ? 1 : numel) * (elem == 0 ? 1 : elem);
    const std::size_t total = payload + kHeader;
    char* base = nullptr;
    std::size_t mapped = 0;
    if (total >= kMapFrom) {
        void* m =
            ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m != MAP_FAILED) {
            base = static_cast<char*>(m);
            mapped = total;
        }
    } else {
        base = static_cast<char*>(std::calloc(1, total));
    }
    if (!base)
        raise("yx:host:OutOfMemory", "Out of memory: an array of " + std::to_string(numel * elem) +
                                         " bytes could not be allocated.");
    reinterpret_cast<BlockHeader*>(base)->mappedBytes = mapped;
    void* p = base + kHeader;
    if (mapped) adviseHugePages(p, payload);
    return p;
}

void releaseBlock(void* p) {
    if (!p) return;
    char* base = static_cast<char*>(p) - kHeader;
    const std::size_t mapped = reinterpret_cast<const BlockHeader*>(base)->mappedBytes;
    if (mapped)
        ::munmap(base, mapped);
    else
        std::free(base);
}

yxArray* newShell(yxClassID cls, const std::uint64_t* dims, std::size_t ndims) {
    std::uint64_t numel = 0;
    std::vector<yxSize> d = normalDims(dims, ndims, numel);
    auto* a = new yxArray;
    a->cls = cls;
    a->dims = std::move(d);
    a->numel = numel;
    counters().arrays.fetch_add(1, std::memory_order_relaxed);
    if (auto* ctx = currentCall()) ctx->arrays.insert(a);
    return a;
}

}  // namespace detail

namespace {

yxArray* newArray(yxClassID cls, const std::uint64_t* dims, std::size_t ndims, bool complex) {
    yxArray* a = detail::newShell(cls, dims, ndims);
    try {
        if (cls == yxCELL_CLASS) {
            a->cells.assign(static_cast<std::size_t>(a->numel), nullptr);
        } else {
            a->real = detail::allocData(a->numel, elementSize(cls));
            if (complex) a->imag = detail::allocData(a->numel, elementSize(cls));
        }
    } catch (...) {
        destroyArray(a);
        throw;
    }
    return a;
}

template <class T>
double firstAs(const yxArray* a) {
    T v;
    std::memcpy(&v, a->real, sizeof v);
    return static_cast<double>(v);
}

}  // namespace

yxArray* createArray(yxClassID cls, const std::vector<std::uint64_t>& dims, bool complex) {
    if (cls != yxCELL_CLASS && cls != yxCHAR_CLASS && !isNumericClass(cls))
        raise("yx:host:BadArgument",
              "Arrays of class " + std::to_string(cls) + " cannot be created.");
    if (complex && (cls == yxCELL_CLASS || cls == yxCHAR_CLASS || cls == yxLOGICAL_CLASS))
        raise("yx:host:BadArgument", "Only numeric arrays can be complex.");
    return newArray(cls, dims.data(), dims.size(), complex);
}

yxArray* wrapArray(yxClassID cls, const std::vector<std::uint64_t>& dims, const void* real,
                   const void* imag) {
    if (cls != yxCHAR_CLASS && !isNumericClass(cls))
        raise("yx:host:BadArgument", "Only numeric and char data can be wrapped.");
    yxArray* a = detail::newShell(cls, dims.data(), dims.size());
    a->real = const_cast<void*>(real);
    a->imag = const_cast<void*>(imag);
    a->ownsData = false;
    return a;
}

yxArray* createCharRow(const std::u16string& text) {
    yxArray* a = createArray(yxCHAR_CLASS, {1, text.size()});
    if (!text.empty()) std::memcpy(a->real, text.data(), text.size() * sizeof(char16_t));
    return a;
}

yxArray* createCharRowUtf8(const std::string& utf8) {
    // Each byte of ASCII text is one character; other text goes through UTF-16.
    std::u16string u;
    for (std::size_t i = 0; i < utf8.size();) {
        unsigned char b = static_cast<unsigned char>(utf8[i]);
        char32_t c = b;
        std::size_t extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : 3;
        if (b >= 0x80) c = b & (0x3F >> extra);
        for (std::size_t k = 1; k <= extra && i + k < utf8.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += extra + 1;
        if (c < 0x10000) {
            u += static_cast<char16_t>(c);
        } else {
            c -= 0x10000;
            u += static_cast<char16_t>(0xD800 + (c >> 10));
            u += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        }
    }
    return createCharRow(u);
}

yxArray* createCell(const std::vector<std::uint64_t>& dims) {
    return createArray(yxCELL_CLASS, dims);
}

void setSparse(yxArray* a, bool sparse) { a->sparse = sparse; }
void* imagData(const yxArray* a) {
    detail::ensureDense(a);
    return a->imag;
}
bool ownsData(const yxArray* a) { return a->ownsData; }

yxArray* getCell(const yxArray* cell, yxSize index) {
    if (!cell || cell->cls != yxCELL_CLASS || index >= cell->cells.size()) return nullptr;
    return cell->cells[index];
}

void setCell(yxArray* cell, yxSize index, yxArray* value) { yxSetCell(cell, index, value); }

void destroyArray(yxArray* a) {
    if (!a) return;
    for (yxArray* e : a->cells) destroyArray(e);
    if (a->ownsData) {
        detail::releaseBlock(a->real);
        detail::releaseBlock(a->imag);
    }
    if (auto* ctx = currentCall()) ctx->arrays.erase(a);
    delete a;
    counters().arrays.fetch_sub(1, std::memory_order_relaxed);
}

void* releaseData(yxArray* a) {
    if (!a || !a->ownsData) return nullptr;
    detail::ensureDense(a);
    void* p = a->real;
    a->real = nullptr;
    return p;
}

void* releaseImagData(yxArray* a) {
    if (!a || !a->ownsData) return nullptr;
    detail::ensureDense(a);
    void* p = a->imag;
    a->imag = nullptr;
    return p;
}

void freeData(void* p) { detail::releaseBlock(p); }

}}  // namespace yx::host

// ---- module-facing inspection ----

yxClassID hostClassId(const yxArray* a) { return a->cls; }
bool hostIsSparse(const yxArray* a) { return a->sparse; }
bool hostIsComplex(const yxArray* a) {
    return a->imag != nullptr || (a->entries && a->entries->complex);
}
void* hostData(const yxArray* a) {
    yx::host::detail::ensureDense(a);
    return a->real;
}
yxSize hostNumDims(const yxArray* a) { return static_cast<yxSize>(a->dims.size()); }
const yxSize* hostDims(const yxArray* a) { return a->dims.data(); }
yxSize hostNumRows(const yxArray* a) { return a->dims[0]; }

yxSize yxGetN(const yxArray* a) {
    std::uint64_t n = 1;
    for (std::size_t i = 1; i < a->dims.size(); ++i) n *= a->dims[i];
    return static_cast<yxSize>(n);  // creation guarantees it fits
}

yxSize yxGetNumberOfElements(const yxArray* a) { return static_cast<yxSize>(a->numel); }
bool yxIsEmpty(const yxArray* a) { return a->numel == 0; }

double yxGetScalar(const yxArray* a) {
    if (a->entries) return yx::host::detail::firstEntry(a);
    if (a->numel == 0 || !a->real) return 0.0;
    switch (a->cls) {
        case yxDOUBLE_CLASS:
            return yx::host::firstAs<double>(a);
        case yxSINGLE_CLASS:
            return yx::host::firstAs<float>(a);
        case yxLOGICAL_CLASS:
            return yx::host::firstAs<std::uint8_t>(a);
        case yxCHAR_CLASS:
            return yx::host::firstAs<char16_t>(a);
        case yxINT8_CLASS:
            return yx::host::firstAs<std::int8_t>(a);
        case yxUINT8_CLASS:
            return yx::host::firstAs<std::uint8_t>(a);
        case yxINT16_CLASS:
            return yx::host::firstAs<std::int16_t>(a);
        case yxUINT16_CLASS:
            return yx::host::firstAs<std::uint16_t>(a);
        case yxINT32_CLASS:
            return yx::host::firstAs<std::int32_t>(a);
        case yxUINT32_CLASS:
            return yx::host::firstAs<std::uint32_t>(a);
        case yxINT64_CLASS:
            return yx::host::firstAs<std::int64_t>(a);
        case yxUINT64_CLASS:
            return yx::host::firstAs<std::uint64_t>(a);
        default:
            return 0.0;
    }
}

namespace {

// A text holding a NUL has no C string: the copy would end there and read as a shorter text.
bool isCString(const yxArray* a) {
    if (a->cls != yxCHAR_CLASS) return false;
    const auto* chars = static_cast<const char16_t*>(a->real);
    return std::find(chars, chars + a->numel, u'\0') == chars + a->numel;
}

}  // namespace

int yxGetString(const yxArray* a, char* buf, yxSize buflen) {
    if (!buf || buflen == 0) return 1;
    buf[0] = '\0';
    if (!isCString(a)) return 1;
    const auto* chars = static_cast<const char16_t*>(a->real);
    std::uint64_t n = a->numel < buflen - 1u ? a->numel : buflen - 1u;
    for (std::uint64_t i = 0; i < n; ++i)
        buf[i] = chars[i] < 0x100 ? static_cast<char>(chars[i]) : '?';
    buf[n] = '\0';
    return n == a->numel ? 0 : 1;
}

char* yxArrayToString(const yxArray* a) {
    if (!isCString(a)) return nullptr;
    const auto* chars = static_cast<const char16_t*>(a->real);
    std::string utf8;
    for (std::uint64_t i = 0; i < a->numel; ++i) {
        char32_t c = chars[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < a->numel && chars[i + 1] >= 0xDC00 &&
            chars[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (chars[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else if (c < 0x800) {
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            utf8 += static_cast<char>(0xE0 | (c >> 12));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            utf8 += static_cast<char>(0xF0 | (c >> 18));
            utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    auto* out = static_cast<char*>(yxCalloc(utf8.size() + 1, 1));
    std::memcpy(out, utf8.c_str(), utf8.size() + 1);
    return out;
}

bool yxIsFinite(double x) { return std::isfinite(x); }

// ---- module-facing creation ----

yxArray* yxCreateNumericMatrix(yxSize m, yxSize n, yxClassID cls, yxComplexity cplx) {
    yxSize dims[2] = {m, n};
    return yxCreateNumericArray(2, dims, cls, cplx);
}

yxArray* yxCreateNumericArray(yxSize ndims, const yxSize* dims, yxClassID cls, yxComplexity cplx) {
    if (!yx::host::isNumericClass(cls))
        raise("yx:host:BadArgument",
              "yxCreateNumericArray: class " + std::to_string(cls) + " is not numeric.");
    std::vector<std::uint64_t> d(dims, dims + ndims);
    return yx::host::createArray(cls, d, cplx == yxCOMPLEX && cls != yxLOGICAL_CLASS);
}

yxArray* yxCreateCellMatrix(yxSize m, yxSize n) { return yx::host::createCell({m, n}); }

void yxSetCell(yxArray* cell, yxSize index, yxArray* value) {
    if (!cell || cell->cls != yxCELL_CLASS)
        raise("yx:host:BadArgument", "yxSetCell: the target is not a cell array.");
    if (index >= cell->cells.size())
        raise("yx:host:BadArgument", "yxSetCell: index " + std::to_string(index) +
                                         " is outside a cell array of " +
                                         std::to_string(cell->cells.size()) + " elements.");
    if (value == cell) raise("yx:host:BadArgument", "yxSetCell: a cell cannot hold itself.");
    yx::host::destroyArray(cell->cells[index]);
    cell->cells[index] = value;
    if (auto* ctx = currentCall()) ctx->arrays.erase(value);
}
