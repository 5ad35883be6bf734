// The engine's kernels built for sse2 (see kernel_table.h).
#include "simd/sse2.h"

#include "kernels.h"
#include "type_lists.h"

namespace sorvek {
namespace detail {

const KernelTable& kernelTableSse2() {
    static const KernelTable table =
        kernels::makeTable<simd_sse2::Backend, DelayLawTypes, WindowTypes>();
    return table;
}

}  // namespace detail
}  // namespace sorvek
