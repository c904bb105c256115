#include "proxima/entry/dispatch.h"

#include <cstring>

#include "proxima/entry/launch.h"
#include "proxima/entry/nan_flags.h"
#include "proxima/metrics/euclidean.h"
#include "proxima/metrics/lp.h"
#include "proxima/metrics/matching.h"

namespace quant { namespace proxima {

Family familyOf(const char* code) {
    struct Entry {
        const char* code;
        Family family;
    };
    static constexpr Entry kCodes[] = {
        {"euc", Family::Euclidean}, {"seu", Family::SEuclidean}, {"cit", Family::CityBlock},
        {"mah", Family::Mahalanobis}, {"min", Family::Minkowski}, {"cos", Family::CosCor},
        {"cor", Family::CosCor}, {"spe", Family::CosCor}, {"ham", Family::Hamming},
        {"jac", Family::Jaccard}, {"che", Family::Chebychev},
    };
    for (const Entry& e : kCodes)
        if (std::strcmp(code, e.code) == 0) return e.family;
    return Family::None;
}

namespace {

// The NaN-flag families: both flag arrays live in host memory from before the job is built
// until the launch has returned or thrown (radius cells included).
template <class M, class... Extra>
void launchWithNaNFlags(const Call<typename M::Value>& c, Extra... extra) {
    const NaNFlags<typename M::Value> flags(c.x, c.nx, c.y, c.ny, c.d);
    launch(c, M(flags.x(), flags.y(), extra...));
}

}  // namespace

// Every family x mode x precision passes through here: the precision is the instantiation, the
// family the case, the mode the call's (inside launch).
template <class T>
void dispatch(const Call<T>& call) {
    switch (familyOf(call.code)) {
        case Family::Euclidean:
            return launch(call, Euclidean<T>());
        case Family::SEuclidean:
            return launch(call, SEuclidean<T>(call.arg));
        case Family::CityBlock:
            return launch(call, CityBlock<T>());
        case Family::Minkowski:
            return launch(call, Minkowski<T>(call.exponent));
        case Family::Chebychev:
            return launchWithNaNFlags<Chebychev<T>>(call);
        case Family::Hamming:
            return launchWithNaNFlags<Hamming<T>>(call, call.d);
        case Family::Jaccard:
            return launchWithNaNFlags<Jaccard<T>>(call);
        // Families without a launcher yet: their outputs stay as created.
        case Family::Mahalanobis:
        case Family::CosCor:
        case Family::None:
            return;
    }
}

template void dispatch<float>(const Call<float>&);
template void dispatch<double>(const Call<double>&);

}}  // namespace quant::proxima
