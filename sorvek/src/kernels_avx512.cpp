// The engine's kernels built for avx512 (see kernel_table.h).
#include "simd/avx512.h"

#include "kernels.h"
#include "type_lists.h"

namespace sorvek {
namespace detail {

const KernelTable& kernelTableAvx512() {
    static const KernelTable table =
        kernels::makeTable<simd_avx512::Backend, DelayLawTypes, WindowTypes>();
    return table;
}

}  // namespace detail
}  // namespace sorvek
