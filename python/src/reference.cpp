// yx._yx.Reference: a prepared reference of proxima's engine (proxima/engine/reference.h) for
// the Python index and estimators, which search the same points many times. The points are
// borrowed from the caller's arrays (kept alive here), prepared once with the GIL released, and
// their prepared arrays can be exported and adopted again (from memory-mapped files, say).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <tbb/task_group.h>

#include "proxima/engine/reference.h"
#include "proxima/entry/codes.h"
#include "proxima/entry/reference_api.h"
#include "stoppable.h"

namespace py = pybind11;
namespace qp = quant::proxima;

namespace {

// Cancels the task group of a running search once its stop function says so. One thread for
// the process, asleep while no search is armed, so that a search pays no thread of its own.
class StopWatcher {
public:
    // The watcher is built on the first call and never deleted, since its detached thread may be
    // waiting on its members for as long as the process lives.
    static StopWatcher& get() {
        // The initializer of a local static runs once even when several threads get here together,
        // so a single fork handler is registered and a single watcher exists.
        static StopWatcher* w = [] {
            ::pthread_atfork(nullptr, nullptr, [] { forked_ = true; });
            // Allocated on the heap so that no static destructor can destroy the mutex and the
            // condition variable under the detached thread at exit.
            return new StopWatcher;
        }();
        return *w;
    }

    // Watches stopped() for ctx while the returned guard lives.
    class Armed {
    public:
        // Publishes ctx and stopped to the watcher as bare pointers, so both must outlive this
        // guard. start() runs under the mutex: a new thread blocks in watch() until this
        // constructor lets go and then finds ctx_ already set. The notification is for a thread
        // that was asleep from an earlier search.
        Armed(tbb::task_group_context& ctx, const std::function<bool()>& stopped) {
            StopWatcher& w = get();
            std::lock_guard<std::mutex> lock(w.mutex_);
            w.start();
            w.ctx_ = &ctx;
            w.stopped_ = &stopped;
            w.wake_.notify_one();
        }
        // Taking the mutex waits out a look in progress, because watch() calls the stop function
        // and cancels with it held. Once the destructor returns, the watcher holds no pointer to
        // this search, whose context and function may then be destroyed. No notification is
        // needed: the timed wait runs out, finds ctx_ null and becomes a sleep.
        ~Armed() {
            StopWatcher& w = get();
            std::lock_guard<std::mutex> lock(w.mutex_);
            w.ctx_ = nullptr;
            w.stopped_ = nullptr;
        }
        // A copy would disarm the watcher when it died, while the first guard's search was still
        // running.
        Armed(const Armed&) = delete;
        Armed& operator=(const Armed&) = delete;
    };

private:
    // Called with mutex_ held, which guards running_ and the start of the thread. A forked child
    // inherits running_ as true but not the thread itself, as fork copies only the calling thread.
    // So forked_, set by the fork handler in the child, forces a new thread there, while the
    // parent keeps its own.
    void start() {
        if (running_ && !forked_) return;
        forked_ = false;
        std::thread([this] { watch(); }).detach();
        running_ = true;
    }

    // Holds mutex_ except while waiting, so ctx_ and stopped_ are read as a pair and cannot be
    // withdrawn during a look. ctx_ is tested before each wait, so an arming that happened before
    // the thread first took the mutex isn't missed, and a spurious wake-up only costs another
    // round.
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (!ctx_) {
                wake_.wait(lock);
                continue;
            }
            // The stop function runs on this thread, not on the one that searches. After a cancel
            // ctx_ is cleared, so the loop goes back to sleep and doesn't cancel the same group
            // again; the guard clears it once more without harm.
            if ((*stopped_)()) {
                ctx_->cancel_group_execution();
                ctx_ = nullptr;
                continue;
            }
            // While armed, the loop looks about every 2 ms: a search of 100 ms gets some 50 looks,
            // and a stop is noticed within roughly one interval. The wait also releases the mutex,
            // without which the guard's destructor could not disarm.
            wake_.wait_for(lock, std::chrono::milliseconds(2));
        }
    }

    // Static because the fork handler is a captureless function and has no watcher to reach. It is
    // written in the child only and reset by start().
    static inline bool forked_ = false;
    bool running_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    // Null means that nothing is armed. Both pointers borrow from the running search and are read
    // and written under mutex_.
    tbb::task_group_context* ctx_ = nullptr;
    const std::function<bool()>* stopped_ = nullptr;
};

