// How the host engines and prefilters run: their threads and the vector
// instructions of the engines.
#pragma once

#include "sorvek/export.h"

namespace sorvek {

// Threads that one call may use, the calling thread included, at most 1024.
// By default SORVEK_NUM_THREADS (a positive whole number), else
// OMP_NUM_THREADS (one, or a comma list of them whose first counts), else the
// processors this process may run on; white space around a number is allowed
// and an empty value counts as unset. A value that is not understood, or above
// 1024, is said once per process on standard error (one line starting
// "sorvek: " that names the variable, its value and the count used instead),
// when the default is first needed. Waiting threads sleep: they never spin.
SORVEK_API int numThreads();

// n >= 1 sets the count; n < 1 goes back to the default.
SORVEK_API void setNumThreads(int n);

// The vector instructions the engines use: on x86 "avx512", "avx2" or
// "sse2", the widest this processor has, or fewer when SORVEK_SIMD names fewer
// ("portable": plain C++ loops, which other processors use). SORVEK_SIMD is
// read in any letter case without surrounding white space; one that names a
// wider set than the processor has gives the widest it has, and one that names
// none of portable, sse2, avx2 and avx512 is said once per process on standard
// error (one line starting "sorvek: "). Results can differ in the last bits
// from one set to another (fused multiply-adds); with one set they do not
// depend on the thread count.
SORVEK_API const char* vectorInstructions();

}  // namespace sorvek
