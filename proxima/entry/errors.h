// The module's errors: one empty tag per identifier "quant:proxima:<name>", and the raise that
// hands the typed exception to the host.
#pragma once

#include <cstdint>
#include <exception>

#include "fl/except.h"
#include "yx/array.h"

namespace quant { namespace proxima {

constexpr const char* kErrorComponent = "quant:proxima";

struct TooFewInputs {
    static constexpr const char* name = "TooFewInputs";
};
struct TooManyOutputs {
    static constexpr const char* name = "TooManyOutputs";
};
struct SparseOrComplexInput {
    static constexpr const char* name = "SparseOrComplexInput";
};
struct BadInputType {
    static constexpr const char* name = "BadInputType";
};
struct XYDimsMismatch {
    static constexpr const char* name = "XYDimsMismatch";
};
struct MixedInputTypes {
    static constexpr const char* name = "MixedInputTypes";
};
// The metric argument of a code that reads data from it holds fewer values than it reads
// (argValues in entry/codes.h).
struct MetricArgTooSmall {
    static constexpr const char* name = "MetricArgTooSmall";
};
struct numDistsTooSmall {
    static constexpr const char* name = "numDistsTooSmall";
};
struct OutputTooLarge {
    static constexpr const char* name = "OutputTooLarge";
};
// Carries the byte count of the scratch vector that could not be had.
struct MemoryLessThanXBytes {
    static constexpr const char* name = "MemoryLessThanXBytes";
};

template <class Tag>
using Error = fl::except::Exception<Tag, std::exception, void>;

// Ends the module call with the host error of Tag; args become its message arguments. Calling
// thread only. Should the host ever return, the exception itself leaves the module.
template <class Tag, class... Args>
[[noreturn]] void raiseError(Args... args) {
    const fl::BaseMsgID id(kErrorComponent, Tag::name, {fl::MsgArg(args)...});
    const Error<Tag> e(id);
    do_legacy_yx_error(e);
    e.throwCopy();
}

}}  // namespace quant::proxima