// Runs work() (which returns false when it saw a stop) with the GIL released, stoppable by
// Ctrl-C from the main thread as module calls are. With the GIL held.
void runSearch(const std::function<bool()>& work) {
    // The work runs in a task group with a context of its own, so a cancel reaches the TBB tasks
    // started beneath it and leaves other searches alone. The context and the group are declared
    // before the guard, so the guard is gone before either is destroyed, and run_and_wait has
    // returned by then. An empty stop function means there is nothing to poll, and the watcher
    // isn't involved.
    yx::front::runStoppable([&](const std::function<bool()>& stopped) {
        tbb::task_group_context ctx;
        tbb::task_group group(ctx);
        if (stopped) {
            StopWatcher::Armed armed(ctx, stopped);
            group.run_and_wait([&] { work(); });
        } else {
            group.run_and_wait([&] { work(); });
        }
    });
}

// The keys of a state dict. blocks() writes them and addPrepared() reads them by the same
// spelling, so a new array needs its name here and in both methods; addPrepared() refuses a key
// that isn't listed.
constexpr const char* kStateNames[] = {"centre", "terms", "slack", "steps", "panels", "nan_flags"};

template <class T>
py::dtype dtypeOf() {
    return py::dtype::of<T>();
}

// The points of one block and what keeps them alive.
struct BlockOwner {
    py::object points;  // the array the block's points lie in
    py::dict adopted;   // the state arrays given to add_prepared, or empty
};

// Holds one engine reference in the precision of the dtype, and beside it the Python objects whose
// memory that reference borrows. owners_[i] belongs to the engine's block i, so both must change
// together under the exclusive lock. Code, dtype, d and arg are fixed by the constructor, which is
// why reset() can build an equal reference from them.
class PyReference {
public:
    // The order matters: readArg() checks shapes and dtype against d_ and dtype_, and fresh()
    // passes on the argument that readArg() stored. A throw at any step leaves no object behind.
    PyReference(const std::string& code, const py::object& dtype, py::ssize_t d,
                const py::object& arg)
        : code_(code) {
        dtype_ = py::dtype::from_args(dtype);
        if (!dtype_.is(dtypeOf<float>()) && !dtype_.equal(dtypeOf<float>()) &&
            !dtype_.equal(dtypeOf<double>()))
            throw py::type_error("dtype must be float32 or float64, not " +
                                 py::str(dtype_).cast<std::string>());
        // From here on this flag alone decides which of the two engine pointers is used; the other
        // one stays null.
        single_ = dtype_.equal(dtypeOf<float>());
        // d < 1 is tested first, since a negative d would turn into a huge unsigned value in the
        // second test. The upper bound comes before the narrowing to yxSize.
        if (d < 1 || static_cast<std::uint64_t>(d) > qp::kBlockElementLimit)
            throw py::value_error("d must be from 1 to 2**32 - 1, not " + std::to_string(d));
        d_ = static_cast<yxSize>(d);
        const qp::MetricCode& row = qp::metricCode(code.c_str());
        // "ip" is accepted apart from the metric table, and its argument kind is fixed to None
        // below instead of being taken from the row. Any other code must have a row with a family.
        if (code != "ip" && row.family == qp::Family::None) {
            std::string names;
            for (const qp::MetricCode& m : qp::kMetricCodes)
                names += std::string("'") + m.code + "', ";
            throw py::value_error("code must be one of " + names + "or 'ip', not '" + code + "'");
        }
        const qp::ArgKind kind = code == "ip" ? qp::ArgKind::None : row.arg;
        readArg(kind, arg);
        fresh();
    }

