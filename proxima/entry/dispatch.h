// From a decoded call to the launcher of its family, mode and precision.
#pragma once

#include "proxima/entry/call.h"

namespace quant { namespace proxima {

// Runs the job of the call's family; Family::None (an unrecognised code) computes nothing and
// leaves the outputs as created.
template <class T>
void dispatch(const Call<T>& call);

extern template void dispatch<float>(const Call<float>&);
extern template void dispatch<double>(const Call<double>&);

}}  // namespace quant::proxima
