// Sparse arrays made from their stored entries: the dense data that the host's arrays read as is
// made from the entries only when something reads it.
#include <new>
#include <string>

#include "internal.h"
#include "yx/host.h"

namespace yx { namespace host {

namespace detail {

namespace {

// The entries at each position added in their order to zero, as a dense matrix sums them.
void scatter(double* dense, std::uint64_t rows, const SparseEntries& e,
             const std::vector<double>& values) {
    for (std::size_t k = 0; k < values.size(); ++k)
        dense[e.rows[k] + std::uint64_t{e.cols[k]} * rows] += values[k];
}

}  // namespace

void ensureDense(const yxArray* a) {
    SparseEntries* e = a->entries.get();
    if (!e || e->dense.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(e->mutex);
    if (e->dense.load(std::memory_order_relaxed)) return;
    // The data is the array's own from now on; its pointers change only here, before any reader
    // has seen them.
    auto* owner = const_cast<yxArray*>(a);
    void* re = allocData(a->numel, sizeof(double));
    void* im = nullptr;
    if (e->complex) {
        try {
            im = allocData(a->numel, sizeof(double));
        } catch (...) {
            releaseBlock(re);
            throw;
        }
    }
    scatter(static_cast<double*>(re), a->dims[0], *e, e->re);
    if (im) scatter(static_cast<double*>(im), a->dims[0], *e, e->im);
    owner->real = re;
    owner->imag = im;
    e->dense.store(true, std::memory_order_release);
}

double firstEntry(const yxArray* a) {
    const SparseEntries& e = *a->entries;
    double v = 0.0;
    for (std::size_t k = 0; k < e.re.size(); ++k)
        if (e.rows[k] == 0 && e.cols[k] == 0) v += e.re[k];
    return v;
}

}  // namespace detail

yxArray* createSparse(std::uint64_t m, std::uint64_t n, std::uint64_t nnz,
                      const std::uint64_t* rows, const std::uint64_t* cols, const double* re,
                      const double* im) {
    const std::uint64_t dims[2] = {m, n};
    yxArray* a = detail::newShell(yxDOUBLE_CLASS, dims, 2);
    auto refuse = [&](const std::string& id, const std::string& text) {
        destroyArray(a);
        detail::raise(id, text);
    };
    for (std::uint64_t k = 0; k < nnz; ++k)
        if (rows[k] >= m || cols[k] >= n)
            refuse("yx:host:BadArgument",
                   "createSparse: entry " + std::to_string(k) + " at (" + std::to_string(rows[k]) +
                       ", " + std::to_string(cols[k]) + ") lies outside the " + std::to_string(m) +
                       "-by-" + std::to_string(n) + " array.");
    try {
        auto e = std::make_unique<detail::SparseEntries>();
        e->rows.resize(nnz);
        e->cols.resize(nnz);
        for (std::uint64_t k = 0; k < nnz; ++k) {
            e->rows[k] = static_cast<yxSize>(rows[k]);
            e->cols[k] = static_cast<yxSize>(cols[k]);
        }
        e->re.assign(re, re + nnz);
        if (im) e->im.assign(im, im + nnz);
        e->complex = im != nullptr;
        a->entries = std::move(e);
    } catch (const std::bad_alloc&) {
        refuse("yx:host:OutOfMemory", "Out of memory: the " + std::to_string(nnz) +
                                          " entries of a sparse array could not be stored.");
    }
    a->sparse = true;
    return a;
}

}}  // namespace yx::host