    // An array without rows adds no block and no owner, and doesn't wait for the lock. Otherwise
    // the engine reads the caller's memory in place, so the array must not be changed while the
    // reference holds it.
    void add(const py::object& points) {
        const py::array a = pointsOf(points, "points");
        const std::uint64_t n = static_cast<std::uint64_t>(a.shape(0));
        if (n == 0) return;
        const auto lock = exclusive();
        // Counted under the exclusive lock, so the blocks found beyond this number after the add
        // are those of this call.
        const std::size_t before = blockCount();
        {
            py::gil_scoped_release nogil;
            // Runs without the GIL, so the lambda may touch no Python object; the data pointer is
            // all it gets.
            withRef([&](auto& ref, auto* data) { ref.add(data, n); }, a.data());
        }
        // The engine may split one array into several blocks. With 2 blocks before and 5 after,
        // three owners are appended, each holding the same whole array; blocks() works out which
        // part is whose. This waits until the GIL is back, because copying the array handle
        // changes a Python reference count.
        for (std::size_t b = before; b < blockCount(); ++b) owners_.push_back({a, py::dict()});
    }

    // Adopts one block whose preparation was done earlier. Unknown names are refused before the
    // lock is taken and before the engine is touched, so a misspelt key fails instead of being
    // ignored. With no rows the call adds nothing, whatever valid keys the state has.
    void addPrepared(const py::object& points, const py::dict& state) {
        const py::array a = pointsOf(points, "points");
        const py::ssize_t n = a.shape(0);
        for (const auto& item : state) {
            const std::string name = py::str(item.first);
            if (std::find_if(std::begin(kStateNames), std::end(kStateNames),
                             [&](const char* s) { return name == s; }) == std::end(kStateNames))
                throw py::value_error("unknown state array '" + name + "'");
        }
        if (n == 0) return;
        const auto lock = exclusive();
        withRef(
            [&](auto& ref, auto* data) {
                using T = std::remove_cv_t<std::remove_pointer_t<decltype(data)>>;
                // The block is filled with borrowed pointers. stateArray() throws on a missing or
                // unfit array, and since adopt() comes last, such a failure leaves the engine and
                // owners_ as they were.
                qp::PreparedBlock<T> b;
                b.x = data;
                b.n = static_cast<yxSize>(n);
                // The five estimate arrays go together: if one is present, each of the others is
                // required too. With none of them, the block is handed over without estimates.
                const bool some = state.contains("terms") || state.contains("centre") ||
                                  state.contains("slack") || state.contains("steps") ||
                                  state.contains("panels");
                if (some) {
                    // The expected lengths come from this reference and the row count, not from
                    // the given arrays, so a state prepared for another layout is refused. terms,
                    // slack and steps are as long as the padded column count, which may exceed n;
                    // centre has d values.
                    const std::size_t cols = ref.paddedColumns(b.n);
                    b.estimated = true;
                    b.paddedColumns = cols;
                    b.panelValues = ref.panelValues(b.n);
                    b.estimates.centre = stateArray<T>(state, "centre", d_);
                    b.estimates.terms = stateArray<float>(state, "terms", cols);
                    b.estimates.slack = stateArray<std::int32_t>(state, "slack", cols);
                    b.estimates.steps = stateArray<float>(state, "steps", cols);
                    b.estimates.panels = stateArray<std::int16_t>(state, "panels", b.panelValues);
                }
                // NaN flags depend on the reference, not on the estimates: where it keeps them,
                // they are required even in an otherwise empty state, and where it doesn't, giving
                // them is an error.
                if (ref.hasNaNFlags())
                    b.nanFlags = stateArray<T>(state, "nan_flags", b.n);
                else if (state.contains("nan_flags"))
                    throw py::value_error("code '" + code_ + "' keeps no NaN flags");
                ref.adopt(b);
            },
            a.data());
        owners_.push_back({a, state});
    }

