// OpenMP helpers that also build without OpenMP. Per-thread buffers are
// allocated before a parallel region, so that a failed allocation reaches the
// caller as an exception.
#pragma once

#ifdef _OPENMP
#include <omp.h>
#endif

namespace sorvek {
namespace detail {

// Threads that a region run with `parallel` may use at the most.
inline int threadCount(bool parallel) {
#ifdef _OPENMP
    return parallel ? omp_get_max_threads() : 1;
#else
    (void)parallel;
    return 1;
#endif
}

// Index of the calling thread in its team.
inline int threadIndex() {
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
}

}  // namespace detail
}  // namespace sorvek
