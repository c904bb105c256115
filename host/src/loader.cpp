// Module loader: finds a module on the search path, opens it once and calls its yxeFunction
// with the host's call boundary around it.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

#include <oneapi/tbb/task_group.h>

#include "fl/except.h"
#include "internal.h"
#include "yx/ext.h"
#include "yx/host.h"

namespace yx { namespace host {

namespace {

std::mutex gMutex;
std::vector<std::string> gFolders;
// Opened modules by the canonical path of their file, so that two names for one file are one
// module, and by each absolute path that named one (resolveModule makes relative names absolute,
// so a relative name cannot stand for another file after a change of folder); a path keeps the
// module it first named. They stay open for the life of the process: unloading a library whose
// code may still be referenced by a task scheduler's threads is not worth the risk.
std::map<std::string, yxeFunctionType*> gModules;

bool isFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Paths become C strings for stat and dlopen, which would end them at a NUL.
void refuseNul(const std::string& text, const std::string& what) {
    if (text.find('\0') != std::string::npos)
        throw Error("yx:host:BadArgument", what + " cannot hold a NUL character.");
}

// The path against the current folder; empty when a relative path meets an unknown folder.
std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    return cwd ? std::string(cwd.get()) + "/" + path : std::string();
}

std::string canonical(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : path;
}

// The folders of YX_PATH, read once and made absolute against the folder current then.
const std::vector<std::string>& pathFolders() {
    static const std::vector<std::string> folders = [] {
        std::vector<std::string> found;
        const char* env = std::getenv("YX_PATH");
        const std::string s = env ? env : "";
        std::size_t start = 0;
        while (start < s.size()) {
            std::size_t end = std::min(s.find(':', start), s.size());
            std::string folder = absolute(s.substr(start, end - start));
            if (end > start && !folder.empty()) found.push_back(folder);
            start = end + 1;
        }
        return found;
    }();
    return folders;
}

yxeFunctionType* entryPoint(const std::string& found) {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        auto it = gModules.find(found);
        if (it != gModules.end()) return it->second;
    }
    // Finding the canonical path takes a system call for each part of the path: once per path.
    const std::string path = canonical(found);
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gModules.find(path);
    if (it != gModules.end()) {
        gModules.emplace(found, it->second);
        return it->second;
    }
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        throw Error("yx:host:ModuleLoadFailed", "The module " + found + " could not be loaded: " +
                                                    (why ? why : "unknown reason"));
    }
    void* sym = ::dlsym(handle, "yxeFunction");
    if (!sym) {
        ::dlclose(handle);
        throw Error("yx:host:NoEntryPoint", "The library " + found + " has no yxeFunction.");
    }
    auto* fn = reinterpret_cast<yxeFunctionType*>(sym);
    gModules.emplace(path, fn);
    gModules.emplace(found, fn);
    return fn;
}

// Releases what a call left behind and counts it.
void reclaim(detail::CallContext& ctx) {
    auto& c = detail::counters();
    while (!ctx.arrays.empty()) {
        yxArray* a = *ctx.arrays.begin();
        ctx.arrays.erase(ctx.arrays.begin());
        destroyArray(a);
        c.reclaimedArrays.fetch_add(1, std::memory_order_relaxed);
    }
    for (void* p : ctx.blocks) {
        detail::freeBlockRaw(p);
        c.reclaimedBlocks.fetch_add(1, std::memory_order_relaxed);
    }
    ctx.blocks.clear();
}

}  // namespace

CallStop::CallStop() = default;
CallStop::~CallStop() = default;

void CallStop::request() {
    std::lock_guard<std::mutex> lock(mutex_);
    requested_ = true;
    if (running_) static_cast<tbb::task_group_context*>(running_)->cancel_group_execution();
}

bool CallStop::requested() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
}

// A call's side of its stop: the stop sees the call's context from when the module starts until
// it has returned.
struct detail::StopAccess {
    // False when the stop came first: the module must not run.
    static bool enter(CallStop* stop, tbb::task_group_context& tasks) {
        if (!stop) return true;
        std::lock_guard<std::mutex> lock(stop->mutex_);
        if (stop->requested_) return false;
        stop->running_ = &tasks;
        return true;
    }
    // Whether the stop was requested while the module ran.
    static bool leave(CallStop* stop) {
        if (!stop) return false;
        std::lock_guard<std::mutex> lock(stop->mutex_);
        stop->running_ = nullptr;
        return stop->requested_;
    }
};

void addModuleFolder(const std::string& folder) {
    refuseNul(folder, "A module folder");
    pathFolders();  // YX_PATH is read no later than the first folder is added
    const std::string abs = absolute(folder);
    if (abs.empty()) throw Error("yx:host:BadArgument", "The current folder is unknown.");
    std::lock_guard<std::mutex> lock(gMutex);
    for (const auto& f : gFolders)
        if (f == abs) return;
    gFolders.push_back(abs);
}