    // Builds a (points, state) pair for each block in engine order, in the form that addPrepared()
    // takes. The null float pointer passed to withRef() is never read; it serves only to pick the
    // type T, and withRef() casts it to the reference's own precision.
    py::list blocks() const {
        const auto lock = shared();
        py::list out;
        withRef(
            [&](auto& ref, auto* data) {
                using T = std::remove_cv_t<std::remove_pointer_t<decltype(data)>>;
                for (std::size_t i = 0; i < ref.blockCount(); ++i) {
                    // The same index is used for the engine's block and its owner, which the
                    // shared lock keeps in step.
                    const qp::PreparedBlock<T> b = ref.block(i);
                    const BlockOwner& owner = owners_[i];
                    const py::array whole = owner.points.cast<py::array>();
                    // An offset in values, not rows, into the array the caller gave. For d = 3, a
                    // block that starts at row 4 of its array has first = 12.
                    const std::size_t first =
                        static_cast<std::size_t>(b.x - static_cast<const T*>(whole.data()));
                    // With a base object numpy copies nothing: the rows are a view into the
                    // caller's array, and the base keeps that array alive even after reset().
                    py::array points(dtype_, {py::ssize_t(b.n), py::ssize_t(d_)},
                                     {py::ssize_t(d_ * sizeof(T)), py::ssize_t(sizeof(T))},
                                     static_cast<const T*>(whole.data()) + first, owner.points);
                    readOnly(points);
                    py::dict state;
                    // A block that came with state arrays returns those same arrays in a new dict,
                    // so changing the returned dict leaves the stored one alone. Otherwise the
                    // arrays are the engine's own memory, and each view needs the keeper as its
                    // base to outlive a reset.
                    if (owner.adopted.size() > 0) {
                        for (const auto& item : owner.adopted) state[item.first] = item.second;
                    } else {
                        const py::object keep = keeper();
                        if (b.estimated) {
                            state["centre"] = view(b.estimates.centre, d_, keep);
                            state["terms"] = view(b.estimates.terms, b.paddedColumns, keep);
                            state["slack"] = view(b.estimates.slack, b.paddedColumns, keep);
                            state["steps"] = view(b.estimates.steps, b.paddedColumns, keep);
                            state["panels"] = view(b.estimates.panels, b.panelValues, keep);
                        }
                        if (b.nanFlags) state["nan_flags"] = view(b.nanFlags, b.n, keep);
                    }
                    out.append(py::make_tuple(points, state));
                }
            },
            static_cast<const float*>(nullptr));
        return out;
    }

    // Finds k rows for each query and writes them straight into the numpy results. An empty
    // reference refuses every k, since k may not exceed the total; no queries give two arrays of
    // shape (0, k).
    py::tuple search(const py::object& queries, py::ssize_t k, bool largest) const {
        const py::array q = pointsOf(queries, "queries");
        const auto lock = shared();
        // Read under the lock that is then kept through the search, so the total that k is checked
        // against cannot change before the engine runs. size() is used because ntotal() would take
        // the shared lock a second time.
        const std::uint64_t total = size();
        if (k < 1 || static_cast<std::uint64_t>(k) > total || k > py::ssize_t(kMaxK))
            throw py::value_error("k must be from 1 to ntotal (" + std::to_string(total) +
                                  "), not " + std::to_string(k));
        const py::ssize_t m = q.shape(0);
        // The results are allocated and their pointers taken while the GIL is held; the search
        // itself runs without it and sees only raw memory.
        py::array dist(dtype_, {m, k});
        py::array_t<std::int64_t> rows({m, k});
        std::int64_t* rowData = rows.mutable_data();
        const auto kk = static_cast<yxSize>(k);
        withRef(
            [&](auto& ref, auto* y) {
                using T = std::remove_cv_t<std::remove_pointer_t<decltype(y)>>;
                T* out = static_cast<T*>(dist.mutable_data());
                runSearch([&] {
                    // Queries go to the engine in chunks whose count fits yxSize. For m = 2^30 + 5
                    // the first chunk has 2^30 queries and the second has 5.
                    for (py::ssize_t i0 = 0; i0 < m; i0 += kQueryChunk) {
                        const auto mc = static_cast<yxSize>(std::min(kQueryChunk, m - i0));
                        // Widened before multiplying: the second chunk with k = 8 starts at 2^30 *
                        // 8 = 2^33, which 32 bits cannot hold.
                        const std::size_t at = std::size_t(i0) * kk;
                        if (!ref.search(y + std::size_t(i0) * d_, mc, kk, largest, out + at,
                                        rowData + at))
                            return false;
                    }
                    return true;
                });
            },
            q.data());
        return py::make_tuple(dist, rows);
    }

