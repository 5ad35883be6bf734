/*
 * Chooses at run time which compiled kernel table the engine uses. The processor is probed for its
 * widest instruction level, SORVEK_SIMD may lower it, and the level is mapped to its table.
 * kernelTable caches the result in a function-local static, so probing and reading the environment
 * happen once, on the first call.
 */
#include <cstdio>
#include <string_view>

#include "environment.h"
#include "kernel_table.h"
#include "sorvek/settings.h"

namespace sorvek {
namespace detail {
namespace {

// The order must match kLevelNames, since chosenLevel turns an index into that array into a Level.
enum Level { kPortable = 0, kSse2 = 1, kAvx2 = 2, kAvx512 = 3 };

constexpr const char* kLevelNames[] = {"portable", "sse2", "avx2", "avx512"};

#if defined(__x86_64__) || defined(__i386__)

Level supportedLevel() {
    __builtin_cpu_init();
    // The avx512 level needs all four of these subsets, and the avx2 level also needs FMA; any
    // other x86 processor gets sse2.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq"))
        return kAvx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return kAvx2;
    return kSse2;
}

const KernelTable& tableOf(Level level) {
    switch (level) {
        case kAvx512: return kernelTableAvx512();
        case kAvx2: return kernelTableAvx2();
        case kSse2: return kernelTableSse2();
        default: return kernelTablePortable();
    }
}

#else

Level supportedLevel() { return kPortable; }

const KernelTable& tableOf(Level) { return kernelTablePortable(); }

#endif

// The widest level, capped by SORVEK_SIMD; a value that names no level is said.
Level chosenLevel() {
    const Level widest = supportedLevel();
    const std::string_view cap = environmentSetting("SORVEK_SIMD");
    if (cap.empty()) return widest;
    for (int i = kPortable; i <= kAvx512; ++i)
        if (sameWord(cap, kLevelNames[i])) return i < widest ? static_cast<Level>(i) : widest;
    char instead[96];
    std::snprintf(instead, sizeof instead, "%s, the widest set this processor has",
                  kLevelNames[widest]);
    reportSetting("SORVEK_SIMD", "is not one of portable, sse2, avx2, avx512", instead);
    return widest;
}

}  // namespace

const KernelTable& kernelTable() {
    // The static is initialised once, even when several threads make the first call together.
    static const KernelTable& table = tableOf(chosenLevel());
    return table;
}

}  // namespace detail

const char* vectorInstructions() { return detail::kernelTable().name; }

}  // namespace sorvek
