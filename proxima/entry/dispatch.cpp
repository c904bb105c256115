#include "proxima/entry/dispatch.h"

#include <cstring>

#include "proxima/entry/launch.h"
#include "proxima/metrics/euclidean.h"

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

// Every family x mode x precision passes through here: the precision is the instantiation, the
// family the case, the mode the call's (inside launch).
template <class T>
void dispatch(const Call<T>& call) {
    switch (familyOf(call.code)) {
        case Family::Euclidean:
            return launch(call, Euclidean<T>());
        case Family::SEuclidean:
            return launch(call, SEuclidean<T>(call.arg));
        // Families without a launcher yet: their outputs stay as created.
        case Family::CityBlock:
        case Family::Mahalanobis:
        case Family::Minkowski:
        case Family::CosCor:
        case Family::Hamming:
        case Family::Jaccard:
        case Family::Chebychev:
        case Family::None:
            return;
    }
}

template void dispatch<float>(const Call<float>&);
template void dispatch<double>(const Call<double>&);

}}  // namespace quant::proxima