    // The number of hits isn't known beforehand, so they are first gathered in one list per query
    // and then copied into flat arrays with a vector of limits.
    py::tuple rangeSearch(const py::object& queries, double radius) const {
        const py::array q = pointsOf(queries, "queries");
        // radius != radius holds for NaN alone. A negative radius is a legitimate threshold for
        // "ip", whose values can be negative, and is refused for the other codes.
        if (radius != radius || (code_ != "ip" && radius < 0))
            throw py::value_error(code_ == "ip"
                                      ? "radius must be a number, not NaN"
                                      : "radius must be 0 or more, not " + std::to_string(radius));
        const auto lock = shared();
        const py::ssize_t m = q.shape(0);
        py::array_t<std::int64_t> lims(m + 1);
        py::object dist, rows;
        withRef(
            [&](auto& ref, auto* y) {
                using T = std::remove_cv_t<std::remove_pointer_t<decltype(y)>>;
                // One list per query, allocated outside the work so that the results survive it.
                // With a float reference the radius is rounded to float before it is compared.
                std::vector<std::vector<qp::idxDistProxima<T, std::uint64_t>>> lists(m);
                runSearch([&] {
                    std::vector<std::vector<qp::idxDistProxima<T, std::uint64_t>>> part;
                    for (py::ssize_t i0 = 0; i0 < m; i0 += kQueryChunk) {
                        const auto mc = static_cast<yxSize>(std::min(kQueryChunk, m - i0));
                        if (!ref.rangeSearch(y + std::size_t(i0) * d_, mc, static_cast<T>(radius),
                                             part))
                            return false;
                        // The chunk's lists are moved, not copied, to the places of their queries:
                        // entry 0 of part goes to lists[i0]. This leaves part to be filled again
                        // by the next chunk.
                        std::move(part.begin(), part.end(), lists.begin() + i0);
                    }
                    return true;
                });
                // The GIL is held again from here, which creating the two arrays requires. The
                // limits are running sums of the list sizes: lists of 2, 0 and 3 hits give 0, 2,
                // 2, 5, so query 1 has the empty range 2:2 and l[m] = 5 is the length of both
                // arrays. Without queries, lims is just [0].
                std::int64_t* l = lims.mutable_data();
                l[0] = 0;
                for (py::ssize_t i = 0; i < m; ++i)
                    l[i + 1] = l[i] + static_cast<std::int64_t>(lists[i].size());
                py::array_t<T> d(l[m]);
                py::array_t<std::int64_t> r(l[m]);
                T* dd = d.mutable_data();
                std::int64_t* rr = r.mutable_data();
                for (py::ssize_t i = 0; i < m; ++i)
                    for (std::size_t e = 0; e < lists[i].size(); ++e) {
                        dd[l[i] + e] = lists[i][e].dist;
                        rr[l[i] + e] = static_cast<std::int64_t>(lists[i][e].idx);
                    }
                dist = d;
                rows = r;
            },
            q.data());
        return py::make_tuple(lims, dist, rows);
    }

