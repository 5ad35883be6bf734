// The engine's kernels built for avx2 (see kernel_table.h).
#include "simd/avx2.h"

#include "kernels.h"
#include "type_lists.h"

namespace sorvek {
namespace detail {

const KernelTable& kernelTableAvx2() {
    static const KernelTable table =
        kernels::makeTable<simd_avx2::Backend, DelayLawTypes, WindowTypes>();
    return table;
}

}  // namespace detail
}  // namespace sorvek