std::vector<std::string> moduleSearchPath() {
    std::vector<std::string> path;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        path = gFolders;
    }
    const auto& env = pathFolders();
    path.insert(path.end(), env.begin(), env.end());
    return path;
}

std::string resolveModule(const std::string& nameOrPath) {
    refuseNul(nameOrPath, "A module name");
    if (nameOrPath.find('/') != std::string::npos) {
        if (isFile(nameOrPath)) {
            const std::string abs = absolute(nameOrPath);
            return abs.empty() ? nameOrPath : abs;
        }
        throw Error("yx:host:ModuleNotFound", "No module file at " + nameOrPath + ".");
    }
    if (!nameOrPath.empty()) {
        for (const auto& folder : moduleSearchPath()) {
            std::string candidate = folder + "/" + nameOrPath + ".so";
            if (isFile(candidate)) return candidate;
        }
    }
    throw Error("yx:host:ModuleNotFound",
                "No module named '" + nameOrPath + "' on the module search path.");
}

static_assert(std::is_same_v<ModuleEntry, yxeFunctionType*>, "host.h names the entry point's type");

ModuleEntry loadModule(const std::string& nameOrPath) {
    return entryPoint(resolveModule(nameOrPath));
}

std::vector<yxArray*> callModule(const std::string& nameOrPath, int nlhs,
                                 const std::vector<const yxArray*>& inputs, CallStop* stop) {
    if (nlhs < 0) throw Error("yx:host:BadArgument", "The number of outputs cannot be negative.");
    return callModule(loadModule(nameOrPath), nlhs, inputs, stop);
}

std::vector<yxArray*> callModule(ModuleEntry fn, int nlhs,
                                 const std::vector<const yxArray*>& inputs, CallStop* stop) {
    if (nlhs < 0) throw Error("yx:host:BadArgument", "The number of outputs cannot be negative.");
    if (!fn) throw Error("yx:host:BadArgument", "No module to call.");
    std::vector<yxArray*> out(static_cast<std::size_t>(nlhs < 1 ? 1 : nlhs), nullptr);
    std::vector<const yxArray*> in(inputs);

    detail::CallContext ctx;
    detail::CallContext* outer = detail::currentCall();
    detail::setCurrentCall(&ctx);
    std::string errId, errText;
    // The module runs in a task of the context, on this thread (run_and_wait executes it here).
    // Inside the task the context is bound, to the context of an enclosing call's task when a
    // module makes this call, so that call's stop reaches this one; only from then on can a
    // cancellation not be lost to the binding, which copies the parent's state.
    tbb::task_group_context tasks;
    tbb::task_group_status status = tbb::complete;
    bool stopped = false;
    try {
        tbb::task_group group(tasks);
        status = group.run_and_wait([&] {
            if (!detail::StopAccess::enter(stop, tasks)) {
                stopped = true;
                return;
            }
            struct Leave {
                CallStop* stop;
                bool& stopped;
                ~Leave() { stopped = detail::StopAccess::leave(stop); }
            } leave{stop, stopped};
            fn(nlhs, out.data(), static_cast<int>(in.size()), in.empty() ? nullptr : in.data());
        });
    } catch (const detail::Unwind& u) {
        errId = u.identifier;
        errText = u.message;
    } catch (const fl::except::IMsgIDException& e) {
        errId = e.getIdentifier();
        errText = e.GetUnicodeMessageTxt();
    } catch (const std::bad_alloc&) {
        errId = "yx:host:OutOfMemory";
        errText = "Out of memory during the module call.";
    } catch (const std::exception& e) {
        errId = "yx:host:UnhandledException";
        errText = std::string("The module ended with an unhandled exception: ") + e.what();
    } catch (...) {
        errId = "yx:host:UnhandledException";
        errText = "The module ended with an unhandled exception of an unknown type.";
    }
    detail::setCurrentCall(outer);
    // A stop outranks whatever the module made of its cut-short work. A context cancelled with
    // no stop and no error is an enclosing call's stop.
    if (stopped || (errId.empty() && status == tbb::canceled)) {
        errId = "yx:host:Interrupted";
        errText = "The module call was stopped.";
    }

    // A slot may only hold an array this call created and did not store anywhere else.
    for (auto& a : out) {
        if (!a) continue;
        if (ctx.arrays.erase(a) == 0) {
            a = nullptr;
            if (errId.empty()) {
                errId = "yx:host:BadOutput";
                errText = "The module stored an array it did not create, or stored one twice.";
            }
        }
    }
    reclaim(ctx);
    if (!errId.empty()) {
        for (auto* a : out) destroyArray(a);
        throw Error(errId, errText);
    }
    // Outputs handed to a calling module are its own, released with what it leaves behind.
    if (outer)
        for (auto* a : out)
            if (a) outer->arrays.insert(a);
    return out;
}

}}  // namespace yx::host