    // The engine reference is replaced before the owners are cleared, so the caller's arrays are
    // still held while the old reference goes away. If building the new one throws, the old
    // reference and its owners both remain.
    void reset() {
        const auto lock = exclusive();
        fresh();
        owners_.clear();
    }

    // Waits for a running add or reset, and may be called while searches run.
    std::uint64_t ntotal() const {
        const auto lock = shared();
        return size();
    }
    yxSize d() const { return d_; }
    py::dtype dtype() const { return dtype_; }
    const std::string& code() const { return code_; }

private:
    // Query rows per engine call, and the largest k: within the engine's 32-bit sizes.
    static constexpr py::ssize_t kQueryChunk = py::ssize_t(1) << 30;
    static constexpr std::uint64_t kMaxK = (std::uint64_t(1) << 31) - 1;

    // A search shares the reference with other searches, and a change (add, reset) has it
    // alone. The lock is only ever waited for with the GIL released: a holder may need the GIL
    // (to keep the points' arrays), and a thread that waited with it would block that holder.
    std::shared_lock<std::shared_mutex> shared() const {
        // The lock is built before nogil is destroyed, so the method returns with both the lock
        // and the GIL held. A caller that works without the GIL must release it again itself.
        py::gil_scoped_release nogil;
        return std::shared_lock<std::shared_mutex>(mutex_);
    }
    std::unique_lock<std::shared_mutex> exclusive() const {
        py::gil_scoped_release nogil;
        return std::unique_lock<std::shared_mutex>(mutex_);
    }

    // Takes no lock, as does blockCount() below: callers already hold one, and locking a
    // shared_mutex twice in one thread is undefined.
    std::uint64_t size() const { return single_ ? singleRef_->size() : doubleRef_->size(); }

    std::size_t blockCount() const {
        return single_ ? singleRef_->blockCount() : doubleRef_->blockCount();
    }

    // f(reference, data as const T*) in the reference's precision.
    template <class F>
    void withRef(F&& f, const void* data) const {
        // Both branches are compiled, so f must be generic and work for float and double. The
        // engine reference is passed as non-const even from const methods, because a shared_ptr's
        // constness doesn't extend to what it points to; the lock, not the type, tells readers
        // from writers.
        if (single_)
            f(*singleRef_, static_cast<const float*>(data));
        else
            f(*doubleRef_, static_cast<const double*>(data));
    }

    // A new engine reference: arrays exported from the old one stay valid (they keep it alive).
    void fresh() {
        // Assigning drops this object's share of the old reference. Callers other than the
        // constructor must hold the exclusive lock, since a search uses the pointer without a
        // share of its own.
        if (single_)
            singleRef_ =
                qp::makeReference<float>(code_, d_, static_cast<const float*>(argData_), exponent_);
        else
            doubleRef_ = qp::makeReference<double>(code_, d_, static_cast<const double*>(argData_),
                                                   exponent_);
    }

    // An object that keeps the current engine reference alive (the base of exported views).
    py::object keeper() const {
        // The capsule owns a heap copy of the shared_ptr and deletes it when the last view lets
        // go. So a view exported before reset() keeps the old engine object, and with it the
        // memory it shows, until the view itself is freed.
        if (single_) {
            auto* keep = new std::shared_ptr<qp::AnyReference<float>>(singleRef_);
            return py::capsule(keep, [](void* p) {
                delete static_cast<std::shared_ptr<qp::AnyReference<float>>*>(p);
            });
        }
        auto* keep = new std::shared_ptr<qp::AnyReference<double>>(doubleRef_);
        return py::capsule(keep, [](void* p) {
            delete static_cast<std::shared_ptr<qp::AnyReference<double>>*>(p);
        });
    }

