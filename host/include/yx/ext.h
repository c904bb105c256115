// The host's extension library: the module entry point and raising errors with identifiers.
#pragma once

#include "yx/array.h"

// Every module exports exactly this function (unmangled) and nothing else.
extern "C" {
using yxeFunctionType = void(int nlhs, yxArray* plhs[], int nrhs, const yxArray* prhs[]);
}

#define YXE_EXPORT extern "C" __attribute__((visibility("default")))

// Ends the module call with a host error carrying the identifier and the text (a printf format;
// the arguments that follow fill it). Never returns.
[[noreturn]] YX_API void yxeErrMsgIdAndTxt(const char* identifier, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
