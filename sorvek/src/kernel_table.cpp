#include <cstdlib>
#include <cstring>

#include "kernel_table.h"
#include "sorvek/settings.h"

namespace sorvek {
namespace detail {

#if defined(__x86_64__) || defined(__i386__)

namespace {

enum Level { kPortable = 0, kSse2 = 1, kAvx2 = 2, kAvx512 = 3 };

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
        const char* names[] = {"portable", "sse2", "avx2", "avx512"};
        for (int i = 0; i < 4; ++i)
            if (std::strcmp(cap, names[i]) == 0 && i < level) level = static_cast<Level>(i);
    }
    return level;
}

const KernelTable& chooseTable() {
    switch (chosenLevel()) {
        case kAvx512: return kernelTableAvx512();
        case kAvx2: return kernelTableAvx2();
        case kSse2: return kernelTableSse2();
        default: return kernelTablePortable();
    }
}

}  // namespace

#else

namespace {
const KernelTable& chooseTable() { return kernelTablePortable(); }
}  // namespace

#endif

const KernelTable& kernelTable() {
    static const KernelTable& table = chooseTable();
    return table;
}

}  // namespace detail

const char* vectorInstructions() { return detail::kernelTable().name; }

}  // namespace sorvek
