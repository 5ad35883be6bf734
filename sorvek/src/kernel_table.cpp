#include <cstdlib>
#include <cstring>

#include "kernel_table.h"
#include "sorvek/settings.h"

namespace sorvek {
namespace detail {
namespace {

enum Level { kSse2 = 0, kAvx2 = 1, kAvx512 = 2 };

Level supportedLevel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq"))
        return kAvx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return kAvx2;
    return kSse2;
}

Level chosenLevel() {
    Level level = supportedLevel();
    if (const char* cap = std::getenv("SORVEK_SIMD")) {
        if (std::strcmp(cap, "sse2") == 0) level = kSse2;
        else if (std::strcmp(cap, "avx2") == 0 && level > kAvx2) level = kAvx2;
    }
    return level;
}

}  // namespace

const KernelTable& kernelTable() {
    static const KernelTable& table = [] () -> const KernelTable& {
        switch (chosenLevel()) {
            case kAvx512: return kernelTableAvx512();
            case kAvx2: return kernelTableAvx2();
            default: return kernelTableSse2();
        }
    }();
    return table;
}

}  // namespace detail

const char* vectorInstructions() { return detail::kernelTable().name; }

}  // namespace sorvek
