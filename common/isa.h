// Instruction sets chosen at run time, shared by the modules' kernels.
//
// A kernel is written once as a body templated on its vector width in bytes and built twice: a
// baseline variant (16-byte vectors, the build's default target) and a wide variant marked
// YX_WIDE_TARGET (32-byte vectors under AVX2 on x86; elsewhere the same 16 bytes and no
// attribute). Both variants evaluate the same operations in the same order, so their results are
// bit-equal; the choice is a matter of speed only. Calls go through pick(), the one trampoline:
// it asks the CPU once per process and hands back the variant to call. A call made per pair or
// per scan branches on wide() instead, which keeps both calls direct.
#pragma once

namespace yx { namespace isa {

#if defined(__x86_64__) || defined(__i386__)
// YX_WIDE_AVX2: the wide variant has AVX2's instructions, which a kernel may write out where no
// vector expression gives them (proxima/engine/estimate_kernel.h).
#define YX_WIDE_TARGET __attribute__((target("avx2")))
#define YX_WIDE_AVX2 1
constexpr int kWideBytes = 32;
inline bool cpuIsWide() { return __builtin_cpu_supports("avx2"); }
#else
#define YX_WIDE_TARGET
#define YX_WIDE_AVX2 0
constexpr int kWideBytes = 16;
inline bool cpuIsWide() { return false; }
#endif
constexpr int kBaseBytes = 16;

// Whether the wide variants run here; asked of the CPU on the first call only.
inline bool wide() {
    static const bool yes = cpuIsWide();
    return yes;
}

// The variant of a kernel to call on this CPU.
template <class F>
F pick(F wideVariant, F baseVariant) {
    return wide() ? wideVariant : baseVariant;
}

}}  // namespace yx::isa
