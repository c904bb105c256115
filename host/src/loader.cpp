// Module loader: finds a module on the search path, opens it once and calls its yxeFunction
// with the host's call boundary around it.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

#include "fl/except.h"
#include "internal.h"
#include "yx/ext.h"
#include "yx/host.h"

namespace yx { namespace host {

namespace {

std::mutex gMutex;
std::vector<std::string> gFolders;
// Opened modules stay open for the life of the process: unloading a library whose code may
// still be referenced by a task scheduler's threads is not worth the risk.
std::map<std::string, yxeFunctionType*> gModules;

bool isFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

yxeFunctionType* entryPoint(const std::string& path) {
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gModules.find(path);
    if (it != gModules.end()) return it->second;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        throw Error("yx:host:ModuleLoadFailed",
                    "The module " + path + " could not be loaded: " + (why ? why : "unknown reason"));
    }
    void* sym = ::dlsym(handle, "yxeFunction");
    if (!sym) {
        ::dlclose(handle);
        throw Error("yx:host:NoEntryPoint", "The library " + path + " has no yxeFunction.");
    }
    auto* fn = reinterpret_cast<yxeFunctionType*>(sym);
    gModules.emplace(path, fn);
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

void addModuleFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(gMutex);
    for (const auto& f : gFolders)
        if (f == folder) return;
    gFolders.push_back(folder);
}

std::vector<std::string> moduleSearchPath() {
    std::vector<std::string> path;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        path = gFolders;
    }
    if (const char* env = std::getenv("YX_PATH")) {
        std::string s(env);
        std::size_t start = 0;
        while (start <= s.size()) {
            std::size_t end = s.find(':', start);
            if (end == std::string::npos) end = s.size();
            if (end > start) path.push_back(s.substr(start, end - start));
            start = end + 1;
        }
    }
    return path;
}

std::string resolveModule(const std::string& nameOrPath) {
    if (nameOrPath.find('/') != std::string::npos) {
        if (isFile(nameOrPath)) return nameOrPath;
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

std::vector<yxArray*> callModule(const std::string& nameOrPath, int nlhs,
                                 const std::vector<const yxArray*>& inputs) {
    if (nlhs < 0) throw Error("yx:host:BadArgument", "The number of outputs cannot be negative.");
    yxeFunctionType* fn = entryPoint(resolveModule(nameOrPath));
    std::vector<yxArray*> out(static_cast<std::size_t>(nlhs < 1 ? 1 : nlhs), nullptr);
    std::vector<const yxArray*> in(inputs);

    detail::CallContext ctx;
    detail::CallContext* outer = detail::currentCall();
    detail::setCurrentCall(&ctx);
    std::string errId, errText;
    try {
        fn(nlhs, out.data(), static_cast<int>(in.size()), in.empty() ? nullptr : in.data());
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
    return out;
}

}}  // namespace yx::host