    template <class X>
    static py::array view(const X* data, std::size_t n, const py::object& base) {
        // The base makes numpy wrap the memory instead of copying it. Such an array over a capsule
        // starts out writeable, so the flag has to be cleared to keep Python code from changing
        // data the engine still uses.
        py::array a(py::dtype::of<X>(), {py::ssize_t(n)}, {py::ssize_t(sizeof(X))}, data, base);
        readOnly(a);
        return a;
    }
    static void readOnly(py::array& a) { a.attr("flags").attr("writeable") = false; }

    // Checks arg against the kind the code expects and stores it in exponent_ or arg_ and
    // argData_. Fields the kind doesn't use keep their defaults, 0 and null, and fresh() passes
    // them on as they are.
    void readArg(qp::ArgKind kind, const py::object& arg) {
        switch (kind) {
            case qp::ArgKind::None:
                if (!arg.is_none())
                    throw py::value_error("code '" + code_ + "' takes no arg, not " +
                                          py::repr(arg).cast<std::string>());
                return;
            case qp::ArgKind::Exponent:
                if (arg.is_none()) throw py::type_error("code 'min' takes its exponent as arg");
                exponent_ = py::float_(arg).cast<double>();  // TypeError for a non-number
                return;
            case qp::ArgKind::Weights:
            case qp::ArgKind::Matrix: {
                // Weighted minkowski ("wmi") takes its weights and its exponent: (w, p).
                if (code_ == "wmi" && py::isinstance<py::tuple>(arg) && py::len(arg) == 2) {
                    // The exponent is taken from the pair, and the weights then go through this
                    // method again, so they get the same dtype and shape checks as a plain array.
                    exponent_ = py::float_(arg[py::int_(1)]).cast<double>();
                    return readArg(kind, arg[py::int_(0)]);
                }
                if (!py::isinstance<py::array>(arg))
                    throw py::type_error("code '" + code_ +
                                         "' takes its arg as an array of the dtype");
                const py::array a = arg.cast<py::array>();
                if (!a.dtype().equal(dtype_))
                    throw py::type_error("arg must be of the dtype " +
                                         py::str(dtype_).cast<std::string>() + ", not " +
                                         py::str(a.dtype()).cast<std::string>());
                const bool weights = kind == qp::ArgKind::Weights;
                // The dimension count is tested first, because asking a 1-D array for shape(1)
                // would raise an index error instead of the message below.
                const bool fits = weights ? a.ndim() == 1 && a.shape(0) == py::ssize_t(d_)
                                          : a.ndim() == 2 && a.shape(0) == py::ssize_t(d_) &&
                                                a.shape(1) == py::ssize_t(d_);
                if (!fits)
                    throw py::value_error(std::string("arg must be of shape ") +
                                          (weights ? "(d,)" : "(d, d)") +
                                          " for d = " + std::to_string(d_));
                // The module reads a matrix by columns, as the host lays out a 2-D array.
                arg_ = py::module_::import("numpy").attr("asfortranarray")(a);
                // The pointer leads into arg_, so arg_ must live as long as engine references are
                // built from it.
                argData_ = arg_.cast<py::array>().data();
                return;
            }
        }
    }

    // Checks without converting: a converted array would be a hidden copy, while the engine is
    // meant to borrow the caller's memory. C order is required because rows are addressed as data
    // + i * d.
    py::array pointsOf(const py::object& o, const char* what) const {
        if (!py::isinstance<py::array>(o))
            throw py::type_error(std::string(what) + " must be a numpy array");
        const py::array a = o.cast<py::array>();
        if (!a.dtype().equal(dtype_))
            throw py::type_error(std::string(what) + " must be of the dtype " +
                                 py::str(dtype_).cast<std::string>() + ", not " +
                                 py::str(a.dtype()).cast<std::string>());
        if (a.ndim() != 2 || a.shape(1) != py::ssize_t(d_))
            throw py::value_error(std::string(what) + " must be of shape (n, " +
                                  std::to_string(d_) + ")");
        if (!(a.flags() & py::array::c_style))
            throw py::value_error(std::string(what) + " must be C-contiguous");
        return a;
    }

