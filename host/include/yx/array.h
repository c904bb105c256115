// The host's array library as modules see it.
//
// A host array (yxArray) is a column-major N-dimensional block of one element class, with at
// least two dimensions, each a 32-bit size, and with fewer than 2^32 elements in all. Numeric
// arrays may carry an imaginary part and a sparse marker (a sparse array reads as dense data
// here; the marker tells modules to refuse it, and one made from its entries makes that data
// only when it is first read). A cell array owns the arrays stored in it.
//
// Every function below is called on the thread that runs the module call, except yxMallocEx and
// yxFreeEx, which worker threads may call concurrently. Failures (a size the host cannot
// represent or allocate, a bad cell index) end the module call with a host error; they never
// return to the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#define YX_API __attribute__((visibility("default")))

namespace fl { namespace except {
class IMsgIDException;
}}  // namespace fl::except

using yxSize = std::uint32_t;  // the host's size type
using yxChar = char16_t;       // one character of a char array

enum yxClassID : int {
    yxUNKNOWN_CLASS = 0,
    yxCELL_CLASS = 1,
    yxSTRUCT_CLASS = 2,
    yxLOGICAL_CLASS = 3,
    yxCHAR_CLASS = 4,
    yxVOID_CLASS = 5,
    yxDOUBLE_CLASS = 6,
    yxSINGLE_CLASS = 7,
    yxINT8_CLASS = 8,
    yxUINT8_CLASS = 9,
    yxINT16_CLASS = 10,
    yxUINT16_CLASS = 11,
    yxINT32_CLASS = 12,
    yxUINT32_CLASS = 13,
    yxINT64_CLASS = 14,
    yxUINT64_CLASS = 15,
};

enum yxComplexity : int { yxREAL = 0, yxCOMPLEX = 1 };

struct yxArray;

// Inspection.
YX_API yxClassID hostClassId(const yxArray* a);
YX_API bool hostIsSparse(const yxArray* a);
YX_API bool hostIsComplex(const yxArray* a);
YX_API void* hostData(const yxArray* a);  // first real element; null for cells and empty arrays
YX_API yxSize hostNumDims(const yxArray* a);
YX_API const yxSize* hostDims(const yxArray* a);
YX_API yxSize hostNumRows(const yxArray* a);
YX_API yxSize yxGetN(const yxArray* a);  // product of the dimensions after the first
YX_API yxSize yxGetNumberOfElements(const yxArray* a);
YX_API bool yxIsEmpty(const yxArray* a);
// First element as a double (0 for an empty array or a cell).
YX_API double yxGetScalar(const yxArray* a);
// Copies at most buflen - 1 characters of a char array and a terminating zero. Returns 0 on
// success and 1 when the array is not text, the text holds a NUL or did not fit; the buffer is
// always terminated (an empty text when the array is not text or holds a NUL).
YX_API int yxGetString(const yxArray* a, char* buf, yxSize buflen);
// A new zero-terminated copy of a char array (null when the array is not text or the text holds
// a NUL), to be released with yxFree.
YX_API char* yxArrayToString(const yxArray* a);
YX_API bool yxIsFinite(double x);

// Creation. Numeric arrays start zero-filled, lazily: pages are first touched by whoever writes
// them. The caller owns the result until it stores it in an output slot or a cell.
YX_API yxArray* yxCreateNumericMatrix(yxSize m, yxSize n, yxClassID cls, yxComplexity cplx);
YX_API yxArray* yxCreateNumericArray(yxSize ndims, const yxSize* dims, yxClassID cls,
                                     yxComplexity cplx);
YX_API yxArray* yxCreateCellMatrix(yxSize m, yxSize n);
// Stores value at the 0-based linear index; the cell array owns it from then on (a previous
// element at that index is destroyed).
YX_API void yxSetCell(yxArray* cell, yxSize index, yxArray* value);

// Host memory. yxCalloc raises a host error when memory is exhausted; yxMallocEx returns null.
YX_API void* yxCalloc(std::size_t count, std::size_t size);
YX_API void yxFree(void* p);
YX_API void* yxMallocEx(std::size_t size);
YX_API void yxFreeEx(void* p);

// Ends the module call with a host error built from a message-identifier exception.
[[noreturn]] YX_API void do_legacy_yx_error(const fl::except::IMsgIDException& e);