    // Returns a pointer into the dict's own array and owns nothing. The exact length and
    // contiguity are checked because the engine receives only the pointer and cannot tell how many
    // values lie behind it.
    template <class X>
    static const X* stateArray(const py::dict& state, const char* name, std::size_t n) {
        if (!state.contains(name))
            throw py::value_error(std::string("the state has no '") + name + "' array");
        const py::object o = state[name];
        if (!py::isinstance<py::array>(o))
            throw py::type_error(std::string("state '") + name + "' must be a numpy array");
        const py::array a = o.cast<py::array>();
        if (!a.dtype().equal(py::dtype::of<X>()))
            throw py::type_error(std::string("state '") + name + "' must be of dtype " +
                                 py::str(py::dtype::of<X>()).cast<std::string>());
        if (a.ndim() != 1 || static_cast<std::size_t>(a.shape(0)) != n ||
            !(a.flags() & py::array::c_style))
            throw py::value_error(std::string("state '") + name +
                                  "' must be a contiguous array of " + std::to_string(n) +
                                  " values");
        return static_cast<const X*>(a.data());
    }

    std::string code_;
    py::dtype dtype_;
    bool single_ = false;
    yxSize d_ = 0;
    py::object arg_ = py::none();
    const void* argData_ = nullptr;
    double exponent_ = 0;
    std::shared_ptr<qp::AnyReference<float>> singleRef_;
    std::shared_ptr<qp::AnyReference<double>> doubleRef_;
    std::vector<BlockOwner> owners_;  // one per block
    // Mutable so that const methods can lock it. It guards the engine pointers and owners_; the
    // fields set only by the constructor are read without it.
    mutable std::shared_mutex mutex_;
};

}  // namespace

// The argument names given here are the keywords Python callers use, so renaming one breaks them.
// Errors thrown as value_error and type_error arrive as ValueError and TypeError.
void defineReference(py::module_& m) {
    using py::arg;
    py::class_<PyReference>(m, "Reference",
                            "Points prepared once for many exact nearest-K and radius searches.")
        .def(py::init<const std::string&, const py::object&, py::ssize_t, const py::object&>(),
             arg("code"), arg("dtype"), arg("d"), arg("arg") = py::none())
        .def("add", &PyReference::add, arg("points"),
             "Adds the rows of an (n, d) C-contiguous array of the dtype (borrowed, not copied).")
        .def("add_prepared", &PyReference::addPrepared, arg("points"), arg("state"),
             "Adds one block with the prepared arrays that blocks() exported for it.")
        .def("blocks", &PyReference::blocks,
             "Each block's points and prepared arrays (read-only views).")
        .def("search", &PyReference::search, arg("queries"), arg("k"), arg("largest") = false,
             "(D, I) of shape (m, k): each query's k nearest (farthest) rows.")
        .def("range_search", &PyReference::rangeSearch, arg("queries"), arg("radius"),
             "(lims, D, I): each query's rows within the radius, at lims[q]:lims[q + 1].")
        .def("reset", &PyReference::reset, "Removes every point.")
        .def_property_readonly("ntotal", &PyReference::ntotal)
        .def_property_readonly("d", &PyReference::d)
        .def_property_readonly("dtype", &PyReference::dtype)
        .def_property_readonly("code", &PyReference::code);
    // These settings are functions of the module, not methods, so they apply to no particular
    // Reference. Fewer rows per block make add() split an array into more blocks, and so blocks()
    // return more entries.
    m.def("set_reference_block_rows", &qp::setReferenceBlockRows, arg("rows"),
          "Lowers the rows per block of new blocks (0 restores the 32-bit limits).");
    m.def("reference_block_rows", &qp::referenceBlockRowsSetting);
    m.def("set_reference_ranges", &qp::setReferenceRanges, arg("ranges"),
          "Forces the column ranges per block of every search (0: chosen by the search).");
    m.def("reference_ranges", &qp::referenceRangesSetting);
}
